// The lock boundary of an exclusive section and the BOOTSTRAP marker.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core_service {

namespace {

using BoundaryFiles = TrustedActivationStateFiles;
// O_NOFOLLOW makes the open fail when the name is a symbolic link, O_NONBLOCK keeps a FIFO placed
// under the name from blocking it, and O_NOCTTY keeps a terminal device from becoming the
// controlling terminal.
constexpr int kActivationLeafReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

// Leaves only by throwing, and callers depend on that: loadBootstrapMarker dereferences its
// snapshot right after the catch block that calls this. An activation error keeps its own case, a
// hook failure is unwrapped to the exception the hook raised, and everything else becomes
// corruptState with the given text. The pointer must hold an exception, so call it from inside a
// catch block.
void TrustedActivationAtomicStateCore::rethrowLeafReadFailure(std::exception_ptr failure, const std::string& text) {
    try {
        std::rethrow_exception(failure);
    } catch (const TrustedUnifiedActivationError&) {
        throw;
    } catch (const TrustedActivationHookFailure& hook) {
        std::rethrow_exception(hook.original);
    } catch (...) {
        throw Error::corruptState(text);
    }
}

// Reads through lockFD_ rather than opening the name again, so the bytes come from the very file
// that flock holds. The capture callback stores its result in captured and the binding callback
// compares against it, so both have to share that one variable.
TrustedActivationAtomicStateCore::Snapshot TrustedActivationAtomicStateCore::readLockBoundary() {
    try {
        // The binding checks the name against the capture just taken.
        FileStat captured;
        return trusted_durability::TrustedDescriptorBoundRead::read(
            lockFD_, BoundaryFiles::maximumMarkerBytes, "LOCK", true,
            [&] { return captured = validateLockBoundaryLeaf(); },
            [&](const FileStat& initial) { bindNameToCapture(captured, initial, "LOCK"); },
            [&](trusted_durability::TrustedDescriptorReadPhase phase) { runDescriptorReadEffect("LOCK", phase); });
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), "LOCK changed during descriptor read");
    }
}

void TrustedActivationAtomicStateCore::revalidateLockBoundary(const std::string& phase) {
    // The snapshot exists only between enterExclusiveSection and leaveExclusiveSection, so a call
    // outside that span fails here. The phase completes the message, as in "LOCK boundary missing
    // while unwinding error".
    if (!operationLockSnapshot_) throw Error::corruptState("LOCK boundary missing " + phase);
    try {
        FileStat captured;
        trusted_durability::TrustedDescriptorBoundRead::revalidate(
            lockFD_, *operationLockSnapshot_, [&] { return captured = validateLockBoundaryLeaf(); },
            [&](const FileStat& initial) { bindNameToCapture(captured, initial, "LOCK"); });
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), "LOCK changed " + phase);
    }
}

// Returns null only when the name does not exist, which beginStateOperation reports as
// unprovisioned. A marker that is present but unreadable, malformed or changing throws instead, so
// damage is not mistaken for a store that was never set up.
TrustedActivationAtomicStateCore::LoadedBootstrapMarkerRef TrustedActivationAtomicStateCore::loadBootstrapMarker() {
    const std::string name(BoundaryFiles::bootstrapName);
    platform::files::UniqueFd descriptor(::openat(rootFD_, name.c_str(), kActivationLeafReadFlags));
    if (!descriptor.valid()) {
        // Just ENOENT counts as absent. A symbolic link under the name fails with ELOOP because of
        // O_NOFOLLOW and is reported as corrupt.
        if (errno == ENOENT) return nullptr;
        throw Error::corruptState("open BOOTSTRAP");
    }
    std::optional<Snapshot> snapshot;
    try {
        snapshot = boundLeafRead(descriptor.get(), name, name, BoundaryFiles::markerPermissions,
                                 BoundaryFiles::maximumMarkerBytes, false);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), "BOOTSTRAP changed during descriptor read");
    }
    const std::string bytes(snapshot->bytes().begin(), snapshot->bytes().end());
    TrustedActivationBootstrapMarker marker;
    try {
        const Json value = platform::json::parseStrict(bytes);
        marker = TrustedUnifiedCoding<TrustedActivationBootstrapMarker>::decode(JsonView(value));
    } catch (...) {
        throw Error::corruptState("BOOTSTRAP decode");
    }
    // The decoded marker is encoded again and must give the same bytes. A file that decodes to
    // valid fields but carries an extra space is refused, so one marker has one accepted spelling.
    if (!marker.hasValidContents() || TrustedActivationCanonical::data(marker) != bytes) {
        throw Error::corruptState("BOOTSTRAP contents");
    }
    // This call stands outside the try blocks, so a bad identity surfaces as invalidRequest and
    // not as corruptState.
    validateActivationIdentifier(marker.authorityIdentity, "BOOTSTRAP authorityIdentity");
    // The hook runs between the parse and the second check, so a change made to the leaf at this
    // point is met by the revalidation below before the marker is returned.
    configuration_.stateReadEffect("after parse BOOTSTRAP");
    try {
        revalidateLeafRead(descriptor.get(), *snapshot, name, BoundaryFiles::markerPermissions,
                           BoundaryFiles::maximumMarkerBytes, false);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), "BOOTSTRAP changed after canonical parse");
    }
    // The descriptor moves into the result along with the snapshot. Keeping it open lets a later
    // check compare against the same file, and its inode number cannot be reused meanwhile.
    return std::make_shared<const LoadedBootstrapMarker>(std::move(descriptor), std::move(*snapshot),
                                                         std::move(marker));
}

