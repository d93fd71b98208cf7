/*
 * Holds the client's side of a session: the pending nonce, the accepted session and the next
 * sequence number. negotiationRequest starts afresh and remembers its nonce, acceptNegotiation
 * turns the matching reply into a session, and envelope then numbers the requests sent under it.
 * Replies are judged by validateSuccess against the exact set of fields their shape allows. There
 * is no locking here, so the owner must serialize access.
 */
#include "OrvelTrustedIPCClient/TrustedXPCClientSessionState.hpp"

#include <array>
#include <limits>
#include <utility>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedPeerSessionBinding.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"

namespace orvel::trusted_ipc_client {

namespace {

using trusted_ipc::TrustedXPCReply;
using ReplyShape = TrustedXPCClientSessionState::ReplyShape;

// replyShape searches only this list, so a new shape must be added here as well as in rawValue and
// required.
constexpr std::array<ReplyShape, 6> allShapes{ReplyShape::negotiation, ReplyShape::health,  ReplyShape::mount,
                                              ReplyShape::rebind,      ReplyShape::acquire, ReplyShape::empty};

// The optional reply fields outside the negotiation group, one bit each.
enum Field : unsigned {
    mountID = 1u << 0,
    mountIncarnationID = 1u << 1,
    rebindCapability = 1u << 2,
    previousPeerSessionBindingHash = 1u << 3,
    activePeerSessionBindingHash = 1u << 4,
    receiptHash = 1u << 5,
    leaseID = 1u << 6,
    viewHash = 1u << 7,
    status = 1u << 8,
};

// What a shape demands: the four negotiation fields all present or all absent, and exactly these
// bits among the others.
struct Presence {
    bool negotiationGroup;
    unsigned fields;
};

// For example, mount yields 1 + 2 + 4 = 7 and acquire 64 + 128 = 192. The result is compared for
// equality, so it is both the minimum and the maximum a reply may carry.
Presence required(ReplyShape shape) noexcept {
    switch (shape) {
        case ReplyShape::negotiation: return {true, 0};
        case ReplyShape::health: return {false, status};
        case ReplyShape::mount: return {false, mountID | mountIncarnationID | rebindCapability};
        case ReplyShape::rebind:
            return {false, mountID | mountIncarnationID | previousPeerSessionBindingHash |
                               activePeerSessionBindingHash | receiptHash};
        case ReplyShape::acquire: return {false, leaseID | viewHash};
        case ReplyShape::empty: return {false, 0};
    }
    return {false, 0};
}

// Must test each field that has a bit above; one left out would pass unnoticed when unexpected and
// make its shape fail when required.
unsigned presentFields(const TrustedXPCReply& reply) noexcept {
    unsigned fields = 0;
    if (reply.mountID) fields |= mountID;
    if (reply.mountIncarnationID) fields |= mountIncarnationID;
    if (reply.rebindCapability) fields |= rebindCapability;
    if (reply.previousPeerSessionBindingHash) fields |= previousPeerSessionBindingHash;
    if (reply.activePeerSessionBindingHash) fields |= activePeerSessionBindingHash;
    if (reply.receiptHash) fields |= receiptHash;
    if (reply.leaseID) fields |= leaseID;
    if (reply.viewHash) fields |= viewHash;
    if (reply.status) fields |= status;
    return fields;
}

// One below the maximum, so that the increment after handing out this last number still fits in
// the type.
constexpr std::int64_t lastSequence = std::numeric_limits<std::int64_t>::max() - 1;

}  // namespace

std::string_view TrustedXPCClientSessionState::rawValue(ReplyShape shape) noexcept {
    switch (shape) {
        case ReplyShape::negotiation: return "negotiation";
        case ReplyShape::health: return "health";
        case ReplyShape::mount: return "mount";
        case ReplyShape::rebind: return "rebind";
        case ReplyShape::acquire: return "acquire";
        case ReplyShape::empty: return "empty";
    }
    return "";
}

std::optional<TrustedXPCClientSessionState::ReplyShape> TrustedXPCClientSessionState::replyShape(
    std::string_view raw) noexcept {
    for (ReplyShape shape : allShapes) {
        if (rawValue(shape) == raw) return shape;
    }
    return std::nullopt;
}

TrustedXPCClientSessionState::TrustedXPCClientSessionState(
    trusted_ipc::TrustedCodeRequirementProfile profile, std::string clientBuild, std::string expectedServiceBuild,
    trusted_ipc::TrustedXPCPeerFacts peer, std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource)
    : profile_(std::move(profile)),
      clientBuild_(std::move(clientBuild)),
      expectedServiceBuild_(std::move(expectedServiceBuild)),
      peer_(peer),
      nonceSource_(nonceSource ? std::move(nonceSource)
                               : std::make_shared<trusted_ipc::TrustedSystemNonceSource>()) {}

// The checks come before the first assignment, so a throw leaves an earlier session and nonce as
// they were. Once they pass, the old session is gone even if the new request is never sent.
trusted_ipc::TrustedXPCNegotiationRequest TrustedXPCClientSessionState::negotiationRequest() {
    trusted_ipc::TrustedXPCWireValidation::releaseBuild(expectedServiceBuild_, "expectedServiceBuild");
    // The build announced in the request must be the one the profile authenticates; a mismatch is
    // a local error and is caught before sending.
    if (clientBuild_ != profile_.authenticatedBuildIdentity()) throw TrustedXPCClientError::invalidLocalIdentity();
    platform::crypto::Bytes nonce = nonceSource_->nonce();
    if (nonce.size() != static_cast<std::size_t>(trusted_ipc::TrustedXPC::nonceBytes)) {
        throw TrustedXPCClientError::invalidLocalIdentity();
    }

    // Copied, because the original moves into the request while acceptNegotiation needs the same
    // bytes for the binding hash.
    clientNonce_ = nonce;
    session_.reset();
    nextSequence_ = 1;

    trusted_ipc::TrustedXPCNegotiationRequest request;
    request.protocolVersion = trusted_ipc::TrustedXPC::protocolVersion;
    request.role = std::string(trusted_ipc::wireText(profile_.role));
    request.clientBuild = clientBuild_;
    request.clientNonce = std::move(nonce);
    return request;
}

// The session is stored only after the last check, so a refused reply never installs one.
void TrustedXPCClientSessionState::acceptNegotiation(const trusted_ipc::TrustedXPCReply& reply) {
    validateSuccess(reply, ReplyShape::negotiation);
    // validateSuccess has already required the four reply fields, so what can still fail here is
    // the nonce: it is absent when no negotiation is pending, as after reset or an earlier
    // accepted reply.
    if (!reply.sessionID || !reply.peerSessionBindingHash || !reply.serverNonce || !reply.serviceBuild ||
        !clientNonce_) {
        throw TrustedXPCClientError::invalidReply("missing negotiation fields");
    }
    // Compared before the hash, so that a service of another build is reported with both builds
    // and not as a binding mismatch.
    if (*reply.serviceBuild != expectedServiceBuild_) {
        throw TrustedXPCClientError::serviceBuildMismatch(expectedServiceBuild_, *reply.serviceBuild);
    }
    // Recomputed from the client's own facts and nonce; the hash in the reply is only compared
    // with it, so a reply made for another peer or another negotiation does not match.
    const std::string binding = trusted_ipc::TrustedPeerSessionBinding::hash(
        profile_, clientBuild_, *reply.serviceBuild, peer_, *clientNonce_, *reply.serverNonce);
    if (*reply.peerSessionBindingHash != binding) throw TrustedXPCClientError::invalidReply("peer binding mismatch");
    // The envelope check has made the binding 64 hexadecimal digits.
    if (*reply.sessionID != "session-" + reply.peerSessionBindingHash->substr(0, 48)) {
        throw TrustedXPCClientError::invalidReply("peer binding mismatch");
    }

    session_ = trusted_ipc::TrustedXPCSession{*reply.sessionID, *reply.peerSessionBindingHash, *reply.serverNonce,
                                              clientBuild_, *reply.serviceBuild};
    // The nonce serves one negotiation; with it gone, a second reply is refused.
    clientNonce_.reset();
}

void TrustedXPCClientSessionState::validateSuccess(const trusted_ipc::TrustedXPCReply& reply,
                                                   ReplyShape shape) const {
    // Callers get a client error for a malformed reply instead of the wire layer's own type. This
    // comes first, so the code used below belongs to a reply that passed the envelope check.
    try {
        trusted_ipc::TrustedXPCWireValidation::replyEnvelope(reply);
    } catch (const trusted_ipc::TrustedXPCError&) {
        throw TrustedXPCClientError::invalidReply("malformed reply");
    }
    // A refusal is reported with its code before the fields are looked at, so its fields do not
    // matter.
    if (!reply.ok) throw TrustedXPCClientError::remoteDenied(reply.code);
    if (reply.code != "ok") throw TrustedXPCClientError::invalidReply("successful reply used non-ok code");

    const int negotiationFields = int(reply.sessionID.has_value()) + int(reply.peerSessionBindingHash.has_value()) +
                                  int(reply.serverNonce.has_value()) + int(reply.serviceBuild.has_value());
    const Presence expected = required(shape);
    // A partial group never matches: three fields are neither 4 nor 0.
    const bool groupMatches = expected.negotiationGroup ? negotiationFields == 4 : negotiationFields == 0;
    // Extra fields fail like missing ones: a health reply that also carries leaseID has 256 + 64 =
    // 320 where 256 is expected.
    if (!groupMatches || presentFields(reply) != expected.fields) {
        throw TrustedXPCClientError::invalidReply("unexpected " + std::string(rawValue(shape)) + " reply fields");
    }
}

// The number is taken last, so a missing session or a rejected identifier leaves no gap in the
// sequence.
TrustedXPCClientSessionState::Envelope TrustedXPCClientSessionState::envelope(std::string_view requestID) {
    if (!session_) throw TrustedXPCClientError::invalidReply("session unavailable");
    trusted_ipc::TrustedXPCWireValidation::identifier(requestID, "requestID");
    if (nextSequence_ < 1 || nextSequence_ > lastSequence) {
        throw TrustedXPCClientError::invalidReply("sequence exhausted");
    }
    // The first envelope after a negotiation carries 1, the next 2. Past lastSequence the check
    // above refuses each call until a new negotiation or a reset starts again at 1.
    const std::int64_t sequence = nextSequence_++;
    return Envelope{session_->sessionID, session_->peerSessionBindingHash, std::string(requestID), sequence};
}

std::optional<std::string> TrustedXPCClientSessionState::activePeerSessionBindingHash() const {
    if (!session_) return std::nullopt;
    return session_->peerSessionBindingHash;
}

// Clearing the nonce also cancels a negotiation under way. Profile, builds, peer facts and nonce
// source stay, so negotiationRequest can be called again at once.
void TrustedXPCClientSessionState::reset() {
    session_.reset();
    clientNonce_.reset();
    nextSequence_ = 1;
}

}  // namespace orvel::trusted_ipc_client
