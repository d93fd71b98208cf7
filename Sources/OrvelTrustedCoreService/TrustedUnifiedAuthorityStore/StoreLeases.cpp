// Leases of mounted adapters: the keyed control requests that acquire, renew
// and release them, and the read-only plans a data-plane session turns into
// a decision of its own (the refresh of its lease, the close or revoke of its
// mount with the unpins of its open files).

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseReplayPayload.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireLeaseID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireMountID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;
using trusted_ipc::TrustedXPCError;
using trusted_ipc::TrustedXPCRequestValidation;

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// Used by the keyed control requests. All their state checks fail with the same sessionDenied, so
// the caller does not learn which one refused it.
void deniedUnless(bool condition) {
    if (!condition) throw TrustedXPCError(TrustedXPCError::Case::sessionDenied);
}

// The counterpart for the plans, whose failed checks mean that the session's scope no longer
// matches the state.
void conflictUnless(bool condition) {
    if (!condition) throw Error::of(Error::Case::conflict);
}

using unified_store_internal::bytesOf;

using unified_store_internal::textOf;

// The result is handed over with the replay key and digest, and its payload is what a repeated
// acquire decodes to give the same answer.
TrustedUnifiedReplayResult committed(std::string message, Bytes payload) {
    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = std::move(message);
    result.payload = std::move(payload);
    return result;
}

// Mount ID and incarnation come from the stored mount rather than from the request. The expiry is
// empty for a release, which sets no new one. Building the successor changes nothing; it takes
// effect through a decision.
TrustedUnifiedLifecycleSuccessor leaseSuccessor(Kind kind, const TrustedUnifiedMountState& mount,
                                                const std::string& binding, const std::string& leaseID,
                                                std::optional<std::int64_t> expiry) {
    TrustedUnifiedLifecycleSuccessor s;
    s.kind = kind;
    s.mountID = mount.mountID;
    s.mountIncarnationID = mount.mountIncarnationID;
    s.peerSessionBindingHash = binding;
    s.leaseID = leaseID;
    s.leaseExpiresAtMilliseconds = expiry;
    return s;
}

// The mount a control request names, attached to the requesting connection.
const TrustedUnifiedMountState* attachedMount(const TrustedUnifiedRecoveredState& state, const std::string& mountID,
                                              const std::string& binding, bool refuseRevoked) {
    // The returned pointer refers into the state's own map, so it must be used before the state
    // changes. The callers build their successor from it before decideLocked runs.
    const auto found = state.mounts.find(mountID);
    deniedUnless(found != state.mounts.end());
    // acquire passes true, so a revoked mount gets no new lease through it; renew and release pass
    // false.
    deniedUnless(!refuseRevoked || !found->second.revoked);
    deniedUnless(found->second.activePeerSessionBindingHash == binding);
    return &found->second;
}

// The session's mount and lease as a plan sees them; `conflict` otherwise.
struct SessionView {
    // Both pointers are borrowed from the state and are meant for use within the locked section
    // that obtained them.
    const TrustedUnifiedMountState* mount;
    const TrustedUnifiedLeaseState* lease;
};

// Ties the whole scope together: the mount must be live and attached to this connection, the lease
// must belong to that mount, and the scope's view must be the lease's view.
SessionView sessionView(const TrustedUnifiedRecoveredState& state, const trusted_ipc::TrustedXPCDataPlaneScope& scope,
                        const std::string& binding, const std::string& recoveryIdentityHash,
                        std::int64_t nowMilliseconds) {
    const auto mount = state.mounts.find(scope.mountID);
    // The end test comes first, so the iterator is not dereferenced for an unknown mount.
    // Comparing the incarnation turns away a scope issued for an earlier mount under the same ID.
    conflictUnless(mount != state.mounts.end() && !mount->second.revoked &&
                   mount->second.mountIncarnationID == scope.mountIncarnationID &&
                   mount->second.activePeerSessionBindingHash == binding &&
                   mount->second.recoveryIdentityHash == recoveryIdentityHash);
    const auto lease = state.leases.find(scope.leaseID);
    // The expiry instant itself is already too late: a lease expiring at 5000 passes at 4999 and
    // fails at 5000.
    conflictUnless(lease != state.leases.end() && lease->second.mountID == scope.mountID && !lease->second.released &&
                   nowMilliseconds < lease->second.expiresAtMilliseconds);
    conflictUnless(scope.viewHash == lease->second.viewHash);
    return {&mount->second, &lease->second};
}

}  // namespace

