// Mounts of the mount adapters: creation and retried creation, rebinds onto
// a new connection, the detach of a connection that has gone and the
// start-up detach of an earlier daemon's connections, and the provisional
// and recoverable mount lookups. Every change is one lifecycle decision
// through the locked decide path; nothing here edits the state itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRebindReplayPayload.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireMountID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;
using trusted_ipc::TrustedXPCError;
using trusted_ipc::TrustedXPCRequestValidation;
using trusted_ipc::TrustedXPCWireValidation;

// The decide path's bounds of one decision besides its bytes.
constexpr std::size_t kMaximumDecisionLifecycles = 64;
// Counts pin changes separately from lifecycles, so one decision may hold 64 successors and 1024
// pin changes together if its bytes allow.
constexpr std::size_t kMaximumDecisionOpenPinChanges = 1024;
// What the journal envelope adds around a decision's own bytes, with room to spare.
constexpr std::size_t kEnvelopeAllowance = 1024;
// The limit for a decision's own encoding as decideDetachmentLocked measures it, with the
// envelope's share already taken off.
constexpr std::size_t kDecisionByteBudget =
    static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumDecisionBytes) - kEnvelopeAllowance;
// A reclaim rebinds and revokes each mount: two successors per mount.
constexpr std::size_t kReclaimedMountsPerDecision = kMaximumDecisionLifecycles / 2;

// Being noreturn, it lets the code after a guard dereference what the guard has checked.
[[noreturn]] void refuse(TrustedXPCError::Case c) { throw TrustedXPCError(c); }

std::string decimal(std::int64_t value) { return std::to_string(value); }

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The view borrows the bytes and is valid only while they live and stay unchanged.
std::string_view textOf(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Fills what the kinds built from an existing mount share. The incarnation goes along with the
// mount ID, so the successor names one particular life of the mount; a rebind still needs its
// previous binding and a release its lease ID, which the callers add.
TrustedUnifiedLifecycleSuccessor successor(Kind kind, const TrustedUnifiedMountState& mount,
                                           std::optional<std::string> binding) {
    TrustedUnifiedLifecycleSuccessor s;
    s.kind = kind;
    s.mountID = mount.mountID;
    s.mountIncarnationID = mount.mountIncarnationID;
    s.peerSessionBindingHash = std::move(binding);
    return s;
}

// Encodes the whole record just to measure it, so a call costs as much as the encoding itself.
template <typename Record>
std::size_t encodedSize(const Record& record) {
    return TrustedUnifiedCanonical::data(record).size();
}

// Dereferences three optionals unchecked; the caller must have made sure that all of them are set.
// The capability returned is the stored one, so a retry gets the same answer as the first request.
trusted_ipc::TrustedXPCMountAccess access(const TrustedUnifiedReplayResult& result, const std::string& binding) {
    return {*result.mountID, *result.mountIncarnationID, *result.rebindCapability, binding};
}

}  // namespace

// --- Private helpers

std::string TrustedUnifiedAuthorityStore::randomHash() {
    // Yields 64 lowercase hex digits from a 32-byte nonce, high half of each byte first: 0xA7
    // becomes a7. Another nonce length is refused, because the result would no longer have the
    // length of a hash.
    const Bytes nonce = nonceSource_->nonce();
    if (nonce.size() != 32) throw Error::corruptStore("nonce source");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (const auto byte : nonce) {
        const auto value = static_cast<unsigned>(byte);
        hex.push_back(digits[(value >> 4) & 0xF]);
        hex.push_back(digits[value & 0xF]);
    }
    return hex;
}

// The values are given by position, so their order must follow the member order of the change
// type. Several neighbours are strings, and a swapped pair would still compile. Only the kind
// differs between the callers: prepare for a lookup, abort for an expired entry.
TrustedUnifiedProvisionalMountChange TrustedUnifiedAuthorityStore::provisionalChange(
    TrustedUnifiedProvisionalMountChange::Kind kind, const TrustedUnifiedProvisionalMountState& state) {
    return TrustedUnifiedProvisionalMountChange{kind,
                                                state.provisionalID,
                                                state.mountID,
                                                state.mountIncarnationID,
                                                state.recoveryIdentityHash,
                                                state.peerSessionBindingHash,
                                                state.commitCapability,
                                                state.abortCapability,
                                                state.leaseID,
                                                state.expiresAtMilliseconds,
                                                state.readOnly};
}

