/*
 * Removes store files and directories by name after proving what the name denotes. The common path
 * opens the entry without following links, checks it through the descriptor, unlinks the name in
 * its parent and then synchronizes the parent so that the removal lasts. Leftover temporaries take
 * a longer route: they are first renamed to a fresh temporary name and compared with the file that
 * was examined. removeTemporaryRegular does not synchronize by itself; cleanupAtomicTemporaries
 * does so after each removal.
 */
#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedStoreDisk/StoreDiskSupport.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using namespace store_disk;
using platform::files::FileStat;
using platform::files::UniqueFd;

namespace {

// The opens below add O_NONBLOCK to these flags, so a FIFO under the name reaches the type check
// instead of blocking the open.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kRemovalDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr std::int64_t kMaximumEntryNameBytes = 255;
constexpr std::size_t kMaximumTemporaries = 64;
// The most bytes a validated removal reads in one piece: the file is streamed,
// never held whole.
constexpr std::size_t kRemovalReadPiece = 1 << 16;

// An inode number can be reused once its file is gone, so the generation is compared along with
// device and inode.
bool sameObject(const FileStat& a, const FileStat& b) {
    return a.device == b.device && a.inode == b.inode && platform::files::sameWhereKnown(a.generation, b.generation);
}

// Scans the directory for the published twin of a two-link temporary. A
// shard grows with the store's content, so the scan is a stream: each name is
// bounded, not their number, and nothing but the count of twins is kept.
void requireSinglePublishedTwin(int parent, const std::string& name, const FileStat& examined) {
    int twins = 0;
    TrustedStoreDisk::streamDirectoryEntries(parent, kMaximumEntryNameBytes, [&](const std::string& entryName) {
        // Other temporaries are skipped, so a file whose second link is also a temporary name
        // finds no twin and is refused at the end.
        if (entryName == name || TrustedStoreDisk::isTemporaryName(entryName)) {
            return;
        }
        FileStat candidate;
        errno = 0;
        // A name that disappears between the listing and this stat fails the whole scan, even with
        // ENOENT.
        if (platform::files::statAt(parent, entryName.c_str(), candidate) != 0) {
            failWithErrno();
        }
        if (candidate.device != examined.device || candidate.inode != examined.inode) {
            return;
        }
        if (!candidate.isRegular() || candidate.permissions() != 0400 || candidate.linkCount != 2 ||
            candidate.owner != CallEffectiveUser::current()) {
            corrupt("invalid temporary target");
        }
        UniqueFd twin(::openat(parent, entryName.c_str(), kFileFlags | O_NONBLOCK));
        if (!twin.valid()) {
            corrupt("invalid temporary target");
        }
        FileStat opened;
        // The stat above went by name; this one confirms that the opened file is still the
        // examined object before its ACL is judged.
        if (platform::files::statDescriptor(twin.get(), opened) != 0 || opened.device != examined.device ||
            opened.inode != examined.inode) {
            corrupt("temporary target identity changed");
        }
        TrustedStoreDisk::rejectExtendedACL(twin.get());
        ++twins;
    });
    // Zero means the second link lies outside this directory or under another temporary name.
    // Either way the link count of two is not explained by a published file here.
    if (twins != 1) {
        corrupt("unsafe temporary target relationship");
    }
}

}  // namespace

// The prefix takes 5 characters and the UUID 36, which makes 41. The size is tested first, so the
// substr calls stay in range.
bool TrustedStoreDisk::isTemporaryName(std::string_view name) {
    return name.size() == 41 && name.substr(0, 5) == ".tmp-" &&
           trusted_durability::TrustedCanonicalUUID::isExactLowercase(name.substr(5));
}

std::string TrustedStoreDisk::newTemporaryName() { return ".tmp-" + platform::files::randomLowercaseUuid(); }

