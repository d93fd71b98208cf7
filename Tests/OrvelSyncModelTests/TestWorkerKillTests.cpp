// orvel-test-worker killed with SIGKILL at random moments while a client
// creates, modifies, renames and deletes files and folders through the drive
// content client: after every restart each acknowledged change is there, the
// one in flight is there whole or not at all, and every version handed out
// is still fetchable with its bytes.
//
// ORVEL_TEST_WORKER_KILLS sets the number of kills (default 25, about ten
// seconds; the 200-kill loop over the same drive is the test-worker store of
// scripts/crash-matrix) and ORVEL_TEST_WORKER_KILL_SEED the
// seed of the workload and the delays (default: one drawn and printed).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "TestSupport/TestWorkerProcess.hpp"

namespace orvel::sync_model::test_worker_kill_tests {
namespace {

using testing::TempDirectory;
using testing::TestWorkerProcess;
using Bytes = ContentClient::Bytes;

const std::string root(ContentItem::rootContainerIdentifier);
const std::string workingSet(ContentItem::workingSetContainerIdentifier);

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// What the client was told: the drive as the acknowledged changes made it.
struct Entry {
    std::string parent;
    std::string name;
    bool isDirectory = false;
    std::string bytes;
    std::string version;
};
using Model = std::map<std::string, Entry>;

// One version the worker handed out and must keep.
struct Handed {
    std::string id;
    std::string version;
    std::string bytes;
};

// The change in flight when the worker was killed.
struct Pending {
    enum class Kind { create, modify, rename, remove } kind = Kind::create;
    std::string id;
    std::string parent;
    std::string name;
    bool isDirectory = false;
    std::string bytes;
    std::vector<std::string> subtree;  // of a removal
};

std::vector<std::string> subtreeOf(const Model& model, const std::string& id) {
    std::vector<std::string> ids{id};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (const auto& [child, entry] : model) {
            if (entry.parent == ids[i]) ids.push_back(child);
        }
    }
    return ids;
}

std::string contentIdOf(const std::string& bytes) { return OrvelFileBytes::objectContentId(std::string_view(bytes)); }

// The client's side: changes drawn at random against the model, each applied
// to the model once the worker answered it, until a request fails.
class Workload {
public:
    Workload(Model& model, std::vector<Handed>& handed, std::uint64_t seed)
        : model_(model), handed_(handed), random_(seed) {}

    // Runs until the worker stops answering; false (with `failure`) when it
    // answered anything but what the model says it must.
    bool run(const std::string& socket, std::optional<Pending>& pending, std::string& failure) {
        ContentSocketClient client(socket, 5);
        for (;;) {
            Pending change = draw();
            pending = change;
            try {
                perform(client, change);
            } catch (const DaemonError& unreachable) {
                return true;  // killed: the change stays pending
            } catch (const std::exception& error) {
                failure = std::string("a change was refused: ") + error.what();
                return false;
            }
            pending.reset();
            ++acknowledged_;
        }
    }

    std::uint64_t acknowledged() const { return acknowledged_; }

private:
    std::string bytes() {
        // Mostly small; now and then a file past the worker's inline limit.
        const std::size_t size = random_() % 50 == 0 ? (1u << 20) + random_() % 65536 : random_() % 3000;
        std::string out(size, '\0');
        for (char& c : out) c = static_cast<char>(random_());
        return out;
    }

