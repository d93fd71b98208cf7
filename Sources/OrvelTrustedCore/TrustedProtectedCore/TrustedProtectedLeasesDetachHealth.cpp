// View leases of a mounted session, the detach of a session whose connection
// ended, and the store's health text.

#include <algorithm>
#include <limits>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDigests.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core {

namespace ipc = trusted_ipc;
using ipc::TrustedXPCError;
using Event = TrustedProtectedJournalEvent;

namespace {

// Acquire counts leases against this limit. With 64 live it first takes a checkpoint, and refuses
// only if 64 are still live afterwards.
constexpr std::size_t kLiveLeaseCapacity = 64;

[[noreturn]] void leaseUnavailable() { throw TrustedXPCError(TrustedXPCError::Case::unavailable); }
[[noreturn]] void leaseSessionDenied() { throw TrustedXPCError(TrustedXPCError::Case::sessionDenied); }

// A lease past its expiry still counts here until it is released or retired, because only the two
// flags are looked at and not the clock.
std::size_t liveLeases(const TrustedProtectedRecoveredState& state) {
    return static_cast<std::size_t>(std::count_if(state.leases.begin(), state.leases.end(), [](const auto& entry) {
        return !entry.second.released && !entry.second.retired;
    }));
}

// The expiry of a lease granted now for `duration`; invalidRequest for a
// clock before 1970 or an expiry past the largest time.
std::int64_t expiryAfter(std::int64_t now, std::int64_t duration) {
    // The limit is compared before the addition because signed overflow is undefined. For a
    // duration of 1,000, a clock at max - 1,000 passes and gives exactly max, while max - 999 is
    // refused.
    if (now < 0 || now > std::numeric_limits<std::int64_t>::max() - duration) {
        throw TrustedXPCError::invalidRequest("leaseMilliseconds");
    }
    return now + duration;
}

}  // namespace

// Reads state_ without locking, so the caller must already hold lock_, as acquire, renew and
// release do. An unknown mount, another adapter identity, a mount without a session and a foreign
// session all get the same sessionDenied. The mount is returned as a copy, so it stays valid when
// a later commit changes state_.
TrustedProtectedMountState TrustedProtectedAuthorityStore::requireLiveMount(std::string_view mountID,
                                                                            std::string_view peerSessionBindingHash) {
    const auto found = state_.mounts.find(std::string(mountID));
    if (found == state_.mounts.end() || found->second.record.peerCodeIdentity != mountAdapterCodeIdentity_ ||
        !found->second.activePeerSessionBindingHash ||
        *found->second.activePeerSessionBindingHash != peerSessionBindingHash) {
        leaseSessionDenied();
    }
    return found->second;
}

// Grants a lease, or returns the one already granted to the same request. The replay lookup comes
// before the freshness, view and capacity checks, so a client that lost the reply can repeat its
// request and get the same lease ID, even if the enrolled view has changed since.
std::pair<std::string, std::string> TrustedProtectedAuthorityStore::acquire(const ipc::TrustedXPCAcquireRequest& request) {
    // Held to the end, so that nothing else taking this lock can change the mount, the lease count
    // or the request IDs between the checks and the commit.
    std::lock_guard guard(lock_);
    if (poisoned_) {
        leaseUnavailable();
    }
    ipc::TrustedXPCRequestValidation::acquire(request.mountID, request.expectedViewHash, request.leaseMilliseconds);
    const TrustedProtectedMountState mount = requireLiveMount(request.mountID, request.peerSessionBindingHash);
    if (!state_.enrollment) {
        leaseUnavailable();
    }
    const std::string incarnation = mount.record.mountIncarnationID;
    const std::string digest = TrustedProtectedDigests::acquireRequest(request, incarnation);
    // Two steps: request ID to lease ID, then lease ID to lease. If the ID is known but its lease
    // is gone from the state, control falls through to requireFreshUnknownRequest.
    if (const auto known = state_.acquireRequestIDs.find(request.requestID); known != state_.acquireRequestIDs.end()) {
        if (const auto lease = state_.leases.find(known->second); lease != state_.leases.end()) {
            const TrustedProtectedAcquireRecord& recorded = lease->second.acquire;
            // A replay is answered only while its lease still runs. The expiry itself is outside
            // the lease: one that expires at 40,000 is live at 39,999 and over at 40,000.
            if (recorded.requestDigest != digest || recorded.mountID != request.mountID ||
                recorded.expectedViewHash != request.expectedViewHash || lease->second.released ||
                lease->second.retired || !(clock_->nowMilliseconds() < lease->second.expiresAtMilliseconds)) {
                leaseSessionDenied();
            }
            return {lease->first, recorded.expectedViewHash};
        }
    }
    requireFreshUnknownRequest(request.requestID, clock_->nowMilliseconds());
    if (request.expectedViewHash != state_.enrollment->currentViewHash) {
        leaseUnavailable();
    }
    if (liveLeases(state_) >= kLiveLeaseCapacity) {
        performCheckpoint();
        if (liveLeases(state_) >= kLiveLeaseCapacity) {
            leaseUnavailable();
        }
    }
    // The clock is read again because a checkpoint may have run since the last reading, and the
    // lease should get its full duration from the grant.
    const std::int64_t expiry = expiryAfter(clock_->nowMilliseconds(), request.leaseMilliseconds);
    const std::string leaseID = TrustedProtectedDigests::leaseID(request.mountID, request.requestID, incarnation);
    commit(Event::Factory::acquire({digest, request.requestID, request.mountID, leaseID, request.expectedViewHash,
                                    incarnation, request.leaseMilliseconds, expiry}),
           "acquire", std::nullopt);
    return {leaseID, request.expectedViewHash};
}

