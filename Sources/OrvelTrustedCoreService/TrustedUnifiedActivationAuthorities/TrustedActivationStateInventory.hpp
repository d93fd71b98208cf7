#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core_service {

// The no-follow metadata of one root entry, from a stat of its name relative
// to the root. Widths are Linux's. A stat of a name sees neither the inode
// flags nor the inode generation, so those two are recorded as 0 here and
// are compared only where a descriptor is held (the leaf checks and name
// bindings). The access time and st_rdev are not captured, so reading a file
// never changes its presence.
struct TrustedActivationPresence {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t generation = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;  // type and permission bits
    std::uint64_t linkCount = 0;
    std::uint32_t flags = 0;
    std::int64_t size = 0;
    std::int64_t blockSize = 0;
    std::int64_t blocks = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    std::int64_t birthSeconds = 0;
    std::int64_t birthNanoseconds = 0;

    static TrustedActivationPresence of(const platform::files::FileStat& stat);

    friend bool operator==(const TrustedActivationPresence&, const TrustedActivationPresence&) = default;
};

// A pending leaf's name and presence.
struct TrustedActivationNamedPresence {
    std::string name;
    TrustedActivationPresence presence;
    friend bool operator==(const TrustedActivationNamedPresence&, const TrustedActivationNamedPresence&) = default;
};

// Every sibling that matters in an activation root: the six fixed names
// (absent when the name does not exist) and the pending leaves in ascending
// name order. Any new, removed or replaced sibling, or a changed size, time,
// mode, owner or link count, makes two inventories unequal.
struct TrustedActivationStateInventory {
    std::optional<TrustedActivationPresence> lock;
    std::optional<TrustedActivationPresence> state;
    std::optional<TrustedActivationPresence> stateA;
    std::optional<TrustedActivationPresence> stateB;
    std::optional<TrustedActivationPresence> slotted;
    std::optional<TrustedActivationPresence> bootstrap;
    std::vector<TrustedActivationNamedPresence> pending;

    friend bool operator==(const TrustedActivationStateInventory&, const TrustedActivationStateInventory&) = default;
};

}  // namespace orvel::trusted_core_service
