// The mount-bound machinery of the mount-adapter client: connecting,
// rebinding a mount to the current session (with resends while the service
// still detaches the predecessor session), the single retry after a
// transport failure, and the lease calls that run through it.

#include <chrono>
#include <limits>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"

namespace orvel::trusted_ipc_client {

namespace {

using trusted_ipc::TrustedXPCMountAccess;
using trusted_ipc::TrustedXPCReply;
using trusted_ipc::TrustedXPCWireValidation;
using Shape = TrustedXPCClientSessionState::ReplyShape;

// Thrown by withMountRebind when the mount has no recorded access, or when after a rebind it is
// still not bound to the current session.
constexpr const char* capabilityUnavailable = "mount rebind capability unavailable";
// The one refusal code for which rebindMount sends again; any other code ends its loop at once.
constexpr const char* predecessorDetachPending = "predecessor-detach-pending";
// One below the largest 64-bit value, because the stored next sequence is the used one plus 1.
// Using max - 1 stores max, which still fits; max itself is refused, since adding 1 would
// overflow.
constexpr std::int64_t lastUsableSequence = std::numeric_limits<std::int64_t>::max() - 1;

}  // namespace

// For "request-1700000000000-abc" the dashes are at 7 and 21, so 21 - 7 - 1 = 13 characters lie
// between them and 1700000000000 is returned. "request-17-abc" has 2 characters there and falls
// through to the clock, as does an identifier with another prefix or a letter among the digits.
std::int64_t TrustedMountAdapterClient::requestIDMilliseconds(const std::string& requestID) const {
    // "request-<13 digits>-<rest>": at most two splits from the left.
    const std::size_t first = requestID.find('-');
    if (first != std::string::npos) {
        const std::size_t second = requestID.find('-', first + 1);
        if (second != std::string::npos && requestID.compare(0, first, "request") == 0 && second - first - 1 == 13) {
            std::int64_t value = 0;
            bool digits = true;
            for (std::size_t index = first + 1; index < second; ++index) {
                const char c = requestID[index];
                if (c < '0' || c > '9') {
                    digits = false;
                    break;
                }
                // Cannot overflow: exactly 13 digits are read, so the value stays below 10 to the
                // power of 13.
                value = value * 10 + (c - '0');
            }
            if (digits) return value;
        }
    }
    const std::int64_t now = connection_.environment().clock->wallMillis();
    // Keeps the result from being negative when the clock stands before the epoch.
    return now < 1 ? 0 : now;
}

// The binding that goes in is the one recorded before the rebind. If a first rebind moves the
// mount from binding A to B and the connection then breaks, the next rebind of the same operation
// is minted from B, not A.
std::string TrustedMountAdapterClient::rebindRequestID(std::int64_t milliseconds, const TrustedXPCMountAccess& access,
                                                       const std::string& requestID) {
    return trusted_ipc::TrustedWireRequestID::minted(milliseconds, rebindSeed, access.mountID,
                                                     access.activePeerSessionBindingHash, requestID)
        .rawValue();
}

// Needs an existing session whose binding differs from the recorded one. On success the mount's
// entry holds the new binding; on failure after the first send the entry is not updated here and
// the connection is reset, so the next use of the mount rebinds again.
void TrustedMountAdapterClient::rebindMount(const TrustedXPCMountAccess& access, const std::string& rebindRequestID) {
    const auto stamped = connection_.stamp(rebindRequestID);
    const TrustedXPCClientSessionState::Envelope& envelope = stamped.envelope;
    const std::shared_ptr<TrustedMountAdapterXPCTransport>& transport = stamped.transport;
    // Equal bindings mean the session was not replaced, so there is nothing to move the mount
    // from. This throws before anything is sent and leaves the connection as it is.
    if (envelope.binding == access.activePeerSessionBindingHash) {
        throw TrustedXPCClientError::invalidReply("replacement session did not rotate");
    }
    trusted_ipc::TrustedXPCMountRebindRequest request;
    connection_.applyEnvelope(request, envelope);
    request.mountID = access.mountID;
    request.mountIncarnationID = access.mountIncarnationID;
    request.rebindCapability = access.rebindCapability;
    request.previousPeerSessionBindingHash = access.activePeerSessionBindingHash;
    trusted_ipc::TrustedXPCRequestValidation::rebind(request.mountID, request.mountIncarnationID,
                                                     request.rebindCapability, request.previousPeerSessionBindingHash);
    connection_.requireTransport(transport);

    // From the first send on, every failure resets the connection.
    try {
        // Takes request by reference, so a resend picks up the session fields and sequence written
        // in the loop below.
        auto send = [&] {
            return connection_.awaitReply(
                [&](TrustedXPCReplyCompletion completion) { transport->rebind(request, std::move(completion)); });
        };
        TrustedXPCReply reply = send();
        // At most four resends follow the first send, five sends in total, with pauses of 5, 25,
        // 100 and 400 ms, or 530 ms together. If the last reply is still pending, the loop simply
        // ends and validateSuccess has to deal with that refusal.
        for (const std::int64_t pause : rebindRetryDelaysNanoseconds) {
            if (reply.ok || reply.code != predecessorDetachPending) break;
            // The lock is not held while sleeping. The conversion drops fractions of a
            // millisecond, so a delay below 1000000 ns in the table would become no pause at all.
            connection_.environment().clock->sleepFor(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(pause)));
            {
                // The session is read anew after each pause because invalidate does not wait for
                // the gate and may have run in the meantime.
                std::lock_guard lock(connection_.mutex());
                TrustedXPCClientSessionState& state = connection_.state();
                const auto& session = state.session();
                if (!session) throw TrustedXPCClientError::invalidReply("session unavailable");
                TrustedXPCWireValidation::identifier(rebindRequestID, "requestID");
                const std::int64_t sequence = state.nextSequence();
                if (sequence < 1 || sequence > lastUsableSequence) {
                    throw TrustedXPCClientError::invalidReply("sequence exhausted");
                }
                // Advanced under the same lock that read it, so no other holder of the lock can
                // take the same number for its request.
                state.setNextSequence(sequence + 1);
                // A resend must stay in the session the rebind began with. The receipt check and
                // the stored access both use envelope.binding, so a rebind carried out for a
                // different session would be recorded under the wrong binding.
                if (session->peerSessionBindingHash != envelope.binding) {
                    throw TrustedXPCClientError::invalidReply("rebind retry session changed");
                }
                request.sessionID = session->sessionID;
                request.peerSessionBindingHash = session->peerSessionBindingHash;
                // The resend differs from the first send in its sequence; the request identifier,
                // mount, capability and previous binding stay as they were.
                request.sequence = sequence;
            }
            reply = send();
        }
        {
            // This block ends the lock before the receipt is compared; it is taken again below
            // just for storing the access.
            std::lock_guard lock(connection_.mutex());
            connection_.state().validateSuccess(reply, Shape::rebind);
        }
        // Each field must be present and repeat what was asked: same mount and incarnation,
        // previous binding as recorded, active binding as in this session. For a move from A to B,
        // a receipt naming A as active fails. The receipt hash is checked for presence, not for
        // its value.
        const bool receiptMatches = reply.mountID && *reply.mountID == access.mountID && reply.mountIncarnationID &&
                                    *reply.mountIncarnationID == access.mountIncarnationID &&
                                    reply.previousPeerSessionBindingHash &&
                                    *reply.previousPeerSessionBindingHash == access.activePeerSessionBindingHash &&
                                    reply.activePeerSessionBindingHash &&
                                    *reply.activePeerSessionBindingHash == envelope.binding && reply.receiptHash;
        if (!receiptMatches) throw TrustedXPCClientError::invalidReply("mount rebind receipt mismatch");
        std::lock_guard lock(connection_.mutex());
        // Stored only once the receipt has matched. The incarnation and capability are carried
        // over unchanged and just the binding is new, which makes later calls in this session skip
        // the rebind.
        mountAccess_.insert_or_assign(access.mountID,
                                      TrustedXPCMountAccess{access.mountID, access.mountIncarnationID,
                                                            access.rebindCapability, envelope.binding});
    } catch (...) {
        // The locks taken in the try block are already released when this handler runs, so the
        // reset does not start with the mutex held. The original exception then goes on to the
        // caller.
        resetConnection();
        throw;
    }
}

