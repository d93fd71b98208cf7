#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildIdentity.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The host's stored record of the activation it expects: the format, the
// build being activated and the 23 binding members. A plain value; the
// activation verifier admits one only in its canonical bytes.
struct TrustedActivationProtectedBinding {
    using Json = platform::json::Json;

    std::int64_t schemaVersion = 0;
    std::string kind;
    std::string appBuild;
    TrustedBuildIdentity artifactIdentity;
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

    static constexpr std::array<std::string_view, 27> codingKeys = {
        "schemaVersion",
        "kind",
        "appBuild",
        "artifactIdentity",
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
    };
    static std::optional<std::size_t> codingKeyIndex(std::string_view text);

    // Keyed coding form; decoding ignores unknown keys and throws
    // platform::json::JsonError for a missing or mistyped member.
    static TrustedActivationProtectedBinding decode(const platform::json::JsonView& object);
    Json encode() const { return jsonObject(); }

    // The 27 fields under their keys, the identity as its JSON object.
    Json jsonObject() const;
    // The canonical bytes of `jsonObject()`; throws OrvelE2EEError.
    platform::crypto::Bytes canonicalData() const;

    friend bool operator==(const TrustedActivationProtectedBinding&, const TrustedActivationProtectedBinding&) =
        default;
};

}  // namespace orvel::sync_model
