// Workload of the test worker's drive (ContentTestWorker on a state folder):
// files and folders created, files modified, items renamed and deleted
// through the worker's request lines, as orvel-test-worker serves them.
//
// Operation n is drawn from the seed, n and the drive the operations before
// it made, and takes the drive to revision n + 1; it is acknowledged as
// "op <n> <identifier> <version>". A run started again after a kill finds
// the drive at revision n (the operation was not made) or n + 1 (it was made
// and is acknowledged now). `check` rebuilds the drive from the
// acknowledgements and requires the worker to hold exactly it (or it and the
// whole operation in flight), each file's bytes, and every version of every
// file still there fetchable with the bytes it had.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/CrashLoop/CrashLoopWorkload.hpp"

namespace orvel::test_support::crash_loop {

namespace test_worker_workloads {

using sync_model::ContentItem;
using sync_model::DaemonRequest;
using sync_model::testing::ContentTestWorker;
const std::string root(ContentItem::rootContainerIdentifier);

fs::path driveFolder(const fs::path& storeFolder) { return storeFolder / "drive"; }

ContentTestWorker::Options driveOptions(const fs::path& storeFolder) {
    ContentTestWorker::Options options;
    options.stateFolder = driveFolder(storeFolder);
    // Small, so that folds happen within a folder's runs too.
    options.foldBytes = 16 * 1024;
    return options;
}

// The bytes operation n writes: mostly small, now and then past the size
// from which a content is synced before its change's turn.
std::string bytesOf(std::uint64_t seed, std::uint64_t n) {
    const bool large = patternLength(seed, n * 7 + 5, 0, 59) == 0;
    const std::size_t length = large ? patternLength(seed, n, std::size_t(ContentTestWorker::largeContentBytes),
                                                     std::size_t(ContentTestWorker::largeContentBytes) + 4096)
                                     : patternLength(seed, n, 0, 4096);
    return patternBytes(seed, n, length);
}

struct Entry {
    std::string parent;
    std::string name;
    bool isDirectory = false;
    std::string version;
    std::uint64_t bytesOf = 0;  // the operation whose bytes a file holds
};

// The drive the acknowledged operations made, and every version handed out.
struct Drive {
    std::map<std::string, Entry> items;
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> versions;  // identifier, version, bytes of
};

struct Operation {
    enum class Kind { createFile, createFolder, modify, rename, remove } kind = Kind::createFile;
    std::string id;      // modify, rename, remove
    std::string parent;  // create, rename
    std::string name;    // create, rename
};

std::vector<std::string> subtreeOf(const Drive& drive, const std::string& id) {
    std::vector<std::string> ids{id};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (const auto& [child, entry] : drive.items) {
            if (entry.parent == ids[i]) ids.push_back(child);
        }
    }
    return ids;
}

Operation operationOf(std::uint64_t seed, std::uint64_t n, const Drive& drive) {
    std::vector<std::string> all, folders{root}, files;
    for (const auto& [id, entry] : drive.items) {
        all.push_back(id);
        (entry.isDirectory ? folders : files).push_back(id);
    }
    const auto pick = [&](const std::vector<std::string>& list, std::uint64_t salt) -> const std::string& {
        return list[patternLength(seed, n * 7 + salt, 0, list.size() - 1)];
    };
    const std::size_t roll = patternLength(seed, n * 7 + 1, 0, 99);
    const bool crowded = drive.items.size() > 30;
    Operation operation;
    operation.name = "n" + std::to_string(n);
    if (all.empty() || (!crowded && roll < 40)) {
        operation.kind = roll % 5 == 0 ? Operation::Kind::createFolder : Operation::Kind::createFile;
        operation.parent = pick(folders, 2);
    } else if (roll < 65 && !files.empty()) {
        operation.kind = Operation::Kind::modify;
        operation.id = pick(files, 3);
    } else if (roll < 82) {
        operation.kind = Operation::Kind::rename;
        operation.id = pick(all, 3);
        const std::vector<std::string> inside = subtreeOf(drive, operation.id);
        std::vector<std::string> places;
        for (const std::string& folder : folders) {
            if (std::find(inside.begin(), inside.end(), folder) == inside.end()) places.push_back(folder);
        }
        operation.parent = pick(places, 4);
    } else {
        operation.kind = Operation::Kind::remove;
        operation.id = pick(all, 3);
    }
    return operation;
}

std::string requestLine(std::uint64_t seed, std::uint64_t n, const Operation& operation, const Drive& drive) {
    using O = Operation::Kind;
    const auto base64 = [](const std::string& bytes) {
        return platform::encoding::base64Encode(platform::crypto::bytesOf(bytes));
    };
    switch (operation.kind) {
        case O::createFile:
            return DaemonRequest(DaemonRequest::ContentCreate{operation.parent, std::nullopt, operation.name,
                                                              base64(bytesOf(seed, n)), std::nullopt, false})
                .encodedLine();
        case O::createFolder:
            return DaemonRequest(DaemonRequest::ContentCreate{operation.parent, std::nullopt, operation.name, "",
                                                              std::nullopt, true})
                .encodedLine();
        case O::modify:
            return DaemonRequest(DaemonRequest::ContentModify{operation.id, drive.items.at(operation.id).version,
                                                              base64(bytesOf(seed, n))})
                .encodedLine();
        case O::rename:
            return DaemonRequest(DaemonRequest::ContentRename{operation.id, drive.items.at(operation.id).version,
                                                              operation.parent, operation.name})
                .encodedLine();
        case O::remove:
            return DaemonRequest(DaemonRequest::ContentDelete{operation.id, drive.items.at(operation.id).version,
                                                              std::nullopt, true})
                .encodedLine();
    }
    return {};
}

// Operation n made `id` (the item it made or changed), at its version.
void apply(Drive& drive, std::uint64_t n, const Operation& operation, const std::string& id) {
    using O = Operation::Kind;
    const std::string version = ContentTestWorker::versionOf(static_cast<std::int64_t>(n) + 1);
    switch (operation.kind) {
        case O::createFile:
        case O::createFolder: {
            const bool folder = operation.kind == O::createFolder;
            drive.items[id] = Entry{operation.parent, operation.name, folder, version, n};
            if (!folder) drive.versions.emplace_back(id, version, n);
            return;
        }
        case O::modify: {
            Entry& entry = drive.items.at(id);
            entry.version = version;
            entry.bytesOf = n;
            drive.versions.emplace_back(id, version, n);
            return;
        }
        case O::rename: {
            Entry& entry = drive.items.at(id);
            entry.parent = operation.parent;
            entry.name = operation.name;
            entry.version = version;
            if (!entry.isDirectory) drive.versions.emplace_back(id, version, entry.bytesOf);
            return;
        }
        case O::remove:
            for (const std::string& gone : subtreeOf(drive, id)) drive.items.erase(gone);
            return;
    }
}

std::string acknowledgement(std::uint64_t n, const std::string& id, const std::string& version) {
    return "op " + std::to_string(n) + " " + id + " " + version;
}

Drive driveOf(std::uint64_t seed, const std::vector<std::string>& acknowledged) {
    Drive drive;
    for (std::uint64_t n = 0; n < acknowledged.size(); ++n) {
        std::istringstream words(acknowledged[n]);
        std::string op, number, id, version;
        words >> op >> number >> id >> version;
        require(op == "op" && number == std::to_string(n) && !id.empty() &&
                    version == ContentTestWorker::versionOf(static_cast<std::int64_t>(n) + 1),
                "acknowledgement " + std::to_string(n + 1) + " is '" + acknowledged[n] + "'");
        apply(drive, n, operationOf(seed, n, drive), id);
    }
    return drive;
}

// Requires the worker to hold exactly `drive`.
void requireHolds(ContentTestWorker& worker, std::uint64_t seed, const Drive& drive) {
    std::map<std::string, ContentItem> held;
    for (const ContentItem& item : worker.allItems()) held[item.identifier] = item;
    for (const auto& [id, item] : held) {
        require(drive.items.contains(id), "the drive holds " + id + " (" + item.filename + "), which no change made");
    }
    for (const auto& [id, entry] : drive.items) {
        const auto found = held.find(id);
        require(found != held.end(), "an acknowledged item is lost: " + id + " (" + entry.name + ")");
        const ContentItem& item = found->second;
        require(item.parent == entry.parent && item.filename == entry.name && item.isDirectory == entry.isDirectory &&
                    item.version == entry.version,
                id + " is not as acknowledged: " + item.filename + " in " + item.parent + " at " + item.version);
        if (entry.isDirectory) continue;
        const std::string bytes = bytesOf(seed, entry.bytesOf);
        require(item.contentId == sync_model::OrvelFileBytes::objectContentId(std::string_view(bytes)),
                id + " reports another content");
        require(worker.contents(id) == bytes, id + " holds other bytes");
    }
    for (const auto& [id, version, written] : drive.versions) {
        if (!drive.items.contains(id)) continue;
        const auto reply = nlohmann::json::parse(
            worker.reply(nlohmann::json({{"id", id}, {"method", "content.fetch"}, {"version", version}}).dump()));
        require(reply.value("ok", false), "version " + version + " of " + id + " cannot be fetched: " + reply.dump());
        const auto bytes = platform::encoding::base64Decode(reply["result"]["bytesBase64"].get<std::string>());
        require(platform::crypto::toString(bytes) == bytesOf(seed, written),
                "version " + version + " of " + id + " gives other bytes");
    }
}

// Requires the worker to hold what the `acknowledged` operations made, or
// that and the whole next operation; in the second case, the next
// operation's acknowledgement.
std::optional<std::string> reconcile(ContentTestWorker& worker, std::uint64_t seed, Drive& drive,
                                     std::uint64_t acknowledged) {
    const std::int64_t revision = worker.revision();
    if (revision == static_cast<std::int64_t>(acknowledged)) {
        requireHolds(worker, seed, drive);
        return std::nullopt;
    }
    require(revision == static_cast<std::int64_t>(acknowledged) + 1,
            "the drive is at revision " + std::to_string(revision) + " after " + std::to_string(acknowledged) +
                " acknowledged operations");
    // The operation in flight was made: whole, or it is wrong.
    const Operation operation = operationOf(seed, acknowledged, drive);
    std::string id = operation.id;
    if (operation.kind == Operation::Kind::createFile || operation.kind == Operation::Kind::createFolder) {
        for (const ContentItem& item : worker.allItems()) {
            if (!drive.items.contains(item.identifier)) id = item.identifier;
        }
        require(!id.empty(), "operation " + std::to_string(acknowledged) + " took a revision but made nothing");
    }
    apply(drive, acknowledged, operation, id);
    requireHolds(worker, seed, drive);
    return acknowledgement(acknowledged, id,
                           ContentTestWorker::versionOf(static_cast<std::int64_t>(acknowledged) + 1));
}

void driveWork(WorkSession& session) {
    ContentTestWorker worker(driveOptions(session.storeFolder()));
    Drive drive = driveOf(session.seed(), session.acknowledged());
    if (auto made = reconcile(worker, session.seed(), drive, session.next())) session.acknowledge(*made);
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        const Operation operation = operationOf(session.seed(), n, drive);
        const auto reply = nlohmann::json::parse(worker.reply(requestLine(session.seed(), n, operation, drive)));
        require(reply.value("ok", false), "operation " + std::to_string(n) + " was refused: " + reply.dump());
        const std::string id =
            operation.kind == Operation::Kind::createFile || operation.kind == Operation::Kind::createFolder
                ? reply["result"]["identifier"].get<std::string>()
                : operation.id;
        apply(drive, n, operation, id);
        session.acknowledge(acknowledgement(n, id, ContentTestWorker::versionOf(static_cast<std::int64_t>(n) + 1)));
    }
}

