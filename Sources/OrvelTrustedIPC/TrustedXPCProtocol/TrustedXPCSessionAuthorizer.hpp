#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerAuthorityContext.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerFacts.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionRecords.hpp"

namespace orvel::trusted_ipc {

// One per peer connection: negotiates the session, authorizes each request
// by role, live session and strictly increasing sequence, and is revoked for
// good. Checks on the request alone run before the lock; the lock guards the
// session state only.
class TrustedXPCSessionAuthorizer {
public:
    TrustedXPCSessionAuthorizer(TrustedCodeRequirementProfile profile, std::string authenticatedBuild,
                                std::string serviceBuild, TrustedXPCPeerFacts peer,
                                std::shared_ptr<TrustedXPCNonceSource> nonceSource = nullptr);
    TrustedXPCSessionAuthorizer(const TrustedXPCSessionAuthorizer&) = delete;
    TrustedXPCSessionAuthorizer& operator=(const TrustedXPCSessionAuthorizer&) = delete;

    TrustedXPCSession negotiate(const TrustedXPCNegotiationRequest& request);
    void authorize(const TrustedXPCAuthenticatedRequest& request, TrustedXPCRole role);
    TrustedXPCPeerAuthorityContext peerAuthorityContext() const;
    TrustedSyncAgentPeerAuthorityContext syncAgentPeerAuthorityContext() const;
    std::optional<TrustedXPCSession> revoke();

private:
    std::string liveAuthenticatedBuild() const;

    struct State {
        std::optional<TrustedXPCSession> session;
        std::int64_t lastSequence = 0;
        bool revoked = false;
    };
    mutable std::mutex lock_;
    State state_;
    const TrustedCodeRequirementProfile profile_;
    const std::string authenticatedBuild_;
    const std::string serviceBuild_;
    const TrustedXPCPeerFacts peer_;
    const std::shared_ptr<TrustedXPCNonceSource> nonceSource_;
    // The peer's recovery identity, which depends on the profile and the
    // facts alone and so is hashed once; none for facts that have none.
    const std::optional<std::string> recoveryIdentity_;
    std::string recoveryIdentity() const;
};

}  // namespace orvel::trusted_ipc
