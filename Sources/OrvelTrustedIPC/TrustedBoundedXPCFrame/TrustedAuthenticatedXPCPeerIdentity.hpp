#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCContext.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerFacts.hpp"
#include "Platform/CodeSigning/CodeIdentity.hpp"
#include "Platform/XPC/XpcConnectionFacts.hpp"

namespace orvel::trusted_ipc {

// Admits a received message only from code that satisfies the listener's
// requirement profile, and derives the four frame context words from that
// code's identity and the connection's kernel facts. Every refusal is
// TrustedBoundedXPCFrameError(contextMismatch). Every call makes every
// signature check again; only the words derived last on a thread are kept,
// with what they were derived from, and handed out again for the same inputs.
class TrustedAuthenticatedXPCPeerIdentity {
public:
    static constexpr std::string_view contextPurpose = "quillbank-audit-backed-peer-context-v1";

    struct DynamicIdentity {
        std::optional<std::string> teamIdentifier;
        std::string signingIdentifier;
        Bytes uniqueCodeHash;
        friend bool operator==(const DynamicIdentity&, const DynamicIdentity&) = default;
    };

    static TrustedBoundedXPCAdmission admitReceivedMessage(platform::code_signing::CodeIdentity& codeIdentity,
                                                           const TrustedCodeRequirementProfile& profile,
                                                           const platform::xpc::XpcConnectionFacts& connection,
                                                           const platform::xpc::XpcDictionary& message);

    static TrustedBoundedXPCContext currentProcessContext(platform::code_signing::CodeIdentity& codeIdentity,
                                                          const TrustedCodeRequirementProfile& profile,
                                                          const TrustedXPCPeerFacts& peer);

    static DynamicIdentity validatedDynamicIdentity(platform::code_signing::CodeIdentity& codeIdentity,
                                                    const TrustedCodeRequirementProfile& profile,
                                                    const platform::code_signing::CodeHandle& code,
                                                    std::optional<std::string_view> expectedTeam);

    static TrustedBoundedXPCContext context(const TrustedCodeRequirementProfile& profile,
                                            const DynamicIdentity& identity, const TrustedXPCPeerFacts& peer);
};

}  // namespace orvel::trusted_ipc
