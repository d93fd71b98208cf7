/*
 * Builds, serializes and checks four linked records of a genesis import. A claim describes the
 * source, a binding names a claim digest and describes the target, an imported authorization joins
 * fields of both, and an acknowledgement names the authorization's digest. Making a record fills
 * its fields first and then seals them with a digest over everything but the digest itself.
 * Reading one from JSON only copies, so a verify method must follow, which recomputes the digest
 * or compares the record with a derived one. The validate methods check form and counts without
 * that comparison.
 */
#include "OrvelTrustedCore/TrustedGenesisImportRecords.hpp"

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"

namespace orvel::trusted_core {

namespace {

constexpr std::int64_t kMaximumGenesisTokenCharacters = 128;

// Uses the inventory hasher's own test, so one rule decides what a digest looks like in all these
// records.
bool isDigest(std::string_view text) { return TrustedSupportedNamespaceInventoryHasher::isHash(text); }

// The field text ends up in the error, so it should tell which digest was malformed.
void requireDigest(std::string_view text, const char* field) {
    if (!isDigest(text)) {
        throw TrustedViewStoreError::invalidInput(field);
    }
}

// An inventory count and its metadata count: within the store's entry limit
// and equal.
bool countsFit(std::int64_t inventoryCount, std::int64_t metadataCount, const TrustedViewStoreLimits& limits) {
    // With a limit of 100000, counts 3 and 3 fit and so do 0 and 0, while 3 and 2, -1 and -1, or
    // 100001 and 100001 do not. The metadata count needs no range test of its own, since it must
    // equal a count already in range.
    return inventoryCount >= 0 && inventoryCount <= limits.maximumGenerationEntries && metadataCount == inventoryCount;
}

// Collects the fields the claim digest covers. They are filled by position and many neighbours are
// strings, so a swapped pair would still compile yet change the digest, and stored claims would no
// longer verify. claimDigest is left out because it is the result.
internal::GenesisImportClaimIdentity identityOf(const TrustedGenesisImportClaim& claim) {
    return {claim.version,
            claim.checkoutID,
            claim.transactionID,
            claim.requestID,
            claim.sourceAuthorizationDigest,
            claim.sourceInventoryDigest,
            claim.sourceInventoryCount,
            claim.sourceMetadataDigest,
            claim.sourceMetadataCount};
}

// Includes the claim digest, which ties the binding to one claim: a different claimDigest leads to
// a different bindingDigest.
internal::GenesisImportBindingIdentity identityOf(const TrustedGenesisImportBinding& binding) {
    return {binding.version,
            binding.checkoutID,
            binding.claimDigest,
            binding.relationshipEnvelopeDigest,
            binding.targetEnrollmentDigest,
            binding.targetView,
            binding.targetInventoryDigest,
            binding.targetInventoryCount,
            binding.targetMetadataDigest,
            binding.targetMetadataCount};
}

// Covers the claim and binding digests next to the fields copied from those records, so a change
// to a copied field shows in the authorization digest even when the linked digests are untouched.
internal::GenesisImportedAuthorizationIdentity identityOf(const TrustedGenesisImportedAuthorization& authorization) {
    return {authorization.version,
            authorization.checkoutID,
            authorization.transactionID,
            authorization.requestID,
            authorization.claimDigest,
            authorization.relationshipEnvelopeDigest,
            authorization.bindingDigest,
            authorization.targetEnrollmentDigest,
            authorization.targetView,
            authorization.targetInventoryDigest,
            authorization.targetInventoryCount,
            authorization.targetMetadataDigest,
            authorization.targetMetadataCount};
}

// The shortest identity: request id, target view and counts are not in it directly but are covered
// through importedAuthorizationDigest.
internal::GenesisImportAcknowledgementIdentity identityOf(const TrustedGenesisImportAcknowledgement& acknowledgement) {
    return {acknowledgement.version,       acknowledgement.checkoutID,
            acknowledgement.transactionID, acknowledgement.relationshipEnvelopeDigest,
            acknowledgement.bindingDigest, acknowledgement.importedAuthorizationDigest};
}

}  // namespace

// The field version is stored under the key "schemaVersion". fromJson looks members up by key, so
// a renamed key must change in both.
Json TrustedGenesisImportClaim::toJson() const {
    return Json{{"schemaVersion", version},
                {"checkoutID", checkoutID},
                {"transactionID", transactionID},
                {"requestID", requestID},
                {"sourceAuthorizationDigest", sourceAuthorizationDigest},
                {"sourceInventoryDigest", sourceInventoryDigest},
                {"sourceInventoryCount", sourceInventoryCount},
                {"sourceMetadataDigest", sourceMetadataDigest},
                {"sourceMetadataCount", sourceMetadataCount},
                {"claimDigest", claimDigest}};
}

// Copies the stored claimDigest as written and does not recompute it, so a changed field goes
// unnoticed until verifyStored compares the two.
TrustedGenesisImportClaim TrustedGenesisImportClaim::fromJson(const JsonView& view) {
    TrustedGenesisImportClaim claim;
    claim.version = view.int64("schemaVersion");
    claim.checkoutID = view.string("checkoutID");
    claim.transactionID = view.string("transactionID");
    claim.requestID = view.string("requestID");
    claim.sourceAuthorizationDigest = view.string("sourceAuthorizationDigest");
    claim.sourceInventoryDigest = view.string("sourceInventoryDigest");
    claim.sourceInventoryCount = view.int64("sourceInventoryCount");
    claim.sourceMetadataDigest = view.string("sourceMetadataDigest");
    claim.sourceMetadataCount = view.int64("sourceMetadataCount");
    claim.claimDigest = view.string("claimDigest");
    return claim;
}

// Takes the strings by value and moves them in. Counts and digest forms are not checked here;
// validateFields does that.
TrustedGenesisImportClaim TrustedGenesisImportClaim::make(std::string checkoutID, std::string transactionID,
                                                          std::string requestID, std::string sourceAuthorizationDigest,
                                                          std::string sourceInventoryDigest,
                                                          std::int64_t sourceInventoryCount,
                                                          std::string sourceMetadataDigest,
                                                          std::int64_t sourceMetadataCount) {
    // The last member stays empty until the other fields are in place, as the digest is computed
    // from the filled record.
    TrustedGenesisImportClaim claim{schemaVersion,
                                    std::move(checkoutID),
                                    std::move(transactionID),
                                    std::move(requestID),
                                    std::move(sourceAuthorizationDigest),
                                    std::move(sourceInventoryDigest),
                                    sourceInventoryCount,
                                    std::move(sourceMetadataDigest),
                                    sourceMetadataCount,
                                    {}};
    claim.claimDigest = claim.computedClaimDigest();
    return claim;
}

// Works from the current fields on each call and ignores the stored claimDigest, which is what
// lets verifyStored compare the two.
std::string TrustedGenesisImportClaim::computedClaimDigest() const { return identityOf(*this).digest(); }

namespace {

// Shared by validateFields and verifyStored. The first bad field decides the error, so the ids are
// reported before the digests.
void validateClaimTokensAndDigests(const TrustedGenesisImportClaim& claim) {
    TrustedStoreDisk::validateToken(claim.transactionID, "genesis transaction id", kMaximumGenesisTokenCharacters);
    TrustedStoreDisk::validateToken(claim.requestID, "genesis request id", kMaximumGenesisTokenCharacters);
    requireDigest(claim.sourceAuthorizationDigest, "source authorization digest");
    requireDigest(claim.sourceInventoryDigest, "source inventory digest");
    requireDigest(claim.sourceMetadataDigest, "source metadata digest");
}

}  // namespace

// Does not look at version, checkoutID or claimDigest; those are compared in verifyStored, which
// is given the store's checkout.
void TrustedGenesisImportClaim::validateFields(const TrustedViewStoreLimits& limits) const {
    validateClaimTokensAndDigests(*this);
    // Unequal counts are reported as limitExceeded too: 5 inventory entries with a metadata count
    // of 4 fail here even under a large limit.
    if (!countsFit(sourceInventoryCount, sourceMetadataCount, limits)) {
        throw TrustedViewStoreError::limitExceeded("source inventory");
    }
}

void TrustedGenesisImportClaim::verifyStored(std::string_view storeCheckoutID,
                                             const TrustedViewStoreLimits& limits) const {
    // The tests run left to right and stop at the first failure, so the digest is recomputed only
    // for a claim whose version, checkout and counts already fit. Comparing the checkout id keeps
    // a well-formed claim of another store from passing.
    if (version != schemaVersion || checkoutID != storeCheckoutID ||
        !countsFit(sourceInventoryCount, sourceMetadataCount, limits) || claimDigest != computedClaimDigest()) {
        throw TrustedViewStoreError::corruptStore("genesis claim");
    }
    // A matching digest shows only that fields and digest agree, not that the fields are well
    // formed, so their shape is checked as well. A malformed digest field found here raises
    // invalidInput, not corruptStore.
    validateClaimTokensAndDigests(*this);
}

// targetView is nested as an object of its own through its toJson, while the other members are
// plain numbers and strings.
Json TrustedGenesisImportBinding::toJson() const {
    return Json{{"schemaVersion", version},
                {"checkoutID", checkoutID},
                {"claimDigest", claimDigest},
                {"relationshipEnvelopeDigest", relationshipEnvelopeDigest},
                {"targetEnrollmentDigest", targetEnrollmentDigest},
                {"targetView", targetView.toJson()},
                {"targetInventoryDigest", targetInventoryDigest},
                {"targetInventoryCount", targetInventoryCount},
                {"targetMetadataDigest", targetMetadataDigest},
                {"targetMetadataCount", targetMetadataCount},
                {"bindingDigest", bindingDigest}};
}

TrustedGenesisImportBinding TrustedGenesisImportBinding::fromJson(const JsonView& view) {
    TrustedGenesisImportBinding binding;
    binding.version = view.int64("schemaVersion");
    binding.checkoutID = view.string("checkoutID");
    binding.claimDigest = view.string("claimDigest");
    binding.relationshipEnvelopeDigest = view.string("relationshipEnvelopeDigest");
    binding.targetEnrollmentDigest = view.string("targetEnrollmentDigest");
    // The nested object is read by the coordinate's own fromJson, the counterpart of the
    // targetView.toJson call above.
    binding.targetView = TrustedProjectionViewCoordinate::fromJson(view.at("targetView"));
    binding.targetInventoryDigest = view.string("targetInventoryDigest");
    binding.targetInventoryCount = view.int64("targetInventoryCount");
    binding.targetMetadataDigest = view.string("targetMetadataDigest");
    binding.targetMetadataCount = view.int64("targetMetadataCount");
    binding.bindingDigest = view.string("bindingDigest");
    return binding;
}

// The claim is referred to by digest alone, so this method cannot tell whether such a claim
// exists.
TrustedGenesisImportBinding TrustedGenesisImportBinding::make(
    std::string checkoutID, std::string claimDigest, std::string relationshipEnvelopeDigest,
    std::string targetEnrollmentDigest, TrustedProjectionViewCoordinate targetView, std::string targetInventoryDigest,
    std::int64_t targetInventoryCount, std::string targetMetadataDigest, std::int64_t targetMetadataCount) {
    TrustedGenesisImportBinding binding{schemaVersion,
                                        std::move(checkoutID),
                                        std::move(claimDigest),
                                        std::move(relationshipEnvelopeDigest),
                                        std::move(targetEnrollmentDigest),
                                        std::move(targetView),
                                        std::move(targetInventoryDigest),
                                        targetInventoryCount,
                                        std::move(targetMetadataDigest),
                                        targetMetadataCount,
                                        {}};
    // Must follow the last change to a field: editing the binding later leaves a digest that
    // verifyStored refuses.
    binding.bindingDigest = binding.computedBindingDigest();
    return binding;
}

std::string TrustedGenesisImportBinding::computedBindingDigest() const { return identityOf(*this).digest(); }

// Tests the form of the five digests the binding takes in, then the counts, so a malformed digest
// is reported before a count problem. bindingDigest is not among them; it is derived, and
// verifyStored recomputes it.
void TrustedGenesisImportBinding::validateFields(const TrustedViewStoreLimits& limits) const {
    requireDigest(claimDigest, "genesis claim digest");
    requireDigest(relationshipEnvelopeDigest, "migration relationship digest");
    requireDigest(targetEnrollmentDigest, "target enrollment digest");
    requireDigest(targetInventoryDigest, "target inventory digest");
    requireDigest(targetMetadataDigest, "target metadata digest");
    if (!countsFit(targetInventoryCount, targetMetadataCount, limits)) {
        throw TrustedViewStoreError::limitExceeded("target inventory");
    }
}

void TrustedGenesisImportBinding::verifyStored(std::string_view storeCheckoutID,
                                               const TrustedViewStoreLimits& limits) const {
    // Unlike the claim's check, this one does not test the form of the digest fields: a match
    // shows only that they agree with bindingDigest. validateTargetDigests is the separate step
    // for the form of the target's digests.
    if (version != schemaVersion || checkoutID != storeCheckoutID ||
        !countsFit(targetInventoryCount, targetMetadataCount, limits) || bindingDigest != computedBindingDigest()) {
        throw TrustedViewStoreError::corruptStore("genesis binding");
    }
}

// Repeats the digest tests of validateFields except the one for claimDigest, and leaves out the
// counts, so it needs no limits.
void TrustedGenesisImportBinding::validateTargetDigests() const {
    requireDigest(relationshipEnvelopeDigest, "migration relationship digest");
    requireDigest(targetEnrollmentDigest, "target enrollment digest");
    requireDigest(targetInventoryDigest, "target inventory digest");
    requireDigest(targetMetadataDigest, "target metadata digest");
}

// Writes the fields shared with the claim and the binding in full, so the record can be read
// without loading either.
Json TrustedGenesisImportedAuthorization::toJson() const {
    return Json{{"schemaVersion", version},
                {"checkoutID", checkoutID},
                {"transactionID", transactionID},
                {"requestID", requestID},
                {"claimDigest", claimDigest},
                {"relationshipEnvelopeDigest", relationshipEnvelopeDigest},
                {"bindingDigest", bindingDigest},
                {"targetEnrollmentDigest", targetEnrollmentDigest},
                {"targetView", targetView.toJson()},
                {"targetInventoryDigest", targetInventoryDigest},
                {"targetInventoryCount", targetInventoryCount},
                {"targetMetadataDigest", targetMetadataDigest},
                {"targetMetadataCount", targetMetadataCount},
                {"authorizationDigest", authorizationDigest}};
}

// The digest is copied and not tested; verifyStaged judges the result by comparing it with a
// derived record.
TrustedGenesisImportedAuthorization TrustedGenesisImportedAuthorization::fromJson(const JsonView& view) {
    TrustedGenesisImportedAuthorization authorization;
    authorization.version = view.int64("schemaVersion");
    authorization.checkoutID = view.string("checkoutID");
    authorization.transactionID = view.string("transactionID");
    authorization.requestID = view.string("requestID");
    authorization.claimDigest = view.string("claimDigest");
    authorization.relationshipEnvelopeDigest = view.string("relationshipEnvelopeDigest");
    authorization.bindingDigest = view.string("bindingDigest");
    authorization.targetEnrollmentDigest = view.string("targetEnrollmentDigest");
    authorization.targetView = TrustedProjectionViewCoordinate::fromJson(view.at("targetView"));
    authorization.targetInventoryDigest = view.string("targetInventoryDigest");
    authorization.targetInventoryCount = view.int64("targetInventoryCount");
    authorization.targetMetadataDigest = view.string("targetMetadataDigest");
    authorization.targetMetadataCount = view.int64("targetMetadataCount");
    authorization.authorizationDigest = view.string("authorizationDigest");
    return authorization;
}

// Derives the whole record from its arguments, so equal inputs give equal records, which
// verifyStaged depends on. The claim digest comes from claim and not from binding.claimDigest, and
// the two are not compared here, so the caller must pass a pair that belongs together.
TrustedGenesisImportedAuthorization TrustedGenesisImportedAuthorization::make(
    std::string checkoutID, const TrustedGenesisImportClaim& claim, const TrustedGenesisImportBinding& binding) {
    TrustedGenesisImportedAuthorization authorization{schemaVersion,
                                                      std::move(checkoutID),
                                                      claim.transactionID,
                                                      claim.requestID,
                                                      claim.claimDigest,
                                                      binding.relationshipEnvelopeDigest,
                                                      binding.bindingDigest,
                                                      binding.targetEnrollmentDigest,
                                                      binding.targetView,
                                                      binding.targetInventoryDigest,
                                                      binding.targetInventoryCount,
                                                      binding.targetMetadataDigest,
                                                      binding.targetMetadataCount,
                                                      {}};
    authorization.authorizationDigest = authorization.computedAuthorizationDigest();
    return authorization;
}

// Also runs inside verifyStaged through make, where it covers the expected fields and not those of
// the record under test.
std::string TrustedGenesisImportedAuthorization::computedAuthorizationDigest() const {
    return identityOf(*this).digest();
}

// Every field equal to the derived record's, the digest included, is the
// same as every field equal to its source and a digest that recomputes.
void TrustedGenesisImportedAuthorization::verifyStaged(std::string_view storeCheckoutID,
                                                       const TrustedGenesisImportClaim& claim,
                                                       const TrustedGenesisImportBinding& binding) const {
    // One differing field is enough, including version, which make sets to schemaVersion. The
    // failure is a conflict, where the verifyStored methods report corruptStore.
    if (*this != make(std::string(storeCheckoutID), claim, binding)) {
        throw TrustedViewStoreError::conflict("genesis acknowledgement mismatch");
    }
}

// importedAuthorizationDigest holds the authorization's authorizationDigest under another name;
// the authorization itself is not embedded.
Json TrustedGenesisImportAcknowledgement::toJson() const {
    return Json{{"schemaVersion", version},
                {"checkoutID", checkoutID},
                {"transactionID", transactionID},
                {"relationshipEnvelopeDigest", relationshipEnvelopeDigest},
                {"bindingDigest", bindingDigest},
                {"importedAuthorizationDigest", importedAuthorizationDigest},
                {"acknowledgementDigest", acknowledgementDigest}};
}

TrustedGenesisImportAcknowledgement TrustedGenesisImportAcknowledgement::fromJson(const JsonView& view) {
    TrustedGenesisImportAcknowledgement acknowledgement;
    acknowledgement.version = view.int64("schemaVersion");
    acknowledgement.checkoutID = view.string("checkoutID");
    acknowledgement.transactionID = view.string("transactionID");
    acknowledgement.relationshipEnvelopeDigest = view.string("relationshipEnvelopeDigest");
    acknowledgement.bindingDigest = view.string("bindingDigest");
    acknowledgement.importedAuthorizationDigest = view.string("importedAuthorizationDigest");
    acknowledgement.acknowledgementDigest = view.string("acknowledgementDigest");
    return acknowledgement;
}

// This overload seals the record; the one below only picks its arguments. All five parameters are
// strings, so a swapped pair would compile and be sealed into the digest unnoticed.
TrustedGenesisImportAcknowledgement TrustedGenesisImportAcknowledgement::make(std::string checkoutID,
                                                                              std::string transactionID,
                                                                              std::string relationshipEnvelopeDigest,
                                                                              std::string bindingDigest,
                                                                              std::string importedAuthorizationDigest) {
    TrustedGenesisImportAcknowledgement acknowledgement{schemaVersion,
                                                        std::move(checkoutID),
                                                        std::move(transactionID),
                                                        std::move(relationshipEnvelopeDigest),
                                                        std::move(bindingDigest),
                                                        std::move(importedAuthorizationDigest),
                                                        {}};
    acknowledgement.acknowledgementDigest = acknowledgement.computedAcknowledgementDigest();
    return acknowledgement;
}

// Takes the link fields from the authorization, so the acknowledgement names the same transaction,
// relationship and binding. The checkout id is passed separately and is not compared with
// authorization.checkoutID.
TrustedGenesisImportAcknowledgement TrustedGenesisImportAcknowledgement::make(
    std::string checkoutID, const TrustedGenesisImportedAuthorization& authorization) {
    return make(std::move(checkoutID), authorization.transactionID, authorization.relationshipEnvelopeDigest,
                authorization.bindingDigest, authorization.authorizationDigest);
}

// Covers importedAuthorizationDigest, so a change in the authorization's digest carries through to
// this one.
std::string TrustedGenesisImportAcknowledgement::computedAcknowledgementDigest() const {
    return identityOf(*this).digest();
}

// Ties the acknowledgement to the claim by transaction id and to the binding by two digests. No
// authorization is passed in, so importedAuthorizationDigest is tested for its form and not
// against a record.
void TrustedGenesisImportAcknowledgement::verifyStored(std::string_view storeCheckoutID,
                                                       const TrustedGenesisImportClaim& claim,
                                                       const TrustedGenesisImportBinding& binding) const {
    // The claim and the binding serve as the yardstick and are not checked themselves, so they
    // should have been verified before this call.
    if (version != schemaVersion || checkoutID != storeCheckoutID || transactionID != claim.transactionID ||
        relationshipEnvelopeDigest != binding.relationshipEnvelopeDigest || bindingDigest != binding.bindingDigest ||
        !isDigest(importedAuthorizationDigest) || acknowledgementDigest != computedAcknowledgementDigest()) {
        throw TrustedViewStoreError::corruptStore("genesis acknowledgement");
    }
}

}  // namespace orvel::trusted_core
