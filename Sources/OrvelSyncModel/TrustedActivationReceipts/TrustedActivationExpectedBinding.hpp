#pragma once

#include <cstdint>
#include <string>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildIdentity.hpp"

namespace orvel::sync_model {

// What the host expects of an activation manifest: the application, its
// build and team, the 23 binding members and the digest of the pinned
// authority keyring. Memberwise, validates nothing; the activation verifier
// derives one from a protected binding and the pinned keyring digest.
struct TrustedActivationExpectedBinding {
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
    // SHA-256 hex of the authority keyring the host has pinned: the only
    // keyring whose keys may sign an activation for it.
    std::string authorityKeyringDigest;

    friend bool operator==(const TrustedActivationExpectedBinding&, const TrustedActivationExpectedBinding&) = default;
};

}  // namespace orvel::sync_model
