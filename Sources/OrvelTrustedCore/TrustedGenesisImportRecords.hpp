#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreLimits.hpp"

namespace orvel::trusted_core {

// The records of a genesis import. Each carries a digest over all its other
// fields, computed from a private identity record whose `version` is the
// record's schema version. Decoders check required keys and JSON types only
// (platform::json::JsonError otherwise); every key is required. The record's
// own keys are its field names ("checkoutID", "transactionID", "requestID"),
// the version under "schemaVersion"; the identities spell "checkoutId" and
// "requestId" but keep "transactionID".
//
// The version field is named `version`: the schema version constant already
// holds the name `schemaVersion`.

// "genesis-import-claim.json": opens the import for one transaction and
// request and fixes the digests and counts of the source.
struct TrustedGenesisImportClaim {
    static constexpr std::int64_t schemaVersion = 2;

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::string transactionID;
    std::string requestID;
    std::string sourceAuthorizationDigest;
    std::string sourceInventoryDigest;
    std::int64_t sourceInventoryCount = 0;
    std::string sourceMetadataDigest;
    std::int64_t sourceMetadataCount = 0;
    std::string claimDigest;

    Json toJson() const;
    static TrustedGenesisImportClaim fromJson(const JsonView& view);
    friend bool operator==(const TrustedGenesisImportClaim&, const TrustedGenesisImportClaim&) = default;

    // A claim of the current schema version with its digest; nothing is checked.
    static TrustedGenesisImportClaim make(std::string checkoutID, std::string transactionID, std::string requestID,
                                          std::string sourceAuthorizationDigest, std::string sourceInventoryDigest,
                                          std::int64_t sourceInventoryCount, std::string sourceMetadataDigest,
                                          std::int64_t sourceMetadataCount);

    // The digest of the other fields as they are.
    std::string computedClaimDigest() const;

    // The field rules a new claim must meet, in this order: transaction and
    // request IDs are tokens of at most 128 characters (invalidInput "genesis
    // transaction id", "genesis request id"); the three source digests are
    // hash-shaped (invalidInput "source authorization digest", "source
    // inventory digest", "source metadata digest"); the inventory count lies
    // in 0...maximumGenerationEntries and equals the metadata count
    // (limitExceeded "source inventory").
    void validateFields(const TrustedViewStoreLimits& limits) const;

    // What a stored claim must meet: the schema version, the store's
    // checkout, the count rules and a digest that recomputes, else
    // corruptStore("genesis claim"); then the token and digest rules above
    // with their own reasons.
    void verifyStored(std::string_view storeCheckoutID, const TrustedViewStoreLimits& limits) const;
};

// "genesis-import-binding.json": ties the claim to the verified target view
// and its inventories.
struct TrustedGenesisImportBinding {
    static constexpr std::int64_t schemaVersion = 2;

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::string claimDigest;
    std::string relationshipEnvelopeDigest;
    std::string targetEnrollmentDigest;
    TrustedProjectionViewCoordinate targetView;
    std::string targetInventoryDigest;
    std::int64_t targetInventoryCount = 0;
    std::string targetMetadataDigest;
    std::int64_t targetMetadataCount = 0;
    std::string bindingDigest;

    Json toJson() const;
    static TrustedGenesisImportBinding fromJson(const JsonView& view);
    friend bool operator==(const TrustedGenesisImportBinding&, const TrustedGenesisImportBinding&) = default;

    // A binding of the current schema version with its digest; nothing is checked.
    static TrustedGenesisImportBinding make(std::string checkoutID, std::string claimDigest,
                                            std::string relationshipEnvelopeDigest, std::string targetEnrollmentDigest,
                                            TrustedProjectionViewCoordinate targetView,
                                            std::string targetInventoryDigest, std::int64_t targetInventoryCount,
                                            std::string targetMetadataDigest, std::int64_t targetMetadataCount);

    std::string computedBindingDigest() const;