    std::vector<std::string> folders() const {
        std::vector<std::string> out{root};
        for (const auto& [id, entry] : model_) {
            if (entry.isDirectory) out.push_back(id);
        }
        return out;
    }

    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& [id, entry] : model_) {
            if (!entry.isDirectory) out.push_back(id);
        }
        return out;
    }

    template <class List>
    const std::string& pick(const List& list) {
        return list[random_() % list.size()];
    }

    Pending draw() {
        Pending change;
        const auto roll = random_() % 100;
        const std::vector<std::string> all = [&] {
            std::vector<std::string> ids;
            for (const auto& [id, entry] : model_) ids.push_back(id);
            return ids;
        }();
        const bool crowded = model_.size() > 40;
        if (all.empty() || (!crowded && roll < 40)) {
            change.kind = Pending::Kind::create;
            change.parent = pick(folders());
            change.name = "n" + std::to_string(++names_);
            change.isDirectory = roll % 5 == 0;
            if (!change.isDirectory) change.bytes = bytes();
        } else if (roll < 65 && !files().empty()) {
            change.kind = Pending::Kind::modify;
            change.id = pick(files());
            change.bytes = bytes();
        } else if (roll < 80 || (!crowded && roll < 90)) {
            change.kind = Pending::Kind::rename;
            change.id = pick(all);
            const std::vector<std::string> inside = subtreeOf(model_, change.id);
            std::vector<std::string> places;
            for (const std::string& folder : folders()) {
                if (std::find(inside.begin(), inside.end(), folder) == inside.end()) places.push_back(folder);
            }
            change.parent = pick(places);
            change.name = "n" + std::to_string(++names_);
        } else {
            change.kind = Pending::Kind::remove;
            change.id = pick(all);
            change.subtree = subtreeOf(model_, change.id);
        }
        return change;
    }

    void perform(ContentSocketClient& client, const Pending& change) {
        switch (change.kind) {
            case Pending::Kind::create: {
                const Bytes data(change.bytes.begin(), change.bytes.end());
                const ContentItem made =
                    client.create(change.parent, change.name, data, std::nullopt, change.isDirectory);
                model_[made.identifier] =
                    Entry{change.parent, change.name, change.isDirectory, change.bytes, made.version};
                if (!change.isDirectory) handed_.push_back(Handed{made.identifier, made.version, change.bytes});
                return;
            }
            case Pending::Kind::modify: {
                Entry& entry = model_.at(change.id);
                const Bytes data(change.bytes.begin(), change.bytes.end());
                entry.version = client.modify(change.id, entry.version, data).version;
                entry.bytes = change.bytes;
                handed_.push_back(Handed{change.id, entry.version, entry.bytes});
                return;
            }
            case Pending::Kind::rename: {
                Entry& entry = model_.at(change.id);
                entry.version = client.rename(change.id, entry.version, change.parent, change.name).version;
                entry.parent = change.parent;
                entry.name = change.name;
                if (!entry.isDirectory) handed_.push_back(Handed{change.id, entry.version, entry.bytes});
                return;
            }
            case Pending::Kind::remove: {
                client.deleteReceipt(change.id, model_.at(change.id).version, true);
                for (const std::string& id : change.subtree) model_.erase(id);
                return;
            }
        }
    }

    Model& model_;
    std::vector<Handed>& handed_;
    std::mt19937_64 random_;
    std::uint64_t names_ = 0;
    std::uint64_t acknowledged_ = 0;
};

// Every item the worker lists, by identifier.
std::map<std::string, ContentItem> listed(ContentSocketClient& client) {
    std::map<std::string, ContentItem> items;
    std::optional<std::string> page;
    do {
        const ContentPage got = client.enumerate(workingSet, page);
        for (const ContentItem& item : got.items) items[item.identifier] = item;
        page = got.nextPage;
    } while (page);
    return items;
}

std::string differs(const ContentItem& item, const Entry& entry) {
    if (item.parent != entry.parent) return "is in " + item.parent + ", not " + entry.parent;
    if (item.filename != entry.name) return "is named " + item.filename + ", not " + entry.name;
    if (item.isDirectory != entry.isDirectory) return "changed kind";
    if (item.version != entry.version) return "is at another version";
    if (!entry.isDirectory && item.contentId != contentIdOf(entry.bytes)) return "holds other bytes";
    return {};
}

