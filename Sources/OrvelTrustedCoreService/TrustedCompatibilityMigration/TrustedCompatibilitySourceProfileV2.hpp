/*
 * Describes one migration as a flat record with the source inventory nested inside it, and maps
 * its members to JSON keys through one field list. The signing payload of a signed record is its
 * canonical bytes, so the keys and values listed here shape what gets signed. Equality is handed
 * to the shared field coding.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityFreezeKind.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceInventory.hpp"

namespace orvel::trusted_core_service {

// One migration as an authority signs it: which legacy source moves to which
// target, how it is frozen and when the profile is valid. Built memberwise;
// nothing is checked (an expiry before the issue time included).
struct TrustedCompatibilitySourceProfileV2 {
    // Counts separately from the nested inventory's schema version, which is 7; changing one does
    // not change the other.
    static constexpr std::int64_t schemaVersion = 3;

    std::int64_t version = schemaVersion;  // JSON key "schemaVersion"
    std::string transactionID;
    // Zero is the default and also root's ID on Unix systems, so the value alone does not tell
    // whether it was set.
    std::uint32_t sourceUserID = 0;
    std::string sourceAccountID;
    std::string sourceProfileID;
    std::string sourceProfileAuthorityDigest;
    std::string sourceRepositoryID;
    std::string sourceRef;
    std::int64_t sourceEpoch = 0;
    std::string sourceSemanticCommitID;
    // Held by value, so a copied profile carries its own inventory and later changes to the
    // original do not reach it.
    TrustedCompatibilitySourceInventory sourceInventory;
    // The four target identifiers are all plain strings; in positional initialization the compiler
    // cannot notice two of them swapped.
    std::string targetAuthorityID;
    std::string targetAccountID;
    std::string targetCheckoutID;
    std::string targetNamespaceID;
    // A profile carries this kind unless its builder picks another.
    TrustedCompatibilityFreezeKind freezeKind = TrustedCompatibilityFreezeKind::offlineNextBoot;
    std::int64_t issuedAtMilliseconds = 0;
    std::int64_t expiresAtMilliseconds = 0;

    // A member missing from this list stays out of whatever is produced from it, so extend both
    // together. Renaming a key alters the encoded record even when no value changes.
    static constexpr auto compatibilityFields() {
        using P = TrustedCompatibilitySourceProfileV2;
        return std::tuple{
            compatibilityField("schemaVersion", &P::version),
            compatibilityField("transactionID", &P::transactionID),
            compatibilityField("sourceUserID", &P::sourceUserID),
            compatibilityField("sourceAccountID", &P::sourceAccountID),
            compatibilityField("sourceProfileID", &P::sourceProfileID),
            compatibilityField("sourceProfileAuthorityDigest", &P::sourceProfileAuthorityDigest),
            compatibilityField("sourceRepositoryID", &P::sourceRepositoryID),
            compatibilityField("sourceRef", &P::sourceRef),
            compatibilityField("sourceEpoch", &P::sourceEpoch),
            compatibilityField("sourceSemanticCommitID", &P::sourceSemanticCommitID),
            compatibilityField("sourceInventory", &P::sourceInventory),
            compatibilityField("targetAuthorityID", &P::targetAuthorityID),
            compatibilityField("targetAccountID", &P::targetAccountID),
            compatibilityField("targetCheckoutID", &P::targetCheckoutID),
            compatibilityField("targetNamespaceID", &P::targetNamespaceID),
            compatibilityField("freezeKind", &P::freezeKind),
            compatibilityField("issuedAtMilliseconds", &P::issuedAtMilliseconds),
            compatibilityField("expiresAtMilliseconds", &P::expiresAtMilliseconds),
        };
    }

    // Defined as a friend inside the struct, so it is found through its argument types and does
    // not join unrelated comparisons.
    friend bool operator==(const TrustedCompatibilitySourceProfileV2& a, const TrustedCompatibilitySourceProfileV2& b) {
        return compatibilityEqual(a, b);
    }
};

}  // namespace orvel::trusted_core_service
