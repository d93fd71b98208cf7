#pragma once

namespace orvel::sync_model {

// Recovery features that this build offers; both are off, and the recovery
// texts tell the user that recovery is not yet available on this Mac.
struct RecoveryAvailability {
    RecoveryAvailability() = delete;

    // Entering recovery material on this Mac.
    static constexpr bool macEntryEnabled = false;
    // Filling and saving the recovery key through the system's password store.
    static constexpr bool passwordsEnabled = false;
};

}  // namespace orvel::sync_model
