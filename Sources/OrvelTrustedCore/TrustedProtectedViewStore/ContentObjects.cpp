/*
 * Streams raw objects into digest-named files, proves stored ones again, and copies them into
 * chunked content. An import checks the pending claim under the store lock, then pulls pieces from
 * the caller's reader into a temporary while hashing them. The temporary is made durable before it
 * is linked to its digest name, and the published file is then read back through the same
 * verification that accepts an object already present. Migration opens a stored object the same
 * way, but feeds it to the content authority by position and compares the descriptor's metadata
 * before and after the copy.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedViewStore/ContentObjects.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Files/FileStat.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using platform::files::FileStat;
using platform::files::PosixError;
using platform::files::UniqueFd;
using trusted_durability::TrustedPlatformAuthorityMetadataPolicy;

namespace fs = std::filesystem;

// The object area holds the raw content a genesis import streams in: one
// read-only file per object under "objects/<first two digest characters>",
// named by the lowercase hex SHA-256 of its bytes. An object is written to a
// temporary beside its name and published by a hard link, which never
// replaces a name, so each name is bound once and never rewritten. A crash
// leaves at most a temporary, possibly still linked to the published object,
// which the next opening removes.

namespace {

// Bounds both a single request to the caller's reader and the verification buffer, so memory use
// does not grow with the object's size.
constexpr std::int64_t kPieceBytes = 1048576;
using store_files::kDirectoryPermissions;
// Verification compares the mode for equality, so changing this value would make objects stored
// under the old mode fail as corrupt.
constexpr std::uint16_t kObjectPermissions = 0400;
// O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO; the regular-file
// check after the open then refuses it.
constexpr int kObjectReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

bool isDigest(const std::string& text) { return TrustedChunkedContentAuthority::isDigestText(text); }

// Expects a digest whose form has been checked, since the text becomes part of a path: "ab12..."
// gives "objects/ab".
fs::path shardDirectory(const fs::path& root, const std::string& digest) {
    return root / "objects" / digest.substr(0, 2);
}

// The shard of a digest, opened without following a link and proven an
// operational directory of the store; `failure` when it cannot be.
template <typename Failure>
UniqueFd openShard(const fs::path& shard, Failure&& failure) {
    // Both caught kinds of error fall through to the throw below, so the caller picks the error
    // that is reported. Other exceptions pass through unchanged.
    try {
        return UniqueFd(TrustedStoreDisk::openDirectory(shard));
    } catch (const TrustedViewStoreError&) {
    } catch (const PosixError&) {
    }
    throw failure();
}

// A stored object and its shard, each opened without following a link;
// corruptObject(digest) when either cannot be.
struct OpenedObject {
    // Kept open beside the object because verification syncs the directory after the file.
    UniqueFd directory;
    UniqueFd object;
};
OpenedObject openStoredObject(const fs::path& root, const std::string& digest) {
    const auto damaged = [&digest] { return TrustedViewStoreError::corruptObject(digest); };
    OpenedObject opened{openShard(shardDirectory(root, digest), damaged), UniqueFd()};
    // Opened relative to the shard descriptor just proven, so renaming or replacing the shard's
    // path in between cannot redirect the lookup.
    opened.object = UniqueFd(::openat(opened.directory.get(), digest.c_str(), kObjectReadFlags));
    if (!opened.object.valid()) {
        throw damaged();
    }
    return opened;
}

// One read of `descriptor` into `buffer`, repeated when interrupted; -1 on a
// failing read.
ssize_t readOnce(int descriptor, Bytes& buffer) {
    // May return fewer bytes than the buffer holds, and 0 at the end of the file, so callers loop
    // until they see 0.
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

}  // namespace

// --- Public import ----------------------------------------------------------------

void TrustedProtectedViewStore::importGenerationObject(const std::string& genesisClaimDigest,
                                                       const std::string& expectedDigest, std::int64_t expectedSize,
                                                       const ReadChunk& readChunk) const {
    // The state check, the claim check and the whole stream run inside one lock call, so the
    // caller's reader is invoked with the store lock held.
    withExclusiveStoreLock([&] {
        if (!validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is not pending");
        }
        // An object enters only for the claim of the pending import.
        GenesisImportRecords(*this).requireGenesisClaim(genesisClaimDigest);
        ContentObjects(*this).storeObjectStream(expectedDigest, expectedSize, readChunk);
    });
}

// --- Streamed publication -----------------------------------------------------------

void TrustedProtectedViewStore::ContentObjects::storeObjectStream(const std::string& expectedDigest,
                                                                  std::int64_t expectedSize,
                                                                  const ReadChunk& readChunk) const {
    if (!isDigest(expectedDigest)) {
        throw TrustedViewStoreError::invalidInput("object digest");
    }
    // Zero is accepted: the copy loop is then skipped, and the digest must be that of no bytes at
    // all.
    if (expectedSize < 0 || expectedSize > store_.limits_.maximumObjectBytes) {
        throw TrustedViewStoreError::limitExceeded("object bytes");
    }
    const auto damaged = [&expectedDigest] { return TrustedViewStoreError::corruptObject(expectedDigest); };

    const fs::path shard = shardDirectory(store_.root_, expectedDigest);
    TrustedStoreDisk::createDirectory(shard, kDirectoryPermissions, store_.durabilityBarrier_);
    // Importing the same object again never calls the reader. The stored file is proven instead,
    // and synced too, since an earlier run may have stopped between the link and the directory
    // sync.
    if (TrustedStoreDisk::itemExists(shard / expectedDigest)) {
        verifyStoredObjectStream(expectedDigest, expectedSize, true);
        return;
    }

    UniqueFd directory = openShard(shard, [] { return TrustedViewStoreError::corruptStore("object directory"); });
    const std::string temporary = TrustedStoreDisk::newTemporaryName();
    // Created in the shard itself so that the later hard link stays within one file system. O_EXCL
    // refuses a name already in use, and the owner's write bit lasts only until the content is
    // complete.
    UniqueFd file(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
    if (!file.valid()) {
        throw TrustedViewStoreError::corruptStore("streaming object");
    }
    // Whether the temporary may still be named in the shard: once its removal
    // has returned, the clean-up leaves the shard's names alone, so that a
    // later failure is reported as itself.
    bool temporaryNamed = true;
    // A failed directory sync is tried once more; a second failure reaches the caller.
    const auto syncDirectory = [&] {
        try {
            syncStreamingDescriptor(directory.get());
        } catch (const TrustedViewStoreError&) {
            syncStreamingDescriptor(directory.get());
        }
    };
    // The flag is cleared only after the removal returns, so a removal that throws leaves the
    // clean-up below to look again.
    const auto removeTemporary = [&] {
        TrustedStoreDisk::removeTemporaryRegular(temporary, directory.get());
        temporaryNamed = false;
    };

    try {
        platform::crypto::Sha256 hasher;
        std::int64_t offset = 0;
        // The offset advances by what the reader returned, so short pieces are fine. With full
        // pieces, 2500000 bytes are requested as 1048576, 1048576 and 402848.
        while (offset < expectedSize) {
            const std::int64_t request = std::min(expectedSize - offset, kPieceBytes);
            const Bytes bytes = readChunk(offset, request);
            // An empty piece before the end would keep the loop from advancing, and one larger
            // than requested could carry the object past its declared size.
            if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > request) {
                throw damaged();
            }
            hasher.update(ByteView(bytes));
            std::size_t written = 0;
            // A write may take only part of the piece, so the rest is written from where it
            // stopped. A count of zero is treated as a failure rather than retried forever.
            while (written < bytes.size()) {
                const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
                if (count < 0 && errno == EINTR) continue;
                if (count < 1) {
                    throw TrustedViewStoreError::corruptStore("streaming object write");
                }
                written += static_cast<std::size_t>(count);
            }
            offset += static_cast<std::int64_t>(bytes.size());
        }
        // Asks for one byte past the declared end, so a source longer than declared is refused
        // instead of cut short. The reader must answer this offset with an empty result.
        if (!readChunk(expectedSize, 1).empty()) {
            throw damaged();
        }
        // Compared before the link, so bytes that do not match never receive the digest's name.
        if (hasher.finalize().hex() != expectedDigest) {
            throw damaged();
        }

        // The bytes are synced before the mode change and the mode after it, both ahead of the
        // link, so the name cannot become durable ahead of its content or its read-only mode.
        syncStreamingDescriptor(file.get());
        if (::fchmod(file.get(), kObjectPermissions) != 0) {
            throw TrustedViewStoreError::corruptStore("streaming object mode");
        }
        syncStreamingDescriptor(file.get());
        store_.faultInjector_(TrustedViewStoreFailpoint::afterStreamingObjectTemporaryDurable);

        // Closes the writing descriptor before the object gets its final name.
        file.reset();
        store_.streamingBeforeLink_();
        if (::linkat(directory.get(), temporary.c_str(), directory.get(), expectedDigest.c_str(), 0) == 0) {
            // The link leaves the file with two names. Removing the temporary brings the link
            // count back to 1, which the verification below demands, and the directory sync then
            // covers both changes.
            removeTemporary();
            syncDirectory();
            store_.faultInjector_(TrustedViewStoreFailpoint::afterObjectDurable);
        } else if (errno == EEXIST) {
            // The name came into being since it was looked up: what holds it
            // must be this very object.
            removeTemporary();
            syncDirectory();
        } else {
            throw TrustedViewStoreError::corruptStore("streaming object publication");
        }
        // Reads the object back through its final name, whether this call linked it or found it
        // already there.
        verifyStoredObjectStream(expectedDigest, expectedSize, true);
    } catch (...) {
        file.reset();
        if (temporaryNamed) {
            FileStat named;
            errno = 0;
            // Only ENOENT counts as gone, because a removal that threw may still have taken the
            // name away. After any other stat failure the removal is attempted again. The digest
            // name itself is never removed here.
            const bool gone =
                platform::files::statAt(directory.get(), temporary.c_str(), named) != 0 && errno == ENOENT;
            if (!gone) {
                removeTemporary();
            }
        }
        syncDirectory();
        throw;
    }
}

// --- Verification and durability ------------------------------------------------------

void TrustedProtectedViewStore::ContentObjects::verifyStoredObjectStream(const std::string& digest,
                                                                         std::int64_t expectedSize,
                                                                         bool durablePublication) const {
    if (!isDigest(digest)) {
        throw TrustedViewStoreError::invalidInput("object digest");
    }
    if (expectedSize < 0 || expectedSize > store_.limits_.maximumObjectBytes) {
        throw TrustedViewStoreError::limitExceeded("object bytes");
    }
    const auto damaged = [&digest] { return TrustedViewStoreError::corruptObject(digest); };

    const OpenedObject opened = openStoredObject(store_.root_, digest);
    const UniqueFd& directory = opened.directory;
    const UniqueFd& object = opened.object;
    FileStat before;
    // A second link, another owner, a different mode or a wrong size is refused before any byte is
    // read.
    if (platform::files::statDescriptor(object.get(), before) != 0 || !before.isRegular() || before.linkCount != 1 ||
        before.owner != ::geteuid() || before.permissions() != kObjectPermissions || before.size != expectedSize) {
        throw damaged();
    }

    platform::crypto::Sha256 hasher;
    Bytes buffer(static_cast<std::size_t>(kPieceBytes));
    std::int64_t total = 0;
    for (;;) {
        const ssize_t got = readOnce(object.get(), buffer);
        if (got < 0) {
            throw damaged();
        }
        if (got == 0) {
            break;
        }
        // Stops as soon as the file proves longer than expected: with 10 bytes expected and 8
        // read, a read of 4 exceeds the remaining 2. Subtracting also avoids overflowing the sum.
        if (got > expectedSize - total) {
            throw damaged();
        }
        hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(got)));
        total += got;
    }
    if (total != expectedSize || hasher.finalize().hex() != digest) {
        throw damaged();
    }

    // The file is synced first and its metadata compared again, then the directory is synced so
    // that the name is durable as well.
    if (durablePublication) {
        syncStreamingDescriptor(object.get());
        FileStat after;
        if (platform::files::statDescriptor(object.get(), after) != 0 || after.device != before.device ||
            after.inode != before.inode || after.owner != before.owner || after.size != before.size ||
            after.linkCount != 1 || after.permissions() != kObjectPermissions || after.flags != before.flags) {
            throw damaged();
        }
        syncStreamingDescriptor(directory.get());
    }
}

void TrustedProtectedViewStore::ContentObjects::syncStreamingDescriptor(int descriptor) const {
    // The hook returns an error number rather than setting errno. Errors such as EIO never reach
    // the fallback, and the default fallback answers ENOTSUP, so by default a file system without
    // a full flush is refused.
    std::int32_t result = store_.streamingFullSync_(descriptor);
    // The file systems that have no full flush say so with one of these.
    if (result == EINVAL || result == ENOTSUP || result == ENOSYS) {
        result = store_.streamingFallbackSync_(descriptor);
    }
    if (result != 0) {
        throw TrustedViewStoreError::corruptStore("streaming object sync");
    }
}

// --- Migration into chunked content ----------------------------------------------------

TrustedContentReference TrustedProtectedViewStore::ContentObjects::migrateStoredRawV1(const std::string& digest,
                                                                                      std::int64_t expectedSize) const {
    if (!isDigest(digest)) {
        throw TrustedViewStoreError::invalidInput("raw v1 object digest");
    }
    if (expectedSize < 0 || expectedSize > store_.limits_.maximumObjectBytes) {
        throw TrustedViewStoreError::limitExceeded("object bytes");
    }
    const auto damaged = [&digest] { return TrustedViewStoreError::corruptObject(digest); };

    const OpenedObject opened = openStoredObject(store_.root_, digest);
    const UniqueFd& object = opened.object;
    FileStat before;
    // Absent file flags count as none set. A wrong shape is reported as a corrupt store, while a
    // size that merely differs from the expected one is reported below as a corrupt object.
    if (platform::files::statDescriptor(object.get(), before) != 0 || !before.isRegular() || before.linkCount != 1 ||
        before.owner != ::geteuid() || before.permissions() != kObjectPermissions || before.flags.value_or(0) != 0 ||
        before.size < 0 || before.size > store_.limits_.maximumObjectBytes) {
        throw TrustedViewStoreError::corruptStore("invalid immutable descriptor");
    }
    // An access list can grant rights that the mode bits checked above do not show.
    TrustedStoreDisk::rejectExtendedACL(object.get());
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(object.get());
    if (before.size != expectedSize) {
        throw damaged();
    }

    const std::int64_t size = before.size;
    // The content authority pulls the bytes by position, and positions at or past the end yield an
    // empty piece. For a size of 100, a request for 64 bytes at offset 90 returns 10.
    const TrustedContentReference reference =
        store_.contentAuthority_->storeStream(expectedSize, [&](std::int64_t offset, std::int64_t count) -> Bytes {
            if (offset >= size || count < 1) {
                return {};
            }
            if (offset < 0) {
                throw damaged();
            }
            const std::int64_t wanted = std::min(count, size - offset);
            Bytes bytes(static_cast<std::size_t>(wanted));
            // The range was cut to the size seen at the start, so a shorter read means the file no
            // longer holds those bytes.
            if (TrustedStoreDisk::preadExact(object.get(), bytes.data(), wanted, offset) != wanted) {
                throw damaged();
            }
            return bytes;
        });
    // No separate hash is taken here: the digest computed for the copy is what proves that the
    // source matched its name.
    if (reference.contentDigest != digest || reference.logicalLength != expectedSize) {
        throw damaged();
    }

    // Nothing of the object may have changed while it was copied, to the
    // nanosecond of its times.
    FileStat after;
    // The status change time is compared too, because a writer can set the modification time back
    // but not that one.
    if (platform::files::statDescriptor(object.get(), after) != 0 || after.device != before.device ||
        after.inode != before.inode || after.owner != before.owner || after.group != before.group ||
        after.mode != before.mode || after.linkCount != before.linkCount || after.size != before.size ||
        after.flags != before.flags || after.modificationTime != before.modificationTime ||
        after.statusChangeTime != before.statusChangeTime) {
        throw damaged();
    }
    return reference;
}

}  // namespace orvel::trusted_core
