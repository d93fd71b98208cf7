#pragma once

#include <cstdint>

namespace orvel::trusted_ipc {

// Bounds of one volume call.
// UTF-8 bytes of one node name.
inline constexpr std::int64_t trustedVolumeMaximumNameBytes = 255;
// Bytes moved by one read or one write chunk.
inline constexpr std::int64_t trustedVolumeMaximumIOBytes = 1048576;
// Entries in one directory page.
inline constexpr std::int64_t trustedVolumeMaximumDirectoryEntries = 1024;
// Size of one file.
inline constexpr std::uint64_t trustedVolumeMaximumFileBytes = 536870912;

}  // namespace orvel::trusted_ipc
