#pragma once

#include <fcntl.h>

#include <cstdint>

#include "Platform/Files/FileStat.hpp"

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

// A staging transaction directory: a live 0700 directory of that owner
// and group without flags, no ACL, tolerated attributes only.
void validateGenesisStagingTransactionDescriptor(std::int32_t descriptor, std::uint32_t expectedOwner,
                                                 std::uint32_t expectedGroup);
// Two status records of one staged object that nothing touched in
// between, times to the nanosecond; a directory's size is not compared.
bool sameStableAuthorityLeaf(const platform::files::FileStat& a, const platform::files::FileStat& b);
bool sameStableAuthorityDirectory(const platform::files::FileStat& a, const platform::files::FileStat& b);
// The staging area's ACL rule for an open object: corruptStore "authority
// ACL" for any ACL at all, "authority ACL query failure" when the query
// fails other than by finding none.
void requireNoGenesisStagingACL(int descriptor);

}  // namespace orvel::trusted_core::genesis_staging_access
