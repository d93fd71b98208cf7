/*
 * Publishes a file whose content must not change once its name exists, and accepts an existing
 * file under that name only if it proves to be the same. New content is written to a temporary
 * file in the same directory, made read-only, checked and flushed, then renamed without replacing
 * anything, after which the parent is flushed. If the name is taken, the temporary is removed and
 * the existing file is compared byte by byte. A further route accepts older content that a
 * caller's validator approves and tightens its mode to 0400. Mismatches with existing files
 * surface as an identity collision, while failures of writing and flushing keep their own errors.
 */
#include "OrvelTrustedDurability/TrustedImmutableFilePublication.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelTrustedDurability/TrustedDurableProtectedCreate.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "OrvelTrustedDurability/TrustedPosix.hpp"
#include "Platform/Files/AdvisoryLock.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_durability {

namespace {

using platform::files::FileStat;
using platform::files::UniqueFd;
using Publication = TrustedImmutableFilePublication;

constexpr int kParentFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr int kTemporaryFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open from waiting on a FIFO under the name; the later check for a regular
// file rejects it.
constexpr int kExistingFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void collide() { throw TrustedImmutableFilePublicationError::identityCollision(); }

// A write may take only part of the data: if 4 of 10 bytes are accepted, the next turn offers the
// remaining 6 from offset 4. An interrupted call is repeated, a zero-byte result counts as
// failure, and empty input writes nothing.
void writeAll(ByteView bytes, int fd) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        errno = 0;
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            failWithErrno();
        }
        done += static_cast<std::size_t>(wrote);
    }
}

