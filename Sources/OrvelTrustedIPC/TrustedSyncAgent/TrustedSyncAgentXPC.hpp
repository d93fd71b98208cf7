/*
 * Compile-time constants shared across the agent; the trust policy and the reply check read their
 * bounds from here, so changing one changes which receipts or replies are accepted.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace orvel::trusted_ipc {

// The sync-agent protocol's named limits.
struct TrustedSyncAgentXPC {
    static constexpr std::int64_t protocolVersion = 1;
    static constexpr std::string_view cipherSuite = "aes-256-gcm";
    static constexpr std::int64_t maximumSignedManifestBytes = 65536;
    static constexpr std::int64_t maximumSealedPublicationBytes = 262144;
    static constexpr std::int64_t maximumEncryptedResultBytes = 65536;
    static constexpr std::int64_t maximumOutboxEntries = 16;
    // Two publications of the maximum sealed size fill a page exactly: 2 x 262144 = 524288.
    static constexpr std::int64_t maximumOutboxPageBytes = 524288;
    static constexpr std::int64_t maximumReplayEntries = 4096;
    static constexpr std::int64_t maximumAuthorityReceiptLifetimeMilliseconds = 300000;
    static constexpr std::int64_t maximumClockSkewMilliseconds = 30000;
};

}  // namespace orvel::trusted_ipc
