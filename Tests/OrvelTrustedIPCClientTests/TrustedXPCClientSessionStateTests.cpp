#include "OrvelTrustedIPCClient/TrustedXPCClientSessionState.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedPeerSessionBinding.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionAuthorizer.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"

namespace orvel::trusted_ipc_client {
namespace {

using platform::crypto::Bytes;
using trusted_ipc::TrustedCodeRequirementProfile;
using trusted_ipc::TrustedCodeSigningRequirements;
using trusted_ipc::TrustedPeerSessionBinding;
using trusted_ipc::TrustedXPCError;
using trusted_ipc::TrustedXPCPeerFacts;
using trusted_ipc::TrustedXPCReply;
using Shape = TrustedXPCClientSessionState::ReplyShape;
using ErrorCase = TrustedXPCClientError::Case;

const TrustedXPCPeerFacts kPeer{100007, 501, 20, 4242};
const std::string kServiceBuild = "1.2.3+4";
const std::string kHash(64, 'a');

std::optional<TrustedXPCClientError> clientErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const TrustedXPCClientError& error) {
        return error;
    }
    return std::nullopt;
}

std::optional<TrustedXPCError> xpcErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const TrustedXPCError& error) {
        return error;
    }
    return std::nullopt;
}

// A nonce source that hands out the bytes it is given, one call at a time,
// and counts the calls.
class ScriptedNonceSource final : public trusted_ipc::TrustedXPCNonceSource {
public:
    explicit ScriptedNonceSource(std::vector<Bytes> nonces) : nonces_(std::move(nonces)) {}
    Bytes nonce() override { return nonces_.at(calls_++ % nonces_.size()); }
    std::size_t calls() const noexcept { return calls_; }

private:
    std::vector<Bytes> nonces_;
    std::size_t calls_ = 0;
};

struct Fixture {
    TrustedCodeRequirementProfile profile = TrustedCodeSigningRequirements::hostControl("1.2.3");
    std::string clientBuild = profile.authenticatedBuildIdentity();
    std::shared_ptr<ScriptedNonceSource> nonces;
    TrustedXPCClientSessionState state;

    explicit Fixture(std::vector<Bytes> clientNonces = {Bytes(32, 0x11), Bytes(32, 0x22)},
                     std::string expectedServiceBuild = kServiceBuild)
        : nonces(std::make_shared<ScriptedNonceSource>(std::move(clientNonces))),
          state(profile, clientBuild, std::move(expectedServiceBuild), kPeer, nonces) {}

    // The reply the trusted core sends for a negotiation with `clientNonce`.
    TrustedXPCReply negotiationReply(const Bytes& clientNonce, const Bytes& serverNonce = Bytes(32, 0x77)) const {
        const std::string binding =
            TrustedPeerSessionBinding::hash(profile, clientBuild, kServiceBuild, kPeer, clientNonce, serverNonce);
        TrustedXPCReply reply;
        reply.ok = true;
        reply.code = "ok";
        reply.message = "negotiated";
        reply.sessionID = "session-" + binding.substr(0, 48);
        reply.peerSessionBindingHash = binding;
        reply.serverNonce = serverNonce;
        reply.serviceBuild = kServiceBuild;
        return reply;
    }

    TrustedXPCReply negotiate() {
        const auto request = state.negotiationRequest();
        TrustedXPCReply reply = negotiationReply(request.clientNonce);
        state.acceptNegotiation(reply);
        return reply;
    }
};

TEST(TrustedXPCClientSessionState, NegotiatesAndNumbersItsRequests) {
    Fixture f;
    const auto request = f.state.negotiationRequest();
    EXPECT_EQ(request.protocolVersion, 2);
    EXPECT_EQ(request.role, "host-control");
    EXPECT_EQ(request.clientBuild, "com.vorne.orvel@1.2.3");
    EXPECT_EQ(request.clientNonce, Bytes(32, 0x11));
    EXPECT_TRUE(f.state.hasClientNonce());
    EXPECT_FALSE(f.state.session().has_value());

    const TrustedXPCReply reply = f.negotiationReply(request.clientNonce);
    f.state.acceptNegotiation(reply);
    ASSERT_TRUE(f.state.session().has_value());
    EXPECT_EQ(*f.state.session(), (trusted_ipc::TrustedXPCSession{*reply.sessionID, *reply.peerSessionBindingHash,
                                                                 Bytes(32, 0x77), f.clientBuild, kServiceBuild}));
    EXPECT_FALSE(f.state.hasClientNonce());
    EXPECT_EQ(f.state.activePeerSessionBindingHash(), reply.peerSessionBindingHash);

    const auto first = f.state.envelope("request-1");
    EXPECT_EQ(first, (TrustedXPCClientSessionState::Envelope{*reply.sessionID, *reply.peerSessionBindingHash,
                                                             "request-1", 1}));
    EXPECT_EQ(f.state.envelope("request-2").sequence, 2);
}


TEST(TrustedXPCClientSessionState, ResetForgetsTheSessionUntilTheNextNegotiation) {
    Fixture f;
    f.negotiate();
    EXPECT_EQ(f.state.envelope("request-1").sequence, 1);
    f.state.reset();
    EXPECT_FALSE(f.state.session().has_value());
    EXPECT_EQ(clientErrorOf([&] { f.state.envelope("request-2"); }),
              TrustedXPCClientError::invalidReply("session unavailable"));
    f.negotiate();
    EXPECT_EQ(f.state.envelope("request-3").sequence, 1);
}

TEST(TrustedXPCClientSessionState, ABadRequestIdentifierKeepsTheSequence) {
    Fixture f;
    f.negotiate();
    EXPECT_EQ(xpcErrorOf([&] { f.state.envelope("request..1"); }), TrustedXPCError::invalidRequest("requestID"));
    EXPECT_EQ(f.state.envelope("request-1").sequence, 1);
}

}  // namespace
}  // namespace orvel::trusted_ipc_client