void TrustedMountAdapterClient::reconnectAndRebind(const TrustedXPCMountAccess& access,
                                                   const std::string& rebindRequestID) {
    // Must come first: with the old session still in place connectIfNeeded could keep it, and
    // rebindMount refuses a session whose binding has not changed.
    resetConnection();
    connection_.connectIfNeeded();
    rebindMount(access, rebindRequestID);
}

void TrustedMountAdapterClient::withMountRebind(const std::string& mountID, const std::string& requestID,
                                                std::int64_t milliseconds, const Attempt& attempt) {
    // The access recorded when the call begins is the one it goes on with,
    // whatever is forgotten or committed while it connects. It is copied
    // only when the mount is not bound to the current session: a bound one
    // needs no rebind, and with a session there is nothing to negotiate.
    std::optional<TrustedXPCMountAccess> access;
    {
        std::lock_guard lock(connection_.mutex());
        const auto entry = mountAccess_.find(mountID);
        // An unknown mount fails here, before any connection is opened on its behalf.
        if (entry == mountAccess_.end()) throw TrustedXPCClientError::invalidReply(capabilityUnavailable);
        const auto& session = connection_.state().session();
        if (!session || session->peerSessionBindingHash != entry->second.activePeerSessionBindingHash) {
            access = entry->second;
        }
    }
    connection_.connectIfNeeded();
    // No copied access means the mount was found bound to the current session under the lock
    // above.
    bool bound = !access;
    if (access) {
        std::lock_guard lock(connection_.mutex());
        const auto& session = connection_.state().session();
        // Compared again because the session may be a different one after connecting. If its
        // binding now equals the recorded one, the rebind is skipped; rebindMount would reject it
        // as not rotated.
        bound = session && session->peerSessionBindingHash == access->activePeerSessionBindingHash;
    }
    if (!bound) {
        rebindMount(*access, rebindRequestID(milliseconds, *access, requestID));
        // Checks the result under the lock, since forgetMount and invalidate are not gated and may
        // have run since rebindMount stored the entry. The attempt goes ahead only if the mount is
        // still recorded and bound to the current session.
        std::lock_guard lock(connection_.mutex());
        const auto& session = connection_.state().session();
        const auto entry = mountAccess_.find(mountID);
        if (entry == mountAccess_.end() || !session ||
            session->peerSessionBindingHash != entry->second.activePeerSessionBindingHash) {
            throw TrustedXPCClientError::invalidReply(capabilityUnavailable);
        }
    }
    connection_.connectIfNeeded();
    try {
        attempt();
        return;
    } catch (const TrustedXPCClientError& error) {
        // Other client errors, such as an invalid reply, are not retried and leave the method
        // here.
        if (!isTransportFailure(error)) throw;
    }
    // The entry may have been rebound or removed meanwhile.
    access = recordedAccess(mountID);
    if (!access) throw TrustedXPCClientError::invalidReply(capabilityUnavailable);
    // Uses the access just read and not the one from the start of the call, because the first
    // rebind may have changed the recorded binding that the service is told to expect as the
    // previous one.
    reconnectAndRebind(*access, rebindRequestID(milliseconds, *access, requestID));
    connection_.connectIfNeeded();
    // The last try: an exception from here goes to the caller whatever its kind.
    attempt();
}