// Accepts a regular file with one link, or with two when the other is its published twin in the
// same directory. Mode 0600 is accepted only with a single link. The parent is not synchronized
// here, so the caller has to do it.
void TrustedStoreDisk::removeTemporaryRegular(const std::string& name, int parentDescriptor) {
    if (!isTemporaryName(name)) {
        corrupt("invalid temporary filename");
    }
    errno = 0;
    UniqueFd file(::openat(parentDescriptor, name.c_str(), kFileFlags | O_NONBLOCK));
    if (!file.valid()) {
        failWithErrno();
    }
    FileStat examined;
    if (platform::files::statDescriptor(file.get(), examined) != 0 || !examined.isRegular() ||
        examined.owner != CallEffectiveUser::current() || examined.linkCount < 1 || examined.linkCount > 2 ||
        (examined.permissions() != 0400 && examined.permissions() != 0600)) {
        corrupt("invalid temporary file");
    }
    rejectExtendedACL(file.get());
    if (examined.linkCount == 2) {
        if (examined.permissions() != 0400) {
            corrupt("invalid linked temporary mode");
        }
        requireSinglePublishedTwin(parentDescriptor, name, examined);
    }
    // The new name keeps the ".tmp-" prefix, so a file left behind by an interruption after the
    // rename is still picked up by a later cleanupAtomicTemporaries.
    const std::string quarantine = newTemporaryName();
    if (platform::files::renameExclusive(parentDescriptor, name.c_str(), parentDescriptor, quarantine.c_str()) !=
        0) {
        corrupt("temporary file quarantine failed");
    }
    // A rename acts on whatever the name denotes at that moment. Reopening the moved file and
    // comparing it with `examined` shows whether the checked file is the one that moved; if not,
    // it is kept under the quarantine name and not deleted.
    UniqueFd moved(::openat(parentDescriptor, quarantine.c_str(), kFileFlags | O_NONBLOCK));
    if (!moved.valid()) {
        corrupt("temporary quarantine reopen failed");
    }
    FileStat oldName;
    errno = 0;
    // errno is read only after statAt has failed, which the order of the && guarantees. A stat
    // that succeeds means the old name has been taken again.
    const bool oldNameGone = platform::files::statAt(parentDescriptor, name.c_str(), oldName) != 0 && errno == ENOENT;
    FileStat movedRecord;
    if (!oldNameGone || platform::files::statDescriptor(moved.get(), movedRecord) != 0 ||
        !sameObject(movedRecord, examined)) {
        corrupt("temporary replacement preserved");
    }
    rejectExtendedACL(moved.get());
    FileStat quarantined;
    // unlinkat goes by name and not by descriptor, so the name is matched with the open file once
    // more directly before it.
    if (platform::files::statAt(parentDescriptor, quarantine.c_str(), quarantined) != 0 ||
        !sameObject(quarantined, movedRecord)) {
        corrupt("temporary quarantine rebound");
    }
    if (::unlinkat(parentDescriptor, quarantine.c_str(), 0) != 0) {
        corrupt("temporary quarantine rebound");
    }
}

// Works in two phases: names are collected first and removed afterwards, so the directory is not
// changed while it is being listed. A malformed ".tmp-" name, a temporary beyond the 64th or an
// exceeded directory limit throws before anything is removed.
void TrustedStoreDisk::cleanupAtomicTemporaries(const Path& directory, std::int64_t maximumDirectoryEntries,
                                                std::int64_t maximumDirectoryNameBytes,
                                                const FaultInjector& faultInjector) {
    std::vector<std::string> temporaries;
    {
        UniqueFd dir(openDirectory(directory));
        forEachDirectoryEntry(dir.get(), maximumDirectoryEntries, maximumDirectoryNameBytes,
                              [&](const std::string& name) {
                                  if (name.rfind(".tmp-", 0) != 0) {
                                      return;
                                  }
                                  if (!isTemporaryName(name)) {
                                      corrupt("invalid temporary filename");
                                  }
                                  if (temporaries.size() >= kMaximumTemporaries) {
                                      throw TrustedViewStoreError::limitExceeded("temporary artifacts");
                                  }
                                  temporaries.push_back(name);
                              });
    }
    std::sort(temporaries.begin(), temporaries.end());
    for (const auto& name : temporaries) {
        {
            // Opened anew for each name, so the directory is validated again before every removal.
            UniqueFd dir(openDirectory(directory));
            removeTemporaryRegular(name, dir.get());
            TrustedDurabilityBarrier::system().synchronize(dir.get());
        }
        if (faultInjector) {
            // Runs after the synchronize, so a fault injected here finds the removal already made
            // durable.
            faultInjector(TrustedViewStoreFailpoint::afterTemporaryArtifactRemoved);
        }
    }
}

