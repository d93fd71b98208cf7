/*
 * Runs the real extension between a scripted host and a recording worker client. The host drives
 * the extension, whose work runs on a pool of two threads and reaches the client, where each
 * supported request is noted as a line and then answered by a function the test has set. Tests set
 * those functions on the world's client before driving the host, then compare the request lines,
 * the captured log and the refresh marker on disk. The control state is activated and the scratch
 * directory created before the extension and host are built over them.
 */
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"
#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelFileProviderTests/ReprojectionTesting.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/FileProvider/ScriptedFileProviderHost.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider::testing {

// A worker content client for the extension's callbacks: each method answers
// through a replaceable function (which may throw) and every request is
// recorded as one line.
class RecordingContentClient final : public sync_model::ContentClient {
public:
    // Set the function for each request the test expects. Calling an unset std::function throws
    // std::bad_function_call, after the request has been recorded.
    std::function<sync_model::ContentItem(const std::string&)> onItem;
    std::function<sync_model::ContentBytes(const std::string&, const std::string&)> onFetch;
    std::function<sync_model::ContentCreateReceipt(const std::optional<std::string>& logicalID,
                                                   const Bytes& bytes, bool isDirectory)>
        onCreate;
    // Receives the base version and bytes but not the item's identifier, which appears only in the
    // recorded line.
    std::function<sync_model::ContentItem(const std::string& base, const Bytes& bytes)> onModify;
    std::function<sync_model::ContentItem(const std::string& base, const std::string& parent,
                                          const std::string& name)>
        onRename;
    std::function<sync_model::ContentDeleteReceipt(const std::string& base)> onDelete;

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    sync_model::ContentPage enumerate(const std::string&, const OptionalText&) override { throw unused(); }
    sync_model::ContentChanges changesSince(const std::string&) override { throw unused(); }
    sync_model::ContentItem item(const std::string& id) override {
        // Recording comes first in each of these methods, so a request whose function throws is
        // still listed. The lock is released before the function runs, so that function may call
        // requests().
        record("item " + id);
        return onItem(id);
    }
    // Only the overload that names a version is answered, so a fetch that leaves the version out
    // fails the test's expectations instead of passing unnoticed.
    sync_model::ContentBytes fetch(const std::string&) override { throw unused(); }
    sync_model::ContentBytes fetch(const std::string& id, const std::string& version) override {
        record("fetch " + id + " " + version);
        return onFetch(id, version);
    }
    sync_model::ContentItem create(const std::string&, const std::string&, const Bytes&) override { throw unused(); }
    sync_model::ContentCreateReceipt createReceipt(const std::string& parent, const OptionalText& parentBaseVersion,
                                                   const std::string& filename, const Bytes& bytes,
                                                   const OptionalText& logicalID, bool isDirectory) override {
        // The fields are parent, parent base version, filename, byte count, logical id and kind,
        // with "-" for an absent optional. Five bytes for a.txt under p at version v1, with no
        // logical id, give "createReceipt p v1 a.txt 5 - file". Spaces in a filename are not
        // escaped. The parentheses around the last choice are needed because + binds tighter than
        // ?:.
        record("createReceipt " + parent + " " + parentBaseVersion.value_or("-") + " " + filename + " " +
               std::to_string(bytes.size()) + " " + logicalID.value_or("-") + (isDirectory ? " dir" : " file"));
        return onCreate(logicalID, bytes, isDirectory);
    }
    sync_model::ContentItem modify(const std::string& id, const std::string& baseVersion,
                                   const Bytes& bytes) override {
        record("modify " + id + " " + baseVersion + " " + std::to_string(bytes.size()));
        return onModify(baseVersion, bytes);
    }
    sync_model::ContentItem rename(const std::string& id, const std::string& baseVersion,
                                   const std::string& newParent, const std::string& newFilename) override {
        record("rename " + id + " " + baseVersion + " " + newParent + " " + newFilename);
        return onRename(baseVersion, newParent, newFilename);
    }
    std::string deleteItem(const std::string&, const std::string&) override { throw unused(); }
    sync_model::ContentDeleteReceipt deleteReceipt(const std::string& id, const std::string& baseVersion,
                                                   const OptionalText& historicalBaseVersion,
                                                   bool recursive) override {
        // Deleting item i at version v2, not recursively and without a historical version, records
        // "deleteReceipt i v2 - single".
        record("deleteReceipt " + id + " " + baseVersion + " " + historicalBaseVersion.value_or("-") +
               (recursive ? " recursive" : " single"));
        return onDelete(baseVersion);
    }

private:
    static std::logic_error unused() { return std::logic_error("not a method of the extension"); }
    void record(std::string line) {
        // Extension tasks may run on two pool threads at once, so lines are appended under the
        // lock. Their order is then the order in which the requests got here.
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(line));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A 64-digit revision of one repeated digit.
inline std::string revision(char digit) { return std::string(64, digit); }

// Builds a file directly under the root container. The content id is the same for every file made
// here, whatever its size or version, so tests have to tell revisions apart by version.
inline sync_model::ContentItem fileItem(const std::string& id, const std::string& version, std::int64_t size,
                                        std::string name = "notes.txt") {
    sync_model::ContentItem item;
    item.identifier = id;
    item.parent = std::string(sync_model::ContentItem::rootContainerIdentifier);
    item.filename = std::move(name);
    item.contentId = "sha256:" + std::string(64, '0');
    item.size = size;
    item.version = version;
    return item;
}

// Starts from a file of size 0 and removes the content id, so a folder differs from a file in
// these fields as well as in the flag.
inline sync_model::ContentItem folderItem(const std::string& id, const std::string& version) {
    auto item = fileItem(id, version, 0, "Folder");
    item.contentId.reset();
    item.isDirectory = true;
    return item;
}

// The extension over a recording client, with the control container active
// for its epoch, a thread pool running its tasks and the scripted host
// driving it.
struct ExtensionWorld {
    static constexpr const char* runtime = "runtime-1";

