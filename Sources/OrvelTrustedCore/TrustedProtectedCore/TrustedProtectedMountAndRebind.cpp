// Mount and rebind of the mount adapter's sessions, with the replay window
// every new request identifier must pass. Each change is one journal event
// handed to the commit; a refusal writes nothing.

#include <algorithm>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDigests.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core {

namespace ipc = trusted_ipc;
using ipc::TrustedXPCError;
using Event = TrustedProtectedJournalEvent;

namespace {

constexpr std::size_t kLiveMountCapacity = 16;
constexpr std::size_t kSecretBytes = 64;
// U+10FFFF: after every request identifier.
const std::string kRetentionCutoffText = "\xF4\x8F\xBF\xBF";

[[noreturn]] void unavailable() { throw TrustedXPCError(TrustedXPCError::Case::unavailable); }
[[noreturn]] void sessionDenied() { throw TrustedXPCError(TrustedXPCError::Case::sessionDenied); }
[[noreturn]] void predecessorDetachPending() { throw TrustedXPCError(TrustedXPCError::Case::predecessorDetachPending); }

ipc::TrustedXPCMountAccess accessOf(const TrustedProtectedMountState& mount) {
    return {mount.record.mountID, mount.record.mountIncarnationID, mount.record.rebindCapability,
            mount.activePeerSessionBindingHash.value_or("")};
}

ipc::TrustedXPCMountRebindReceipt receiptOf(const TrustedProtectedRebindRecord& record) {
    return {record.mountID, record.mountIncarnationID, record.previousPeerSessionBindingHash,
            record.activePeerSessionBindingHash, record.receiptHash};
}

std::size_t liveMounts(const TrustedProtectedRecoveredState& state) {
    return static_cast<std::size_t>(std::count_if(state.mounts.begin(), state.mounts.end(),
                                                  [](const auto& entry) { return !entry.second.retired; }));
}

}  // namespace

// Equal only for two texts of exactly 64 bytes; every byte pair is visited
// whatever the content.
bool trustedSecretEqual(std::string_view a, std::string_view b) noexcept {
    if (a.size() != kSecretBytes || b.size() != kSecretBytes) {
        return false;
    }
    unsigned char accumulator = 0;
    for (std::size_t index = 0; index < kSecretBytes; ++index) {
        accumulator |= static_cast<unsigned char>(a[index]) ^ static_cast<unsigned char>(b[index]);
    }
    return accumulator == 0;
}

void TrustedProtectedAuthorityStore::requireFreshUnknownRequest(std::string_view requestID, std::int64_t now) {
    if (now < 0) {
        unavailable();
    }
    if (requestID.size() > 255 || !TrustedProtectedValidation::identifierExpression(requestID) ||
        requestID.find("..") != std::string_view::npos) {
        throw TrustedXPCError::invalidRequest("requestID");
    }
    const ipc::TrustedWireRequestID parsed = ipc::TrustedWireRequestID::validating(requestID);
    if (parsed.milliseconds() > now) {
        throw TrustedXPCError::invalidRequest("requestID");
    }
    TrustedProtectedReplayCursor floor{std::max<std::int64_t>(now - configuration_.replayRetentionMilliseconds, 0),
                                       kRetentionCutoffText};
    if (state_.replayFloor && *state_.replayFloor > floor) {
        floor = *state_.replayFloor;
    }
    if (!(TrustedProtectedReplayCursor{parsed.milliseconds(), std::string(requestID)} > floor)) {
        sessionDenied();
    }
}

std::string TrustedProtectedAuthorityStore::randomHash() {
    const platform::crypto::Bytes nonce = nonceSource_->nonce();
    if (nonce.size() != TrustedProtectedStoreFormat::nonceByteCount) {
        throw TrustedProtectedStoreError::corruptState();
    }
    return TrustedProtectedStoreFormat::lowercaseHex(nonce);
}