// The expected view is the one published when the decision is built, not when it is decided. A
// decision made without a replay key keeps the retention set here; keyedLifecycleDecision
// overrides it.
TrustedUnifiedDecision TrustedUnifiedAuthorityStore::lifecycleDecision(
    std::string decisionID, std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles) const {
    TrustedUnifiedDecision decision;
    decision.decisionID = std::move(decisionID);
    decision.expectedViewHash = state_.publishedView ? state_.publishedView->viewHash : std::string();
    decision.lifecycles = std::move(lifecycles);
    decision.replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
    return decision;
}

// Puts the change and the answer to its request into the same decision, so a retry that finds the
// stored answer can rely on the change having been decided with it. The answer is kept until it is
// acknowledged, not merely until it expires.
TrustedUnifiedDecision TrustedUnifiedAuthorityStore::keyedLifecycleDecision(std::string decisionID,
                                                                            TrustedUnifiedLifecycleSuccessor lifecycle,
                                                                            TrustedUnifiedReplayKey key,
                                                                            std::string digest,
                                                                            TrustedUnifiedReplayResult result) const {
    TrustedUnifiedDecision decision = lifecycleDecision(std::move(decisionID), {std::move(lifecycle)});
    decision.replayKey = std::move(key);
    decision.replayDigest = std::move(digest);
    decision.replayResult = std::move(result);
    decision.replayRetention = TrustedUnifiedReplayRetention::retainedUntilAcknowledged;
    return decision;
}

// Repeats the pin's own values, so the change describes exactly the pin it removes.
TrustedUnifiedOpenPinChange TrustedUnifiedAuthorityStore::unpinChange(const TrustedUnifiedOpenPinState& pin) {
    TrustedUnifiedOpenPinChange change;
    change.kind = TrustedUnifiedOpenPinChange::Kind::unpin;
    change.openID = pin.openID;
    change.mountID = pin.mountID;
    change.leaseID = pin.leaseID;
    change.viewHash = pin.viewHash;
    change.logicalID = pin.logicalID;
    change.inode = pin.inode;
    change.handleID = pin.handleID;
    change.mode = pin.mode;
    change.nodeMode = pin.nodeMode;
    change.itemVersion = pin.itemVersion;
    change.contentDigest = pin.contentDigest;
    change.createdMilliseconds = pin.createdMilliseconds;
    change.modifiedMilliseconds = pin.modifiedMilliseconds;
    return change;
}

// Takes its lists by value because the split path below moves the pin changes out of them.
// Example: 10 releases and 3 detaches with 40 unpins go as one decision if the bytes fit; 60
// releases and 5 detaches are 65 lifecycles, one over the bound, and are split.
void TrustedUnifiedAuthorityStore::decideDetachmentLocked(const std::string& decisionID,
                                                          std::vector<TrustedUnifiedOpenPinChange> unpins,
                                                          std::vector<TrustedUnifiedLifecycleSuccessor> releases,
                                                          std::vector<TrustedUnifiedLifecycleSuccessor> detaches) {
    // The whole detachment as one decision, when it fits.
    if (releases.size() + detaches.size() <= kMaximumDecisionLifecycles &&
        unpins.size() <= kMaximumDecisionOpenPinChanges) {
        // Copied, not moved: if the encoded decision turns out too large, the split path still
        // needs the full lists. Releases stand before detaches here as well.
        std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles = releases;
        lifecycles.insert(lifecycles.end(), detaches.begin(), detaches.end());
        TrustedUnifiedDecision whole = lifecycleDecision(decisionID, std::move(lifecycles));
        whole.openPinChanges = unpins;
        if (encodedSize(whole) <= kDecisionByteBudget) {
            decideLocked(whole);
            return;
        }
    }

    // Too large for one record: a release needs its lease's pins gone and a
    // detach comes last, so the unpins go first, then the releases, then the
    // detaches, each part in decisions of its own within the bounds.
    std::size_t part = 0;
    // The counter runs on across all three groups, so no two parts share an ID. With no unpins, 60
    // releases and 5 detaches, the releases get the suffix -0 and the detaches -1.
    const auto partID = [&] { return decisionID + "-" + std::to_string(part++); };

    // Each round fills one batch up to the count or byte bound, whichever comes first. Since next
    // moves on inside the inner loop, every change lands in exactly one batch, in the original
    // order.
    std::size_t next = 0;
    while (next < unpins.size()) {
        TrustedUnifiedDecision batch = lifecycleDecision(partID(), {});
        // Every member adds its bytes and one separating comma.
        std::size_t bytes = encodedSize(batch);
        while (next < unpins.size() && batch.openPinChanges.size() < kMaximumDecisionOpenPinChanges) {
            const std::size_t added = encodedSize(unpins[next]) + 1;
            // The first change is taken whatever its size, so every batch holds at least one and
            // the outer loop always advances. The size is a running sum, which avoids encoding the
            // growing batch again for each change; counting a comma for the first member too can
            // only close a batch slightly early.
            if (!batch.openPinChanges.empty() && bytes + added > kDecisionByteBudget) break;
            bytes += added;
            batch.openPinChanges.push_back(std::move(unpins[next++]));
        }
        decideLocked(batch);
    }
    for (auto* lifecycles : {&releases, &detaches}) {
        // 150 entries go as 64, 64 and 22. An empty list gives no decision at all, so a detachment
        // without releases goes straight on to the detaches.
        for (std::size_t first = 0; first < lifecycles->size(); first += kMaximumDecisionLifecycles) {
            const std::size_t last = std::min(lifecycles->size(), first + kMaximumDecisionLifecycles);
            decideLocked(lifecycleDecision(
                partID(), std::vector<TrustedUnifiedLifecycleSuccessor>(
                              lifecycles->begin() + static_cast<std::ptrdiff_t>(first),
                              lifecycles->begin() + static_cast<std::ptrdiff_t>(last))));
        }
    }
}

