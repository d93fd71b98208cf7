// Publishing a pending leaf onto its slot, writing the SLOTTED marker once, and
// removing an exactly known leaf through a quarantine name.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core_service {

namespace {

using PublicationFiles = TrustedActivationStateFiles;
constexpr int kPublicationReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kPublicationCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Device, inode and generation of two descriptor stats.
bool sameFileIdentity(const platform::files::FileStat& a, const platform::files::FileStat& b) {
    return a.device == b.device && a.inode == b.inode && a.generation == b.generation;
}

// The stable metadata of a name against that of a held descriptor. A stat of
// a name sees neither the inode flags nor the generation; those two were
// proven through the descriptor, so they are taken from there.
bool sameNamedStableMetadata(platform::files::FileStat named, const platform::files::FileStat& held) {
    if (!named.flags) named.flags = held.flags;
    if (!named.generation) named.generation = held.generation;
    return trusted_durability::TrustedDescriptorBoundRead::sameStableMetadata(named, held);
}

std::string bytesText(const trusted_durability::TrustedDescriptorBoundReadSnapshot& snapshot) {
    return std::string(snapshot.bytes().begin(), snapshot.bytes().end());
}

// A pending leaf holds either a state envelope (0600) or, while a marker is
// being published, a marker (0400); the sweep removes both kinds without
// parsing them, so the bits recorded in the leaf's snapshot decide which
// check the leaf gets again.
std::uint16_t pendingLeafPermissions(const trusted_durability::TrustedDescriptorBoundReadSnapshot& snapshot) {
    return snapshot.identity().permissions() == PublicationFiles::markerPermissions
               ? PublicationFiles::markerPermissions
               : PublicationFiles::statePermissions;
}

}  // namespace

// The marker is written under a fresh pending name, synced with the root, and
// only then renamed exclusively onto "SLOTTED": a kill or power loss before the
// rename leaves a pending leaf that the next sweep removes, never an empty or
// torn "SLOTTED" that every later load would refuse.
TrustedActivationAtomicStateCore::LoadedSlottedMarkerRef TrustedActivationAtomicStateCore::writeSlottedMarker(
    const TrustedActivationSlottedMarker& marker, const FaultInjector& faultInjector) {
    if (const auto existing = loadSlottedMarker()) {
        if (existing->marker() == marker) return existing;
        throw Error::corruptState("conflicting SLOTTED");
    }
    const std::string name(PublicationFiles::slottedName);
    const std::string bytes = TrustedActivationCanonical::data(marker);

    const std::string pending = freshPendingName();
    if (!PublicationFiles::isPendingLeafName(pending)) throw Error::insecureLayout("pending STATE name");
    platform::files::UniqueFd writer(
        ::openat(rootFD_, pending.c_str(), kPublicationCreateFlags, PublicationFiles::markerPermissions));
    if (!writer.valid()) throw Error::corruptState("create SLOTTED");
    if (::fchown(writer.get(), configuration_.expectedOwnerID, static_cast<gid_t>(-1)) != 0 ||
        ::fchmod(writer.get(), PublicationFiles::markerPermissions) != 0) {
        throw Error::insecureLayout("SLOTTED");
    }
    try {
        TrustedUnifiedAuthorityStore::rejectExtendedACL(writer.get(), name, true);
    } catch (...) {
        throw Error::insecureLayout("SLOTTED ACL");
    }
    writeAll(writer.get(), bytes, name);
    try {
        synchronize(writer.get());
        synchronize(rootFD_);
    } catch (...) {
        throw Error::corruptState("sync SLOTTED");
    }
    // An existing "SLOTTED" (EEXIST) is never replaced.
    if (platform::files::renameExclusive(rootFD_, pending.c_str(), rootFD_, name.c_str()) != 0) {
        throw Error::corruptState("create SLOTTED");
    }
    faultInjector(TrustedUnifiedActivationFailpoint::afterSlottedMarkerFileSynced);
    try {
        synchronize(rootFD_);
    } catch (...) {
        throw Error::corruptState("sync SLOTTED namespace");
    }
    faultInjector(TrustedUnifiedActivationFailpoint::afterSlottedMarkerDirectorySynced);

    const auto loaded = loadSlottedMarker();
    if (!loaded || loaded->marker() != marker || bytesText(loaded->snapshot()) != bytes) {
        throw Error::corruptState("SLOTTED publication changed");
    }
    FileStat written;
    if (platform::files::statDescriptor(writer.get(), written) != 0 ||
        !sameFileIdentity(written, loaded->snapshot().identity())) {
        throw Error::corruptState("SLOTTED publication rebound");
    }
    return loaded;
}

