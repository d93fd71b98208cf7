#pragma once

#include <fcntl.h>

#include <cstdint>

// How the store's readers of the genesis staging area open and name what
// they read there, shared by the staged-file readers (never by callers).

namespace orvel::trusted_core::genesis_staging_access {

// A staging transaction names one directory below the staging root.
inline constexpr std::int64_t kTransactionIDCharacters = 128;
inline constexpr const char* kTransactionField = "genesis staging transaction";
inline constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Non-blocking, so that a FIFO planted under a staged name opens at once and
// is then refused by its status instead of stalling the store.
inline constexpr int kLeafOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

}  // namespace orvel::trusted_core::genesis_staging_access
