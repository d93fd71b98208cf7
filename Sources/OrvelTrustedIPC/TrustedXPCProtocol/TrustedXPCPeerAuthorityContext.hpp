#pragma once

#include <cstdint>
#include <string>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"

namespace orvel::trusted_ipc {

// The authority of a mount-adapter peer as the core's backend sees it.
struct TrustedXPCPeerAuthorityContext {
    std::string recoveryIdentityHash;
    TrustedXPCRole role = TrustedXPCRole::mountAdapter;
    std::string authenticatedBuild;

    void validate() const;
    friend bool operator==(const TrustedXPCPeerAuthorityContext&, const TrustedXPCPeerAuthorityContext&) = default;
};

// The authority of a sync-agent peer.
struct TrustedSyncAgentPeerAuthorityContext {
    std::string recoveryIdentityHash;
    std::string teamIdentifier;
    std::string bundleIdentifier;
    TrustedXPCRole role = TrustedXPCRole::syncAgent;
    std::uint32_t effectiveUserIdentifier = 0;
    std::string authenticatedBuild;

    void validate() const;
    friend bool operator==(const TrustedSyncAgentPeerAuthorityContext&,
                           const TrustedSyncAgentPeerAuthorityContext&) = default;
};

}  // namespace orvel::trusted_ipc