void TrustedUnifiedAuthorityStore::reclaimDetachedMountsLocked(const std::string& requestID) {
    // Does nothing while the table has room, so detached mounts stay available for a rebind until
    // their places are needed. When it does run, it may still free nothing, for example if every
    // mount is attached or held.
    if (state_.mounts.size() < static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumMounts)) return;
    const std::int64_t nowMilliseconds = now_();

    // Mounts that must stay although nobody is attached: a live lease or an open pin still depends
    // on them. An expired lease does not hold its mount.
    std::set<std::string> held;
    for (const auto& [leaseID, lease] : state_.leases) {
        if (lease.isLive(nowMilliseconds)) held.insert(lease.mountID);
    }
    for (const auto& [openID, pin] : state_.openPins) held.insert(pin.mountID);

    std::vector<const TrustedUnifiedMountState*> reclaimable;
    for (const auto& [mountID, mount] : state_.mounts) {
        // Only a mount that is detached and remembers its former binding qualifies, since the
        // rebind below has to name that binding as the previous one.
        if (mount.revoked || mount.activePeerSessionBindingHash || !mount.detachedPeerSessionBindingHash) continue;
        if (held.contains(mountID)) continue;
        reclaimable.push_back(&mount);
    }

    // Each reclaimed mount is rebound to a binding only the store names and
    // revoked under it; the revoke releases its expired leases.
    std::vector<std::vector<TrustedUnifiedLifecycleSuccessor>> batches;
    // All batches are built before the first one is decided, because the pointers refer to entries
    // of state_.mounts and deciding changes that state. With 70 mounts the batches cover 32, 32
    // and 6, which is 64, 64 and 12 successors.
    for (std::size_t first = 0; first < reclaimable.size(); first += kReclaimedMountsPerDecision) {
        std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles;
        const std::size_t last = std::min(reclaimable.size(), first + kReclaimedMountsPerDecision);
        for (std::size_t i = first; i < last; ++i) {
            const TrustedUnifiedMountState& mount = *reclaimable[i];
            const std::string binding = hashFields({"reclaim-v2", mount.mountID});
            TrustedUnifiedLifecycleSuccessor rebound = successor(Kind::rebind, mount, binding);
            rebound.previousPeerSessionBindingHash = mount.detachedPeerSessionBindingHash;
            // The order within the pair matters: the revoke names the binding that the rebind has
            // just put in place. Stepping by mounts, not by successors, also keeps a pair from
            // being torn across two decisions.
            lifecycles.push_back(std::move(rebound));
            lifecycles.push_back(successor(Kind::revoke, mount, binding));
        }
        batches.push_back(std::move(lifecycles));
    }
    for (auto& lifecycles : batches) {
        // Read anew in each round, because the previous batch may have moved the head. The
        // sequence keeps the IDs of successive batches of one request apart.
        const std::int64_t sequence = head_ ? head_->sequence : 0;
        decideLocked(lifecycleDecision("mount-reclaim-" + requestID + "-" + decimal(sequence), std::move(lifecycles)));
    }

    // Revoked mounts leave the table at a checkpoint.
    const bool anyRevoked = std::any_of(state_.mounts.begin(), state_.mounts.end(),
                                        [](const auto& entry) { return entry.second.revoked; });
    if (anyRevoked) commitCapacityCheckpointLocked("mount-capacity-checkpoint", false);
}