// Grants a lease on the published view to an attached mount. A stored answer is looked up before
// the state checks, and the new lease is recorded by a single decision that also carries the
// answer for later repeats.
TrustedUnifiedAuthorityStore::AcquiredLease TrustedUnifiedAuthorityStore::acquire(
    const trusted_ipc::TrustedXPCAcquireRequest& request, std::int64_t nowMilliseconds) {
    return withAuthorityLock("acquire(_:nowMilliseconds:)", true, [&]() -> AcquiredLease {
        failIfPoisoned();
        followJournalLocked();
        TrustedXPCRequestValidation::acquire(request.mountID, request.expectedViewHash, request.leaseMilliseconds);
        // Has to precede the replay lookup, because the key is built from the enrollment.
        if (!state_.enrollment) throw TrustedXPCError(TrustedXPCError::Case::unavailable);

        // Covers the request's own parameters but not the clock, so a retry sent later still has
        // the same digest. The leading tag keeps the digests of different operations apart.
        const std::string digest = hashFields({"acquire-v2", request.requestID, request.mountID,
                                               request.expectedViewHash, std::to_string(request.leaseMilliseconds)});
        const TrustedUnifiedReplayKey key = lifecycleReplayKey("acquire", request.requestID, *state_.enrollment);
        // Answers a repeat before the checks below, so it can still succeed after the published
        // view or the mount has changed. The IDs come from the stored payload, and no second lease
        // is created.
        if (const auto stored = replayLocked(key, digest, std::nullopt)) {
            const auto payload = TrustedUnifiedCanonical::decode<TrustedUnifiedLeaseReplayPayload>(
                textOf(stored->payload));
            return {payload.leaseID, payload.viewHash};
        }

        deniedUnless(nowMilliseconds >= 0);
        deniedUnless(state_.publishedView.has_value());
        // The caller has to name the view it expects, so a lease is not granted on a view
        // published in the meantime.
        deniedUnless(state_.publishedView->viewHash == request.expectedViewHash);
        const TrustedUnifiedMountState* mount =
            attachedMount(state_, request.mountID, request.peerSessionBindingHash, true);
        // Written as a subtraction because the sum could overflow: with a duration of 30000, the
        // clock may reach at most the largest value minus 30000.
        deniedUnless(nowMilliseconds <= kLargest - request.leaseMilliseconds);

        const auto requestID = trusted_ipc::TrustedWireRequestID::validating(request.requestID);
        const auto mountID = trusted_ipc::TrustedWireMountID::validating(request.mountID);
        const std::string leaseID =
            trusted_ipc::TrustedWireLeaseID::minted(requestID, mountID, mount->mountIncarnationID).rawValue();
        const std::int64_t expiry = nowMilliseconds + request.leaseMilliseconds;
        // A copy, because the return reads it after decideLocked, when a reference into state_
        // might no longer be valid.
        const std::string viewHash = state_.publishedView->viewHash;
        const TrustedUnifiedLeaseReplayPayload payload{leaseID, viewHash, expiry};

        // Successor, replay key, digest and answer travel in one decision, so the lease and the
        // reply to a retry are not recorded separately.
        decideLocked(keyedLifecycleDecision(
            "lifecycle-acquire-" + request.requestID,
            leaseSuccessor(Kind::acquire, *mount, request.peerSessionBindingHash, leaseID, expiry), key, digest,
            committed("acquire-committed", bytesOf(TrustedUnifiedCanonical::data(payload)))));
        return {leaseID, viewHash};
    });
}

