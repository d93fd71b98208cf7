/*
 * Takes the mutation lock, shared or exclusive, and drives a reprojection through marker files in
 * the control container. A lease object is built only after its lock was obtained, and the
 * reprojection steps demand the exclusive kind first. The usual order is prepare, activate, stage,
 * promote, complete, tied together by one token: prepare returns it, activate moves it to the
 * active name, and the later steps act only while the active marker holds it. The lease keeps no
 * progress in its fields, so a later lease can resume from the files.
 */
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"

#include <sys/stat.h>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::sync_model {

namespace fs = std::filesystem;
using platform::files::PosixError;
using Refresh = ProjectionRefreshRequest;
using AliasError = FileProviderCallbackAliasError;

namespace {

// Any item under the name.
bool itemExists(const fs::path& path) {
    // lstat does not follow a symbolic link, so even a dangling link under a marker's name counts
    // as present.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool anyEmpty(std::initializer_list<std::string_view> texts) {
    for (std::string_view text : texts) {
        if (text.empty()) return true;
    }
    return false;
}

}  // namespace

FileProviderMutationLease::Environment FileProviderMutationLease::Environment::system() {
    return Environment{std::make_shared<platform::crypto::SystemRandomSource>(), DurableFileManager::standard()};
}

FileProviderMutationLease FileProviderMutationLease::acquire(const ContainerURL& containerURL, bool exclusive,
                                                             Environment environment) {
    if (!containerURL) {
        throw LeaseError::appGroupUnavailable();
    }
    // The lambda lets the lock be initialised from inside a try block while only PosixError is
    // translated; other exceptions pass through unchanged.
    std::optional<ControlLockFile> lock = [&] {
        try {
            return ControlLockFile::acquire(
                *containerURL, mutationLockName,
                exclusive ? ControlLockFile::Mode::exclusive : ControlLockFile::Mode::shared,
                exclusive ? ControlLockFile::Wait::untilAvailable : ControlLockFile::Wait::never);
        } catch (const PosixError& error) {
            throw LeaseError::lockFailed(error.code());
        }
    }();
    // An empty optional is the non-waiting answer to a lock held in a conflicting mode, which is
    // different from a failure and so carries no errno.
    if (!lock) {
        throw LeaseError::reprojectionPending();
    }
    return FileProviderMutationLease(std::move(*lock), exclusive, *containerURL, std::move(environment));
}

FileProviderMutationLease FileProviderMutationLease::acquireShared(const ContainerURL& containerURL,
                                                                   Environment environment) {
    // The lock comes before the marker check. In the reverse order a reprojection could be
    // prepared between the two, and this lease would be granted although a marker exists.
    FileProviderMutationLease lease = acquire(containerURL, false, std::move(environment));
    if (Refresh::isReprojectionPending(containerURL)) {
        // The lease goes away with the throw: nothing stays locked or open.
        throw LeaseError::reprojectionPending();
    }
    return lease;
}

FileProviderMutationLease FileProviderMutationLease::acquireExclusive(const ContainerURL& containerURL,
                                                                      Environment environment) {
    return acquire(containerURL, true, std::move(environment));
}

void FileProviderMutationLease::requireExclusive() const {
    if (!exclusive_) {
        throw LeaseError::exclusiveLeaseRequired();
    }
}

fs::path FileProviderMutationLease::marker(std::string_view name) const { return containerURL_ / std::string(name); }

bool FileProviderMutationLease::isActiveToken(std::string_view expectedToken) const {
    // Read from the marker on each call, so the answer follows the file and not an earlier step of
    // this lease. Without an active marker the result is false for every token, the empty one
    // included.
    const auto active = Refresh::activeReprojectionToken(containerURL_, environment_.fileManager);
    return active && *active == expectedToken;
}

FileProviderMutationLease::ReprojectionPreparation FileProviderMutationLease::prepareReprojection() {
    requireExclusive();
    const DurableFileManager& files = environment_.fileManager;
    const fs::path active = marker(Refresh::activeName);
    const fs::path preparing = marker(Refresh::preparingName);
    // An active marker wins over a preparing one: that reprojection is past its alias reset, so
    // the result says false and a leftover preparing token is dropped. With active "A" and
    // preparing "B" on disk, the caller gets "A".
    if (itemExists(active)) {
        DurableAtomicFile::removeIfPresent(preparing, files);
        Refresh::ensureInFlightMarker(containerURL_, files);
        DurableAtomicFile::synchronizeExisting(active, files);
        return {Refresh::readReprojectionToken(active), false};
    }
    // The in-flight marker is made before any new token is written, so a prepared token is not
    // left without the claim that completion later acknowledges. A crash between the two is
    // harmless: the next call repeats this line and then writes a token.
    Refresh::ensureInFlightMarker(containerURL_, files);
    if (itemExists(preparing)) {
        // A marker found here may come from an interrupted run, so it is synchronised before its
        // token is handed out again.
        DurableAtomicFile::synchronizeExisting(preparing, files);
        return {Refresh::readReprojectionToken(preparing), true};
    }
    std::string token = platform::crypto::Uuid::random(*environment_.random).lowercase();
    DurableAtomicFile::write(token, preparing, tokenFilePermissions, files);
    return {std::move(token), true};
}