void driveCheck(const CheckContext& context) {
    ContentTestWorker worker(driveOptions(context.storeFolder()));
    Drive drive = driveOf(context.seed, context.acknowledged);
    reconcile(worker, context.seed, drive, context.acknowledged.size());
}

// Takes away the content of the last file acknowledged and still there (or
// the whole journal when there is none): the drive then loses that change.
void driveCorrupt(const CheckContext& context) {
    const Drive drive = driveOf(context.seed, context.acknowledged);
    for (auto version = drive.versions.rbegin(); version != drive.versions.rend(); ++version) {
        if (!drive.items.contains(std::get<0>(*version))) continue;
        const std::string bytes = bytesOf(context.seed, std::get<2>(*version));
        fs::remove(driveFolder(context.storeFolder()) / "contents" /
                   platform::crypto::Sha256::hex(platform::crypto::bytesOf(bytes)));
        return;
    }
    fs::remove_all(driveFolder(context.storeFolder()) / "journal");
}

}  // namespace test_worker_workloads

std::vector<Workload> testWorkerWorkloads() {
    using namespace test_worker_workloads;
    return {
        {"test-worker", "drive files and folders created, modified, renamed and deleted through the test worker", 400,
         driveWork, driveCheck, driveCorrupt},
    };
}

}  // namespace orvel::test_support::crash_loop
