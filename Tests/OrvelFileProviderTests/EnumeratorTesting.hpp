/*
 * Stands in for the worker and the host around an enumerator, so a test decides the answers and
 * can read back the calls. A test queues answers on the client of an EnumeratorWorld, asks that
 * world for an enumerator, and runs a listing or change request against a recording observer.
 * Requests consume the queued answers, and what the enumerator reports lands in the observer's
 * vectors. Enumerators made by one world share its client, executor, log sink and control
 * directory, so they also share one script. Queue an answer before the request that needs it,
 * since a request without one throws.
 */
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelFileProvider/OrvelEnumerator.hpp"
#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelFileProviderTests/ReprojectionTesting.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider::testing {

// A worker content client that answers listings and change queries from a
// script, in order, and records every request. Each scripted answer is a
// function, so a test can throw from it or change the world while the
// request is in flight. Other methods are not used by enumerators.
class ScriptedContentClient final : public sync_model::ContentClient {
public:
    using PageAnswer = std::function<sync_model::ContentPage()>;
    using ChangesAnswer = std::function<sync_model::ContentChanges()>;

    // Listings and changes have separate queues, so the order between a page answer and a changes
    // answer is not enforced; compare requests() to check it. Queuing does not take the mutex, so
    // do it while no request can be running on another thread.
    void answerPage(sync_model::ContentPage page) {
        pages_.push_back([page] { return page; });
    }
    void answerPage(PageAnswer answer) { pages_.push_back(std::move(answer)); }
    void answerChanges(sync_model::ContentChanges changes) {
        changes_.push_back([changes] { return changes; });
    }
    void answerChanges(ChangesAnswer answer) { changes_.push_back(std::move(answer)); }

    // "enumerate <container> <cursor or ->" and "changesSince <anchor>".
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    sync_model::ContentPage enumerate(const std::string& container, const OptionalText& page) override {
        return next(pages_, "enumerate " + container + " " + page.value_or("-"));
    }
    sync_model::ContentChanges changesSince(const std::string& since) override {
        return next(changes_, "changesSince " + since);
    }
    sync_model::ContentItem item(const std::string&) override { throw unused(); }
    sync_model::ContentBytes fetch(const std::string&) override { throw unused(); }
    sync_model::ContentItem create(const std::string&, const std::string&, const Bytes&) override { throw unused(); }
    sync_model::ContentItem modify(const std::string&, const std::string&, const Bytes&) override { throw unused(); }
    sync_model::ContentItem rename(const std::string&, const std::string&, const std::string&,
                                   const std::string&) override {
        throw unused();
    }
    std::string deleteItem(const std::string&, const std::string&) override { throw unused(); }

private:
    static std::logic_error unused() { return std::logic_error("not a method of the enumerator"); }

    // The return type is whatever the queued function returns, so one body serves both queues:
    // ContentPage for pages_ and ContentChanges for changes_.
    template <typename Answer>
    auto next(std::deque<Answer>& answers, std::string request) -> decltype(answers.front()()) {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the queue is checked, so an unscripted request still shows up in
            // requests(). The string has been moved from here on, which is why the error text
            // reads requests_.back().
            requests_.push_back(std::move(request));
            if (answers.empty()) throw std::logic_error("unscripted request: " + requests_.back());
            answer = std::move(answers.front());
            answers.pop_front();
        }
        // Runs after the lock is released. An answer may therefore call requests() or queue a
        // further answer; under the non-recursive mutex the former would deadlock. If the answer
        // throws, it has already been taken from the queue and is not offered again.
        return answer();
    }

    mutable std::mutex mutex_;
    std::deque<PageAnswer> pages_;
    std::deque<ChangesAnswer> changes_;
    std::vector<std::string> requests_;
};

// Records what the host would receive for one listing.
struct RecordingEnumerationObserver final : platform::file_provider::EnumerationObserver {
    std::vector<std::vector<platform::file_provider::ItemPointer>> itemBatches;
    std::vector<std::optional<platform::file_provider::FileProviderPage>> finishedPages;
    std::vector<platform::file_provider::ExtensionError> errors;
    // Optional hook for changing the world in the middle of a listing.
    std::function<void()> onItems;

