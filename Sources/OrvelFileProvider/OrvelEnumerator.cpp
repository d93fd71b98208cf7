/*
 * Answers the host's requests in two steps: admission on the calling thread, then the worker's
 * part in a task on the executor. Each request wraps its observer or completion in a reply box,
 * takes the lifecycle lease and moves both into the task, which gives up the lease after
 * answering. The tasks for items and for the current anchor are at the end; the one for changes is
 * called through runChangesTask. The cached anchor links the requests: listings and change sets
 * write it, and the current-anchor request reads it before it asks the worker.
 */
#include "OrvelFileProvider/OrvelEnumerator.hpp"

#include <exception>
#include <utility>

#include "OrvelFileProvider/ChangeSetDecision.hpp"
#include "OrvelFileProvider/FileProviderErrorMapping.hpp"
#include "OrvelFileProvider/GuardedTask.hpp"
#include "OrvelSyncModel/DriveContent/ContentPolicy.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelFileProvider/OrvelEnumeratorTasks.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"

namespace orvel::file_provider {

using platform::file_provider::ChangeObserver;
using platform::file_provider::EnumerationObserver;
using platform::file_provider::ExtensionError;
using platform::file_provider::FileProviderItemIdentifier;
using platform::file_provider::FileProviderPage;
using platform::file_provider::ItemPointer;
using platform::file_provider::SyncAnchor;
using sync_model::ContentItem;
using sync_model::ContentPage;
using LifecycleLease = sync_model::FileProviderLifecycleLease;

namespace {

// Later code works with the translated name: it goes to the worker in queries and is what
// makeItems compares with when it leaves out the container.
std::string workerContainer(std::string_view container) {
    if (container == FileProviderItemIdentifier::rootContainer) return std::string(ContentItem::rootContainerIdentifier);
    if (container == FileProviderItemIdentifier::workingSet) {
        return std::string(ContentItem::workingSetContainerIdentifier);
    }
    return std::string(container);
}

}  // namespace

// Relies on executor_ being declared before shared_, since members are initialised in that order.
// The exchange leaves environment.executor null before the rest moves into Shared, so a task that
// holds Shared holds no reference to the pool. With the members swapped, Shared would take the
// executor and executor_ would be null.
OrvelEnumerator::OrvelEnumerator(std::string_view container, std::shared_ptr<sync_model::ContentClient> client,
                                 std::string initialAnchor, std::optional<std::string> lifecycleEpoch,
                                 ContainerURL lifecycleContainerURL, Environment environment)
    : executor_(std::exchange(environment.executor, nullptr)),
      shared_(std::make_shared<const Shared>(workerContainer(container), std::move(client), std::move(initialAnchor),
                                             std::move(lifecycleEpoch), std::move(lifecycleContainerURL),
                                             std::move(environment))) {}

const std::string& OrvelEnumerator::containerIdentifier() const noexcept { return shared_->containerIdentifier; }
const std::optional<std::string>& OrvelEnumerator::lifecycleEpoch() const noexcept { return shared_->lifecycleEpoch; }
const OrvelEnumerator::ContainerURL& OrvelEnumerator::lifecycleContainerURL() const noexcept {
    return shared_->site.controlContainerURL;
}
AnchorBox& OrvelEnumerator::anchor() const noexcept { return shared_->anchor; }

void OrvelEnumerator::invalidate() {}

LifecycleLease OrvelEnumerator::admit(const std::optional<std::string>& lifecycleEpoch,
                                      const ContainerURL& lifecycleContainerURL) {
    if (!lifecycleEpoch) throw LifecycleLease::LeaseError::migrationPending();
    return LifecycleLease::acquireShared(*lifecycleEpoch, lifecycleContainerURL);
}

std::vector<std::shared_ptr<const OrvelItem>> OrvelEnumerator::makeItems(const std::vector<ContentItem>& items,
                                                                         std::string_view excluding) {
    std::vector<std::shared_ptr<const OrvelItem>> out;
    out.reserve(items.size());
    for (const ContentItem& item : items) {
        // Both sides are the worker's identifiers, so the result can be shorter than the input.
        if (item.identifier == excluding) continue;
        const sync_model::ContentPolicy policy =
            item.isDirectory ? sync_model::ContentPolicy::downloadLazily
                             : sync_model::ContentClassifier::policy(item.size, /*isActiveWorkingSet=*/false);
        out.push_back(OrvelItem::make(item, policy));
    }
    return out;
}

// Refusal and a bad page are answered at once on the calling thread; a task is posted only when
// both the lease and the page state are in hand.
void OrvelEnumerator::enumerateItems(std::shared_ptr<EnumerationObserver> observer, FileProviderPage page) {
    auto reply = std::make_shared<EnumerationObserverBox>(std::move(observer));
    std::optional<LifecycleLease> lease;
    try {
        lease.emplace(admit(shared_->lifecycleEpoch, shared_->site.controlContainerURL));
    } catch (...) {
        reply->fail(fileProviderError(std::current_exception()));
        return;
    }
    // Reading the active token or drawing a scan identifier can fail (no
    // randomness); the observer then hears of it, once.
    std::optional<EnumerationPageState> decoded;
    try {
        std::optional<std::string> activeToken;
        // Only the working set can be under reprojection, so a folder's page is decoded without an
        // active token.
        if (shared_->isWorkingSet()) {
            activeToken = sync_model::ProjectionRefreshRequest::activeReprojectionToken(
                shared_->site.controlContainerURL, shared_->site.environment.fileManager);
        }
        decoded.emplace(decodePageState(page, activeToken, *shared_->environment.random));
    } catch (...) {
        // Released before the observer is called, so that the host's code doesn't run under the
        // lease.
        lease.reset();
        reply->fail(fileProviderError(std::current_exception()));
        return;
    }
    EnumerationPageState state = std::move(*decoded);
    // std::function needs a copyable closure, and the shared holder gives one without copying the
    // lease. It also lets the const call operator reset the lease, for all copies of the closure
    // at once.
    postGuarded(*executor_, shared_->environment.logger, "enumerator",
        [shared = shared_, held = std::make_shared<std::optional<LifecycleLease>>(std::move(lease)), reply,
         state = std::move(state)] {
            runItemsTask(*shared, state, *reply);
            // Skipped when the task throws; the lease then ends with the last copy of the closure.
            held->reset();
        });
}

// Answers from the cache when it can and asks the worker only when nothing is cached.
void OrvelEnumerator::currentSyncAnchor(AnchorCompletion completion) {
    auto reply = std::make_shared<AnchorCompletionBox>(std::move(completion));
    std::optional<LifecycleLease> lease;
    try {
        lease.emplace(admit(shared_->lifecycleEpoch, shared_->site.controlContainerURL));
    } catch (...) {
        // A refused lease is answered with an anchor and not an error, and the cached anchor is
        // left as it is.
        reply->answer(std::string(bootstrapAnchor));
        return;
    }
    std::string cached = shared_->anchor.value();
    // Empty means that no anchor is cached. workingSetChanges stores an empty one after forcing a
    // reprojection, which sends the next request here to the worker.
    if (!cached.empty()) {
        lease.reset();
        reply->answer(std::move(cached));
        return;
    }
    postGuarded(*executor_, shared_->environment.logger, "enumerator",
        [shared = shared_, held = std::make_shared<std::optional<LifecycleLease>>(std::move(lease)), reply] {
            runAnchorTask(*shared, *reply);
            held->reset();
        });
}

void OrvelEnumerator::enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) {
    std::string text = anchorText(anchor);
    auto reply = std::make_shared<ChangeObserverBox>(std::move(observer));
    std::optional<LifecycleLease> lease;
    try {
        lease.emplace(admit(shared_->lifecycleEpoch, shared_->site.controlContainerURL));
    } catch (...) {
        reply->fail(fileProviderError(std::current_exception()));
        return;
    }
    // The anchor travels as text owned by the closure, because this call returns before the task
    // has to use it.
    postGuarded(*executor_, shared_->environment.logger, "enumerator",
        [shared = shared_, held = std::make_shared<std::optional<LifecycleLease>>(std::move(lease)), reply,
         text = std::move(text)] {
            runChangesTask(*shared, text, *reply);
            held->reset();
        });
}

}  // namespace orvel::file_provider