// Moves the expiry of a running lease. The lease must belong to this mount and to its present
// incarnation, so a lease taken under an earlier incarnation of the same mount cannot be carried
// on.
void TrustedProtectedAuthorityStore::renew(const ipc::TrustedXPCRenewRequest& request) {
    std::lock_guard guard(lock_);
    if (poisoned_) {
        leaseUnavailable();
    }
    ipc::TrustedXPCRequestValidation::renew(request.mountID, request.leaseID, request.leaseMilliseconds);
    const TrustedProtectedMountState mount = requireLiveMount(request.mountID, request.peerSessionBindingHash);
    const std::string incarnation = mount.record.mountIncarnationID;
    const auto lease = state_.leases.find(request.leaseID);
    if (lease == state_.leases.end() || lease->second.acquire.mountID != request.mountID ||
        lease->second.acquire.holderMountIncarnationID != incarnation || lease->second.released ||
        lease->second.retired || !(clock_->nowMilliseconds() < lease->second.expiresAtMilliseconds)) {
        // A retired lease is over even when a clock stepped back still reads
        // it as running: renewing it would give a retired lease an expiry
        // past the checkpoint that retired it, which no checkpoint may hold.
        leaseSessionDenied();
    }
    const std::string digest = TrustedProtectedDigests::renewRequest(request, incarnation);
    // A repeated renewal succeeds without extending again. If a request at 10,000 for 30,000 set
    // the expiry to 40,000, its repeat at 20,000 leaves it there and does not move it to 50,000.
    // This is reached only while the lease is live, so a repeat after expiry is denied.
    if (const auto replay = lease->second.renewReplays.find(request.requestID);
        replay != lease->second.renewReplays.end()) {
        if (replay->second.requestDigest != digest) {
            leaseSessionDenied();
        }
        return;
    }
    // The ID is not among this lease's replays, so finding it in the store-wide map means it was
    // spent elsewhere and cannot be used again here.
    if (state_.renewRequestDigests.contains(request.requestID)) {
        leaseSessionDenied();
    }
    requireFreshUnknownRequest(request.requestID, clock_->nowMilliseconds());
    // Counted from the present time, not added to the old expiry.
    const std::int64_t expiry = expiryAfter(clock_->nowMilliseconds(), request.leaseMilliseconds);
    commit(Event::Factory::renew(
               {digest, request.requestID, request.mountID, request.leaseID, request.leaseMilliseconds, expiry}),
           "renew", std::nullopt);
    // Looked up afresh, since the commit may have changed the map. If the state does not show the
    // committed expiry, memory and journal disagree, and the store is poisoned so that later lease
    // calls are refused.
    const auto renewed = state_.leases.find(request.leaseID);
    if (renewed == state_.leases.end() || renewed->second.expiresAtMilliseconds != expiry) {
        poisoned_ = true;
        leaseUnavailable();
    }
}