    ReprojectionContainers containers;
    // Both paths are siblings of the control directory and are computed from containers, so
    // containers has to stay declared above them. Only scratch is created by this struct;
    // temporary is just handed to the extension as a path.
    std::filesystem::path scratch = containers.control.parent_path() / "host";
    std::filesystem::path temporary = containers.control.parent_path() / "fetched";
    std::shared_ptr<RecordingContentClient> client = std::make_shared<RecordingContentClient>();
    std::shared_ptr<platform::log::CapturingSink> sink = std::make_shared<platform::log::CapturingSink>();
    std::shared_ptr<sync_model::ThreadPoolExecutor> executor = std::make_shared<sync_model::ThreadPoolExecutor>(2);

    // The control state is activated for runtime whatever epoch is passed. Another epoch, or
    // nullopt, therefore gives an extension that does not match the active identity.
    explicit ExtensionWorld(std::optional<std::string> epoch = std::string(runtime),
                            std::chrono::milliseconds deadline =
                                platform::file_provider::ScriptedFileProviderHost::defaultCompletionDeadline) {
        containers.activate(runtime);
        std::filesystem::create_directory(scratch);
        // Built in the constructor body because environment() reads the other members and the
        // control state must be active first.
        extension = std::make_unique<OrvelFileProviderExtension>(platform::file_provider::FileProviderDomain{},
                                                                 client, std::move(epoch), environment());
        host = std::make_unique<platform::file_provider::ScriptedFileProviderHost>(*extension, scratch, deadline);
    }
    ~ExtensionWorld() {
        // The host was built over a reference to the extension, so it goes before the extension
        // does.
        host.reset();
        executor.reset();  // runs what is left, then joins
    }

    OrvelFileProviderExtension::Environment environment() const {
        const auto site = containers.site();
        // The loggers write to one sink and differ only in category, so a test picks out a
        // subsystem's lines by category.
        const auto logger = [this](const char* category) {
            return platform::log::Logger(sink, "com.vorne.orvel.fp", category);
        };
        // The values are matched by position. The three loggers have the same type, so swapping
        // two of them would still compile and would only show up as wrong categories in the log.
        return {executor,
                std::make_shared<platform::crypto::SeededRandomSource>(11),
                logger("lifecycle"),
                logger("mutation"),
                logger("enumerator"),
                containers.control,
                containers.group,
                temporary,
                site.environment};
    }

    // Looks only at whether the marker file exists, not at its contents, and does not remove it. A
    // marker left by an earlier step of the same test therefore still counts.
    bool refreshRequested() const {
        return std::filesystem::exists(containers.control / sync_model::ProjectionRefreshRequest::markerName);
    }

    std::unique_ptr<OrvelFileProviderExtension> extension;
    std::unique_ptr<platform::file_provider::ScriptedFileProviderHost> host;
};

}  // namespace orvel::file_provider::testing
