#pragma once

#include <cstdint>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"

// Why a queued entry cannot go to the extension now, and what a folder's
// removal that waits for the items moved out of it lets go first; both
// judged with the state's lock held.
namespace orvel::platform::file_provider::fuse::detail {

// Why an entry cannot go now, or nothing when it can: it waits for a writer
// to close, for the listing that follows the refusal of its folder's create
// (Node::awaitsListing), or (a folder's removal) for the items the
// extension keeps in it that the user moved out (Node::movedOut); or it can
// never go.
enum class Hold { none, untilClosed, untilListed, untilMovedOut, never };

inline bool waits(Hold hold) {
    return hold == Hold::untilClosed || hold == Hold::untilListed || hold == Hold::untilMovedOut;
}

// Whether the entry `change` of `node` can go now, waits, or never can.
Hold holdOf(const DriveFilesystem::State& state, const QueuedChange& change, const DriveFilesystem::Node* node);

// That removal, then those of the removed folders its folder is in.
std::vector<std::uint64_t> withRemovalsAbove(const DriveFilesystem::State& state, std::uint64_t sequence);

// What a removal held until the items moved out of its folder are gone
// (Hold::untilMovedOut) does for what waits behind it (see passingOf).
struct Passing {
    bool queueAgain = false;
    // The creates of nodes made here that move on.
    std::vector<std::uint64_t> movingOn;
    bool any() const { return queueAgain || !movingOn.empty(); }
};
Passing passingOf(const DriveFilesystem::State& state, std::uint64_t sequence);

}  // namespace orvel::platform::file_provider::fuse::detail
