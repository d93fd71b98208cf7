#pragma once

#include <filesystem>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountSnapshot.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableReading.hpp"

namespace orvel::sync_model {

// Every mounted file system, in the table's order. The table is read whole
// twice and taken only when both reads are the same bytes; after three
// attempts that all differed it fails with commandFailed "mount table
// remained unstable". The reader's failures and the decoder's
// (TrustedActivationMountTableDecoding) are passed on. At most six reads of
// at most 8,880,128 bytes each, and at most 4096 snapshots.
std::vector<TrustedActivationMountSnapshot> boundedMountTableInventory(TrustedActivationMountTableReading& reader);
// The same over "<procRoot>/self/mountinfo".
std::vector<TrustedActivationMountSnapshot> boundedMountTableInventory(
    const std::filesystem::path& procRoot = "/proc");

}  // namespace orvel::sync_model