// Written under a fresh pending name, synced with the root, and only then
// renamed exclusively onto "BOOTSTRAP": a crash before the rename leaves a
// pending leaf the next sweep removes, never an empty or torn marker that
// every later load would refuse.
TrustedActivationAtomicStateCore::LoadedBootstrapMarkerRef TrustedActivationAtomicStateCore::writeBootstrapMarker(
    const TrustedActivationBootstrapMarker& marker) {
    const std::string name(BoundaryFiles::bootstrapName);
    const std::string bytes = TrustedActivationCanonical::data(marker);
    // An early refusal before any leaf is created. The exclusive rename further down still
    // decides, since it fails if the name has appeared in between.
    if (capturePresence(name)) throw Error::corruptState("create BOOTSTRAP");

    const std::string pending = freshPendingName();
    // A name with the pending prefix but a malformed rest would make reconcilePendingStateLeaves
    // throw on every later sweep, so it is refused before it reaches the directory.
    if (!BoundaryFiles::isPendingLeafName(pending)) throw Error::insecureLayout("pending STATE name");
    platform::files::UniqueFd writer(::openat(rootFD_, pending.c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                              BoundaryFiles::markerPermissions));
    if (!writer.valid()) throw Error::corruptState("create BOOTSTRAP");
    // The mode given to openat is narrowed by the umask, so fchmod sets the exact bits. A group of
    // -1 leaves the group unchanged. The writer stays writable whatever the new mode is, because
    // access was settled at open.
    if (::fchown(writer.get(), configuration_.expectedOwnerID, static_cast<gid_t>(-1)) != 0 ||
        ::fchmod(writer.get(), BoundaryFiles::markerPermissions) != 0) {
        throw Error::insecureLayout("BOOTSTRAP");
    }
    try {
        TrustedUnifiedAuthorityStore::rejectExtendedACL(writer.get(), name, true);
    } catch (...) {
        throw Error::insecureLayout("BOOTSTRAP ACL");
    }
    writeAll(writer.get(), bytes, name);
    try {
        synchronize(writer.get());
        synchronize(rootFD_);
    } catch (...) {
        throw Error::corruptState("sync BOOTSTRAP");
    }
    if (platform::files::renameExclusive(rootFD_, pending.c_str(), rootFD_, name.c_str()) != 0) {
        throw Error::corruptState("create BOOTSTRAP");
    }
    try {
        // Makes the new name durable. If this fails, BOOTSTRAP is already in place although the
        // call throws, and a second call would stop at the presence check above.
        synchronize(rootFD_);
    } catch (...) {
        throw Error::corruptState("sync BOOTSTRAP");
    }

    // The marker is read back by name through the full load path, so success means a later load
    // accepts it too, with the same fields and the same bytes.
    const auto loaded = loadBootstrapMarker();
    if (!loaded || loaded->marker() != marker ||
        std::string(loaded->snapshot().bytes().begin(), loaded->snapshot().bytes().end()) != bytes) {
        throw Error::corruptState("BOOTSTRAP publication changed");
    }
    FileStat written;
    const FileStat& identity = loaded->snapshot().identity();
    // The writer still refers to the inode written above. Equal bytes are not enough: if the name
    // now leads to another file with the same contents, device, inode or generation differs and
    // the write is refused.
    if (platform::files::statDescriptor(writer.get(), written) != 0 || written.device != identity.device ||
        written.inode != identity.inode || written.generation != identity.generation) {
        throw Error::corruptState("BOOTSTRAP publication rebound");
    }
    return loaded;
}

}  // namespace orvel::trusted_core_service
