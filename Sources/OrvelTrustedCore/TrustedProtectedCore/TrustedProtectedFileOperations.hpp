#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Files/FileStat.hpp"

// Small steps shared by the lifecycle store's file code. Not an interface of
// the store: TrustedProtectedFilesystem is.
namespace orvel::trusted_core::protected_file_operations {

[[noreturn]] void failLayout();
[[noreturn]] void failCorrupt();

// The components of an absolute logical path; none for a relative path or a
// component that is empty, ".", ".." or holds NUL.
std::optional<std::vector<std::string>> logicalComponents(const std::filesystem::path& path);
// The system root, opened as the anchor of every walk.
int openSystemRoot(const std::filesystem::path& systemRoot);
// The first `count` components below the system root, each opened as a
// directory relative to the previous one without following a link. -1 with
// errno set on failure.
int walkDirectories(const std::filesystem::path& systemRoot, const std::vector<std::string>& components,
                    std::size_t count);
// The directory at a logical path, by the same walk.
int openLogicalDirectory(const std::filesystem::path& systemRoot, const std::filesystem::path& path);
// The parent of a logical path by the same walk, with the last component in
// `leafName`.
int openLogicalParent(const std::filesystem::path& systemRoot, const std::filesystem::path& path,
                      std::string& leafName);

platform::files::FileStat statOrLayout(int descriptor);
void requireIdentity(const platform::files::FileStat& status, std::uint32_t owner, std::uint32_t fileType,
                     std::uint16_t mode);
void requireNoExtendedACL(int descriptor);
// Positioned reads from offset 0 until `count` bytes arrived; false on a
// failed read or an early end. EINTR is retried.
bool readExactly(int descriptor, std::uint8_t* buffer, std::int64_t count);
// Writes until every byte went out; false on a failed or empty write.
bool writeExactly(int descriptor, platform::crypto::ByteView bytes);
void synchronizeOrLayout(const trusted_durability::TrustedDurabilityBarrier& barrier, int descriptor);

}  // namespace orvel::trusted_core::protected_file_operations