    void didEnumerateItems(std::vector<platform::file_provider::ItemPointer> items) override {
        // Runs before the batch is stored, so the hook sees only earlier batches, and a hook that
        // throws leaves this batch unrecorded.
        if (onItems) onItems();
        itemBatches.push_back(std::move(items));
    }
    void finishEnumeratingUpToPage(std::optional<platform::file_provider::FileProviderPage> nextPage) override {
        finishedPages.push_back(std::move(nextPage));
    }
    void finishEnumeratingWithError(platform::file_provider::ExtensionError error) override {
        errors.push_back(std::move(error));
    }
    // Counts successful and failed endings together, so a test can require exactly one ending
    // whichever way the listing went.
    std::size_t finishingCalls() const { return finishedPages.size() + errors.size(); }
    // The identifiers of the one reported batch.
    std::vector<std::string> identifiers() const {
        std::vector<std::string> out;
        // Zero batches and two or more batches both give an empty list, as does one empty batch.
        // Check itemBatches.size() where that difference matters.
        if (itemBatches.size() == 1) {
            for (const auto& item : itemBatches.front()) out.push_back(item->itemIdentifier());
        }
        return out;
    }
};

// Records what the host would receive for one change request.
struct RecordingChangeObserver final : platform::file_provider::ChangeObserver {
    std::vector<std::vector<platform::file_provider::ItemPointer>> updates;
    std::vector<std::vector<std::string>> deletions;
    // Each entry keeps the anchor and the moreComing flag of the same call together.
    std::vector<std::pair<std::string, bool>> finishedAnchors;
    std::vector<platform::file_provider::ExtensionError> errors;

    void didUpdateItems(std::vector<platform::file_provider::ItemPointer> items) override {
        updates.push_back(std::move(items));
    }
    void didDeleteItemsWithIdentifiers(std::vector<std::string> identifiers) override {
        deletions.push_back(std::move(identifiers));
    }
    void finishEnumeratingChangesUpToSyncAnchor(platform::file_provider::SyncAnchor anchor, bool moreComing) override {
        finishedAnchors.emplace_back(std::move(anchor), moreComing);
    }
    void finishEnumeratingWithError(platform::file_provider::ExtensionError error) override {
        errors.push_back(std::move(error));
    }
    std::size_t finishingCalls() const { return finishedAnchors.size() + errors.size(); }
};

// Builds a child of the root container from an identifier and a version. The content id comes from
// the identifier alone, so two versions of one item share it.
inline sync_model::ContentItem contentItem(std::string identifier, std::string version, std::int64_t size = 1,
                                           bool isDirectory = false) {
    sync_model::ContentItem item;
    item.identifier = std::move(identifier);
    item.parent = std::string(sync_model::ContentItem::rootContainerIdentifier);
    // Uses the last three characters: "item:123" gives "name-123", while "ab" is used whole and
    // gives "name-ab". Without the size test, 2 - 3 would wrap around and substr would throw.
    // Identifiers with the same ending get the same filename.
    item.filename = "name-" + item.identifier.substr(item.identifier.size() > 3 ? item.identifier.size() - 3 : 0);
    // A directory has no content id, whatever size was passed.
    item.contentId = isDirectory ? std::nullopt : std::optional<std::string>("content-" + item.identifier);
    item.size = size;
    item.version = std::move(version);
    item.isDirectory = isDirectory;
    return item;
}

// An enumerator over scripted worker answers, run on a manual executor, with
// its control state active for the runtime identity "runtime-1" and its log
// lines captured.
struct EnumeratorWorld {
    static constexpr const char* runtime = "runtime-1";

    ReprojectionContainers containers;
    std::shared_ptr<ScriptedContentClient> client = std::make_shared<ScriptedContentClient>();
    std::shared_ptr<sync_model::ManualExecutor> executor = std::make_shared<sync_model::ManualExecutor>();
    std::shared_ptr<platform::log::CapturingSink> sink = std::make_shared<platform::log::CapturingSink>();

    EnumeratorWorld() { containers.activate(runtime); }

    // Each call makes a new random source from the same seed, so one enumerator's draws do not
    // shift those of the next. The executor and sink are shared instead.
    OrvelEnumerator::Environment environment() const {
        const ReprojectionSite site = containers.site();
        return {executor, std::make_shared<platform::crypto::SeededRandomSource>(5),
                platform::log::Logger(sink, "com.vorne.orvel.fp", "enumerator"), site.documentContainerURL,
                site.environment};
    }
    // The default epoch equals the identity activated in the constructor. Pass another value, or
    // nullopt, to run an enumerator whose epoch does not match the control state.
    std::unique_ptr<OrvelEnumerator> enumerator(std::string_view container, std::string initialAnchor = "",
                                                std::optional<std::string> epoch = std::string(runtime)) const {
        return std::make_unique<OrvelEnumerator>(container, client, std::move(initialAnchor), std::move(epoch),
                                                 containers.control, environment());
    }
};

}  // namespace orvel::file_provider::testing
