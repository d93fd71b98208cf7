#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelFileProvider/OrvelEnumerator.hpp"

// The parts of OrvelEnumerator its request tasks share; used only by the
// enumerator's own files.
namespace orvel::file_provider {

// Everything a request's task needs of its enumerator, set once and shared
// with every task, so a task outlives the enumerator that started it.
struct OrvelEnumerator::Shared {
    Shared(std::string containerIdentifier, std::shared_ptr<sync_model::ContentClient> client,
           std::string initialAnchor, std::optional<std::string> lifecycleEpoch, ContainerURL lifecycleContainerURL,
           Environment environment)
        : containerIdentifier(std::move(containerIdentifier)),
          client(std::move(client)),
          lifecycleEpoch(std::move(lifecycleEpoch)),
          site{std::move(lifecycleContainerURL), environment.documentContainerURL, environment.mutationEnvironment},
          environment(std::move(environment)),
          anchor(std::move(initialAnchor)) {}

    std::string containerIdentifier;
    std::shared_ptr<sync_model::ContentClient> client;
    std::optional<std::string> lifecycleEpoch;
    // The control container (the lifecycle container) and the main app-group
    // container of the reprojection.
    ReprojectionSite site;
    Environment environment;
    mutable AnchorBox anchor;

    bool isWorkingSet() const { return containerIdentifier == sync_model::ContentItem::workingSetContainerIdentifier; }
};

// A listing request's observer: at most one didEnumerateItems, then exactly
// one finishing call; every call after the finishing one is dropped. Owned by
// one request at a time.
class EnumerationObserverBox {
public:
    explicit EnumerationObserverBox(std::shared_ptr<platform::file_provider::EnumerationObserver> observer)
        : observer_(std::move(observer)) {}
    void items(std::vector<platform::file_provider::ItemPointer> items) {
        if (!finished_) observer_->didEnumerateItems(std::move(items));
    }
    void finish(std::optional<platform::file_provider::FileProviderPage> nextPage) {
        if (!std::exchange(finished_, true)) observer_->finishEnumeratingUpToPage(std::move(nextPage));
    }
    void fail(platform::file_provider::ExtensionError error) {
        if (!std::exchange(finished_, true)) observer_->finishEnumeratingWithError(std::move(error));
    }
    // Whether the finishing call has been made (it may have thrown).
    bool finished() const noexcept { return finished_; }

private:
    std::shared_ptr<platform::file_provider::EnumerationObserver> observer_;
    bool finished_ = false;
};

// A change request's observer, finished exactly once in the same way.
class ChangeObserverBox {
public:
    explicit ChangeObserverBox(std::shared_ptr<platform::file_provider::ChangeObserver> observer)
        : observer_(std::move(observer)) {}
    void updated(std::vector<platform::file_provider::ItemPointer> items) {
        if (!finished_) observer_->didUpdateItems(std::move(items));
    }
    void deleted(std::vector<std::string> identifiers) {
        if (!finished_) observer_->didDeleteItemsWithIdentifiers(std::move(identifiers));
    }
    void finish(const std::string& anchor) {
        if (!std::exchange(finished_, true)) observer_->finishEnumeratingChangesUpToSyncAnchor(anchor, false);
    }
    void fail(platform::file_provider::ExtensionError error) {
        if (!std::exchange(finished_, true)) observer_->finishEnumeratingWithError(std::move(error));
    }
    // Whether the finishing call has been made (it may have thrown).
    bool finished() const noexcept { return finished_; }

private:
    std::shared_ptr<platform::file_provider::ChangeObserver> observer_;
    bool finished_ = false;
};

// A current-anchor completion, called exactly once.
class AnchorCompletionBox {
public:
    explicit AnchorCompletionBox(OrvelEnumerator::AnchorCompletion completion) : completion_(std::move(completion)) {}
    void answer(std::string anchor) {
        if (!std::exchange(answered_, true) && completion_) completion_(std::move(anchor));
    }

private:
    OrvelEnumerator::AnchorCompletion completion_;
    bool answered_ = false;
};

// The items as the host's item pointers, in order.
std::vector<platform::file_provider::ItemPointer> hostItems(std::vector<std::shared_ptr<const OrvelItem>> items);

// The task bodies. Each finishes its reply exactly once; what the host's
// observer or completion throws passes on to the task's guard (postGuarded).
void runItemsTask(const OrvelEnumerator::Shared& shared, const EnumerationPageState& state,
                  EnumerationObserverBox& reply);
void runAnchorTask(const OrvelEnumerator::Shared& shared, AnchorCompletionBox& reply);
void runChangesTask(const OrvelEnumerator::Shared& shared, const std::string& anchorText, ChangeObserverBox& reply);

}  // namespace orvel::file_provider
