#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BoundedXPCTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedBoundedXPCPeerHandler.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPCTests/TrustedIPCTestSupport.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"
#include "TestSupport/RawXpcMessage.hpp"

// The trusted side of a served connection: how it decodes what the
// transport hands it, ends on what does not decode, and keeps its buffers.
namespace orvel::trusted_core_service::served_bounded_xpc_peer_connection_tests {

using namespace bounded_xpc_test_support;
using Codec = ipc::TrustedCanonicalXPCPayloadCodec;
using Role = ipc::TrustedXPCRole;

// The served end of a connection, without a socket: it records cancels.
class StubServedEnd final : public platform::xpc::XpcServerConnection {
public:
    StubServedEnd()
        : peer_(platform::xpc::XpcConnectionFacts{7, 501, 20, 4242, 0}, platform::files::UniqueFd(), "/proc") {}
    const platform::xpc::XpcPeerProcess& peer() const override { return peer_; }
    void cancel() override { ++cancels; }
    void writeRawAndClose(platform::crypto::ByteView) override {}
    int cancels = 0;

private:
    platform::xpc::XpcPeerProcess peer_;
};

// A mount-adapter handler over `connection` that admits every message with
// a fixed context; not yet accepted.
std::shared_ptr<TrustedBoundedXPCPeerHandler> mountAdapterHandler(
    const std::shared_ptr<TrustedServedBoundedXPCPeerConnection>& connection,
    const ipc::TrustedCodeRequirementProfile& profile, std::shared_ptr<RecordingCoreBackend> backend,
    std::shared_ptr<TrustedGovernedConnectionRegistry> registry) {
    return std::make_shared<TrustedBoundedXPCPeerHandler>(
        connection, profile, kBoundedBuild, std::move(backend), nullptr, nullptr, nullptr,
        std::make_shared<ipc::TrustedBoundedXPCCopyMetrics>(), std::move(registry),
        [](const ipc::TrustedCodeRequirementProfile&, TrustedBoundedXPCPeerConnection&, const XpcDictionary&) {
            return ipc::TrustedBoundedXPCAdmission{PeerHandlerRig::fixedContext};
        },
        nullptr, nullptr, std::make_shared<ipc::TrustedFixedNonceSource>(Bytes(32, 0x5a)));
}

// The encoded message of a first negotiation for the mount-adapter role.
Bytes mountAdapterNegotiation(const ipc::TrustedCodeRequirementProfile& profile) {
    ipc::TrustedXPCNegotiationRequest negotiation;
    negotiation.protocolVersion = ipc::TrustedXPC::protocolVersion;
    negotiation.role = "mount-adapter";
    negotiation.clientBuild = profile.authenticatedBuildIdentity();
    negotiation.clientNonce = Bytes(32, 0x11);
    return platform::xpc::XpcMessageCodec::encode(PeerHandlerRig::frame(Op::negotiate, 1, Codec::encode(negotiation)));
}

// Bytes that are no message end the connection as a broken stream does: the
// handler hears of the end, so the session is revoked, the registry lets the
// authorizer go and the backend is told, and the transport is cancelled.
TEST(TrustedBoundedXPCPeerHandler, AMessageThatDoesNotDecodeEndsTheConnectionAndItsSession) {
    StubServedEnd served;
    auto connection = std::make_shared<TrustedServedBoundedXPCPeerConnection>(
        served, std::make_shared<platform::code_signing::FixedCodeIdentity>());
    auto registry = std::make_shared<TrustedGovernedConnectionRegistry>();
    auto backend = std::make_shared<RecordingCoreBackend>();
    const auto profile = roleProfile(Role::mountAdapter);
    const auto handler = mountAdapterHandler(connection, profile, backend, registry);
    ASSERT_EQ(handler->accept(), TrustedGovernedConnectionAdmission::Decision::accepted);
    ASSERT_TRUE(connection->isActive());

    const auto encoded = mountAdapterNegotiation(profile);
    const auto reply = connection->deliver(platform::crypto::ByteView(encoded.data(), encoded.size()));
    ASSERT_TRUE(reply);
    const auto session = Codec::decodeReply(
        *platform::xpc::XpcMessageCodec::decode(platform::crypto::ByteView(reply->data(), reply->size()))
             .dataBytes("payload"));
    ASSERT_TRUE(session.ok);
    ASSERT_EQ(registry->registeredCount(), 1);

    const Bytes broken{0xff, 0xff, 0xff, 0xff, 0x00};
    EXPECT_FALSE(connection->deliver(platform::crypto::ByteView(broken.data(), broken.size())));
    EXPECT_EQ(served.cancels, 1);
    EXPECT_FALSE(connection->isActive());
    EXPECT_EQ(registry->registeredCount(), 0);
    ASSERT_EQ(backend->invalidations().size(), 1u);
    EXPECT_EQ(backend->invalidations()[0].second, session.peerSessionBindingHash.value_or(""));
    // The transport's own end afterwards changes nothing.
    connection->end(platform::xpc::XpcConnectionEvent::invalidated);
    EXPECT_EQ(backend->invalidations().size(), 1u);
}

// A message the transport checked is decoded without a second check only
// when the transport's limits are no looser than the connection's own: one
// with more entries than the connection takes, or a frame of the layout the
// connection last received with more bytes than it takes, handed on
// unchecked or checked under looser bounds, still ends the connection; a
// frame checked under the same limits is served.
TEST(TrustedBoundedXPCPeerHandler, AMessageCheckedUnderLooserLimitsIsCheckedAgainAndRefused) {
    std::vector<test_support::RawXpcEntry> entries;
    for (int i = 0; i <= 64; ++i) entries.push_back({"k" + std::to_string(i), std::uint64_t(i), {}});
    const Bytes tooManyEntries = test_support::rawXpcMessage(entries);
    const Bytes tooManyBytes = platform::xpc::XpcMessageCodec::encode(
        PeerHandlerRig::frame(Op::negotiate, 2, Bytes((std::size_t{1} << 20) + 1, 0x22)));
    const platform::xpc::XpcDecodeLimits looser{100, std::size_t{4} << 20};
    ASSERT_TRUE(platform::xpc::XpcMessageCodec::isWellFormed(tooManyEntries, looser));
    ASSERT_TRUE(platform::xpc::XpcMessageCodec::isWellFormed(tooManyBytes, looser));
    struct Case {
        std::string name;
        const Bytes* message;
        std::optional<platform::xpc::XpcDecodeLimits> checked;
    };
    const std::vector<Case> cases = {
        {"more entries, unchecked", &tooManyEntries, std::nullopt},
        {"more entries, checked under looser limits", &tooManyEntries, looser},
        {"more bytes in the same layout, unchecked", &tooManyBytes, std::nullopt},
        {"more bytes in the same layout, checked under looser limits", &tooManyBytes, looser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubServedEnd served;
        auto connection = std::make_shared<TrustedServedBoundedXPCPeerConnection>(
            served, std::make_shared<platform::code_signing::FixedCodeIdentity>());
        const auto profile = roleProfile(Role::mountAdapter);
        const auto handler = mountAdapterHandler(connection, profile, std::make_shared<RecordingCoreBackend>(),
                                                 std::make_shared<TrustedGovernedConnectionRegistry>());
        ASSERT_EQ(handler->accept(), TrustedGovernedConnectionAdmission::Decision::accepted);

        const auto encoded = mountAdapterNegotiation(profile);
        // Checked by the transport under the connection's own limits: served.
        const auto reply = connection->deliver(platform::crypto::ByteView(encoded.data(), encoded.size()),
                                               platform::xpc::XpcDecodeLimits{});
        ASSERT_TRUE(reply);
        EXPECT_TRUE(Codec::decodeReply(*platform::xpc::XpcMessageCodec::decode(
                                            platform::crypto::ByteView(reply->data(), reply->size()))
                                            .dataBytes("payload"))
                        .ok);

        EXPECT_FALSE(
            connection->deliver(platform::crypto::ByteView(c.message->data(), c.message->size()), c.checked));
        EXPECT_EQ(served.cancels, 1);
        EXPECT_FALSE(connection->isActive());
    }
}

// Every message is decoded into the connection's one received dictionary,
// every reply payload written into the handler's one payload buffer and
// every reply frame encoded into the connection's one reply buffer: a frame
// no larger than an earlier one takes up the same storage, and the replies
// stay correct.
TEST(TrustedBoundedXPCPeerHandler, TheServedConnectionKeepsItsReceiveAndReplyBuffersAcrossFrames) {
    StubServedEnd served;
    auto connection = std::make_shared<TrustedServedBoundedXPCPeerConnection>(
        served, std::make_shared<platform::code_signing::FixedCodeIdentity>());
    auto backend = std::make_shared<RecordingCoreBackend>();
    const auto profile = roleProfile(Role::mountAdapter);
    auto handler = std::make_shared<TrustedBoundedXPCPeerHandler>(
        connection, profile, kBoundedBuild, backend, nullptr, nullptr, nullptr,
        std::make_shared<ipc::TrustedBoundedXPCCopyMetrics>(), std::make_shared<TrustedGovernedConnectionRegistry>(),
        [](const ipc::TrustedCodeRequirementProfile&, TrustedBoundedXPCPeerConnection&, const XpcDictionary&) {
            return ipc::TrustedBoundedXPCAdmission{PeerHandlerRig::fixedContext};
        },
        nullptr, nullptr, std::make_shared<ipc::TrustedFixedNonceSource>(Bytes(32, 0x5a)));
    ASSERT_EQ(handler->accept(), TrustedGovernedConnectionAdmission::Decision::accepted);
    const auto deliver = [&](const XpcDictionary& frame) {
        const auto encoded = platform::xpc::XpcMessageCodec::encode(frame);
        const auto reply = connection->deliver(platform::crypto::ByteView(encoded.data(), encoded.size()));
        return reply ? std::optional(platform::xpc::XpcMessageCodec::decode(*reply)) : std::nullopt;
    };
    const auto payloadOf = [](const XpcDictionary& reply) {
        const auto bytes = reply.dataBytes("payload").value_or(platform::crypto::ByteView());
        return Codec::decodeReply(Bytes(bytes.begin(), bytes.end()));
    };

    ipc::TrustedXPCNegotiationRequest negotiation;
    negotiation.protocolVersion = ipc::TrustedXPC::protocolVersion;
    negotiation.role = "mount-adapter";
    negotiation.clientBuild = profile.authenticatedBuildIdentity();
    negotiation.clientNonce = Bytes(32, 0x11);
    const auto negotiated = deliver(PeerHandlerRig::frame(Op::negotiate, 1, Codec::encode(negotiation)));
    ASSERT_TRUE(negotiated);
    const auto session = payloadOf(*negotiated);
    ASSERT_TRUE(session.ok);
    const std::uint8_t* receivedStorage = nullptr;
    const std::uint8_t* replyStorage = nullptr;
    const std::uint8_t* payloadStorage = nullptr;
    std::size_t replyCapacity = 0;
    // Health frames of one size each: from the second one on, nothing grows.
    for (std::uint64_t sequence = 2; sequence <= 5; ++sequence) {
        SCOPED_TRACE(sequence);
        ipc::TrustedXPCSessionRequest health;
        health.sessionID = session.sessionID.value_or("");
        health.peerSessionBindingHash = session.peerSessionBindingHash.value_or("");
        health.requestID = "request-" + std::to_string(sequence);
        health.sequence = static_cast<std::int64_t>(sequence);
        const auto reply = deliver(PeerHandlerRig::frame(Op::health, sequence, Codec::encode(health)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->uint64("status"), std::optional<std::uint64_t>(0));
        EXPECT_EQ(payloadOf(*reply).status, std::optional<std::string>("core-healthy"));
        const std::uint8_t* received = connection->receivedMessageForTesting().dataBytes("payload")->data();
        const auto& buffer = connection->replyBufferForTesting();
        const std::uint8_t* payload = handler->replyPayloadBufferForTesting().data();
        if (sequence == 2) {
            receivedStorage = received;
            replyStorage = buffer.data();
            payloadStorage = payload;
            replyCapacity = buffer.capacity();
            continue;
        }
        EXPECT_EQ(received, receivedStorage);
        EXPECT_EQ(payload, payloadStorage);
        EXPECT_EQ(buffer.data(), replyStorage);
        EXPECT_EQ(buffer.capacity(), replyCapacity);
    }
    // The end lets the event handler, and with it the handler, go.
    connection->end(platform::xpc::XpcConnectionEvent::invalidated);
}

}  // namespace orvel::trusted_core_service::served_bounded_xpc_peer_connection_tests