// Detaches the mounts active under one binding and drops their open pins. Their leases are left
// alone, which is why reclaimDetachedMountsLocked has to look for live leases on detached mounts.
// A binding without mounts costs no decision, so a repeated detach is harmless.
void TrustedUnifiedAuthorityStore::detachLocked(const std::string& peerSessionBindingHash) {
    if (!state_.publishedView) return;
    std::vector<TrustedUnifiedLifecycleSuccessor> detaches;
    std::set<std::string> collected;
    for (const auto& [mountID, mount] : state_.mounts) {
        // An empty active binding never equals a given string, so mounts that are already detached
        // drop out here as well.
        if (mount.revoked || mount.activePeerSessionBindingHash != peerSessionBindingHash) continue;
        detaches.push_back(successor(Kind::detach, mount, peerSessionBindingHash));
        collected.insert(mountID);
    }
    if (detaches.empty()) return;

    std::vector<TrustedUnifiedOpenPinChange> unpins;
    for (const auto& [openID, pin] : state_.openPins) {
        if (collected.contains(pin.mountID)) unpins.push_back(unpinChange(pin));
    }
    const std::int64_t sequence = head_ ? head_->sequence : 0;
    // The sequence is part of the hash because a binding can lose mounts more than once; the
    // binding alone would give both detachments the same ID.
    decideDetachmentLocked("detach-connection-" + hashFields({peerSessionBindingHash, decimal(sequence)}),
                           std::move(unpins), {}, std::move(detaches));
}

// --- Operations