void TrustedStoreDisk::removeEmptyDirectory(const Path& url,
                                            const TrustedDurabilityBarrier& durabilityBarrier) {
    UniqueFd parent(openDirectory(url.parent_path()));
    removeEmptyDirectory(parent.get(), url.filename().string(), durabilityBarrier);
}

void TrustedStoreDisk::removeEmptyDirectory(int parentDescriptor, const std::string& name,
                                            const TrustedDurabilityBarrier& durabilityBarrier) {
    errno = 0;
    UniqueFd dir(::openat(parentDescriptor, name.c_str(), kRemovalDirectoryFlags));
    if (!dir.valid()) {
        failWithErrno();
    }
    validateOperationalDirectoryDescriptor(dir.get());
    int entries = 0;
    // The limit of 1 stops the listing early. Two or more entries throw limitExceeded from the
    // enumeration, exactly one is reported as corruption below, and zero lets the removal go on.
    forEachDirectoryEntry(dir.get(), 1, 255, [&](const std::string&) { ++entries; });
    if (entries == 1) {
        corrupt("unexpected directory inventory");
    }
    errno = 0;
    // The kernel refuses to remove a directory that is not empty, so an entry added after the
    // listing makes this fail instead of being lost.
    if (::unlinkat(parentDescriptor, name.c_str(), AT_REMOVEDIR) != 0) {
        failWithErrno();
    }
    durabilityBarrier.synchronize(parentDescriptor);
}

// Decides on metadata alone and never reads the content, so its cost does not grow with the file.
// In exchange it checks more than removeValidatedRegular does: the inode flags and the leaf
// metadata policy as well. Flags that the stat does not report count as zero.
void TrustedStoreDisk::removeValidatedRegularMetadataOnly(const Path& url, std::uint16_t requiredPermissions,
                                                          const TrustedDurabilityBarrier& durabilityBarrier) {
    UniqueFd parent(openDirectory(url.parent_path()));
    const std::string name = url.filename().string();
    errno = 0;
    UniqueFd file(::openat(parent.get(), name.c_str(), kFileFlags | O_NONBLOCK));
    if (!file.valid()) {
        failWithErrno();
    }
    FileStat record;
    if (platform::files::statDescriptor(file.get(), record) != 0 || !record.isRegular() || record.linkCount != 1 ||
        record.owner != CallEffectiveUser::current() || record.permissions() != requiredPermissions ||
        record.flags.value_or(0) != 0) {
        corrupt("invalid reclaim leaf");
    }
    rejectExtendedACL(file.get());
    trusted_durability::TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(file.get());
    FileStat named;
    // Compares the name's current stat with the one taken on the descriptor, so a name that was
    // rebound, or a file whose owner, mode, links or size changed, is not unlinked.
    if (platform::files::statAt(parent.get(), name.c_str(), named) != 0 || named.device != record.device ||
        named.inode != record.inode || named.owner != record.owner || named.group != record.group ||
        named.mode != record.mode || named.linkCount != record.linkCount || named.size != record.size) {
        corrupt("reclaim leaf identity changed");
    }
    errno = 0;
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
        failWithErrno();
    }
    durabilityBarrier.synchronize(parent.get());
}