TrustedActivationAtomicStateCore::StateSelection TrustedActivationAtomicStateCore::refreshSelectionAfterPendingCreate(
    const StateSelection& selection, const std::string& pendingName, int writerDescriptor,
    const std::string& destinationName, std::string_view expectedBytes) {
    revalidateLockBoundary("before pending STATE ownership refresh");
    StateInventory fresh = captureInventory();
    const StateInventory& held = selection.inventory;
    if (fresh.lock != held.lock || fresh.state != held.state || fresh.stateA != held.stateA ||
        fresh.stateB != held.stateB || fresh.slotted != held.slotted || fresh.bootstrap != held.bootstrap ||
        !held.pending.empty() || fresh.pending.size() != 1 || fresh.pending.front().name != pendingName) {
        throw Error::corruptState("STATE inventory changed during pending create");
    }
    for (const auto& opened : selection.opened) {
        try {
            revalidateDescriptorBoundRead(opened->descriptor(), opened->snapshot(), opened->name(),
                                          PublicationFiles::statePermissions, PublicationFiles::maximumStateBytes);
        } catch (...) {
            rethrowLeafReadFailure(std::current_exception(), opened->name() + " changed after canonical parse");
        }
    }
    if (selection.slottedMarker) {
        try {
            revalidateDescriptorBoundRead(selection.slottedMarker->descriptor(), selection.slottedMarker->snapshot(),
                                          std::string(PublicationFiles::slottedName),
                                          PublicationFiles::markerPermissions, PublicationFiles::maximumMarkerBytes);
        } catch (...) {
            rethrowLeafReadFailure(std::current_exception(), "SLOTTED changed after canonical parse");
        }
    }
    if (selection.bootstrapMarker) {
        try {
            revalidateDescriptorBoundRead(selection.bootstrapMarker->descriptor(),
                                          selection.bootstrapMarker->snapshot(),
                                          std::string(PublicationFiles::bootstrapName),
                                          PublicationFiles::markerPermissions, PublicationFiles::maximumMarkerBytes);
        } catch (...) {
            rethrowLeafReadFailure(std::current_exception(), "BOOTSTRAP changed after canonical parse");
        }
    }
    FileStat writer;
    if (platform::files::statDescriptor(writerDescriptor, writer) != 0) {
        throw Error::corruptState("pending STATE does not match writer descriptor");
    }
    // Canonical, schema 2, a correct state hash and a generation whose slot
    // is the destination.
    LoadedEnvelopeRef leaf = loadEnvelope(pendingName, false, destinationName);
    if (!leaf || bytesText(leaf->snapshot()) != expectedBytes ||
        !trusted_durability::TrustedDescriptorBoundRead::sameStableMetadata(leaf->snapshot().identity(), writer)) {
        throw Error::corruptState("pending STATE does not match writer descriptor");
    }
    revalidateLockBoundary("after pending STATE ownership refresh");
    FileStat parent = captureStateParent();

    StateSelection refreshed = selection;
    refreshed.pendingLeaf = std::move(leaf);
    refreshed.inventory = std::move(fresh);
    refreshed.parentIdentity = parent;
    return refreshed;
}

