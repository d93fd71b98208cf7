#pragma once

#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedBootstrapRecords.hpp"

namespace orvel::trusted_core {

// The held bootstrap lock of one root: the lock file under an exclusive
// advisory lock and the root's parent directory, relative to which every
// bootstrap file is opened. The holder unlocks and closes both with
// `TrustedProtectedFilesystem::releaseBootstrapLock`; the value itself owns
// nothing, so it may be copied into a `BootstrapProgress`.
struct BootstrapLock {
    int descriptor = -1;
    int parentDescriptor = -1;
    // "." + root name + ".bootstrap.state" and the same + ".pending".
    std::string stateName;
    std::string pendingStateName;
    // This open made the lock file: neither the root nor a state existed.
    bool created = false;
};

// The lock and the current marker while a root is being initialised.
struct BootstrapProgress {
    BootstrapLock bootstrapLock;
    BootstrapRecoveryMarker marker;
};

// What `prepareRoot` found and left.
struct RootPreparation {
    // A marker is in progress: the caller must finish the initial steps.
    bool canInitialize = false;
    // The root was created now, or the marker was still at "intent".
    bool reportRootCreated = false;
    // The marker after preparation (at least "rootDurable"); none without a
    // marker or once it is "completed".
    std::optional<BootstrapRecoveryMarker> bootstrapMarker;
};

}  // namespace orvel::trusted_core
