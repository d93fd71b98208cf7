/*
 * Decides whether two prepared imports are equal by passing each held part to its own comparison:
 * the claim to a local helper, the candidate and the basis to their own operators.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityPreparedImport.hpp"

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityTextEquivalence.hpp"

namespace orvel::trusted_core_service {

namespace {

// Names each compared field by hand, so a field added to the claim has to be added here too, or
// two claims that differ only in it still compare equal.
bool compatibilityClaimsEqual(const trusted_core::TrustedGenesisImportClaim& a,
                              const trusted_core::TrustedGenesisImportClaim& b) {
    const auto same = [](const std::string& x, const std::string& y) {
        // Goes through the shared text rule instead of std::string's ==, so what counts as equal
        // text is decided in one place.
        return TrustedCompatibilityTextEquivalence::equal(x, y);
    };
    return a.version == b.version && same(a.checkoutID, b.checkoutID) && same(a.transactionID, b.transactionID) &&
           same(a.requestID, b.requestID) && same(a.sourceAuthorizationDigest, b.sourceAuthorizationDigest) &&
           same(a.sourceInventoryDigest, b.sourceInventoryDigest) && a.sourceInventoryCount == b.sourceInventoryCount &&
           same(a.sourceMetadataDigest, b.sourceMetadataDigest) && a.sourceMetadataCount == b.sourceMetadataCount &&
           same(a.claimDigest, b.claimDigest);
}

}  // namespace

bool operator==(const TrustedCompatibilityPreparedImport& a, const TrustedCompatibilityPreparedImport& b) {
    if (!compatibilityClaimsEqual(a.genesisClaim_, b.genesisClaim_)) return false;
    if (!(a.preparedProjection_ == b.preparedProjection_)) return false;
    return a.relationshipBasis_ == b.relationshipBasis_;
}

}  // namespace orvel::trusted_core_service
