#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// What a caller proves when it commits a staged switch. Built by callers,
// never by the registry. Its digest is the commit's request digest, so the
// order of the retained keys is part of the request: two evidences that list
// the same keys in another order are different requests. Keys on disk:
// `filesystemCutoverReceiptHash`, `retainedOldResourceKeys`,
// `sourceDrainReceiptHash`, `stagedOperationID`, `targetAuthorityID`,
// `targetMountReceiptHash`, `targetPreflightDigest`; every key is required.
struct TrustedUnifiedAuthorityCutoverEvidence {
    std::string stagedOperationID;      // the staging operation's identifier
    std::string targetAuthorityID;      // the authority being made active
    std::string targetPreflightDigest;  // digest of the staged preflight
    std::string sourceDrainReceiptHash;        // 64 hexadecimal digits
    std::string targetMountReceiptHash;        // 64 hexadecimal digits
    std::string filesystemCutoverReceiptHash;  // 64 hexadecimal digits
    // Resource keys still bound to the previously active authority that
    // stay bound after the cutover, in the caller's order.
    std::vector<std::string> retainedOldResourceKeys;

    static auto unifiedFields() {
        using E = TrustedUnifiedAuthorityCutoverEvidence;
        return std::tuple{
            unifiedField("stagedOperationID", &E::stagedOperationID),
            unifiedField("targetAuthorityID", &E::targetAuthorityID),
            unifiedField("targetPreflightDigest", &E::targetPreflightDigest),
            unifiedField("sourceDrainReceiptHash", &E::sourceDrainReceiptHash),
            unifiedField("targetMountReceiptHash", &E::targetMountReceiptHash),
            unifiedField("filesystemCutoverReceiptHash", &E::filesystemCutoverReceiptHash),
            unifiedField("retainedOldResourceKeys", &E::retainedOldResourceKeys),
        };
    }

    // The commit's request digest: lowercase hexadecimal SHA-256 of the
    // canonical bytes. An encoding failure (a text that is not UTF-8) passes on.
    std::string digest() const;

    friend bool operator==(const TrustedUnifiedAuthorityCutoverEvidence&,
                           const TrustedUnifiedAuthorityCutoverEvidence&) = default;
};

}  // namespace orvel::trusted_core_service