namespace orvel::file_provider {

// Moves the pointers one by one into the host's item type; the items themselves are not copied.
std::vector<ItemPointer> hostItems(std::vector<std::shared_ptr<const OrvelItem>> items) {
    return {std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())};
}

// The order is fetch, stage, report, cache the anchor, finish. An error before the finishing call
// becomes the observer's failure; one after it is passed on to postGuarded, since the observer
// can't be finished twice.
void runItemsTask(const OrvelEnumerator::Shared& shared, const EnumerationPageState& state,
                  EnumerationObserverBox& reply) {
    try {
        const ContentPage page = shared.client->enumerate(shared.containerIdentifier, state.cursor);
        auto items = OrvelEnumerator::makeItems(page.items, shared.containerIdentifier);
        if (state.reprojectionToken) {
            // A page of an authoritative scan: staged before anything of it is reported.
            try {
                stageAuthoritativePage(state, page, shared.containerIdentifier, shared.anchor, shared.site);
            } catch (const sync_model::DaemonProtocolError& refusal) {
                // Other cases go to the outer catch and get the general mapping.
                if (refusal.errorCase() != sync_model::DaemonProtocolError::Case::malformedReply) throw;
                // A page refused as malformed: the host is told why, in the
                // refusal's own words.
                reply.fail(ExtensionError::fileProvider(ExtensionError::Code::cannotSynchronize, refusal.text()));
                return;
            }
        }
        reply.items(hostItems(std::move(items)));
        // The worker's anchor wins. Without one, an ordinary listing takes the first item's
        // version: items with versions "v7" and "v9" cache "v7". A page of an authoritative scan
        // has no such fallback and leaves the cache alone.
        if (page.syncAnchor && !page.syncAnchor->empty()) {
            shared.anchor.set(*page.syncAnchor);
        } else if (!state.reprojectionToken && !page.items.empty() && !page.items.front().version.empty()) {
            shared.anchor.set(page.items.front().version);
        }
        // The token carries the reprojection token and scan identifier along, so that the next
        // page is decoded as part of the same scan. The scan is completed only at the page without
        // a successor.
        if (page.nextPage) {
            reply.finish(encodePageToken(*page.nextPage, state.reprojectionToken, state.reprojectionScanID));
            return;
        }
        // The page is delivered even when the host's observer throws on
        // hearing of it: the scan completes all the same.
        std::exception_ptr thrown;
        try {
            reply.finish(std::nullopt);
        } catch (...) {
            thrown = std::current_exception();
        }
        if (shared.isWorkingSet() && state.reprojectionToken) {
            completeAuthoritativeScan(state, page, shared.site, shared.environment.logger);
        }
        // Lands in the catch below, which throws it on because the finishing call has been made.
        if (thrown) std::rethrow_exception(thrown);
    } catch (...) {
        // What the observer threw after its finishing call goes to the guard.
        if (reply.finished()) throw;
        reply.fail(fileProviderError(std::current_exception()));
    }
}

// Asks for the changes since an empty anchor and uses only the epoch of the reply; the changes
// themselves are dropped.
void runAnchorTask(const OrvelEnumerator::Shared& shared, AnchorCompletionBox& reply) {
    std::string anchor(OrvelEnumerator::bootstrapAnchor);
    try {
        sync_model::ContentChanges changes = shared.client->changesSince("");
        if (!changes.newEpoch.empty()) anchor = std::move(changes.newEpoch);
    } catch (...) {
        // The bootstrap anchor stands in.
    }
    // Must come before the answer, which moves the string away. The bootstrap anchor is cached
    // too, so later requests get it without asking the worker until a listing or change set
    // replaces it.
    shared.anchor.set(anchor);
    reply.answer(std::move(anchor));
}

}  // namespace orvel::file_provider
