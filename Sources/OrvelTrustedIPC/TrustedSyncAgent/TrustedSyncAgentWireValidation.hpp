#pragma once

#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentOperation.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

class TrustedSyncAgentReply;

// Field validators of the sync-agent messages; failures are
// TrustedXPCError::invalidRequest(field).
struct TrustedSyncAgentWireValidation {
    static void scopeID(std::string_view value, std::string_view field);
    static void opaqueReference(std::string_view value, std::string_view field);
    static void reply(const TrustedSyncAgentReply& reply, TrustedSyncAgentOperation expectedOperation);

    // Text equality of the protocol: canonically equivalent Unicode texts are
    // equal (ASCII texts compare byte for byte); text that is not UTF-8
    // compares byte for byte.
    static bool sameText(std::string_view a, std::string_view b);

    static bool looksLikeLocalPath(std::string_view value);
    static bool hasBoundedNonFileURIScheme(std::string_view value);
};

// The length-prefixed append of digest inputs.
void trustedSyncAppend(platform::crypto::ByteView data, platform::crypto::Bytes& buffer);
// SHA-256 as 64 lowercase hexadecimal digits.
std::string trustedSyncSHA256(platform::crypto::ByteView data);

}  // namespace orvel::trusted_ipc