// Reads up to `count` bytes from the current offset; -1 on a failing read.
std::int64_t exactRead(int fd, Bytes& buffer, std::size_t count) {
    // The buffer keeps its full size even when the file ends early, so callers have to compare the
    // returned count before using its content.
    buffer.assign(count, 0);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(fd, buffer.data() + done, count - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

// Demands the exact state of a finished file: regular, one link, exact owner, mode and size, no
// flags set, no extended ACL. Where the platform reports no flags, they count as zero. Any
// difference found in the record raises EIO, which the callers that inspect existing files turn
// into a collision.
void exactFileCheck(int fd, std::uint32_t owner, std::uint16_t permissions, std::int64_t size) {
    FileStat record;
    if (platform::files::statDescriptor(fd, record) != 0) {
        failWith(EIO);
    }
    if (!record.isRegular() || record.owner != owner || record.permissions() != permissions ||
        record.linkCount != 1 || record.size != size || record.flags.value_or(0) != 0) {
        failWith(EIO);
    }
    TrustedDurableProtectedCreate::rejectExtendedACL(fd);
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(fd);
}

void removeTemporaryAndSynchronize(int parent, const std::string& name, const TrustedDurabilityBarrier& barrier) {
    errno = 0;
    // A name already gone counts as removed, so this can be repeated after an attempt that
    // unlinked the file but failed in the flush.
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
        failWithErrno();
    }
    barrier.synchronize(parent);
}

// Checks metadata, reads and compares the content, then checks metadata again, so growth or a mode
// change during the read is noticed. It only reads and flushes; the existing file is never
// altered.
void validateExistingExact(int parent, const std::string& name, ByteView expected, std::uint32_t owner,
                           std::uint16_t permissions, const TrustedDurabilityBarrier& barrier) {
    UniqueFd fd(::openat(parent, name.c_str(), kExistingFlags));
    if (!fd.valid()) {
        collide();
    }
    try {
        const auto size = static_cast<std::int64_t>(expected.size());
        exactFileCheck(fd.get(), owner, permissions, size);
        Bytes existing;
        // At most the expected number of bytes is read, so a longer file is caught by the size
        // checks and not by this comparison.
        if (exactRead(fd.get(), existing, expected.size()) != size ||
            !std::equal(existing.begin(), existing.end(), expected.begin(), expected.end())) {
            collide();
        }
        exactFileCheck(fd.get(), owner, permissions, size);
    } catch (const TrustedImmutableFilePublicationError&) {
        throw;
    } catch (const std::exception&) {
        collide();
    }
    // Stands outside the try block, so a failed flush is reported as itself and not as a
    // collision.
    barrier.synchronize(fd.get());
}

// Runs `body`; every failure it raises becomes an identity collision.
template <typename Body>
auto collisionOnFailure(Body&& body) -> decltype(body()) {
    // Lets a collision pass unchanged and converts other standard exceptions, so callers see one
    // kind of error for evidence that could not be proven. Exceptions not derived from
    // std::exception pass through.
    try {
        return body();
    } catch (const TrustedImmutableFilePublicationError&) {
        throw;
    } catch (const std::exception&) {
        collide();
    }
}

// Accepts modes 0400 and 0600 only: 0600 & ~0200 gives 0400, while 0644 gives 0444 and is refused.
// An empty file is no evidence, and the size limit is checked before the caller allocates a buffer
// of that size.
FileStat validateLegacyEvidenceDescriptor(int fd, std::uint32_t owner, std::int64_t maximumByteCount) {
    FileStat record;
    if (platform::files::statDescriptor(fd, record) != 0 || !record.isRegular() || record.owner != owner ||
        (record.permissions() & ~0200u) != 0400 || record.linkCount != 1 || record.size <= 0 ||
        record.size > maximumByteCount || record.flags.value_or(0) != 0) {
        collide();
    }
    TrustedDurableProtectedCreate::rejectExtendedACL(fd);
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(fd);
    return record;
}

// Decides what an existing file is: the current content in its final mode, which is only flushed,
// or older content, which must pass the validator and is then hardened. Content equal to the
// current bytes but still in mode 0600 takes the second route, so the validator has to accept it
// too. The bytes returned are those actually found in the file.
TrustedLegacyPublicationResult repairCurrentOrHardenValidatedLegacy(
    ByteView bytes, int parent, const std::string& name, std::int64_t maximumLegacyByteCount,
    const TrustedDurabilityBarrier& barrier, const Publication::ValidateLegacyData& validateLegacyData) {
    UniqueFd fd(::openat(parent, name.c_str(), kExistingFlags));
    if (!fd.valid()) {
        collide();
    }
    // Never waits: a legacy file held by another process is not provable now.
    const auto lock = [&]() -> std::optional<platform::files::AdvisoryLock> {
        try {
            return platform::files::AdvisoryLock::tryAcquire(fd.get(), platform::files::AdvisoryLock::Mode::exclusive);
        } catch (const PosixError&) {
            return std::nullopt;
        }
    }();
    // A lock held elsewhere and a failing lock call end the same way, as a collision.
    if (!lock) {
        collide();
    }
    const std::uint32_t owner = ::geteuid();
    // The larger of the two limits applies to the read, so current content above the legacy limit
    // can still be recognized. With 500 current bytes and a legacy limit of 100, a 500-byte file
    // is read and compared; if it turns out not to be current, the legacy limit refuses it below.
    const std::int64_t bound = std::max<std::int64_t>(static_cast<std::int64_t>(bytes.size()), maximumLegacyByteCount);

    Bytes existing;
    const FileStat first = collisionOnFailure([&] {
        FileStat record = validateLegacyEvidenceDescriptor(fd.get(), owner, bound);
        if (exactRead(fd.get(), existing, static_cast<std::size_t>(record.size)) != record.size) {
            collide();
        }
        // A second look after the read confirms that device, inode, mode and size still match, so
        // the buffer belongs to the file that was checked.
        const FileStat second = validateLegacyEvidenceDescriptor(fd.get(), owner, bound);
        if (second.device != record.device || second.inode != record.inode || second.mode != record.mode ||
            second.size != record.size) {
            collide();
        }
        return record;
    });

    const bool exactCurrent = first.permissions() == 0400 &&
                              std::equal(existing.begin(), existing.end(), bytes.begin(), bytes.end());
    if (exactCurrent) {
        collisionOnFailure([&] { exactFileCheck(fd.get(), owner, 0400, static_cast<std::int64_t>(bytes.size())); });
        barrier.synchronize(fd.get());
        barrier.synchronize(parent);
        return {TrustedPublicationOutcome::repairedExact, Bytes(bytes.begin(), bytes.end())};
    }

    // Size limit and validator run before the mode is changed, so a rejected file stays exactly as
    // it was found.
    collisionOnFailure([&] {
        if (static_cast<std::int64_t>(existing.size()) > maximumLegacyByteCount) {
            collide();
        }
        validateLegacyData(ByteView(existing));
    });
    // The record accepted above is either 0400 or 0600, so only the writable case needs the
    // change. A failing fchmod keeps its own error.
    if (first.permissions() == 0600) {
        errno = 0;
        if (::fchmod(fd.get(), 0400) != 0) {
            failWithErrno();
        }
    }
    const auto rereadEqual = [&] {
        Bytes again;
        // The earlier read left the offset at the end of the data, so each comparison has to
        // return to the start first.
        if (::lseek(fd.get(), 0, SEEK_SET) != 0 ||
            exactRead(fd.get(), again, existing.size()) != static_cast<std::int64_t>(existing.size()) ||
            again != existing) {
            collide();
        }
    };
    collisionOnFailure([&] {
        exactFileCheck(fd.get(), owner, 0400, static_cast<std::int64_t>(existing.size()));
        rereadEqual();
    });
    // Content and metadata are verified both before and after this flush, and the parent is
    // flushed only when the second pass also agrees. Bytes changed after validation are thus
    // refused instead of being returned as hardened.
    barrier.synchronize(fd.get());
    collisionOnFailure([&] {
        rereadEqual();
        exactFileCheck(fd.get(), owner, 0400, static_cast<std::int64_t>(existing.size()));
    });
    barrier.synchronize(parent);
    return {TrustedPublicationOutcome::hardenedLegacy, std::move(existing)};
}

// Requires an absolute path with a usable last component. "/a/b" passes; "/a/" and "/" have an
// empty file name and fail.
bool validUrl(const std::filesystem::path& url) {
    const std::string text = url.string();
    if (text.empty() || text.front() != '/') {
        return false;
    }
    const std::string last = url.filename().string();
    return !last.empty() && last != "." && last != ".." && last.find('/') == std::string::npos;
}

UniqueFd openParent(const std::filesystem::path& url) {
    errno = 0;
    // O_NOFOLLOW concerns the last component of the parent path only; links further up are still
    // followed.
    UniqueFd parent(::open(url.parent_path().c_str(), kParentFlags));
    if (!parent.valid()) {
        failWithErrno();
    }
    return parent;
}

}  // namespace

