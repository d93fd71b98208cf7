#pragma once

#include <cstdint>
#include <string>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildIdentity.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The verified activation plan: the administrator's only description of what
// to activate. Every admission, device probe, mount receipt, journal and
// rollback authorization binds to its canonical digest. A plain value:
// decoding checks only the JSON types; `validatedPlanDigest` checks the rest.
struct TrustedActivationAdminPlan {
    using Json = platform::json::Json;

    std::string activationID;
    std::string verificationEvidenceDigest;
    TrustedBuildIdentity appArtifact;
    std::string adminCodeIdentity;
    std::string adminCodeDigest;
    std::string hostBindingDigest;
    std::string accountBindingDigest;
    std::string namespaceDigest;
    std::string compatibilitySourceInventoryDigest;
    std::string targetEnrollmentDigest;
    bool compatibilityDomainWasPresent = false;
    std::string authoritySnapshotDigest;
    std::string currentViewHash;
    std::string generationID;
    std::string cartridgeVolumeUUID;
    std::string cartridgeBindingDigest;
    std::string cartridgeHeaderDigest;
    std::string cartridgeBackingIdentityDigest;
    std::int64_t cartridgeByteCount = 0;
    std::int64_t cartridgeBlockSize = 0;
    std::int64_t protocolFloor = 0;
    std::int64_t protectedStoreSchemaVersion = 0;

    // Keyed coding under the field names; decoding ignores unknown keys and
    // throws platform::json::JsonError for a missing member or a wrong type.
    static TrustedActivationAdminPlan decode(const platform::json::JsonView& object);
    Json encode() const;

    // The 22 members hashed by `canonicalDigest`: every field under its name,
    // `appArtifact` as its seven texts, nothing added.
    Json canonicalObject() const;
    // SHA-256 of the canonical text of `canonicalObject`, 64 lowercase
    // hexadecimal digits. Validates nothing; a refusal of the canonical
    // writer passes through.
    std::string canonicalDigest() const;

    friend bool operator==(const TrustedActivationAdminPlan&, const TrustedActivationAdminPlan&) = default;
};

// Checks every rule of the plan and returns its canonical digest. The first
// failed rule throws TrustedActivationAdminError::invalidAdmission("activation
// plan is malformed"). Pure.
std::string validatedPlanDigest(const TrustedActivationAdminPlan& plan);

}  // namespace orvel::sync_model
