// Repairing a root after an interrupted write: the SLOTTED marker and the
// slots brought into agreement, and leftover pending leaves removed.
//
// Recovery only rolls forward to the envelope the marker names, or keeps the
// last published state; it never chooses between candidates. Nothing is
// retried: a failure ends the caller's operation, and the next operation
// reconciles again from whatever the root then holds.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core_service {

namespace {

using RecoveryFiles = TrustedActivationStateFiles;
constexpr int kRecoveryLeafReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool sameRecoveredIdentity(const platform::files::FileStat& a, const platform::files::FileStat& b) {
    return a.device == b.device && a.inode == b.inode && a.generation == b.generation;
}

}  // namespace

void TrustedActivationAtomicStateCore::reconcileSlottedState() {
    LoadedSlottedMarkerRef marker = loadSlottedMarker();
    std::vector<std::string> present = presentStateSlotNames();

    if (!marker) {
        // An empty store, or a legacy store that was never migrated.
        if (present.empty()) return;
        // Slots without their marker: the marker the interrupted first
        // slotted write would have written is written now from the current
        // selection, binding a legacy "STATE" when there is one.
        const StateSelection selection = selectedEnvelope(nullptr);
        if (!selection.selected) throw Error::corruptState("slotted STATE selection");
        const auto legacy = loadEnvelope(std::string(RecoveryFiles::legacyStateName), true, std::nullopt);
        TrustedActivationSlottedMarker written;
        written.anchorSlotName = selection.selected->name();
        written.anchorGeneration = selection.selected->envelope().generation.value_or(0);
        written.anchorEnvelopeHash = selection.selected->envelopeHash();
        if (legacy) written.legacyEnvelopeHash = legacy->envelopeHash();
        marker = writeSlottedMarker(written, neutralTrustedUnifiedActivationFaultInjector());
    }

    const TrustedActivationSlottedMarker& bound = marker->marker();
    if (present.empty()) {
        // The marker promises a slot that does not exist: publish the one
        // pending leaf that is exactly its anchor.
        const std::vector<std::string> names = pendingStateNames("activation-slotted-recovery-inventory");
        // No candidate: the selection reports the erased state.
        if (names.empty()) return;
        LoadedEnvelopeRef match;
        std::size_t matches = 0;
        for (const auto& name : names) {
            auto leaf = loadEnvelope(name, false, bound.anchorSlotName);
            if (!leaf) throw Error::corruptState("marker-bound pending STATE disappeared");
            if (leaf->envelopeHash() == bound.anchorEnvelopeHash &&
                leaf->envelope().generation == bound.anchorGeneration) {
                ++matches;
                match = std::move(leaf);
            }
        }
        if (matches != 1) throw Error::corruptState("marker-bound pending STATE");

        configuration_.stateReadEffect("before marker-bound pending recovery rename");
        try {
            revalidateLeafRead(marker->descriptor(), marker->snapshot(), std::string(RecoveryFiles::slottedName),
                               RecoveryFiles::markerPermissions, RecoveryFiles::maximumMarkerBytes, false);
        } catch (...) {
            rethrowLeafReadFailure(std::current_exception(), "SLOTTED changed after canonical parse");
        }
        try {
            revalidateLeafRead(match->descriptor(), match->snapshot(), match->name(), RecoveryFiles::statePermissions,
                               RecoveryFiles::maximumStateBytes, false);
        } catch (...) {
            rethrowLeafReadFailure(std::current_exception(), match->name() + " changed after canonical parse");
        }
        revalidateLockBoundary("before marker-bound pending recovery rename");
        if (!presentStateSlotNames().empty() ||
            pendingStateNames("activation-slotted-recovery-prepublication") != names ||
            platform::files::renameExclusive(rootFD_, match->name().c_str(), rootFD_, bound.anchorSlotName.c_str()) !=
                0) {
            throw Error::corruptState("recover marker-bound STATE");
        }
        const auto published = loadEnvelope(bound.anchorSlotName, false, std::nullopt);
        if (!published || published->snapshot().bytes() != match->snapshot().bytes() ||
            !sameRecoveredIdentity(published->snapshot().identity(), match->snapshot().identity())) {
            throw Error::corruptState("recovered marker-bound STATE rebound");
        }
        try {
            synchronize(rootFD_);
        } catch (...) {
            throw Error::corruptState("sync recovered marker-bound STATE");
        }
        if (presentStateSlotNames().empty()) return;
    }

    // Slots and marker: the selection must not have rolled back behind the
    // anchor, and the anchor slot, while it still holds the anchor
    // generation, must hold exactly the anchored bytes.
    const StateSelection selection = selectedEnvelope(nullptr);
    if (!selection.selected || !selection.selected->envelope().generation ||
        *selection.selected->envelope().generation < bound.anchorGeneration) {
        throw Error::corruptState("slotted marker generation rollback");
    }
    const auto anchor = loadEnvelope(bound.anchorSlotName, false, std::nullopt);
    if (anchor && anchor->envelope().generation == bound.anchorGeneration &&
        anchor->envelopeHash() != bound.anchorEnvelopeHash) {
        throw Error::corruptState("slotted marker anchor differs");
    }
    removeMarkerBoundLegacyState(bound, neutralTrustedUnifiedActivationFaultInjector());
}

