/*
 * Builds a valid peer and one ready-made reply for each shape the ledger tests need: receipt only,
 * encrypted control result and outbox page. The replies start out not marked as replayed, so a set
 * flag in a test was put there by the ledger.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerAuthorityContext.hpp"
#include "TrustedSyncAgentTestSupport.hpp"

namespace orvel::trusted_ipc::testing {

// A sync-agent peer whose context passes validation; `identity` picks its
// recovery identity hash.
inline TrustedSyncAgentPeerAuthorityContext syncPeer(char identity = '9') {
    // Only the identity hash depends on the argument. Peers '8' and '9' are therefore alike in
    // everything else, and a test that tells them apart does so by that hash.
    return TrustedSyncAgentPeerAuthorityContext{hashOf(identity),
                                                std::string(TrustedXPC::teamIdentifier),
                                                std::string(TrustedXPC::syncAgentBundleIdentifier),
                                                TrustedXPCRole::syncAgent,
                                                501,
                                                std::string(TrustedXPC::syncAgentBundleIdentifier) + "@42"};
}

// The message has a default but counts towards the retained size, so changing its text shifts any
// byte sum that includes it.
inline TrustedSyncAgentReply receiptReply(TrustedSyncAgentOperation operation, const std::string& receiptHash,
                                          const std::string& message = "evidence accepted") {
    return TrustedSyncAgentReply(true, "ok", message, operation, false, receiptHash, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt);
}

inline TrustedSyncAgentReply controlReply(TrustedSyncAgentOperation operation, std::size_t resultBytes,
                                          char receiptDigit = 'c') {
    Bytes result(resultBytes, 0x5c);
    // The hash is taken in its own statement because the result is moved in the next one. Within a
    // single argument list the move could come first and leave nothing to hash.
    std::string resultHash = trustedSyncSHA256(result);
    return TrustedSyncAgentReply(true, "ok", "signed control completed", operation, false, hashOf(receiptDigit),
                                 std::nullopt, std::nullopt, std::move(result), std::move(resultHash));
}

inline TrustedSyncAgentReply pageReply(std::vector<TrustedSyncPublicationOutboxEntry> entries,
                                       std::optional<std::string> nextCursor = std::nullopt) {
    // An empty list is still passed as a present value, which keeps a page without entries
    // distinct from a reply that has no page at all.
    return TrustedSyncAgentReply(true, "ok", "encrypted publication page", TrustedSyncAgentOperation::fetchPublicationOutbox,
                                 false, std::nullopt, std::move(entries), std::move(nextCursor), std::nullopt,
                                 std::nullopt);
}

}  // namespace orvel::trusted_ipc::testing
