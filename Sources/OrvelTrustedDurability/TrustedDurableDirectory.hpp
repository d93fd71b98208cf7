#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"

namespace orvel::trusted_durability {

// Creates one directory under an open parent, or accepts the entry already
// there, and makes the parent durable so that the name survives a crash.
struct TrustedDurableDirectory {
    // Shape of mkdirat: 0 on success, otherwise errno set.
    using MkdirCall = std::function<int(int, const char*, std::uint16_t)>;
    // Told whether this call created the directory when the parent flush fails;
    // may throw to replace the flush error.
    using SynchronizationFailure = std::function<void(bool)>;

    TrustedDurableDirectory() = delete;

    // Returns true when this call made the directory. Throws PosixError (or the
    // hook's error).
    static bool createOrAcceptExisting(int parentDescriptor, const std::string& name, std::uint16_t permissions,
                                       const TrustedDurabilityBarrier& durabilityBarrier,
                                       const MkdirCall& mkdirCall = {},
                                       const SynchronizationFailure& synchronizationFailure = {});
};

}  // namespace orvel::trusted_durability