// Sets the lease's expiry from the current time, not from its old expiry: at 10000 with a duration
// of 20000 the new expiry is 30000. The lease keeps its ID and its view.
void TrustedUnifiedAuthorityStore::renew(const trusted_ipc::TrustedXPCRenewRequest& request,
                                         std::int64_t nowMilliseconds) {
    withAuthorityLock("renew(_:nowMilliseconds:)", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        TrustedXPCRequestValidation::renew(request.mountID, request.leaseID, request.leaseMilliseconds);
        if (!state_.enrollment) throw TrustedXPCError(TrustedXPCError::Case::unavailable);

        const std::string digest = hashFields({"renew-v2", request.requestID, request.mountID, request.leaseID,
                                               std::to_string(request.leaseMilliseconds)});
        const TrustedUnifiedReplayKey key = lifecycleReplayKey("renew", request.requestID, *state_.enrollment);
        // A repeat ends here without a new decision, so retrying one request does not extend the
        // lease a second time.
        if (replayLocked(key, digest, std::nullopt)) return;

        deniedUnless(nowMilliseconds >= 0);
        deniedUnless(state_.publishedView.has_value());
        const TrustedUnifiedMountState* mount =
            attachedMount(state_, request.mountID, request.peerSessionBindingHash, false);
        const auto lease = state_.leases.find(request.leaseID);
        deniedUnless(lease != state_.leases.end());
        // Without this, a connection attached to one mount could renew a lease that belongs to
        // another.
        deniedUnless(lease->second.mountID == request.mountID);
        deniedUnless(!lease->second.released);
        // An expired lease cannot be revived by this request; the mount has to acquire a new one.
        deniedUnless(nowMilliseconds < lease->second.expiresAtMilliseconds);
        deniedUnless(nowMilliseconds <= kLargest - request.leaseMilliseconds);

        const std::int64_t expiry = nowMilliseconds + request.leaseMilliseconds;
        // The view hash is the lease's own, which may differ from the view published now.
        const TrustedUnifiedLeaseReplayPayload payload{request.leaseID, lease->second.viewHash, expiry};
        decideLocked(keyedLifecycleDecision(
            "lifecycle-renew-" + request.requestID,
            leaseSuccessor(Kind::renew, *mount, request.peerSessionBindingHash, request.leaseID, expiry), key, digest,
            committed("renew-committed", bytesOf(TrustedUnifiedCanonical::data(payload)))));
    });
}

// Takes no clock and does not look at the expiry, so a lease that has run out can still be
// released. The lease must exist and belong to the named mount.
void TrustedUnifiedAuthorityStore::release(const trusted_ipc::TrustedXPCReleaseRequest& request) {
    withAuthorityLock("release(_:)", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        TrustedXPCRequestValidation::release(request.mountID, request.leaseID);
        if (!state_.enrollment) throw TrustedXPCError(TrustedXPCError::Case::unavailable);

        // Has no duration field, since a release is fully described by its request, mount and
        // lease.
        const std::string digest = hashFields({"release-v2", request.requestID, request.mountID, request.leaseID});
        const TrustedUnifiedReplayKey key = lifecycleReplayKey("release", request.requestID, *state_.enrollment);
        if (replayLocked(key, digest, std::nullopt)) return;

        deniedUnless(state_.publishedView.has_value());
        const TrustedUnifiedMountState* mount =
            attachedMount(state_, request.mountID, request.peerSessionBindingHash, false);
        const auto lease = state_.leases.find(request.leaseID);
        deniedUnless(lease != state_.leases.end());
        deniedUnless(lease->second.mountID == request.mountID);

        // Neither an expiry nor a payload is needed: a repeat only has to learn that the release
        // succeeded, and it returns before this point.
        decideLocked(keyedLifecycleDecision(
            "lifecycle-release-" + request.requestID,
            leaseSuccessor(Kind::release, *mount, request.peerSessionBindingHash, request.leaseID, std::nullopt), key,
            digest, committed("release-committed", {})));
    });
}

