#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildIdentity.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// What the activation authority signs: the authorisation's identity, window
// and channel, the build being activated, the 23 binding members, the
// destructive-activation flag and the digests of the eight receipt files.
struct TrustedActivationManifest {
    using Json = platform::json::Json;

    std::int64_t schemaVersion = 0;
    std::string kind;
    std::string activationID;
    std::int64_t issuedAtMs = 0;
    std::int64_t notBeforeMs = 0;
    std::int64_t expiresAtMs = 0;
    std::string updateChannel;
    std::string appBundleID;
    std::string appBuild;
    TrustedBuildIdentity artifactIdentity;
    std::string teamID;
    std::string hostBindingDigest;
    std::string accountBindingDigest;
    std::string namespaceDigest;
    std::string cartridgeVolumeUUID;
    std::string cartridgeBindingDigest;
    std::string cartridgeGenesisViewHint;
    std::string currentViewHash;
    std::string generationID;
    std::string authorityID;
    std::string checkoutID;
    std::int64_t headSequence = 0;
    std::string headReceiptHash;
    std::string routeHash;
    std::string migrationSourceInventoryDigest;
    std::string targetEnrollmentDigest;
    bool compatibilityDomainWasPresent = false;
    std::int64_t protocolFloor = 0;
    std::int64_t protectedStoreSchemaVersion = 0;
    std::string authoritySnapshotDigest;
    std::string cartridgeHeaderDigest;
    std::string cartridgeBackingIdentityDigest;
    std::int64_t cartridgeByteCount = 0;
    std::int64_t cartridgeBlockSize = 0;
    bool destructiveActivationAuthorized = false;
    // Receipt file name to the SHA-256 hex of the file's bytes.
    std::map<std::string, std::string> receiptDigests;

    static constexpr std::array<std::string_view, 36> codingKeys = {
        "schemaVersion",
        "kind",
        "activationID",
        "issuedAtMs",
        "notBeforeMs",
        "expiresAtMs",
        "updateChannel",
        "appBundleID",
        "appBuild",
        "artifactIdentity",
        "teamID",
        "hostBindingDigest",
        "accountBindingDigest",
        "namespaceDigest",
        "cartridgeVolumeUUID",
        "cartridgeBindingDigest",
        "cartridgeGenesisViewHint",
        "currentViewHash",
        "generationID",
        "authorityID",
        "checkoutID",
        "headSequence",
        "headReceiptHash",
        "routeHash",
        "migrationSourceInventoryDigest",
        "targetEnrollmentDigest",
        "compatibilityDomainWasPresent",
        "protocolFloor",
        "protectedStoreSchemaVersion",
        "authoritySnapshotDigest",
        "cartridgeHeaderDigest",
        "cartridgeBackingIdentityDigest",
        "cartridgeByteCount",
        "cartridgeBlockSize",
        "destructiveActivationAuthorized",
        "receiptDigests",
    };
    static std::optional<std::size_t> codingKeyIndex(std::string_view text);

    // Keyed coding form; decoding ignores unknown keys and throws
    // platform::json::JsonError for a missing or mistyped member.
    static TrustedActivationManifest decode(const platform::json::JsonView& object);
    Json encode() const { return jsonObject(); }

    // The 36 fields under their keys: the identity as its JSON object, the
    // receipt digests as an object of texts.
    Json jsonObject() const;
    // The bytes the authority signs: the canonical JSON of `jsonObject()` and
    // nothing else. Throws OrvelE2EEError.
    platform::crypto::Bytes signingPayload() const;

    friend bool operator==(const TrustedActivationManifest&, const TrustedActivationManifest&) = default;
};

}  // namespace orvel::sync_model