TrustedMountAdapterClient::LeaseGrant TrustedMountAdapterClient::acquire(const std::string& mountID,
                                                                         const std::string& expectedViewHash,
                                                                         std::int64_t leaseMilliseconds,
                                                                         std::optional<std::string> requestID) {
    TrustedXPCOperationGate::Scope gate(gate_);
    // The granted view hash is returned as the service sent it and is not compared with
    // expectedViewHash; acquireSuccessor makes that comparison for its own callers.
    return acquireInGate(mountID, expectedViewHash, leaseMilliseconds, std::move(requestID));
}

TrustedXPCSuccessorAccess TrustedMountAdapterClient::acquireSuccessor(
    const std::string& mountID, const std::string& retainingLeaseID, const std::string& retainedViewHash,
    const std::string& successorViewHash, std::int64_t leaseMilliseconds, std::optional<std::string> requestID) {
    // These checks run before the gate, so bad arguments fail without waiting for calls ahead in
    // the queue.
    TrustedXPCWireValidation::identifier(mountID, "mountID");
    TrustedXPCWireValidation::identifier(retainingLeaseID, "retainingLeaseID");
    TrustedXPCWireValidation::hash(retainedViewHash, "retainedViewHash");
    TrustedXPCWireValidation::hash(successorViewHash, "successorViewHash");
    // A successor has to be a different view from the retained one; equal hashes are refused
    // before a lease is requested.
    if (successorViewHash == retainedViewHash) {
        throw trusted_ipc::TrustedXPCError::invalidRequest("successorViewHash");
    }
    LeaseGrant grant;
    {
        TrustedXPCOperationGate::Scope gate(gate_);
        // Calls acquireInGate and not acquire, because the gate is already held here and acquire
        // would enter it a second time. The gate is left before the granted view is compared.
        grant = acquireInGate(mountID, successorViewHash, leaseMilliseconds, std::move(requestID));
    }
    // The granted lease stays with the service; the caller decides.
    if (grant.second != successorViewHash) throw TrustedXPCClientError::invalidReply("successor view mismatch");
    // Pairs the lease the caller already holds with the new one. The retaining lease is not sent
    // to the service, renewed or released here.
    return TrustedXPCSuccessorAccess{mountID, retainingLeaseID, retainedViewHash, grant.first, grant.second};
}

