// Removing the legacy "STATE" once the SLOTTED marker binds its exact bytes.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core_service {

namespace {

using LegacyFiles = TrustedActivationStateFiles;
constexpr int kLegacyLeafReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool sameLegacyIdentity(const platform::files::FileStat& a, const platform::files::FileStat& b) {
    return a.device == b.device && a.inode == b.inode && a.generation == b.generation;
}

// A stat of a name carries neither inode flags nor generation; those two are
// taken from the descriptor's stat it is compared with.
bool nameHasStableMetadata(platform::files::FileStat named, const platform::files::FileStat& opened) {
    named.flags = opened.flags;
    named.generation = opened.generation;
    return trusted_durability::TrustedDescriptorBoundRead::sameStableMetadata(named, opened);
}

}  // namespace

// The file leaves by an exclusive rename to a fresh pending-shaped name and
// is proven there before it is unlinked, so only the exact bytes the marker
// binds are ever deleted; a crash after the rename leaves an ordinary
// pending leaf that the next sweep removes. Every failure is corruptState.
void TrustedActivationAtomicStateCore::removeMarkerBoundLegacyState(const TrustedActivationSlottedMarker& marker,
                                                                   const FaultInjector& faultInjector) {
    const std::string stateName(LegacyFiles::legacyStateName);
    const auto legacy = loadEnvelope(stateName, true, std::nullopt);
    if (!legacy) return;
    if (!marker.legacyEnvelopeHash || *marker.legacyEnvelopeHash != legacy->envelopeHash()) {
        throw Error::corruptState("legacy STATE differs from slotted marker");
    }
    const auto revalidateLegacy = [&] {
        try {
            revalidateLeafRead(legacy->descriptor(), legacy->snapshot(), stateName, LegacyFiles::statePermissions,
                               LegacyFiles::maximumStateBytes, false);
        } catch (...) {
            rethrowLeafReadFailure(std::current_exception(), "STATE changed after canonical parse");
        }
    };
    revalidateLegacy();
    configuration_.stateReadEffect("before legacy STATE cleanup quarantine");
    revalidateLegacy();

    const std::string quarantine = freshPendingName();
    if (!LegacyFiles::isPendingLeafName(quarantine) ||
        platform::files::renameExclusive(rootFD_, stateName.c_str(), rootFD_, quarantine.c_str()) != 0) {
        throw Error::corruptState("quarantine marker-bound legacy STATE");
    }
    configuration_.stateReadEffect("after legacy STATE cleanup quarantine");

    platform::files::UniqueFd quarantined(::openat(rootFD_, quarantine.c_str(), kLegacyLeafReadFlags));
    if (!quarantined.valid()) throw Error::corruptState("reopen marker-bound legacy STATE quarantine");
    std::optional<Snapshot> moved;
    try {
        moved = boundLeafRead(quarantined.get(), quarantine, quarantine, LegacyFiles::statePermissions,
                              LegacyFiles::maximumStateBytes, false);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), quarantine + " changed during descriptor read");
    }
    FileStat stateEntry;
    const bool stateGone = platform::files::statAt(rootFD_, stateName.c_str(), stateEntry) != 0 && errno == ENOENT;
    if (!stateGone || moved->bytes() != legacy->snapshot().bytes() ||
        !sameLegacyIdentity(moved->identity(), legacy->snapshot().identity())) {
        throw Error::corruptState("legacy STATE replacement preserved");
    }
    configuration_.stateReadEffect("before legacy STATE cleanup unlink");
    try {
        revalidateLeafRead(quarantined.get(), *moved, quarantine, LegacyFiles::statePermissions,
                           LegacyFiles::maximumStateBytes, false);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), quarantine + " changed after canonical parse");
    }
    FileStat quarantineEntry;
    if (platform::files::statAt(rootFD_, quarantine.c_str(), quarantineEntry) != 0 ||
        !nameHasStableMetadata(quarantineEntry, moved->identity()) ||
        ::unlinkat(rootFD_, quarantine.c_str(), 0) != 0) {
        throw Error::corruptState("legacy STATE quarantine rebound");
    }
    faultInjector(TrustedUnifiedActivationFailpoint::afterLegacyStateUnlinked);
    try {
        synchronize(rootFD_);
    } catch (...) {
        throw Error::corruptState("sync legacy STATE removal");
    }
    faultInjector(TrustedUnifiedActivationFailpoint::afterLegacyStateRemovalSynced);
}

}  // namespace orvel::trusted_core_service