// Checks the restarted worker against the model and the change in flight,
// and takes that change into the model when the worker had made it. Returns
// what is wrong, empty when nothing.
std::string check(ContentSocketClient& client, Model& model, std::vector<Handed>& handed,
                  const std::optional<Pending>& pending) {
    std::map<std::string, ContentItem> actual = listed(client);
    std::vector<std::string> unknown;
    for (const auto& [id, item] : actual) {
        if (!model.contains(id)) unknown.push_back(id);
    }
    if (pending && pending->kind == Pending::Kind::create) {
        if (unknown.size() == 1) {
            const ContentItem& made = actual.at(unknown[0]);
            const Entry entry{pending->parent, pending->name, pending->isDirectory, pending->bytes, made.version};
            if (const std::string wrong = differs(made, entry); !wrong.empty()) {
                return "the create in flight was half made: " + unknown[0] + " " + wrong;
            }
            model[unknown[0]] = entry;
            if (!entry.isDirectory) handed.push_back(Handed{unknown[0], made.version, entry.bytes});
            unknown.clear();
        }
    }
    if (!unknown.empty()) return "the worker holds " + unknown[0] + ", which no acknowledged change made";
    if (pending && pending->kind == Pending::Kind::remove) {
        const auto present = std::count_if(pending->subtree.begin(), pending->subtree.end(),
                                           [&](const std::string& id) { return actual.contains(id); });
        if (present == 0) {
            for (const std::string& id : pending->subtree) model.erase(id);
        } else if (present != static_cast<long>(pending->subtree.size())) {
            return "the removal in flight was half made: " + std::to_string(present) + " of its " +
                   std::to_string(pending->subtree.size()) + " items are left";
        }
    }
    for (auto& [id, entry] : model) {
        const auto found = actual.find(id);
        if (found == actual.end()) return "an acknowledged item is lost: " + id + " (" + entry.name + ")";
        std::string wrong = differs(found->second, entry);
        if (!wrong.empty() && pending && pending->id == id && found->second.version != entry.version) {
            // The change in flight was made: whole, or it is wrong.
            Entry made = entry;
            made.version = found->second.version;
            if (pending->kind == Pending::Kind::modify) made.bytes = pending->bytes;
            if (pending->kind == Pending::Kind::rename) {
                made.parent = pending->parent;
                made.name = pending->name;
            }
            wrong = differs(found->second, made);
            if (!wrong.empty()) return "the change in flight to " + id + " was half made: it " + wrong;
            entry = made;
            if (!entry.isDirectory) handed.push_back(Handed{id, entry.version, entry.bytes});
        }
        if (!wrong.empty()) return "an acknowledged item changed: " + id + " " + wrong;
    }
    // The bytes of every version handed out of every file still there.
    for (const Handed& version : handed) {
        if (!model.contains(version.id)) continue;
        const ContentBytes fetched = client.fetch(version.id, version.version);
        if (std::string(fetched.bytes.begin(), fetched.bytes.end()) != version.bytes) {
            return "version " + version.version + " of " + version.id + " gives other bytes";
        }
    }
    std::erase_if(handed, [&](const Handed& version) { return !model.contains(version.id); });
    return {};
}

TEST(TestWorkerKills, ARandomlyKilledWorkerLosesNoAcknowledgedChangeAndHalfMakesNone) {
    const std::uint64_t kills = fromEnvironment("ORVEL_TEST_WORKER_KILLS", 25);
    const std::uint64_t seed = fromEnvironment("ORVEL_TEST_WORKER_KILL_SEED", std::random_device{}());
    std::printf("orvel-test-worker kills: %llu, seed %llu\n", static_cast<unsigned long long>(kills),
                static_cast<unsigned long long>(seed));
    TempDirectory temp;
    TestWorkerProcess worker(temp.path());
    worker.start();
    Model model;
    std::vector<Handed> handed;
    Workload workload(model, handed, seed);
    std::mt19937_64 delays(seed ^ 0x5eed);
    std::string anchor;
    {
        ContentSocketClient client(worker.socketPath().string(), 10);
        anchor = *client.enumerate(root, std::nullopt).syncAnchor;
    }
    std::uint64_t inFlight = 0;
    for (std::uint64_t kill = 0; kill < kills; ++kill) {
        std::optional<Pending> pending;
        std::string failure;
        bool sound = true;
        std::thread client([&] { sound = workload.run(worker.socketPath().string(), pending, failure); });
        // Mostly early in the run, where the worker is busiest saving.
        const auto delay = std::chrono::microseconds(delays() % 3 == 0 ? delays() % 5000 : delays() % 150000);
        std::this_thread::sleep_for(delay);
        worker.kill();
        client.join();
        ASSERT_TRUE(sound) << "kill " << kill << " (seed " << seed << "): " << failure;
        if (pending) ++inFlight;

        worker.start();
        ContentSocketClient checker(worker.socketPath().string(), 10);
        const std::string wrong = check(checker, model, handed, pending);
        ASSERT_EQ(wrong, "") << "after kill " << kill << " (seed " << seed << ")\n" << worker.standardError();
        // The anchor handed out at the start still answers changes.
        EXPECT_FALSE(checker.changesSince(anchor).reset) << "after kill " << kill;
    }
    std::printf("orvel-test-worker kills: %llu changes acknowledged, %llu in flight at a kill\n",
                static_cast<unsigned long long>(workload.acknowledged()), static_cast<unsigned long long>(inFlight));
    EXPECT_GT(workload.acknowledged(), kills) << "the workload made too few changes to be tested";
    EXPECT_EQ(worker.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace orvel::sync_model::test_worker_kill_tests