// The sweep never parses what it removes: a leaf is proven only by its
// metadata, bytes and identity. Besides state envelopes (0600) it meets the
// markers' own pending leaves (0400), and an empty leaf that a kill between
// create and write, or a power loss before the sync, left behind; both are
// removed like any other.
void TrustedActivationAtomicStateCore::reconcilePendingStateLeaves() {
    std::vector<std::string> names;
    {
        const int descriptor = ::openat(rootFD_, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) throw Error::insecureLayout("pending STATE inventory");
        DIR* stream = ::fdopendir(descriptor);
        if (stream == nullptr) {
            ::close(descriptor);
            throw Error::insecureLayout("pending STATE inventory");
        }
        struct StreamCloser {
            DIR* stream;
            ~StreamCloser() { ::closedir(stream); }
        } closer{stream};
        bool readFailed = false;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (entry == nullptr) {
                readFailed = errno != 0;
                break;
            }
            const std::string name(entry->d_name);
            if (!platform::unicode::isValidUtf8(name)) throw Error::insecureLayout("pending STATE name");
            if (RecoveryFiles::hasPendingPrefix(name)) {
                if (!RecoveryFiles::isPendingLeafName(name)) throw Error::insecureLayout("pending STATE name");
                names.push_back(name);
            }
            // Any value the probe returns is a failed read, 0 included.
            if (configuration_.directoryReadProbe("activation-pending-inventory")) {
                readFailed = true;
                break;
            }
        }
        if (readFailed) throw Error::insecureLayout("pending STATE inventory read");
    }
    std::sort(names.begin(), names.end());

    for (const auto& name : names) {
        platform::files::UniqueFd leaf(::openat(rootFD_, name.c_str(), kRecoveryLeafReadFlags));
        if (!leaf.valid()) throw Error::insecureLayout("pending STATE");
        FileStat opened;
        const std::uint16_t permissions =
            platform::files::statDescriptor(leaf.get(), opened) == 0 &&
                    opened.permissions() == RecoveryFiles::markerPermissions
                ? RecoveryFiles::markerPermissions
                : RecoveryFiles::statePermissions;
        std::optional<Snapshot> snapshot;
        try {
            snapshot = boundLeafRead(leaf.get(), name, name, permissions, RecoveryFiles::maximumStateBytes, true);
        } catch (...) {
            rethrowLeafReadFailure(std::current_exception(), name + " changed during descriptor read");
        }
        quarantineAndRemoveExactPendingLeaf(name, leaf.get(), *snapshot);
    }
    if (!names.empty()) {
        try {
            synchronize(rootFD_);
        } catch (...) {
            throw Error::corruptState("sync pending STATE removal");
        }
    }
}

}  // namespace orvel::trusted_core_service
