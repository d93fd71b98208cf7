/*
 * Reads whole store records and refuses those whose metadata does not fit. One path opens the
 * parent directory and reads by name; the other takes an open descriptor, checks it, reads from
 * offset zero and compares a second stat with the first, so a record that changed meanwhile is not
 * returned.
 */
#include <cerrno>

#include <unistd.h>

#include "OrvelTrustedCore/TrustedStoreDisk/StoreDiskSupport.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using namespace store_disk;
using platform::files::FileStat;
using platform::files::UniqueFd;

// The required mode depends on the kind of record: 0400 for an immutable one, 0600 for a mutable
// one, which is the mode replaceMutable gives its files.
Bytes TrustedStoreDisk::readCanonicalBytes(const Path& url, std::int64_t maximumBytes, bool immutable) {
    UniqueFd directory(openDirectory(url.parent_path()));
    return readRegularSingleLink(directory.get(), url.filename().string(), maximumBytes,
                                 immutable ? std::uint16_t{0400} : std::uint16_t{0600});
}

// Returns less than count when the file ends first and -1 on an error other than EINTR, so callers
// must compare the result with count. From offset 0 of a 60-byte file, a count of 100 returns 60.
std::int64_t TrustedStoreDisk::preadExact(int descriptor, std::uint8_t* buffer, std::int64_t count,
                                          std::int64_t offset) {
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(descriptor, buffer + done, static_cast<std::size_t>(count - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

Bytes TrustedStoreDisk::readImmutableDescriptorData(int descriptor, std::int64_t maximumBytes,
                                                    std::uint32_t expectedOwner,
                                                    std::optional<std::uint32_t> expectedGroup,
                                                    bool strictAuthorityMetadata) {
    const auto invalid = [] { corrupt("invalid immutable descriptor"); };
    if (descriptor < 0 || maximumBytes < 0) {
        invalid();
    }
    FileStat first;
    if (platform::files::statDescriptor(descriptor, first) != 0 || !first.isRegular() || first.linkCount != 1 ||
        first.owner != expectedOwner || (expectedGroup && first.group != *expectedGroup) ||
        first.permissions() != 0400 || first.flags.value_or(0) != 0 || first.size < 0 || first.size > maximumBytes) {
        invalid();
    }
    if (strictAuthorityMetadata) {
        // Strict mode accepts only a query that fails with ENOENT; even a count of zero entries is
        // refused. Clearing errno first keeps a leftover ENOENT from passing for that answer.
        errno = 0;
        if (platform::files::extendedAclEntriesOfNonDirectory(descriptor) >= 0) {
            corrupt("authority ACL");
        }
        if (errno != ENOENT) {
            corrupt("authority ACL query failure");
        }
    } else {
        rejectExtendedACLOfRegularFile(descriptor);
    }
    trusted_durability::TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(descriptor);
    Bytes bytes(static_cast<std::size_t>(first.size), 0);
    if (preadExact(descriptor, bytes.data(), first.size, 0) != first.size) {
        corrupt("changed immutable descriptor");
    }
    // The status-change time is compared as well, because a write or chmod updates it even when
    // the size stays the same.
    FileStat second;
    if (platform::files::statDescriptor(descriptor, second) != 0 || second.device != first.device ||
        second.inode != first.inode || second.owner != first.owner || second.group != first.group ||
        second.mode != first.mode || second.linkCount != first.linkCount || second.size != first.size ||
        second.flags != first.flags || second.modificationTime != first.modificationTime ||
        second.statusChangeTime != first.statusChangeTime) {
        corrupt("changed immutable descriptor");
    }
    return bytes;
}

}  // namespace orvel::trusted_core