    // The field rules a new binding must meet, in this order: the five
    // digests are hash-shaped (invalidInput "genesis claim digest",
    // "migration relationship digest", "target enrollment digest", "target
    // inventory digest", "target metadata digest"); the inventory count lies
    // in 0...maximumGenerationEntries and equals the metadata count
    // (limitExceeded "target inventory"). The target view is the store's to
    // verify.
    void validateFields(const TrustedViewStoreLimits& limits) const;

    // What a stored binding must meet before its claim is looked at: the
    // schema version, the store's checkout, the count rules and a digest that
    // recomputes, else corruptStore("genesis binding").
    void verifyStored(std::string_view storeCheckoutID, const TrustedViewStoreLimits& limits) const;

    // Then, once its claim matched, the four target digests are hash-shaped
    // (the reasons of validateFields).
    void validateTargetDigests() const;
};

// The imported authorization: what the staging side must have recorded as
// imported. Derived from claim and binding, never stored by the store.
struct TrustedGenesisImportedAuthorization {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::string transactionID;
    std::string requestID;
    std::string claimDigest;
    std::string relationshipEnvelopeDigest;
    std::string bindingDigest;
    std::string targetEnrollmentDigest;
    TrustedProjectionViewCoordinate targetView;
    std::string targetInventoryDigest;
    std::int64_t targetInventoryCount = 0;
    std::string targetMetadataDigest;
    std::int64_t targetMetadataCount = 0;
    std::string authorizationDigest;

    Json toJson() const;
    static TrustedGenesisImportedAuthorization fromJson(const JsonView& view);
    friend bool operator==(const TrustedGenesisImportedAuthorization&,
                           const TrustedGenesisImportedAuthorization&) = default;

    // The store's checkout, the claim's transaction, request and digest, the
    // binding's other fields, and the digest of them all.
    static TrustedGenesisImportedAuthorization make(std::string checkoutID, const TrustedGenesisImportClaim& claim,
                                                    const TrustedGenesisImportBinding& binding);

    std::string computedAuthorizationDigest() const;

    // A staged copy must be exactly the one derived from the store's claim
    // and binding, its digest recomputing from its own fields; otherwise
    // conflict("genesis acknowledgement mismatch").
    void verifyStaged(std::string_view storeCheckoutID, const TrustedGenesisImportClaim& claim,
                      const TrustedGenesisImportBinding& binding) const;
};

// "genesis-import-acknowledgement.json": closes the import.
struct TrustedGenesisImportAcknowledgement {
    static constexpr std::int64_t schemaVersion = 2;

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::string transactionID;
    std::string relationshipEnvelopeDigest;
    std::string bindingDigest;
    std::string importedAuthorizationDigest;
    std::string acknowledgementDigest;

    Json toJson() const;
    static TrustedGenesisImportAcknowledgement fromJson(const JsonView& view);
    friend bool operator==(const TrustedGenesisImportAcknowledgement&,
                           const TrustedGenesisImportAcknowledgement&) = default;

    // An acknowledgement of the current schema version with its digest;
    // nothing is checked.
    static TrustedGenesisImportAcknowledgement make(std::string checkoutID, std::string transactionID,
                                                    std::string relationshipEnvelopeDigest, std::string bindingDigest,
                                                    std::string importedAuthorizationDigest);

    // The acknowledgement of a staged imported authorization that was found
    // equal to the derived one.
    static TrustedGenesisImportAcknowledgement make(std::string checkoutID,
                                                    const TrustedGenesisImportedAuthorization& authorization);

    std::string computedAcknowledgementDigest() const;

    // What a stored acknowledgement must meet: the schema version, the
    // store's checkout, the claim's transaction, the binding's relationship
    // envelope and binding digests, a hash-shaped imported authorization
    // digest and a digest that recomputes; otherwise
    // corruptStore("genesis acknowledgement").
    void verifyStored(std::string_view storeCheckoutID, const TrustedGenesisImportClaim& claim,
                      const TrustedGenesisImportBinding& binding) const;
};

}  // namespace orvel::trusted_core
