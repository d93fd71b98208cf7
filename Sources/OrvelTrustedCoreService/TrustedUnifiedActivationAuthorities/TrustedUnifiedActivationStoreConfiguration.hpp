#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "OrvelTrustedDurability/TrustedDescriptorBoundRead.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"

namespace orvel::trusted_core_service {

// The settings an activation state store is opened with. The store keeps its
// own copy for its lifetime.
//
// The public initialiser sets the four settings and installs the neutral
// hooks; a test builds the value and then replaces the members it needs. The
// hooks may be called from any thread that runs a store operation, always
// with the store's locks held.
struct TrustedUnifiedActivationStoreConfiguration {
    // Called after each entry of a directory scan with the scan's context
    // text ("activation-root-inventory", "activation-state-inventory",
    // "activation-pending-inventory", "activation-slotted-recovery-inventory",
    // "activation-slotted-recovery-prepublication"); a value is taken as the
    // errno of a failed directory read.
    using DirectoryReadProbe = std::function<std::optional<int>(const std::string& context)>;
    // Called by every bounded read of a root leaf at each read phase; a throw
    // stops the read with that error.
    using DescriptorReadEffect =
        std::function<void(const std::string& leafName, trusted_durability::TrustedDescriptorReadPhase phase)>;
    // Called at the named seams of the store's operations ("after parse
    // BOOTSTRAP", "before STATE rename", ...); a throw stops the operation.
    using StateReadEffect = std::function<void(const std::string& phase)>;
    // Milliseconds of a monotonic clock.
    using MonotonicClock = std::function<std::int64_t()>;
    // The shape of write(2); the store's only way to put bytes in a file.
    using WriteCall = std::function<ssize_t(int fd, const void* buffer, std::size_t count)>;
    // A fresh random UUID, lowercase, for pending and quarantine names.
    using UUIDSource = std::function<std::string()>;

    TrustedUnifiedActivationStoreConfiguration(std::filesystem::path rootURL, std::uint32_t expectedOwnerID,
                                               bool createIfMissing, bool requireProductionRoot);

    // The root directory; standardised before use. With
    // `requireProductionRoot` it is the logical production path, whose chain
    // is walked from `systemRoot`.
    std::filesystem::path rootURL;
    // Owner of the root, "LOCK" and every file and directory the store reads
    // or creates; 0 for a production root.
    std::uint32_t expectedOwnerID = 0;
    // Opening may create missing directories of the root path, and bootstrap
    // may create the first state.
    bool createIfMissing = false;
    // The root must lie in the production hierarchy, be opened through the
    // secure directory chain, and the process must run with euid 0.
    bool requireProductionRoot = false;

    DirectoryReadProbe directoryReadProbe;
    DescriptorReadEffect descriptorReadEffect;
    StateReadEffect stateReadEffect;

    // What "/" of the production chain stands for.
    std::filesystem::path systemRoot = "/";
    // Every file and directory sync of the store.
    trusted_durability::TrustedDurabilityBarrier durabilityBarrier;
    // The advisory lock on "LOCK" is retried without blocking until this
    // many milliseconds of `monotonicClock` have passed, pausing with
    // `lockRetryPause` between tries; then the operation fails
    // corruptState("lock").
    MonotonicClock monotonicClock;
    std::int64_t lockWaitMilliseconds = 30000;
    std::function<void()> lockRetryPause;
    WriteCall writeCall;
    UUIDSource uuidSource;

    // The neutral values the public initialiser installs.
    static DirectoryReadProbe neutralDirectoryReadProbe();
    static DescriptorReadEffect neutralDescriptorReadEffect();
    static StateReadEffect neutralStateReadEffect();
    static MonotonicClock systemMonotonicClock();
};

}  // namespace orvel::trusted_core_service
