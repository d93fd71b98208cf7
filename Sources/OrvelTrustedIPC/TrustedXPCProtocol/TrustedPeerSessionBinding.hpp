#pragma once

#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerFacts.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

// The session binding digest: profile, both builds, the peer's facts and
// both nonces, as lowercase hex SHA-256.
struct TrustedPeerSessionBinding {
    static constexpr std::string_view domain = "quillbank-peer-session-binding-v2";
    static std::string hash(const TrustedCodeRequirementProfile& profile, std::string_view authenticatedBuild,
                            std::string_view serviceBuild, const TrustedXPCPeerFacts& peer,
                            platform::crypto::ByteView clientNonce, platform::crypto::ByteView serverNonce);
};

// The peer's recovery identity: stable across sessions of the same role and
// effective user.
struct TrustedPeerRecoveryIdentity {
    static constexpr std::string_view domain = "quillbank-peer-recovery-identity-v1";
    static std::string hash(const TrustedCodeRequirementProfile& profile, const TrustedXPCPeerFacts& peer);
};

}  // namespace orvel::trusted_ipc