TrustedActivationAtomicStateCore::PublishedState TrustedActivationAtomicStateCore::publishPendingState(
    const StateSelection& selection, int writerDescriptor, const std::string& pendingName,
    const std::string& destinationName, std::string_view expectedBytes) {
    const LoadedEnvelopeRef& leaf = selection.pendingLeaf;
    if (!leaf || leaf->name() != pendingName || bytesText(leaf->snapshot()) != expectedBytes) {
        throw Error::corruptState("pending STATE ownership lost before publication");
    }
    try {
        revalidateDescriptorBoundRead(leaf->descriptor(), leaf->snapshot(), pendingName,
                                      PublicationFiles::statePermissions, PublicationFiles::maximumStateBytes);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), pendingName + " changed after canonical parse");
    }
    FileStat writer;
    if (platform::files::statDescriptor(writerDescriptor, writer) != 0 ||
        !sameFileIdentity(writer, leaf->snapshot().identity())) {
        throw Error::corruptState("pending STATE writer rebound before publication");
    }

    LoadedEnvelopeRef predecessor;
    for (const auto& opened : selection.opened) {
        if (opened->name() == destinationName) {
            predecessor = opened;
            break;
        }
    }
    if (predecessor) {
        try {
            revalidateDescriptorBoundRead(predecessor->descriptor(), predecessor->snapshot(), destinationName,
                                          PublicationFiles::statePermissions, PublicationFiles::maximumStateBytes);
        } catch (...) {
            rethrowLeafReadFailure(std::current_exception(), destinationName + " changed after canonical parse");
        }
        if (platform::files::renameExchange(rootFD_, pendingName.c_str(), rootFD_, destinationName.c_str()) != 0) {
            throw Error::corruptState("swap STATE publication");
        }
    } else if (platform::files::renameExclusive(rootFD_, pendingName.c_str(), rootFD_, destinationName.c_str()) !=
               0) {
        throw Error::corruptState("exclusive STATE publication");
    }

    PublishedState result;
    result.published = loadEnvelope(destinationName, false, std::nullopt);
    if (!result.published || bytesText(result.published->snapshot()) != expectedBytes ||
        !sameFileIdentity(result.published->snapshot().identity(), writer)) {
        throw Error::corruptState("canonical STATE does not match writer");
    }
    if (predecessor) {
        // The predecessor now lives under the pending name; its generation
        // has the destination's parity.
        result.displaced = loadEnvelope(pendingName, false, destinationName);
        if (!result.displaced || result.displaced->snapshot().bytes() != predecessor->snapshot().bytes() ||
            !sameFileIdentity(result.displaced->snapshot().identity(), predecessor->snapshot().identity())) {
            throw Error::corruptState("STATE replacement preserved after swap");
        }
        return result;
    }
    FileStat remaining;
    if (platform::files::statAt(rootFD_, pendingName.c_str(), remaining) == 0 || errno != ENOENT) {
        throw Error::corruptState("pending STATE remained after exclusive publication");
    }
    return result;
}

// Moves the leaf to a fresh quarantine name first, so that only the exact
// file that was read is unlinked: a crash in between leaves an ordinary
// pending leaf, and a file put under the old name meanwhile is never touched.
// The leaf is never parsed; an empty leaf (a kill between its create and its
// write) and a marker leaf (0400) are removed like any other.
void TrustedActivationAtomicStateCore::quarantineAndRemoveExactPendingLeaf(const std::string& name, int descriptor,
                                                                           const Snapshot& snapshot) {
    const std::uint16_t permissions = pendingLeafPermissions(snapshot);
    const std::int64_t maximum = PublicationFiles::maximumStateBytes;
    configuration_.stateReadEffect("before pending cleanup quarantine");
    try {
        revalidateLeafRead(descriptor, snapshot, name, permissions, maximum, true);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), name + " changed after canonical parse");
    }
    const std::string quarantine = freshPendingName();
    if (!PublicationFiles::isPendingLeafName(quarantine)) throw Error::insecureLayout("pending STATE quarantine");
    if (platform::files::renameExclusive(rootFD_, name.c_str(), rootFD_, quarantine.c_str()) != 0) {
        throw Error::insecureLayout("pending STATE quarantine");
    }
    configuration_.stateReadEffect("after pending cleanup quarantine");

    platform::files::UniqueFd reopened(::openat(rootFD_, quarantine.c_str(), kPublicationReadFlags));
    if (!reopened.valid()) throw Error::insecureLayout("pending STATE quarantine reopen");
    std::optional<Snapshot> moved;
    try {
        moved = boundLeafRead(reopened.get(), quarantine, quarantine, permissions, maximum, true);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), quarantine + " changed during descriptor read");
    }
    FileStat former;
    const bool formerGone = platform::files::statAt(rootFD_, name.c_str(), former) != 0 && errno == ENOENT;
    if (!formerGone || moved->bytes() != snapshot.bytes() || !sameFileIdentity(moved->identity(), snapshot.identity())) {
        throw Error::insecureLayout("pending STATE replacement preserved");
    }
    configuration_.stateReadEffect("before pending cleanup unlink");
    try {
        revalidateLeafRead(reopened.get(), *moved, quarantine, permissions, maximum, true);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), quarantine + " changed after canonical parse");
    }
    FileStat named;
    if (platform::files::statAt(rootFD_, quarantine.c_str(), named) != 0 ||
        !sameNamedStableMetadata(named, moved->identity()) || ::unlinkat(rootFD_, quarantine.c_str(), 0) != 0) {
        throw Error::insecureLayout("pending STATE quarantine rebound");
    }
}

}  // namespace orvel::trusted_core_service
