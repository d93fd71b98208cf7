#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerFacts.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionRecords.hpp"

namespace orvel::trusted_ipc_client {

// The client half of a negotiated session: builds the negotiation request,
// checks its reply and derives the session, judges later replies by shape,
// and stamps session requests with the session and the next request
// sequence. A plain value without locks; its owner serialises all access.
class TrustedXPCClientSessionState {
public:
    enum class ReplyShape { negotiation, health, mount, rebind, acquire, empty };
    static std::string_view rawValue(ReplyShape shape) noexcept;
    static std::optional<ReplyShape> replyShape(std::string_view rawValue) noexcept;

    struct Envelope {
        std::string sessionID;
        std::string binding;
        std::string requestID;
        std::int64_t sequence = 0;
        friend bool operator==(const Envelope&, const Envelope&) = default;
    };

    TrustedXPCClientSessionState(trusted_ipc::TrustedCodeRequirementProfile profile, std::string clientBuild,
                                 std::string expectedServiceBuild, trusted_ipc::TrustedXPCPeerFacts peer,
                                 std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource);

    trusted_ipc::TrustedXPCNegotiationRequest negotiationRequest();
    void acceptNegotiation(const trusted_ipc::TrustedXPCReply& reply);
    void validateSuccess(const trusted_ipc::TrustedXPCReply& reply, ReplyShape shape) const;
    Envelope envelope(std::string_view requestID);
    std::optional<std::string> activePeerSessionBindingHash() const;
    const std::optional<trusted_ipc::TrustedXPCSession>& session() const noexcept { return session_; }
    void reset();

    const trusted_ipc::TrustedCodeRequirementProfile& profile() const noexcept { return profile_; }
    const std::string& clientBuild() const noexcept { return clientBuild_; }
    const std::string& expectedServiceBuild() const noexcept { return expectedServiceBuild_; }
    const trusted_ipc::TrustedXPCPeerFacts& peer() const noexcept { return peer_; }
    bool hasClientNonce() const noexcept { return clientNonce_.has_value(); }
    // The request sequence the next envelope gets. Setting it lets a test
    // reach the end of the range without spending nine quintillion requests.
    std::int64_t nextSequence() const noexcept { return nextSequence_; }
    void setNextSequence(std::int64_t value) noexcept { nextSequence_ = value; }

private:
    trusted_ipc::TrustedCodeRequirementProfile profile_;
    std::string clientBuild_;
    std::string expectedServiceBuild_;
    trusted_ipc::TrustedXPCPeerFacts peer_;
    std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource_;
    std::optional<trusted_ipc::TrustedXPCSession> session_;
    std::optional<platform::crypto::Bytes> clientNonce_;
    std::int64_t nextSequence_ = 1;
};

}  // namespace orvel::trusted_ipc_client