trusted_ipc::TrustedXPCMountAccess TrustedUnifiedAuthorityStore::mount(
    const trusted_ipc::TrustedXPCMountRequest& request, const std::optional<std::string>& recoveryIdentityHash) {
    // Two paths share this method. The first request with an ID creates the mount; a later one
    // finds the stored answer and gets the same mount back, rebound to the caller's connection if
    // it has been detached meanwhile. The poison check and the journal come first, so that the
    // decisions below rest on current state.
    return withAuthorityLock("mount(_:recoveryIdentityHash:)", true, [&]() -> trusted_ipc::TrustedXPCMountAccess {
        failIfPoisoned();
        followJournalLocked();
        TrustedXPCRequestValidation::mount(request);

        const auto& enrollment = state_.enrollment;
        if (!enrollment || !state_.publishedView) refuse(TrustedXPCError::Case::unavailable);
        // The request must agree with the enrollment in each of these fields, and the enrollment
        // with the configured adapter identity. Every mismatch gives the same refusal, which does
        // not tell the caller which field differed.
        if (request.accountID != enrollment->accountID || request.checkoutID != enrollment->checkoutID ||
            request.namespaceID != enrollment->namespaceID ||
            request.capabilityEvidenceHash != enrollment->capabilityEvidenceHash ||
            enrollment->mountAdapterCodeIdentity != configuration_.mountAdapterCodeIdentity) {
            refuse(TrustedXPCError::Case::unavailable);
        }
        const auto& host = configuration_.hostOperatingSystemVersion;
        const bool hostNonNegative = host.majorVersion >= 0 && host.minorVersion >= 0 && host.patchVersion >= 0;
        // The minor version counts only for major version 15: 15.3 fails, 15.4 passes, and 16.0
        // passes although its minor version is 0. Both this host and the version named in the
        // request have to pass.
        const bool hostAtLeast154 = host.majorVersion > 15 || (host.majorVersion == 15 && host.minorVersion >= 4);
        if (!hostNonNegative || !hostAtLeast154 || !versionAtLeast154(request.operatingSystemVersion)) {
            refuse(TrustedXPCError::Case::unavailable);
        }

        // The peer session binding is left out of the digest, unlike in rebind. A retry over a new
        // connection therefore has the same digest as the first attempt and can find the mount
        // that attempt made. Adding the binding here would break that recovery.
        const std::string digest =
            hashFields({"mount-v2", request.requestID, request.accountID, request.checkoutID, request.mountInstanceID,
                        request.namespaceID, request.operatingSystemVersion, request.capabilityEvidenceHash,
                        configuration_.mountAdapterCodeIdentity});
        const TrustedUnifiedReplayKey key = lifecycleReplayKey("mount", request.requestID, *enrollment);
        const std::optional<TrustedUnifiedReplayResult> stored = replayLocked(key, digest, std::nullopt);

        if (!stored) {
            // The mount ID follows from the digest, so the same request always leads to the same
            // ID. The incarnation and the capability are drawn at random, which tells this life of
            // the mount from any other.
            const std::string mountID = trusted_ipc::TrustedWireMountID::minted(digest).rawValue();
            const std::string incarnation = randomHash();
            const std::string capability = randomHash();

            TrustedUnifiedReplayResult result;
            result.ok = true;
            result.message = "mount-committed";
            result.mountID = mountID;
            result.mountIncarnationID = incarnation;
            result.rebindCapability = capability;
            result.activePeerSessionBindingHash = request.peerSessionBindingHash;

            TrustedUnifiedLifecycleSuccessor created;
            created.kind = Kind::mount;
            created.mountID = mountID;
            created.mountIncarnationID = incarnation;
            created.peerSessionBindingHash = request.peerSessionBindingHash;
            created.recoveryIdentityHash = recoveryIdentityHash;
            created.rebindCapability = capability;

            // Built before the reclaim so that it can be validated first. The key, digest and
            // result go in with it, and the result already holds the random values a retry will
            // need.
            const TrustedUnifiedDecision decision = keyedLifecycleDecision(
                "lifecycle-mount-" + request.requestID, std::move(created), key, digest, result);
            // A mount that cannot be made gives up no detached mount for it.
            validateDecision(decision);
            reclaimDetachedMountsLocked(request.requestID);
            decideLocked(decision);

            const auto made = state_.mounts.find(mountID);
            // Reads the mount back and compares it with what was asked for, so the answer
            // describes the state as it stands after the decision and not just the intention.
            if (made == state_.mounts.end() || made->second.mountIncarnationID != incarnation ||
                made->second.activePeerSessionBindingHash != request.peerSessionBindingHash) {
                throw Error::corruptStore("mount result");
            }
            return {made->second.mountID, made->second.mountIncarnationID, made->second.rebindCapability,
                    request.peerSessionBindingHash};
        }

        // A retried request: the mount it made, wherever it is now.
        if (!stored->mountID || !stored->mountIncarnationID || !stored->rebindCapability) {
            refuse(TrustedXPCError::Case::unavailable);
        }
        const auto found = state_.mounts.find(*stored->mountID);
        // The stored answer outlives the mount. It counts only if the table still holds the same
        // incarnation with the same capability and the mount has not been revoked.
        if (found == state_.mounts.end() || found->second.mountIncarnationID != *stored->mountIncarnationID ||
            found->second.rebindCapability != *stored->rebindCapability || found->second.revoked) {
            refuse(TrustedXPCError::Case::unavailable);
        }
        const TrustedUnifiedMountState& existing = found->second;
        if (existing.activePeerSessionBindingHash) {
            // Still attached to the caller's own connection: the earlier answer is simply
            // repeated, with no new decision. If another connection holds the mount, its detach
            // has to come first, and the caller is told so.
            if (*existing.activePeerSessionBindingHash == request.peerSessionBindingHash) {
                return access(*stored, request.peerSessionBindingHash);
            }
            refuse(TrustedXPCError::Case::predecessorDetachPending);
        }
        // A rebind needs a former binding that differs from the new one. A mount detached from
        // this very binding is therefore refused, just like one with no recorded former binding.
        if (!existing.detachedPeerSessionBindingHash ||
            *existing.detachedPeerSessionBindingHash == request.peerSessionBindingHash) {
            refuse(TrustedXPCError::Case::predecessorDetachPending);
        }

        // One request can recover its mount several times as connections come and go, so the
        // sequence is added to keep the decision IDs apart. No replay key is given: the key
        // already holds the answer from the creation.
        const std::int64_t sequence = head_ ? head_->sequence : 0;
        TrustedUnifiedLifecycleSuccessor recovered = successor(Kind::rebind, existing, request.peerSessionBindingHash);
        recovered.previousPeerSessionBindingHash = existing.detachedPeerSessionBindingHash;
        decideLocked(
            lifecycleDecision("mount-recover-" + request.requestID + "-" + decimal(sequence), {std::move(recovered)}));
        // From here on the answer comes from the stored result, not from existing, which refers to
        // a table entry that the decision may have replaced.
        if (!state_.mounts.contains(*stored->mountID)) throw Error::corruptStore("mount result");
        return access(*stored, request.peerSessionBindingHash);
    });
}