// Commits nothing. It returns the mount's read-only flag, the current lease ID and one renewal for
// the session's own decision. The plan describes the state at the time of the call, so it can be
// outdated once that state moves on.
TrustedUnifiedRefreshPlan TrustedUnifiedAuthorityStore::refreshPlan(
    const trusted_ipc::TrustedXPCDataPlaneScope& scope, const std::string& peerSessionBindingHash,
    const std::string& recoveryIdentityHash, const std::string& nextLeaseID,
    std::int64_t nextLeaseExpiresAtMilliseconds, std::int64_t nowMilliseconds) {
    return withAuthorityLock(
        "refreshPlan(scope:peerSessionBindingHash:recoveryIdentityHash:nextLeaseID:nextLeaseExpiresAtMilliseconds:"
        "nowMilliseconds:)",
        true, [&]() -> TrustedUnifiedRefreshPlan {
            failIfPoisoned();
            followJournalLocked();
            scope.validate();
            trusted_ipc::TrustedXPCWireValidation::identifier(nextLeaseID, "nextLeaseID");

            // The proposed expiry must lie strictly in the future, and the clock must not be
            // negative.
            conflictUnless(nowMilliseconds >= 0 && nowMilliseconds < nextLeaseExpiresAtMilliseconds);
            const SessionView session =
                sessionView(state_, scope, peerSessionBindingHash, recoveryIdentityHash, nowMilliseconds);
            // A refresh also needs the session's view to be the published one, a condition that
            // terminationPlan does not set.
            conflictUnless(state_.publishedView && state_.publishedView->viewHash == scope.viewHash);
            // The next ID only has to be well formed and unused; the planned renewal still names
            // the scope's current lease.
            conflictUnless(!state_.leases.contains(nextLeaseID));
            // The step below adds 1 to the old expiry, which would overflow at the largest value,
            // and no later expiry exists.
            if (session.lease->expiresAtMilliseconds == kLargest) throw Error::of(Error::Case::capacityUnavailable);

            // The plan always renews the current lease, and only ever forward.
            const std::int64_t expiry =
                std::max(nextLeaseExpiresAtMilliseconds, session.lease->expiresAtMilliseconds + 1);
            // With an old expiry of 5000, a proposed 4000 becomes 5001, while a proposed 9000 is
            // kept.
            return {session.mount->readOnly, scope.leaseID,
                    {leaseSuccessor(Kind::renew, *session.mount, peerSessionBindingHash, scope.leaseID, expiry)}};
        });
}

// Plans the end of a mount without committing it. The session must still hold an unexpired lease,
// but its view need not be the published one, so a session on an older view can still close.
TrustedUnifiedTerminationPlan TrustedUnifiedAuthorityStore::terminationPlan(
    const trusted_ipc::TrustedXPCDataPlaneScope& scope, const std::string& peerSessionBindingHash,
    const std::string& recoveryIdentityHash, bool revoke, std::int64_t nowMilliseconds) {
    return withAuthorityLock(
        "terminationPlan(scope:peerSessionBindingHash:recoveryIdentityHash:revoke:nowMilliseconds:)", true,
        [&]() -> TrustedUnifiedTerminationPlan {
            failIfPoisoned();
            followJournalLocked();
            scope.validate();
            conflictUnless(nowMilliseconds >= 0);
            const SessionView session =
                sessionView(state_, scope, peerSessionBindingHash, recoveryIdentityHash, nowMilliseconds);

            TrustedUnifiedTerminationPlan plan;
            // Close and revoke differ only in this kind. No lease ID or expiry is filled in,
            // because the change concerns the mount as a whole.
            plan.lifecycle.kind = revoke ? Kind::revoke : Kind::close;
            plan.lifecycle.mountID = session.mount->mountID;
            plan.lifecycle.mountIncarnationID = session.mount->mountIncarnationID;
            plan.lifecycle.peerSessionBindingHash = peerSessionBindingHash;
            // Pins are chosen by mount, not by lease, so files opened under any lease of this
            // mount are unpinned along with it. A mount without open files gives an empty list.
            for (const auto& [openID, pin] : state_.openPins) {
                if (pin.mountID != session.mount->mountID) continue;
                plan.openPinChanges.push_back(unpinChange(pin));
            }
            return plan;
        });
}

}  // namespace orvel::trusted_core_service
