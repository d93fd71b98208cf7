/*
 * Turns four identity structs to and from JSON and takes their digests. The digests form a chain:
 * a claim digest goes into the binding, claim and binding digests go into the imported
 * authorization, and the acknowledgement holds the binding and imported authorization digests.
 * They therefore have to be computed in that order, since a digest string is copied in as a plain
 * field and is not derived here. Each toJson and its fromJson must use the same key spellings, and
 * because those keys belong to the preimage, respelling one changes the digest as well.
 */
#include "OrvelTrustedCore/TrustedStoreInternal/GenesisImportIdentities.hpp"

namespace orvel::trusted_core::internal {


Json GenesisImportClaimIdentity::toJson() const {
    // The member checkoutID goes out as "checkoutId" and requestID as "requestId", while
    // transactionID keeps its capitals; fromJson looks up these exact spellings.
    return Json{{"version", version},
                {"checkoutId", checkoutID},
                {"transactionID", transactionID},
                {"requestId", requestID},
                {"sourceAuthorizationDigest", sourceAuthorizationDigest},
                {"sourceInventoryDigest", sourceInventoryDigest},
                {"sourceInventoryCount", sourceInventoryCount},
                {"sourceMetadataDigest", sourceMetadataDigest},
                {"sourceMetadataCount", sourceMetadataCount}};
}

GenesisImportClaimIdentity GenesisImportClaimIdentity::fromJson(const JsonView& view) {
    GenesisImportClaimIdentity identity;
    // Replaces the schemaVersion default with whatever number the input holds, with no comparison
    // here, so the version read is also the one that a later digest covers.
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.transactionID = view.string("transactionID");
    identity.requestID = view.string("requestId");
    identity.sourceAuthorizationDigest = view.string("sourceAuthorizationDigest");
    identity.sourceInventoryDigest = view.string("sourceInventoryDigest");
    // Counts are taken as signed 64-bit numbers and are not compared with the inventory or
    // metadata they describe.
    identity.sourceInventoryCount = view.int64("sourceInventoryCount");
    identity.sourceMetadataDigest = view.string("sourceMetadataDigest");
    identity.sourceMetadataCount = view.int64("sourceMetadataCount");
    return identity;
}

// Computed anew from the current fields on every call. Changing a field afterwards, say
// sourceInventoryCount from 3 to 4, leaves a claimDigest already copied into a binding at its old
// value.
std::string GenesisImportClaimIdentity::digest() const { return TrustedCanonical::digest(*this); }

// Carries neither transactionID nor requestId. Both reach a binding digest only through
// claimDigest, whose own preimage holds them, so two bindings for different transactions differ by
// that field.
Json GenesisImportBindingIdentity::toJson() const {
    return Json{{"version", version},
                {"checkoutId", checkoutID},
                {"claimDigest", claimDigest},
                {"relationshipEnvelopeDigest", relationshipEnvelopeDigest},
                {"targetEnrollmentDigest", targetEnrollmentDigest},
                {"targetView", targetView.toJson()},
                {"targetInventoryDigest", targetInventoryDigest},
                {"targetInventoryCount", targetInventoryCount},
                {"targetMetadataDigest", targetMetadataDigest},
                {"targetMetadataCount", targetMetadataCount}};
}

GenesisImportBindingIdentity GenesisImportBindingIdentity::fromJson(const JsonView& view) {
    GenesisImportBindingIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.claimDigest = view.string("claimDigest");
    identity.relationshipEnvelopeDigest = view.string("relationshipEnvelopeDigest");
    identity.targetEnrollmentDigest = view.string("targetEnrollmentDigest");
    // The one nested object among the keys: at() yields the view of its sub-object and the
    // coordinate type parses it, mirroring targetView.toJson() above.
    identity.targetView = TrustedProjectionViewCoordinate::fromJson(view.at("targetView"));
    identity.targetInventoryDigest = view.string("targetInventoryDigest");
    identity.targetInventoryCount = view.int64("targetInventoryCount");
    identity.targetMetadataDigest = view.string("targetMetadataDigest");
    identity.targetMetadataCount = view.int64("targetMetadataCount");
    return identity;
}

// Covers claimDigest as a string, so the claim's digest has to be final before this is called.
std::string GenesisImportBindingIdentity::digest() const { return TrustedCanonical::digest(*this); }

// Writes the ten keys of the binding plus transactionID, requestId and bindingDigest. The target
// fields are thus covered twice, directly and through bindingDigest, and a caller has to fill both
// structs with the same values for them to agree.
Json GenesisImportedAuthorizationIdentity::toJson() const {
    return Json{{"version", version},
                {"checkoutId", checkoutID},
                {"transactionID", transactionID},
                {"requestId", requestID},
                {"claimDigest", claimDigest},
                {"relationshipEnvelopeDigest", relationshipEnvelopeDigest},
                {"bindingDigest", bindingDigest},
                {"targetEnrollmentDigest", targetEnrollmentDigest},
                {"targetView", targetView.toJson()},
                {"targetInventoryDigest", targetInventoryDigest},
                {"targetInventoryCount", targetInventoryCount},
                {"targetMetadataDigest", targetMetadataDigest},
                {"targetMetadataCount", targetMetadataCount}};
}

GenesisImportedAuthorizationIdentity GenesisImportedAuthorizationIdentity::fromJson(const JsonView& view) {
    GenesisImportedAuthorizationIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.transactionID = view.string("transactionID");
    identity.requestID = view.string("requestId");
    identity.claimDigest = view.string("claimDigest");
    identity.relationshipEnvelopeDigest = view.string("relationshipEnvelopeDigest");
    // Taken as stored; it is not recomputed from the target fields read below, so parsing alone
    // does not show that they match.
    identity.bindingDigest = view.string("bindingDigest");
    identity.targetEnrollmentDigest = view.string("targetEnrollmentDigest");
    identity.targetView = TrustedProjectionViewCoordinate::fromJson(view.at("targetView"));
    identity.targetInventoryDigest = view.string("targetInventoryDigest");
    identity.targetInventoryCount = view.int64("targetInventoryCount");
    identity.targetMetadataDigest = view.string("targetMetadataDigest");
    identity.targetMetadataCount = view.int64("targetMetadataCount");
    return identity;
}

std::string GenesisImportedAuthorizationIdentity::digest() const { return TrustedCanonical::digest(*this); }

// Holds no requestId, claimDigest or target fields of its own. These are bound indirectly, through
// bindingDigest and importedAuthorizationDigest.
Json GenesisImportAcknowledgementIdentity::toJson() const {
    return Json{{"version", version},
                {"checkoutId", checkoutID},
                {"transactionID", transactionID},
                {"relationshipEnvelopeDigest", relationshipEnvelopeDigest},
                {"bindingDigest", bindingDigest},
                {"importedAuthorizationDigest", importedAuthorizationDigest}};
}

GenesisImportAcknowledgementIdentity GenesisImportAcknowledgementIdentity::fromJson(const JsonView& view) {
    GenesisImportAcknowledgementIdentity identity;
    identity.version = view.int64("version");
    identity.checkoutID = view.string("checkoutId");
    identity.transactionID = view.string("transactionID");
    identity.relationshipEnvelopeDigest = view.string("relationshipEnvelopeDigest");
    identity.bindingDigest = view.string("bindingDigest");
    identity.importedAuthorizationDigest = view.string("importedAuthorizationDigest");
    return identity;
}

// Last in the chain: both the binding and the imported authorization digest must be set before
// this call.
std::string GenesisImportAcknowledgementIdentity::digest() const { return TrustedCanonical::digest(*this); }

}  // namespace orvel::trusted_core::internal