trusted_ipc::TrustedXPCMountRebindReceipt TrustedUnifiedAuthorityStore::rebind(
    const trusted_ipc::TrustedXPCMountRebindRequest& request) {
    // Moves a detached mount to the caller's connection. Unlike the recovery inside mount, the
    // caller must present the incarnation, the capability and the previous binding itself.
    return withAuthorityLock("rebind(_:)", true, [&]() -> trusted_ipc::TrustedXPCMountRebindReceipt {
        failIfPoisoned();
        followJournalLocked();
        TrustedXPCRequestValidation::rebind(request.mountID, request.mountIncarnationID, request.rebindCapability,
                                            request.previousPeerSessionBindingHash);
        if (!state_.enrollment) refuse(TrustedXPCError::Case::unavailable);

        // Here the new binding is part of the digest, so the same request ID sent with another
        // connection gives a different digest.
        const std::string digest =
            hashFields({"rebind-v2", request.requestID, request.mountID, request.mountIncarnationID,
                        request.rebindCapability, request.previousPeerSessionBindingHash,
                        request.peerSessionBindingHash});
        const TrustedUnifiedReplayKey key = lifecycleReplayKey("rebind", request.requestID, *state_.enrollment);
        // The replay lookup must come before the checks on the mount. After a successful rebind
        // the mount has an active binding, so those checks would turn away the retry of a request
        // that in fact succeeded.
        if (const auto stored = replayLocked(key, digest, std::nullopt)) {
            const auto payload = TrustedUnifiedCanonical::decode<TrustedUnifiedRebindReplayPayload>(
                textOf(stored->payload));
            return {request.mountID, request.mountIncarnationID, payload.previousPeerSessionBindingHash,
                    payload.activePeerSessionBindingHash, payload.receiptHash};
        }

        const auto found = state_.mounts.find(request.mountID);
        if (!state_.publishedView || found == state_.mounts.end()) refuse(TrustedXPCError::Case::sessionDenied);
        const TrustedUnifiedMountState& existing = found->second;
        // Everything presented has to match, and the mount must be detached from exactly the named
        // binding. A wrong capability, a stale incarnation and a mount that is still attached all
        // give the same denial as an unknown mount.
        if (existing.revoked || existing.mountIncarnationID != request.mountIncarnationID ||
            existing.rebindCapability != request.rebindCapability || existing.activePeerSessionBindingHash ||
            existing.detachedPeerSessionBindingHash != request.previousPeerSessionBindingHash) {
            refuse(TrustedXPCError::Case::sessionDenied);
        }

        // Computed from request fields alone, without randomness. It also travels in the replay
        // payload, so a retry returns the receipt as it was first given. The capability is not
        // among the hashed fields.
        const std::string receiptHash =
            hashFields({"rebind-receipt-v2", request.requestID, request.mountID, request.mountIncarnationID,
                        request.previousPeerSessionBindingHash, request.peerSessionBindingHash});
        const TrustedUnifiedRebindReplayPayload payload{request.previousPeerSessionBindingHash,
                                                        request.peerSessionBindingHash, receiptHash};

        TrustedUnifiedReplayResult result;
        result.ok = true;
        result.message = "rebind-committed";
        result.payload = bytesOf(TrustedUnifiedCanonical::data(payload));

        TrustedUnifiedLifecycleSuccessor moved = successor(Kind::rebind, existing, request.peerSessionBindingHash);
        moved.mountID = request.mountID;
        moved.mountIncarnationID = request.mountIncarnationID;
        moved.previousPeerSessionBindingHash = request.previousPeerSessionBindingHash;
        decideLocked(keyedLifecycleDecision("lifecycle-rebind-" + request.requestID, std::move(moved), key, digest,
                                            std::move(result)));
        return {request.mountID, request.mountIncarnationID, request.previousPeerSessionBindingHash,
                request.peerSessionBindingHash, receiptHash};
    });
}

// Declared noexcept, so a failure cannot reach the caller. It poisons the store instead: the
// mounts may still count as attached to a connection that is gone, and the operations here begin
// with failIfPoisoned, so they do not go on as if the detach had worked.
void TrustedUnifiedAuthorityStore::detach(const std::string& peerSessionBindingHash) noexcept {
    try {
        withAuthorityLock("detach(peerSessionBindingHash:)", true, [&] {
            failIfPoisoned();
            followJournalLocked();
            detachLocked(peerSessionBindingHash);
        });
    } catch (const TrustedUnifiedAuthorityStoreClosed&) {
        // A closing store takes no more detaches; nothing is lost by that.
    } catch (...) {
        // The exception has already left withAuthorityLock, so the process lock is taken afresh to
        // set the flag.
        std::lock_guard guard(processLock_);
        poisoned_ = true;
    }
}