// The random part keeps concurrent writers apart, and the exclusive open turns a clash into an
// error instead of sharing a file.
std::string Publication::temporaryName() { return ".tmp-" + platform::files::randomLowercaseUuid(); }

// Source and destination use the same parent descriptor, so the rename stays within one directory
// and one parent flush covers both names.
Publication::PublicationCall Publication::exclusiveRename() {
    return [](int parent, const char* from, const char* to) {
        return platform::files::renameExclusive(parent, from, parent, to);
    };
}

// The core that the other overloads end in; it does not check the destination name itself, so its
// callers do that first. Because the file is complete, read-only and flushed before it gets its
// final name, a reader of that name never meets partial content from this call.
TrustedPublicationOutcome Publication::writeNewOrRepairExact(ByteView bytes, int parentDescriptor,
                                                             const std::string& destinationName,
                                                             const TrustedDurabilityBarrier& durabilityBarrier,
                                                             const AfterPublication& afterPublication,
                                                             const PublicationCall& publicationCall) {
    const std::string temporary = temporaryName();
    errno = 0;
    UniqueFd fd(::openat(parentDescriptor, temporary.c_str(), kTemporaryFlags, 0600));
    if (!fd.valid()) {
        failWithErrno();
    }
    // The descriptor is closed and the temporary removed before the first error is raised again,
    // so an ordinary failure leaves no stray file behind.
    const auto cleanUpAndRethrow = [&](std::exception_ptr first) {
        fd.reset();
        removeTemporaryAndSynchronize(parentDescriptor, temporary, durabilityBarrier);
        std::rethrow_exception(first);
    };
    try {
        writeAll(bytes, fd.get());
        errno = 0;
        if (::fchmod(fd.get(), 0400) != 0) {
            failWithErrno();
        }
        exactFileCheck(fd.get(), ::geteuid(), 0400, static_cast<std::int64_t>(bytes.size()));
        // Content and mode must be on storage before the rename; otherwise a crash could keep the
        // new name but lose the data.
        durabilityBarrier.synchronize(fd.get());
    } catch (...) {
        cleanUpAndRethrow(std::current_exception());
    }
    fd.reset();

    errno = 0;
    if (publicationCall(parentDescriptor, temporary.c_str(), destinationName.c_str()) == 0) {
        // From here on the temporary name is gone, so an error in the hook or the flush leaves the
        // published file in place. Repeating the call then finds the name taken and verifies the
        // file instead.
        if (afterPublication) {
            afterPublication();
        }
        durabilityBarrier.synchronize(parentDescriptor);
        return TrustedPublicationOutcome::published;
    }
    // A failure that left errno at zero is treated as EIO. Only EEXIST leads to comparing the
    // existing file; any other error removes the temporary and is raised.
    const int error = errno == 0 ? EIO : PosixError::knownOrEio(errno);
    if (error != EEXIST) {
        cleanUpAndRethrow(std::make_exception_ptr(PosixError(error)));
    }
    try {
        removeTemporaryAndSynchronize(parentDescriptor, temporary, durabilityBarrier);
    } catch (...) {
        // Cleanup is tried once more, which works even if the first attempt already unlinked the
        // file and failed only in the flush.
        cleanUpAndRethrow(std::current_exception());
    }
    validateExistingExact(parentDescriptor, destinationName, bytes, ::geteuid(), 0400, durabilityBarrier);
    // The file was flushed during validation; flushing the parent also makes its name durable, in
    // case an earlier publisher stopped between rename and flush.
    durabilityBarrier.synchronize(parentDescriptor);
    return TrustedPublicationOutcome::repairedExact;
}

