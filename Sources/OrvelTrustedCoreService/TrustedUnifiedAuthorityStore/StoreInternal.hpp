#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_core_service::unified_store_internal {

// How every directory of a store root is opened: read-only, a directory,
// never through a symbolic link, not inherited by children.
inline constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The largest journal sequence a record may carry.
inline constexpr std::int64_t kLargestSequence = std::numeric_limits<std::int64_t>::max();

// The largest inode number an allocation may reach.
inline constexpr std::uint64_t kLargestInode = std::numeric_limits<std::uint64_t>::max();

// The clock value handed to compaction, kept where `now - retention` cannot
// overflow. Compaction only compares the difference with 0, so a clock
// moved up to that bound compacts the same way.
inline std::int64_t compactionNow(std::int64_t now, std::int64_t retention) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    if (retention > 0 && now < lowest + retention) return lowest + retention;
    if (retention < 0 && now > kLargestSequence + retention) return kLargestSequence + retention;
    return now;
}

// Text as the bytes of a stored payload, and a stored payload read as text.
inline platform::crypto::Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string_view textOf(const platform::crypto::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The store's durable sync of one descriptor through the system durability
// barrier. True on success; on failure errno holds the failure's POSIX code
// (EIO when it carries none), so callers can tell ENOSPC apart.
bool trustedUnifiedFullSynchronize(int descriptor) noexcept;

// Observation points inside the descriptor-relative file routines, empty in
// production. Each is per thread, so that a test can act between two steps
// of a routine (swap a directory, shrink a file) without racing it.
struct SecureRootSeams {
    // A directory chain looked a component up and is about to open it.
    std::function<void(const std::string& component)> afterComponentLookup;
    // `readFile` checked the open file's metadata and is about to read it.
    std::function<void(int descriptor)> afterFileMetadataChecked;
};
SecureRootSeams& secureRootSeams() noexcept;

}  // namespace orvel::trusted_core_service::unified_store_internal