// Clears every attachment at once, whatever its binding, and so also releases leases, which a
// plain detach does not. The return value counts mounts, not leases or pins, and is 0 when nothing
// was attached. A missing published view is an error here, while detachLocked just returns.
std::int64_t TrustedUnifiedAuthorityStore::detachPriorServiceBindings(const std::string& serviceIncarnationID) {
    return withAuthorityLock("detachPriorServiceBindings(serviceIncarnationID:)", true, [&]() -> std::int64_t {
        failIfPoisoned();
        followJournalLocked();
        TrustedXPCWireValidation::identifier(serviceIncarnationID, "serviceIncarnationID");
        if (!state_.publishedView) throw Error::of(Error::Case::unprovisioned);

        // The map keeps the mounts in order of their IDs, which fixes the order of the detaches
        // and of the hashed fields below.
        std::map<std::string, const TrustedUnifiedMountState*> attached;
        for (const auto& [mountID, mount] : state_.mounts) {
            if (!mount.revoked && mount.activePeerSessionBindingHash) attached.emplace(mountID, &mount);
        }
        if (attached.empty()) return 0;

        std::vector<const TrustedUnifiedLeaseState*> leases;
        for (const auto& [leaseID, lease] : state_.leases) {
            // Leases that have expired but were never released are included, since only the
            // released flag is tested.
            if (!lease.released && attached.contains(lease.mountID)) leases.push_back(&lease);
        }
        // Sorted by mount and then by lease, so the hash does not depend on how state_.leases is
        // ordered: (m1, b) comes before (m2, a).
        std::sort(leases.begin(), leases.end(), [](const auto* a, const auto* b) {
            return std::tie(a->mountID, a->leaseID) < std::tie(b->mountID, b->leaseID);
        });
        std::vector<const TrustedUnifiedOpenPinState*> pins;
        for (const auto& [openID, pin] : state_.openPins) {
            if (attached.contains(pin.mountID)) pins.push_back(&pin);
        }

        // The hash over these fields becomes part of the decision ID. The same attachments, leases
        // and pins found by the same service incarnation give the same ID; a difference in any
        // listed field gives another.
        std::vector<std::string> fields;
        for (const auto& [mountID, mount] : attached) {
            fields.insert(fields.end(), {mountID, mount->mountIncarnationID, *mount->activePeerSessionBindingHash});
        }
        for (const auto* lease : leases) fields.insert(fields.end(), {lease->mountID, lease->leaseID, lease->viewHash});
        for (const auto* pin : pins) fields.insert(fields.end(), {pin->openID, pin->mountID, pin->leaseID, pin->viewHash});

        std::vector<TrustedUnifiedLifecycleSuccessor> releases;
        for (const auto* lease : leases) {
            const auto owner = attached.find(lease->mountID);
            if (owner == attached.end()) throw Error::corruptStore("startup detach lease mount");
            // Each release is made under the binding its mount has now. It therefore has to be
            // decided before the detach takes that binding away, which decideDetachmentLocked
            // ensures by its order.
            TrustedUnifiedLifecycleSuccessor released =
                successor(Kind::release, *owner->second, owner->second->activePeerSessionBindingHash);
            released.leaseID = lease->leaseID;
            releases.push_back(std::move(released));
        }
        std::vector<TrustedUnifiedLifecycleSuccessor> detaches;
        for (const auto& [mountID, mount] : attached) {
            detaches.push_back(successor(Kind::detach, *mount, mount->activePeerSessionBindingHash));
        }
        std::vector<TrustedUnifiedOpenPinChange> unpins;
        for (const auto* pin : pins) unpins.push_back(unpinChange(*pin));

        const auto count = static_cast<std::int64_t>(attached.size());
        decideDetachmentLocked("startup-detach-" + serviceIncarnationID + "-" + hashFields(fields), std::move(unpins),
                               std::move(releases), std::move(detaches));
        return count;
    });
}

TrustedUnifiedProvisionalMountChange TrustedUnifiedAuthorityStore::provisionalMount(
    const std::string& provisionalID, const std::string& recoveryIdentityHash,
    const std::string& peerSessionBindingHash, std::int64_t nowMilliseconds) {
    return withAuthorityLock(
        "provisionalMount(provisionalID:recoveryIdentityHash:peerSessionBindingHash:nowMilliseconds:)", true,
        [&]() -> TrustedUnifiedProvisionalMountChange {
            failIfPoisoned();
            followJournalLocked();
            TrustedXPCWireValidation::identifier(provisionalID, "provisionalID");
            TrustedXPCWireValidation::hash(recoveryIdentityHash, "recoveryIdentityHash");
            TrustedXPCWireValidation::hash(peerSessionBindingHash, "peerSessionBindingHash");
            const auto found = state_.provisionalMounts.find(provisionalID);
            // The expiry moment itself no longer counts: an entry expiring at 1000 is found at 999
            // and refused at 1000. An unknown ID, a foreign identity or binding, a negative time
            // and an expired entry all give the same conflict, so the caller cannot tell them
            // apart.
            if (nowMilliseconds < 0 || found == state_.provisionalMounts.end() ||
                found->second.recoveryIdentityHash != recoveryIdentityHash ||
                found->second.peerSessionBindingHash != peerSessionBindingHash ||
                nowMilliseconds >= found->second.expiresAtMilliseconds) {
                throw Error::of(Error::Case::conflict);
            }
            return provisionalChange(TrustedUnifiedProvisionalMountChange::Kind::prepare, found->second);
        });
}

