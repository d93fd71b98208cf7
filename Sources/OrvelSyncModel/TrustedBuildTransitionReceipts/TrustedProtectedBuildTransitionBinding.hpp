#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildIdentity.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionOperation.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// The host's protected record of the one build transition it expects: the
// expected side against which a signed transition is compared.
struct TrustedProtectedBuildTransitionBinding {
    using Json = platform::json::Json;

    std::int64_t schemaVersion = 0;
    std::string kind;
    std::string transitionID;
    TrustedBuildTransitionOperation operation = TrustedBuildTransitionOperation::update;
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

    static constexpr std::array<std::string_view, 19> codingKeys = {
        "schemaVersion",
        "kind",
        "transitionID",
        "operation",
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
    };
    static std::optional<std::size_t> codingKeyIndex(std::string_view text);

    // Keyed coding form; decoding ignores unknown keys and throws
    // platform::json::JsonError for a missing or mistyped member or an
    // operation other than "update" and "rollback".
    static TrustedProtectedBuildTransitionBinding decode(const platform::json::JsonView& object);
    Json encode() const { return jsonObject(); }

    Json jsonObject() const;
    // The canonical bytes of `jsonObject()`; throws OrvelE2EEError.
    platform::crypto::Bytes canonicalData() const;

    friend bool operator==(const TrustedProtectedBuildTransitionBinding&,
                           const TrustedProtectedBuildTransitionBinding&) = default;
};

}  // namespace orvel::sync_model
