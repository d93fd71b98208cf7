/*
 * Turns a peer's profile, build and kernel facts into a single session and vets later requests
 * against it. A successful negotiate must come first, since it stores the session that authorize
 * compares with and that the authority getters take the build from. Accepted requests advance the
 * last sequence number. After revoke, calls that need a live session fail with sessionDenied.
 */
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionAuthorizer.hpp"

#include <limits>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedPeerSessionBinding.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

namespace {
using Case = TrustedXPCError::Case;

std::optional<std::string> recoveryIdentityOf(const TrustedCodeRequirementProfile& profile,
                                              const TrustedXPCPeerFacts& peer) {
    // What cannot be hashed now is hashed (and refused) where it is asked for.
    try {
        return TrustedPeerRecoveryIdentity::hash(profile, peer);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
}  // namespace

// A null nonceSource selects the system source. recoveryIdentity_ is computed from profile_ and
// peer_, which works because the class declares those members before it and members are
// initialized in declaration order.
TrustedXPCSessionAuthorizer::TrustedXPCSessionAuthorizer(TrustedCodeRequirementProfile profile,
                                                         std::string authenticatedBuild, std::string serviceBuild,
                                                         TrustedXPCPeerFacts peer,
                                                         std::shared_ptr<TrustedXPCNonceSource> nonceSource)
    : profile_(std::move(profile)),
      authenticatedBuild_(std::move(authenticatedBuild)),
      serviceBuild_(std::move(serviceBuild)),
      peer_(peer),
      nonceSource_(nonceSource ? std::move(nonceSource) : std::make_shared<TrustedSystemNonceSource>()),
      recoveryIdentity_(recoveryIdentityOf(profile_, peer_)) {}

std::string TrustedXPCSessionAuthorizer::recoveryIdentity() const {
    // Facts without an identity are refused as the hash refuses them.
    return recoveryIdentity_ ? *recoveryIdentity_ : TrustedPeerRecoveryIdentity::hash(profile_, peer_);
}

TrustedXPCSession TrustedXPCSessionAuthorizer::negotiate(const TrustedXPCNegotiationRequest& request) {
    if (request.protocolVersion != TrustedXPC::protocolVersion) {
        throw TrustedXPCError::invalidRequest("protocolVersion");
    }
    if (request.role != wireText(profile_.role)) throw TrustedXPCError(Case::roleDenied);
    validateBuild(request.clientBuild, "clientBuild");
    // The build the client claims must equal the one this authorizer was constructed with; a
    // well-formed but different text is denied.
    if (request.clientBuild != authenticatedBuild_) throw TrustedXPCError(Case::sessionDenied);
    if (request.clientNonce.size() != static_cast<std::size_t>(TrustedXPC::nonceBytes)) {
        throw TrustedXPCError::invalidRequest("clientNonce");
    }
    if (!peer_.isValid()) throw TrustedXPCError(Case::invalidPeer);

    // Held from the session test to the store, so two concurrent negotiations cannot both find no
    // session: the later one gets alreadyNegotiated.
    std::lock_guard guard(lock_);
    if (state_.revoked) throw TrustedXPCError(Case::sessionDenied);
    if (state_.session) throw TrustedXPCError(Case::alreadyNegotiated);
    // A throw from here on leaves the state untouched, so a failed negotiation does not use up the
    // single session and may be tried again.
    platform::crypto::Bytes serverNonce = nonceSource_->nonce();
    if (serverNonce.size() != static_cast<std::size_t>(TrustedXPC::nonceBytes)) {
        throw TrustedXPCError::invalidRequest("serverNonce");
    }
    std::string binding = TrustedPeerSessionBinding::hash(profile_, authenticatedBuild_, serviceBuild_, peer_,
                                                          request.clientNonce, serverNonce);
    // Eight characters of prefix plus the first 48 of the binding make 56. This must run before
    // the next statement moves binding away.
    std::string sessionID = "session-" + binding.substr(0, 48);
    TrustedXPCSession session{std::move(sessionID), std::move(binding), std::move(serverNonce), authenticatedBuild_,
                              serviceBuild_};
    state_.session = session;
    return session;
}

void TrustedXPCSessionAuthorizer::authorize(const TrustedXPCAuthenticatedRequest& request, TrustedXPCRole role) {
    if (role != profile_.role) throw TrustedXPCError(Case::roleDenied);
    validateIdentifier(request.requestID, "requestID");
    if (request.sequence < 1) throw TrustedXPCError::invalidRequest("sequence");
    TrustedXPCWireValidation::hash(request.peerSessionBindingHash, "peerSessionBindingHash");
    validateIdentifier(request.sessionID, "sessionID");

    std::lock_guard guard(lock_);
    if (state_.revoked || !state_.session) throw TrustedXPCError(Case::sessionDenied);
    if (request.sessionID != state_.session->sessionID) throw TrustedXPCError(Case::sessionDenied);
    if (request.peerSessionBindingHash != state_.session->peerSessionBindingHash) {
        throw TrustedXPCError(Case::sessionDenied);
    }
    // Sequences must grow but may skip: starting from 0, the run 1, 5 is accepted, and then 5 or 3
    // is a replay. The largest 64-bit value is refused as well, so it is never stored as
    // lastSequence.
    if (state_.lastSequence >= request.sequence || request.sequence == std::numeric_limits<std::int64_t>::max()) {
        throw TrustedXPCError(Case::replay);
    }
    state_.lastSequence = request.sequence;
}

// Returns a copy made under the lock, so the text stays valid if revoke clears the session
// afterwards.
std::string TrustedXPCSessionAuthorizer::liveAuthenticatedBuild() const {
    std::lock_guard guard(lock_);
    if (state_.revoked || !state_.session) throw TrustedXPCError(Case::sessionDenied);
    return state_.session->authenticatedBuild;
}

// Tests for a live session before asking for the identity, so a revoked authorizer reports
// sessionDenied even when the peer's facts cannot be hashed. A profile with a role other than
// mountAdapter is refused by validate.
TrustedXPCPeerAuthorityContext TrustedXPCSessionAuthorizer::peerAuthorityContext() const {
    std::string build = liveAuthenticatedBuild();
    TrustedXPCPeerAuthorityContext context{recoveryIdentity(), profile_.role, std::move(build)};
    context.validate();
    return context;
}

TrustedSyncAgentPeerAuthorityContext TrustedXPCSessionAuthorizer::syncAgentPeerAuthorityContext() const {
    if (profile_.role != TrustedXPCRole::syncAgent) throw TrustedXPCError(Case::roleDenied);
    std::string build = liveAuthenticatedBuild();
    TrustedSyncAgentPeerAuthorityContext context{recoveryIdentity(),
                                                 std::string(TrustedXPC::teamIdentifier),
                                                 profile_.expectedBundleIdentifier,
                                                 profile_.role,
                                                 peer_.effectiveUserIdentifier,
                                                 std::move(build)};
    // Compares the profile's bundle identifier with the sync agent's constant, so a profile with
    // the right role but another bundle is still denied.
    context.validate();
    return context;
}

std::optional<TrustedXPCSession> TrustedXPCSessionAuthorizer::revoke() {
    std::lock_guard guard(lock_);
    std::optional<TrustedXPCSession> live = std::move(state_.session);
    // Moving from an optional leaves it engaged with a moved-from value, so without this reset the
    // session tests would still see a session. A second revoke returns nothing, and a revoke
    // before negotiation still blocks it.
    state_.session.reset();
    state_.revoked = true;
    return live;
}

}  // namespace orvel::trusted_ipc