// Ends a lease for good. Unlike renew, it checks neither expiry nor retirement, so a lease that
// has run out can still be released.
void TrustedProtectedAuthorityStore::release(const ipc::TrustedXPCReleaseRequest& request) {
    std::lock_guard guard(lock_);
    if (poisoned_) {
        leaseUnavailable();
    }
    ipc::TrustedXPCRequestValidation::release(request.mountID, request.leaseID);
    const TrustedProtectedMountState mount = requireLiveMount(request.mountID, request.peerSessionBindingHash);
    const std::string incarnation = mount.record.mountIncarnationID;
    const auto lease = state_.leases.find(request.leaseID);
    if (lease == state_.leases.end() || lease->second.acquire.mountID != request.mountID ||
        lease->second.acquire.holderMountIncarnationID != incarnation) {
        leaseSessionDenied();
    }
    const std::string digest = TrustedProtectedDigests::releaseRequest(request, incarnation);
    // This must come before the released check below: the repeat of a successful release finds its
    // lease already released and would otherwise be denied.
    if (const auto replay = state_.releaseRequestDigests.find(request.requestID);
        replay != state_.releaseRequestDigests.end()) {
        if (replay->second != digest) {
            leaseSessionDenied();
        }
        return;
    }
    requireFreshUnknownRequest(request.requestID, clock_->nowMilliseconds());
    // Released earlier under a different request ID.
    if (lease->second.released) {
        leaseSessionDenied();
    }
    commit(Event::Factory::release({digest, request.requestID, request.mountID, request.leaseID}), "release",
           std::nullopt);
}

// Covers all mounts of the session with one journal record, so they are detached together. Nothing
// is thrown to the caller; a failed commit shows up as a poisoned store.
void TrustedProtectedAuthorityStore::detach(const std::string& peerSessionBindingHash) noexcept {
    try {
        std::lock_guard guard(lock_);
        if (poisoned_) {
            return;
        }
        TrustedProtectedDetachRecord record;
        for (const auto& [mountID, mount] : state_.mounts) {
            // A mount without an active session holds an empty optional, which never equals a
            // string, so it is passed over.
            if (mount.activePeerSessionBindingHash == peerSessionBindingHash) {
                record.mountIDs.push_back(mountID);
            }
        }
        // Without a matching mount nothing is written, so detaching an unknown session adds no
        // record.
        if (record.mountIDs.empty()) {
            return;
        }
        record.detachedPeerSessionBindingHash = peerSessionBindingHash;
        record.detachedAtMilliseconds = clock_->nowMilliseconds();
        try {
            commit(Event::Factory::detach(std::move(record)), "detach", std::nullopt);
        } catch (...) {
            // After a failed commit the session may still stand as active in the state, so the
            // store stops serving leases. The flag is set while lock_ is still held, because this
            // handler lies inside the guard's scope.
            poisoned_ = true;
        }
    } catch (...) {
        // A lock that cannot be taken leaves the store as it was.
    }
}

// Returns the first condition that applies, so the order is part of the answer: a poisoned store
// reports that even when it is also unprovisioned. The role matters only once the earlier checks
// have passed.
std::string TrustedProtectedAuthorityStore::health(ipc::TrustedXPCRole role) noexcept {
    try {
        std::lock_guard guard(lock_);
        if (poisoned_) {
            return "native-authority-integrity-failed-activation-blocked";
        }
        if (!hostOperatingSystemVersion_.isSupported()) {
            return "native-authority-host-os-unsupported-activation-blocked";
        }
        if (!state_.enrollment) {
            return "native-authority-unprovisioned-activation-blocked";
        }
        if (state_.enrollment->mountAdapterCodeIdentity != mountAdapterCodeIdentity_) {
            return "native-authority-build-mismatch-activation-blocked";
        }
        switch (role) {
            case ipc::TrustedXPCRole::mountAdapter:
                return "native-authority-ready-data-plane-blocked";
            case ipc::TrustedXPCRole::hostControl:
                return "native-authority-enrolled-data-plane-blocked";
            case ipc::TrustedXPCRole::syncAgent:
                return "native-authority-sync-role-separated";
        }
        // Reached only for a role value outside the enumerators.
        return "native-authority-sync-role-separated";
    } catch (...) {
        // A failure while checking is reported like a poisoned store, but does not poison it.
        return "native-authority-integrity-failed-activation-blocked";
    }
}

}  // namespace orvel::trusted_core