std::vector<TrustedUnifiedProvisionalMountChange> TrustedUnifiedAuthorityStore::expiredProvisionalMountChanges(
    std::int64_t nowMilliseconds) {
    return withAuthorityLock(
        "expiredProvisionalMountChanges(nowMilliseconds:)", true,
        [&]() -> std::vector<TrustedUnifiedProvisionalMountChange> {
            failIfPoisoned();
            followJournalLocked();
            // Only collects the abort changes; the provisional mounts stay in the state until such
            // a change is decided elsewhere.
            if (nowMilliseconds < 0) throw Error::of(Error::Case::conflict);
            std::vector<TrustedUnifiedProvisionalMountChange> expired;
            for (const auto& [provisionalID, provisional] : state_.provisionalMounts) {
                // The exact counterpart of the test in provisionalMount: at 1000 an entry expiring
                // at 1000 is listed here and refused there, so at no moment is it in both or in
                // neither.
                if (provisional.expiresAtMilliseconds <= nowMilliseconds) {
                    expired.push_back(provisionalChange(TrustedUnifiedProvisionalMountChange::Kind::abort, provisional));
                }
            }
            return expired;
        });
}

std::optional<TrustedUnifiedRecoverableMount> TrustedUnifiedAuthorityStore::recoverableMount(
    const std::string& recoveryIdentityHash, const std::string& peerSessionBindingHash, bool readOnly,
    std::int64_t nowMilliseconds) {
    return withAuthorityLock(
        "recoverableMount(recoveryIdentityHash:peerSessionBindingHash:readOnly:nowMilliseconds:)", true,
        [&]() -> std::optional<TrustedUnifiedRecoverableMount> {
            failIfPoisoned();
            followJournalLocked();
            TrustedXPCWireValidation::hash(recoveryIdentityHash, "recoveryIdentityHash");
            TrustedXPCWireValidation::hash(peerSessionBindingHash, "peerSessionBindingHash");

            // Finds the one mount this identity may take up again, without changing anything. The
            // answer copies both bindings and the capability, so the caller can see whether the
            // mount is attached to it already or has to be rebound.
            const TrustedUnifiedMountState* candidate = nullptr;
            for (const auto& [mountID, mount] : state_.mounts) {
                // A mount attached to another connection is passed over and does not count as a
                // conflict. Those that remain are detached or already belong to the caller, and
                // they match the wanted read-only mode.
                if (mount.revoked || mount.recoveryIdentityHash != recoveryIdentityHash ||
                    mount.readOnly != readOnly ||
                    (mount.activePeerSessionBindingHash &&
                     *mount.activePeerSessionBindingHash != peerSessionBindingHash)) {
                    continue;
                }
                // Two matches are refused instead of picking one, because the choice would then
                // depend on the order of the table.
                if (candidate) throw Error::of(Error::Case::conflict);
                candidate = &mount;
            }
            if (!candidate) return std::nullopt;

            const TrustedUnifiedLeaseState* qualifying = nullptr;
            if (state_.publishedView) {
                for (const auto& [leaseID, lease] : state_.leases) {
                    // A lease counts only if it is unreleased, unexpired and taken on the view
                    // published now. One expiring at 5000 no longer counts at 5000, and one on an
                    // older view is ignored even while it is unexpired.
                    if (lease.mountID != candidate->mountID || lease.released ||
                        lease.expiresAtMilliseconds <= nowMilliseconds ||
                        lease.viewHash != state_.publishedView->viewHash) {
                        continue;
                    }
                    // As with the mounts, a second match is a conflict and not a free choice.
                    if (qualifying) throw Error::of(Error::Case::conflict);
                    qualifying = &lease;
                }
            }
            TrustedUnifiedRecoverableMount answer{candidate->mountID,
                                                  candidate->mountIncarnationID,
                                                  candidate->activePeerSessionBindingHash,
                                                  candidate->detachedPeerSessionBindingHash,
                                                  candidate->rebindCapability,
                                                  candidate->readOnly,
                                                  std::nullopt,
                                                  std::nullopt};
            // A mount without such a lease is still recoverable; the two lease fields then stay
            // empty, and they are always set together.
            if (qualifying) {
                answer.leaseID = qualifying->leaseID;
                answer.leaseExpiresAtMilliseconds = qualifying->expiresAtMilliseconds;
            }
            return answer;
        });
}

}  // namespace orvel::trusted_core_service