void FileProviderMutationLease::activateReprojection(std::string_view expectedToken) {
    requireExclusive();
    const DurableFileManager& files = environment_.fileManager;
    const fs::path active = marker(Refresh::activeName);
    const fs::path preparing = marker(Refresh::preparingName);
    // Covers a repeated call after the move already happened. The token must still match, and only
    // then is a leftover preparing marker removed; a mismatch throws before anything is deleted.
    if (itemExists(active)) {
        DurableAtomicFile::synchronizeExisting(active, files);
        if (Refresh::readReprojectionToken(active) != expectedToken) {
            throw Refresh::RequestError::invalidReprojectionToken();
        }
        DurableAtomicFile::removeIfPresent(preparing, files);
        return;
    }
    if (Refresh::readReprojectionToken(preparing) != expectedToken) {
        throw Refresh::RequestError::invalidReprojectionToken();
    }
    // The marker is moved and not written anew, so the active token is the very one that prepare
    // returned and the comparison above accepted.
    DurableAtomicFile::move(preparing, active, files);
}

bool FileProviderMutationLease::stageAuthoritativeReceipts(const ReceiptMap& receipts, std::string_view expectedToken,
                                                           std::string_view scanID, std::string_view generation,
                                                           std::string_view syncAnchor, bool startsNewScan,
                                                           const ContainerURL& documentContainerURL) {
    requireExclusive();
    // The token is judged before the other arguments, so a caller with an outdated token gets
    // false even if, say, its scanID is empty; with the active token the same call throws
    // malformedStore.
    if (!isActiveToken(expectedToken)) {
        return false;
    }
    if (anyEmpty({expectedToken, scanID, generation, syncAnchor})) {
        throw AliasError::malformedStore();
    }
    // The whole map is checked before the store is called, so one bad entry among many valid ones
    // rejects the batch instead of staging part of it.
    for (const auto& [identifier, revision] : receipts) {
        if (!FileProviderStableIdentifier::isValid(identifier) || revision.empty()) {
            throw AliasError::malformedStore();
        }
    }
    return FileProviderCallbackAliasStore::stageAuthoritativeImport(receipts, expectedToken, scanID, generation,
                                                                    syncAnchor, startsNewScan, documentContainerURL);
}

bool FileProviderMutationLease::promoteAuthoritativeReceipts(std::string_view expectedToken, std::string_view scanID,
                                                             std::string_view generation, std::string_view syncAnchor,
                                                             const ContainerURL& documentContainerURL) {
    requireExclusive();
    // Same order as in staging: an outdated token ends in false before the texts are examined.
    if (!isActiveToken(expectedToken)) {
        return false;
    }
    if (anyEmpty({expectedToken, scanID, generation, syncAnchor})) {
        throw AliasError::malformedStore();
    }
    return FileProviderCallbackAliasStore::promoteAuthoritativeImport(expectedToken, scanID, generation, syncAnchor,
                                                                      documentContainerURL);
}

bool FileProviderMutationLease::completeReprojection(std::string_view expectedToken) {
    requireExclusive();
    const DurableFileManager& files = environment_.fileManager;
    if (!isActiveToken(expectedToken)) {
        return false;
    }
    // Swallows its own failure, because it runs where completion has already failed and the result
    // to report is false. The active marker, not this claim, is what keeps shared leases out.
    const auto restoreClaim = [&]() noexcept {
        try {
            Refresh::ensureInFlightMarker(containerURL_, files);
        } catch (...) {
        }
    };
    // No claim to acknowledge means completion is refused, but the claim is made again here. A
    // later call with the same token therefore finds one and can go through.
    if (!Refresh::acknowledge(containerURL_, files)) {
        restoreClaim();
        return false;
    }
    try {
        // The active marker goes last: until it is gone, mutations stay
        // refused and the next enumeration resumes the reprojection.
        DurableAtomicFile::removeIfPresent(marker(Refresh::markerName), files);
        // A failure at this point leaves the active marker in place, so the token still matches
        // and completion can be called again; markers already removed are no obstacle to
        // removeIfPresent.
        DurableAtomicFile::removeIfPresent(marker(Refresh::preparingName), files);
        DurableAtomicFile::removeIfPresent(marker(Refresh::activeName), files);
    } catch (...) {
        restoreClaim();
        return false;
    }
    return true;
}

}  // namespace orvel::sync_model