TrustedPublicationOutcome Publication::renameNewOrRepairExact(ByteView bytes, int parentDescriptor,
                                                              const std::string& destinationName,
                                                              const TrustedDurabilityBarrier& durabilityBarrier,
                                                              const AfterPublication& afterPublication) {
    if (parentDescriptor < 0 || !isPlainComponent(destinationName)) {
        failWith(EINVAL);
    }
    return writeNewOrRepairExact(bytes, parentDescriptor, destinationName, durabilityBarrier, afterPublication,
                                 exclusiveRename());
}

TrustedPublicationOutcome Publication::writeNewOrRepairExact(ByteView bytes, const std::filesystem::path& url,
                                                             const TrustedDurabilityBarrier& durabilityBarrier) {
    if (!validUrl(url)) {
        failWith(EINVAL);
    }
    UniqueFd parent = openParent(url);
    const std::string name = url.filename().string();
    if (!isPlainComponent(name)) {
        failWith(EINVAL);
    }
    return writeNewOrRepairExact(bytes, parent.get(), name, durabilityBarrier, {}, exclusiveRename());
}

void Publication::validateAndSynchronizeExistingExact(ByteView bytes, int parentDescriptor, const std::string& name,
                                                      std::uint32_t expectedOwnerID,
                                                      std::uint16_t requiredPermissions,
                                                      const TrustedDurabilityBarrier& durabilityBarrier) {
    // Permissions may use the twelve mode bits, so 07777 is the highest value accepted. This entry
    // point flushes the file but not its parent.
    if (parentDescriptor < 0 || !isPlainComponent(name) || requiredPermissions >= 010000) {
        failWith(EINVAL);
    }
    validateExistingExact(parentDescriptor, name, bytes, expectedOwnerID, requiredPermissions, durabilityBarrier);
}

// Looks at the name first: an existing file goes straight to the current-or-legacy decision, and
// only an absent one leads to writing. An empty input is allowed, but a legacy limit below 1 is
// not.
TrustedLegacyPublicationResult Publication::writeNewOrRepairExactOrHardenValidatedLegacy(
    ByteView bytes, const std::filesystem::path& url, std::int64_t maximumLegacyByteCount,
    const TrustedDurabilityBarrier& durabilityBarrier, const ValidateLegacyData& validateLegacyData) {
    if (!validUrl(url) || !isPlainComponent(url.filename().string()) || maximumLegacyByteCount < 1 ||
        maximumLegacyByteCount > maximumLegacyBytes || static_cast<std::int64_t>(bytes.size()) > maximumLegacyBytes) {
        failWith(EINVAL);
    }
    UniqueFd parent = openParent(url);
    const std::string name = url.filename().string();
    FileStat existing;
    errno = 0;
    if (platform::files::statAt(parent.get(), name.c_str(), existing) == 0) {
        return repairCurrentOrHardenValidatedLegacy(bytes, parent.get(), name, maximumLegacyByteCount,
                                                    durabilityBarrier, validateLegacyData);
    }
    // Any lookup failure except absence is a collision, because it leaves unknown whether
    // something holds the name.
    if (errno != ENOENT) {
        collide();
    }
    try {
        const auto outcome =
            writeNewOrRepairExact(bytes, parent.get(), name, durabilityBarrier, {}, exclusiveRename());
        return {outcome, Bytes(bytes.begin(), bytes.end())};
    } catch (const TrustedImmutableFilePublicationError&) {
        // The name was free at the lookup but taken by the time of the rename, with a file that
        // did not match. That file now gets the same legacy examination as one found at the start;
        // other errors, such as a failed write, pass through.
        return repairCurrentOrHardenValidatedLegacy(bytes, parent.get(), name, maximumLegacyByteCount,
                                                    durabilityBarrier, validateLegacyData);
    }
}

}  // namespace orvel::trusted_durability
