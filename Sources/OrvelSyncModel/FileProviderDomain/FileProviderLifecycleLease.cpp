/*
 * Takes the named lock files and turns every failure to get one into a LeaseError. The public
 * methods differ in lock name, mode and waiting, and share one private acquire; only the shared
 * lifecycle lease also consults the control state.
 */
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLease.hpp"

#include "OrvelSyncModel/FileProviderDomain/FileProviderControlState.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::sync_model {

using platform::files::PosixError;
using Mode = ControlLockFile::Mode;
using Wait = ControlLockFile::Wait;

FileProviderLifecycleLease FileProviderLifecycleLease::acquire(const ContainerURL& containerURL,
                                                               std::string_view name, Mode mode, Wait wait) {
    if (!containerURL) {
        throw LeaseError::appGroupUnavailable();
    }
    // No lock without an error means it is held elsewhere and becomes migrationPending below; a
    // system error keeps its code in lockFailed.
    std::optional<ControlLockFile> lock = [&] {
        try {
            return ControlLockFile::acquire(*containerURL, name, mode, wait);
        } catch (const PosixError& error) {
            throw LeaseError::lockFailed(error.code());
        }
    }();
    if (!lock) {
        throw LeaseError::migrationPending();
    }
    return FileProviderLifecycleLease(std::move(*lock));
}

FileProviderLifecycleLease FileProviderLifecycleLease::acquireShared(std::string_view expectedRuntimeIdentity,
                                                                     const ContainerURL& containerURL) {
    FileProviderLifecycleLease lease = acquire(containerURL, lifecycleLockName, Mode::shared, Wait::never);
    // Read only once the shared lock is held. Read earlier, the state could describe an
    // incarnation that an exclusive holder replaced before the lock was obtained.
    const auto state = FileProviderControlState::read(containerURL);
    if (!state || !state->active || !state->runtimeIdentity || *state->runtimeIdentity != expectedRuntimeIdentity) {
        // The lease goes away with the throw: nothing stays locked or open.
        throw LeaseError::migrationPending();
    }
    return lease;
}

// Does not check or change the control state. Unless it was deactivated beforehand, new callbacks
// can still be admitted while this waits.
FileProviderLifecycleLease FileProviderLifecycleLease::acquireExclusive(const ContainerURL& containerURL) {
    return acquire(containerURL, lifecycleLockName, Mode::exclusive, Wait::untilAvailable);
}

FileProviderLifecycleLease FileProviderLifecycleLease::acquireTransitionExclusive(const ContainerURL& containerURL) {
    return acquire(containerURL, transitionLockName, Mode::exclusive, Wait::untilAvailable);
}

FileProviderLifecycleLease FileProviderLifecycleLease::acquireHostProcessExclusive(const ContainerURL& containerURL) {
    // Never waiting lets a second application process learn at once that another one is running.
    return acquire(containerURL, hostProcessLockName, Mode::exclusive, Wait::never);
}

}  // namespace orvel::sync_model