void TrustedStoreDisk::removeValidatedRegular(const Path& url, std::uint16_t requiredPermissions,
                                              const TrustedDurabilityBarrier& durabilityBarrier) {
    UniqueFd parent(openDirectory(url.parent_path()));
    removeValidatedRegular(parent.get(), url.filename().string(), requiredPermissions, durabilityBarrier);
}

void TrustedStoreDisk::removeValidatedRegular(int parentDescriptor, const std::string& name,
                                              std::uint16_t requiredPermissions,
                                              const TrustedDurabilityBarrier& durabilityBarrier) {
    // The whole file is read to prove it is a readable, unchanging single-link
    // regular file, but streamed in bounded pieces instead of held in memory,
    // and the name is proven to still denote it right before the unlink.
    UniqueFd file(::openat(parentDescriptor, name.c_str(), kFileFlags | O_NONBLOCK));
    if (!file.valid()) {
        corrupt("invalid regular file");
    }
    FileStat first;
    if (platform::files::statDescriptor(file.get(), first) != 0 || !first.isRegular() || first.linkCount != 1 ||
        first.owner != CallEffectiveUser::current() || first.size < 0) {
        corrupt("invalid regular file");
    }
    if (first.permissions() != requiredPermissions) {
        corrupt("invalid immutable mode");
    }
    // A regular file carries no default ACL.
    rejectExtendedACLOfRegularFile(file.get());
    Bytes piece(kRemovalReadPiece);
    std::int64_t done = 0;
    while (done < first.size) {
        // A file of 150000 bytes is read as 65536, 65536 and 18928. An empty file skips the loop.
        const auto want = static_cast<std::int64_t>(std::min<std::int64_t>(first.size - done, kRemovalReadPiece));
        const std::int64_t got = preadExact(file.get(), piece.data(), want, done);
        // Fewer bytes than the stat promised means the file shrank or could not be read in full.
        if (got != want) {
            corrupt("short read");
        }
        done += got;
    }
    FileStat after;
    FileStat named;
    // The size and modification time reveal a write made during the read, the link count a new or
    // removed link, and the stat by name a replaced entry.
    if (platform::files::statDescriptor(file.get(), after) != 0 || after.size != first.size ||
        after.modificationTime != first.modificationTime || after.linkCount != 1 ||
        platform::files::statAt(parentDescriptor, name.c_str(), named) != 0 || !sameObject(named, first)) {
        corrupt("reclaim leaf identity changed");
    }
    errno = 0;
    if (::unlinkat(parentDescriptor, name.c_str(), 0) != 0) {
        failWithErrno();
    }
    durabilityBarrier.synchronize(parentDescriptor);
}

void TrustedStoreDisk::removeImmutable(const Path& url, ByteView expectedData,
                                       const TrustedDurabilityBarrier& durabilityBarrier) {
    UniqueFd parent(openDirectory(url.parent_path()));
    removeImmutable(parent.get(), url.filename().string(), expectedData, durabilityBarrier);
}

// Removes a 0400 file only if its content equals `expectedData`.
void TrustedStoreDisk::removeImmutable(int parentDescriptor, const std::string& name, ByteView expectedData,
                                       const TrustedDurabilityBarrier& durabilityBarrier) {
    const Bytes bytes =
        readRegularSingleLink(parentDescriptor, name, static_cast<std::int64_t>(expectedData.size()) + 1, 0400);
    // The four-iterator form also compares lengths, so a file that is only a prefix of the
    // expected data does not match.
    if (!std::equal(bytes.begin(), bytes.end(), expectedData.begin(), expectedData.end())) {
        corrupt("immutable removal mismatch");
    }
    errno = 0;
    if (::unlinkat(parentDescriptor, name.c_str(), 0) != 0) {
        failWithErrno();
    }
    durabilityBarrier.synchronize(parentDescriptor);
}

}  // namespace orvel::trusted_core
