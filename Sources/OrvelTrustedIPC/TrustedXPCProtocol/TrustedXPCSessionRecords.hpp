#pragma once

#include <string>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

// The result of a successful negotiation.
struct TrustedXPCSession {
    std::string sessionID;
    std::string peerSessionBindingHash;
    platform::crypto::Bytes serverNonce;
    std::string authenticatedBuild;
    std::string serviceBuild;
    friend bool operator==(const TrustedXPCSession&, const TrustedXPCSession&) = default;
};

// What the core grants for a mount.
struct TrustedXPCMountAccess {
    std::string mountID;
    std::string mountIncarnationID;
    std::string rebindCapability;
    std::string activePeerSessionBindingHash;
    friend bool operator==(const TrustedXPCMountAccess&, const TrustedXPCMountAccess&) = default;
};

// What the core returns for a rebind.
struct TrustedXPCMountRebindReceipt {
    std::string mountID;
    std::string mountIncarnationID;
    std::string previousPeerSessionBindingHash;
    std::string activePeerSessionBindingHash;
    std::string receiptHash;
    friend bool operator==(const TrustedXPCMountRebindReceipt&, const TrustedXPCMountRebindReceipt&) = default;
};

}  // namespace orvel::trusted_ipc