ipc::TrustedXPCMountAccess TrustedProtectedAuthorityStore::mount(const ipc::TrustedXPCMountRequest& request) {
    std::lock_guard guard(lock_);
    if (poisoned_) {
        unavailable();
    }
    ipc::TrustedXPCRequestValidation::mount(request);
    const auto& enrollment = state_.enrollment;
    if (!enrollment || request.accountID != enrollment->accountID || request.checkoutID != enrollment->checkoutID ||
        request.namespaceID != enrollment->namespaceID ||
        request.capabilityEvidenceHash != enrollment->capabilityEvidenceHash ||
        mountAdapterCodeIdentity_ != enrollment->mountAdapterCodeIdentity ||
        !hostOperatingSystemVersion_.isSupported() ||
        !TrustedProtectedValidation::versionAtLeast154(request.operatingSystemVersion)) {
        unavailable();
    }
    const std::string digest = TrustedProtectedDigests::mountRequest(request, mountAdapterCodeIdentity_);

    if (const auto known = state_.mountRequestIDs.find(request.requestID); known != state_.mountRequestIDs.end()) {
        if (const auto found = state_.mounts.find(known->second); found != state_.mounts.end()) {
            const TrustedProtectedMountState& mount = found->second;
            if (mount.record.requestDigest != digest) {
                sessionDenied();
            }
            if (mount.activePeerSessionBindingHash) {
                if (*mount.activePeerSessionBindingHash == request.peerSessionBindingHash) {
                    return accessOf(mount);
                }
                predecessorDetachPending();
            }
            if (!mount.eligibleDetachedPeerSessionBindingHash ||
                *mount.eligibleDetachedPeerSessionBindingHash == request.peerSessionBindingHash ||
                mount.detachedPeerSessionBindingHashes.contains(request.peerSessionBindingHash)) {
                sessionDenied();
            }
            const TrustedProtectedMountRecoveryRecord recovery{digest,
                                                               request.requestID,
                                                               mount.record.mountID,
                                                               mount.record.mountIncarnationID,
                                                               *mount.eligibleDetachedPeerSessionBindingHash,
                                                               request.peerSessionBindingHash};
            const std::string mountID = mount.record.mountID;
            commit(Event::Factory::recoverMount(recovery), "recover-mount", std::nullopt);
            const auto recovered = state_.mounts.find(mountID);
            if (recovered == state_.mounts.end()) {
                poisoned_ = true;
                unavailable();
            }
            return accessOf(recovered->second);
        }
    }

    requireFreshUnknownRequest(request.requestID, clock_->nowMilliseconds());
    if (state_.mountByInstanceID.contains(request.mountInstanceID)) {
        sessionDenied();
    }
    if (liveMounts(state_) >= kLiveMountCapacity) {
        performCheckpoint();
        if (liveMounts(state_) >= kLiveMountCapacity) {
            unavailable();
        }
    }
    const std::string incarnation = randomHash();
    const std::string capability = randomHash();
    TrustedProtectedMountRecord record{digest,
                                       std::string(zeroHash),
                                       request.requestID,
                                       request.accountID,
                                       request.checkoutID,
                                       request.mountInstanceID,
                                       request.namespaceID,
                                       request.operatingSystemVersion,
                                       request.capabilityEvidenceHash,
                                       request.accountID,
                                       request.mountInstanceID,
                                       mountAdapterCodeIdentity_,
                                       enrollment->approvalID,
                                       incarnation,
                                       capability,
                                       request.peerSessionBindingHash};
    record.mountID = TrustedProtectedDigests::mountID(record);
    const std::string mountID = record.mountID;
    commit(Event::Factory::mount(std::move(record)), "mount", std::nullopt);
    const auto mounted = state_.mounts.find(mountID);
    if (mounted == state_.mounts.end()) {
        poisoned_ = true;
        unavailable();
    }
    return accessOf(mounted->second);
}

ipc::TrustedXPCMountRebindReceipt TrustedProtectedAuthorityStore::rebind(
    const ipc::TrustedXPCMountRebindRequest& request) {
    std::lock_guard guard(lock_);
    if (poisoned_) {
        unavailable();
    }
    ipc::TrustedXPCRequestValidation::rebind(request.mountID, request.mountIncarnationID, request.rebindCapability,
                                             request.previousPeerSessionBindingHash);
    const auto findMount = [&]() -> const TrustedProtectedMountState* {
        const auto found = state_.mounts.find(request.mountID);
        return found == state_.mounts.end() ? nullptr : &found->second;
    };
    const TrustedProtectedMountState* mount = findMount();
    if (!mount || mount->retired || mount->record.peerCodeIdentity != mountAdapterCodeIdentity_ ||
        mount->record.mountIncarnationID != request.mountIncarnationID) {
        sessionDenied();
    }
    if (!trustedSecretEqual(mount->record.rebindCapability, request.rebindCapability)) {
        sessionDenied();
    }
    const std::string digest = TrustedProtectedDigests::rebindRequest(request);
    if (mount->lastRebindReplay && mount->lastRebindReplay->record.requestID == request.requestID) {
        const TrustedProtectedRebindReplay& replay = *mount->lastRebindReplay;
        if (replay.requestDigest != digest ||
            replay.record.activePeerSessionBindingHash != request.peerSessionBindingHash ||
            replay.record.previousPeerSessionBindingHash != request.previousPeerSessionBindingHash ||
            mount->activePeerSessionBindingHash != request.peerSessionBindingHash) {
            sessionDenied();
        }
        return receiptOf(replay.record);
    }
    if (state_.rebindRequestDigests.contains(request.requestID)) {
        sessionDenied();
    }
    requireFreshUnknownRequest(request.requestID, clock_->nowMilliseconds());
    if (request.peerSessionBindingHash == request.previousPeerSessionBindingHash) {
        sessionDenied();
    }
    if (mount->activePeerSessionBindingHash == request.previousPeerSessionBindingHash &&
        !mount->eligibleDetachedPeerSessionBindingHash) {
        predecessorDetachPending();
    }
    if (mount->activePeerSessionBindingHash ||
        mount->detachedPeerSessionBindingHashes.contains(request.peerSessionBindingHash) ||
        mount->eligibleDetachedPeerSessionBindingHash != request.previousPeerSessionBindingHash) {
        sessionDenied();
    }
    const auto tombstonesFull = [&] {
        return static_cast<std::int64_t>(mount->rebindRequestTombstones.size()) >=
               configuration_.maximumRebindRequestTombstonesPerMount;
    };
    if (tombstonesFull()) {
        performCheckpoint();
        mount = findMount();
        if (!mount || tombstonesFull()) {
            unavailable();
        }
        requireFreshUnknownRequest(request.requestID, clock_->nowMilliseconds());
    }
    TrustedProtectedRebindRecord record{digest,
                                        request.requestID,
                                        request.mountID,
                                        request.mountIncarnationID,
                                        request.previousPeerSessionBindingHash,
                                        request.peerSessionBindingHash,
                                        {}};
    // Empty when the preimage cannot be written; the rebind goes on.
    record.receiptHash = TrustedProtectedDigests::rebindReceiptHash(record);
    commit(Event::Factory::rebind(record), "rebind", std::nullopt);
    mount = findMount();
    if (!mount || !mount->lastRebindReplay) {
        poisoned_ = true;
        unavailable();
    }
    return receiptOf(mount->lastRebindReplay->record);
}

}  // namespace orvel::trusted_core
