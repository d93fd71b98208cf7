/*
 * Answers a request for changes, with one path for the working set and one for folders. The
 * working set asks the worker for a change set and forwards it, or forces a reprojection and
 * reports the anchor as expired. A folder is listed again and only its epoch compared. The helpers
 * that fail the reply have made its finishing call, so their callers must return without answering
 * again.
 */
#include <exception>
#include <optional>
#include <string>

#include "OrvelFileProvider/ChangeSetDecision.hpp"
#include "OrvelFileProvider/FileProviderErrorMapping.hpp"
#include "OrvelFileProvider/OrvelEnumerator.hpp"
#include "OrvelFileProvider/OrvelEnumeratorTasks.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"

namespace orvel::file_provider {

using platform::file_provider::ExtensionError;
using sync_model::ContentChanges;
using sync_model::ContentPage;
using sync_model::DaemonProtocolError;
using MutationLease = sync_model::FileProviderMutationLease;
using Refresh = sync_model::ProjectionRefreshRequest;

namespace {

// On this error the host gives up its anchor and lists the container afresh.
ExtensionError anchorExpired() { return ExtensionError::fileProvider(ExtensionError::Code::syncAnchorExpired); }

// Forces a reprojection; a failure to force it finishes the request with
// that failure's error. True when it was forced.
bool forced(const OrvelEnumerator::Shared& shared, ChangeObserverBox& reply) {
    try {
        forceAuthoritativeReprojection(shared.site, shared.environment.logger);
    } catch (...) {
        reply.fail(fileProviderError(std::current_exception()));
        return false;
    }
    return true;
}

// Whether the worker does not offer the method it was asked for.
bool isUnknownMethod(std::exception_ptr failure) {
    // Rethrown to get at the type. The search from position 0 accepts the word only at the start:
    // "unknown_method: x" matches, "error: unknown_method" doesn't.
    try {
        std::rethrow_exception(failure);
    } catch (const DaemonProtocolError& error) {
        return error.errorCase() == DaemonProtocolError::Case::daemonError &&
               error.text().rfind("unknown_method", 0) == 0;
    } catch (...) {
        return false;
    }
}

// A failed change query: the cached anchor stays as it was.
void failedChangeQuery(const OrvelEnumerator::Shared& shared, std::exception_ptr failure, ChangeObserverBox& reply) {
    if (!isUnknownMethod(failure)) {
        reply.fail(fileProviderError(failure));
        return;
    }
    // A folder skips the forcing and goes straight to the expired anchor. When forcing fails, that
    // error is already the answer.
    if (shared.isWorkingSet() && !forced(shared, reply)) return;
    reply.fail(anchorExpired());
}

std::string joined(const std::vector<std::string>& identifiers) {
    std::string out;
    for (const std::string& identifier : identifiers) {
        if (!out.empty()) out += ',';
        out += identifier;
    }
    return out;
}

// The cached anchor moves only after the step it depends on has succeeded, so a failed request
// leaves it at its earlier value.
void workingSetChanges(const OrvelEnumerator::Shared& shared, const std::string& anchorText, ChangeObserverBox& reply) {
    const auto& logger = shared.environment.logger;
    const auto& files = shared.site.environment.fileManager;
    // Checked before the worker is asked: with a claim or a reprojection pending, no incremental
    // change set is fetched at all.
    if (Refresh::isClaimed(shared.site.controlContainerURL, files) ||
        Refresh::isReprojectionPending(shared.site.controlContainerURL, files)) {
        if (!forced(shared, reply)) return;
        // Empty rather than a new epoch, as the worker hasn't been asked for one; the next
        // current-anchor request will ask it.
        shared.anchor.set("");
        logger.notice("ws changes: forced authoritative reprojection for rejected optimistic mutation");
        reply.fail(anchorExpired());
        return;
    }
    ContentChanges changes;
    try {
        changes = shared.client->changesSince(anchorText);
    } catch (...) {
        failedChangeQuery(shared, std::current_exception(), reply);
        return;
    }
    logger.notice("ws changes: anchor=" + leadingCharacters(anchorText) + " -> epoch=" +
                  leadingCharacters(changes.newEpoch) + " updated=" + std::to_string(changes.updated.size()) +
                  " deleted=" + std::to_string(changes.deleted.size()) + " reset=" + (changes.reset ? "true" : "false"));
    switch (decideChangeSet(changes)) {
        case ChangeSetDecision::forceReprojection:
            if (!forced(shared, reply)) return;
            // The host is told that its anchor expired, but the epoch is kept, so its next
            // current-anchor request is answered with it from the cache.
            shared.anchor.set(changes.newEpoch);
            reply.fail(anchorExpired());
            return;
        case ChangeSetDecision::finishUnchanged:
            reply.finish(changes.newEpoch);
            return;
        case ChangeSetDecision::forward:
            break;
    }
    // Declared outside the block so that the lease lasts until the deletions are reported and the
    // request finished. The early returns release it through its destructor.
    std::optional<MutationLease> mutationLease;
    if (!changes.deleted.empty()) {
        // Deletions drop aliases: not while a reprojection is pending.
        try {
            mutationLease.emplace(MutationLease::acquireShared(shared.site.controlContainerURL, shared.site.environment));
        } catch (...) {
            reply.fail(fileProviderError(std::current_exception()));
            return;
        }
    }
    if (!changes.updated.empty()) {
        reply.updated(hostItems(OrvelEnumerator::makeItems(changes.updated, shared.containerIdentifier)));
    }
    // Aliases go before the host hears of the deletions. If removing them fails, the request ends
    // with an error and no new anchor, though the updates have been reported by then.
    if (!changes.deleted.empty()) {
        try {
            sync_model::FileProviderCallbackAliasStore::removeAliases(changes.deleted, shared.site.documentContainerURL);
        } catch (...) {
            reply.fail(fileProviderError(std::current_exception()));
            return;
        }
        logger.notice("ws didDeleteItems: " + joined(changes.deleted));
        reply.deleted(changes.deleted);
    }
    shared.anchor.set(changes.newEpoch);
    reply.finish(changes.newEpoch);
    mutationLease.reset();
}

// Detects that something changed, not what: it lists the first page and compares epochs. With
// anchor "e4", an epoch of "e5" is cached and the anchor reported as expired, while "e4" finishes
// with no changes.
void folderChanges(const OrvelEnumerator::Shared& shared, const std::string& anchorText, ChangeObserverBox& reply) {
    ContentPage page;
    try {
        page = shared.client->enumerate(shared.containerIdentifier, std::nullopt);
    } catch (...) {
        failedChangeQuery(shared, std::current_exception(), reply);
        return;
    }
    const std::string epoch = directoryEpoch(page, anchorText);
    shared.environment.logger.notice("dir changes: container=" + shared.containerIdentifier + " anchor=" +
                                     leadingCharacters(anchorText) + " epoch=" + leadingCharacters(epoch));
    if (epoch != anchorText) {
        // Cached before the failure is reported, so that a request the host makes in response
        // already finds the new epoch.
        shared.anchor.set(epoch);
        reply.fail(anchorExpired());
        return;
    }
    reply.finish(anchorText);
}

}  // namespace

// Runs inside the task posted by enumerateChanges, under its lifecycle lease; the mutation lease
// for deletions is taken within that.
void runChangesTask(const OrvelEnumerator::Shared& shared, const std::string& anchorText, ChangeObserverBox& reply) {
    try {
        if (shared.isWorkingSet()) {
            workingSetChanges(shared, anchorText, reply);
        } else {
            folderChanges(shared, anchorText, reply);
        }
    } catch (...) {
        // What the observer threw after its finishing call goes to the guard.
        if (reply.finished()) throw;
        reply.fail(fileProviderError(std::current_exception()));
    }
}

}  // namespace orvel::file_provider
