#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildIdentity.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionOperation.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// What the authority signs for a build transition: its identity, direction,
// window, channel and signer, the bound members of the protected binding,
// the destructive-transition flag and the digests of the five receipts.
struct TrustedBuildTransitionManifest {
    using Json = platform::json::Json;

    std::int64_t schemaVersion = 0;
    std::string kind;
    std::string transitionID;
    TrustedBuildTransitionOperation operation = TrustedBuildTransitionOperation::update;
    std::int64_t issuedAtMs = 0;
    std::int64_t notBeforeMs = 0;
    std::int64_t expiresAtMs = 0;
    std::string updateChannel;
    std::string appBundleID;
    std::string teamID;
    std::string hostBindingDigest;
    std::string accountBindingDigest;
    std::string namespaceDigest;
    TrustedBuildIdentity current;
    TrustedBuildIdentity target;
    std::int64_t currentProtocolFloor = 0;
    std::int64_t targetProtocolFloor = 0;
    std::int64_t currentProtectedStoreSchemaVersion = 0;
    std::int64_t targetProtectedStoreSchemaVersion = 0;
    std::string authorityKeyringDigest;
    std::string drainedAuthorityDigest;
    std::string forwardAuthorizationDigest;
    std::string targetArtifactDigest;
    std::string rollbackArtifactDigest;
    std::string rollbackAuthorizationDigest;
    bool destructiveTransitionAuthorized = false;
    std::map<std::string, std::string> receiptDigests;

    static constexpr std::array<std::string_view, 27> codingKeys = {
        "schemaVersion",
        "kind",
        "transitionID",
        "operation",
        "issuedAtMs",
        "notBeforeMs",
        "expiresAtMs",
        "updateChannel",
        "appBundleID",
        "teamID",
        "hostBindingDigest",
        "accountBindingDigest",
        "namespaceDigest",
        "current",
        "target",
        "currentProtocolFloor",
        "targetProtocolFloor",
        "currentProtectedStoreSchemaVersion",
        "targetProtectedStoreSchemaVersion",
        "authorityKeyringDigest",
        "drainedAuthorityDigest",
        "forwardAuthorizationDigest",
        "targetArtifactDigest",
        "rollbackArtifactDigest",
        "rollbackAuthorizationDigest",
        "destructiveTransitionAuthorized",
        "receiptDigests",
    };
    static std::optional<std::size_t> codingKeyIndex(std::string_view text);

    static TrustedBuildTransitionManifest decode(const platform::json::JsonView& object);
    Json encode() const { return jsonObject(); }

    // The 27 fields under their keys: the operation as its text, the builds
    // as identity objects, the receipt digests as an object of texts.
    Json jsonObject() const;
    // The bytes the authority signs: the canonical JSON of `jsonObject()`.
    // Throws OrvelE2EEError.
    platform::crypto::Bytes signingPayload() const;

    friend bool operator==(const TrustedBuildTransitionManifest&, const TrustedBuildTransitionManifest&) = default;
};

}  // namespace orvel::sync_model