void TrustedMountAdapterClient::renew(const std::string& mountID, const std::string& leaseID,
                                      std::int64_t leaseMilliseconds, std::optional<std::string> requestID) {
    TrustedXPCOperationGate::Scope gate(gate_);
    const std::string chosen = connection_.chooseRequestID(std::move(requestID));
    const std::int64_t milliseconds = requestIDMilliseconds(chosen);
    TrustedXPCWireValidation::identifier(chosen, "requestID");
    trusted_ipc::TrustedXPCRequestValidation::renew(mountID, leaseID, leaseMilliseconds);
    // The identifier is fixed before this point, so a renewal sent again after a reconnect carries
    // the same one as the first.
    withMountRebind(mountID, chosen, milliseconds,
                    [&] { renewAttempt(mountID, leaseID, leaseMilliseconds, chosen); });
}

void TrustedMountAdapterClient::release(const std::string& mountID, const std::string& leaseID,
                                        std::optional<std::string> requestID) {
    TrustedXPCOperationGate::Scope gate(gate_);
    const std::string chosen = connection_.chooseRequestID(std::move(requestID));
    const std::int64_t milliseconds = requestIDMilliseconds(chosen);
    TrustedXPCWireValidation::identifier(chosen, "requestID");
    trusted_ipc::TrustedXPCRequestValidation::release(mountID, leaseID);
    // Works like renew: the arguments are validated before the mount is looked up, and a transport
    // failure leads to one more try on a new session.
    withMountRebind(mountID, chosen, milliseconds, [&] { releaseAttempt(mountID, leaseID, chosen); });
}

TrustedMountAdapterClient::LeaseGrant TrustedMountAdapterClient::acquireInGate(const std::string& mountID,
                                                                               const std::string& expectedViewHash,
                                                                               std::int64_t leaseMilliseconds,
                                                                               std::optional<std::string> requestID) {
    const std::string chosen = connection_.chooseRequestID(std::move(requestID));
    const std::int64_t milliseconds = requestIDMilliseconds(chosen);
    TrustedXPCWireValidation::identifier(chosen, "requestID");
    trusted_ipc::TrustedXPCRequestValidation::acquire(mountID, expectedViewHash, leaseMilliseconds);
    LeaseGrant grant;
    // grant is filled by the run that succeeds; if both runs fail, the exception leaves this
    // method and the empty pair is not returned.
    withMountRebind(mountID, chosen, milliseconds,
                    [&] { grant = acquireAttempt(mountID, expectedViewHash, leaseMilliseconds, chosen); });
    return grant;
}

TrustedMountAdapterClient::LeaseGrant TrustedMountAdapterClient::acquireAttempt(const std::string& mountID,
                                                                                const std::string& expectedViewHash,
                                                                                std::int64_t leaseMilliseconds,
                                                                                const std::string& requestID) {
    trusted_ipc::TrustedXPCAcquireRequest request;
    request.mountID = mountID;
    request.expectedViewHash = expectedViewHash;
    request.leaseMilliseconds = leaseMilliseconds;
    const TrustedXPCReply reply =
        connection_.exchange(request, requestID, Shape::acquire, &TrustedMountAdapterXPCTransport::acquire);
    // Both fields are needed to build the grant, so a reply lacking either one is an error and not
    // a lease with an empty text.
    if (!reply.leaseID || !reply.viewHash) throw TrustedXPCClientError::invalidReply("lease fields missing");
    return {*reply.leaseID, *reply.viewHash};
}

void TrustedMountAdapterClient::renewAttempt(const std::string& mountID, const std::string& leaseID,
                                             std::int64_t leaseMilliseconds, const std::string& requestID) {
    trusted_ipc::TrustedXPCRenewRequest request;
    request.mountID = mountID;
    request.leaseID = leaseID;
    request.leaseMilliseconds = leaseMilliseconds;
    // The reply has no fields to read, so its result is dropped; a renewal that fails is reported
    // by an exception from exchange.
    connection_.exchange(request, requestID, Shape::empty, &TrustedMountAdapterXPCTransport::renew);
}

void TrustedMountAdapterClient::releaseAttempt(const std::string& mountID, const std::string& leaseID,
                                               const std::string& requestID) {
    trusted_ipc::TrustedXPCReleaseRequest request;
    request.mountID = mountID;
    request.leaseID = leaseID;
    // This class keeps no list of leases, so a successful release leaves nothing to update locally
    // and the mount's recorded access stays.
    connection_.exchange(request, requestID, Shape::empty, &TrustedMountAdapterXPCTransport::release);
}

}  // namespace orvel::trusted_ipc_client
