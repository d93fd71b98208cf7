/*
 * Declares plain value types whose members are filled directly or by fromJson and then reduced to
 * a string by digest. Strings start empty and counts at zero, and nothing marks a member as unset,
 * so a caller has to fill all of them before taking a digest. Later identities refer to earlier
 * ones by digest string only, not by pointer or copy, which leaves the caller to keep them in
 * step.
 */
#pragma once

// The preimages of the genesis import digests. Unlike the records they
// name, they spell "checkoutId" and "requestId", keep "transactionID" and
// carry the version under "version".

#include <cstdint>
#include <string>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedGenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"

namespace orvel::trusted_core::internal {

// The preimage of a claim digest.
struct GenesisImportClaimIdentity {
    // Defaults to the version of the record type, so raising schemaVersion there also changes the
    // digests of identities built here afterwards. fromJson overwrites it.
    std::int64_t version = TrustedGenesisImportClaim::schemaVersion;
    std::string checkoutID;
    std::string transactionID;
    std::string requestID;
    std::string sourceAuthorizationDigest;
    std::string sourceInventoryDigest;
    std::int64_t sourceInventoryCount = 0;
    std::string sourceMetadataDigest;
    std::int64_t sourceMetadataCount = 0;

    Json toJson() const;
    static GenesisImportClaimIdentity fromJson(const JsonView& view);
    // Compares every member, version included: two claims alike in all else but with versions 1
    // and 2 are unequal.
    friend bool operator==(const GenesisImportClaimIdentity&, const GenesisImportClaimIdentity&) = default;
    std::string digest() const;
};

// The preimage of a binding digest.
struct GenesisImportBindingIdentity {
    std::int64_t version = TrustedGenesisImportBinding::schemaVersion;
    std::string checkoutID;
    // Names the claim by its digest, which is how the source inventory and metadata enter a
    // binding without being repeated here.
    std::string claimDigest;
    std::string relationshipEnvelopeDigest;
    std::string targetEnrollmentDigest;
    TrustedProjectionViewCoordinate targetView;
    std::string targetInventoryDigest;
    std::int64_t targetInventoryCount = 0;
    std::string targetMetadataDigest;
    std::int64_t targetMetadataCount = 0;

    Json toJson() const;
    static GenesisImportBindingIdentity fromJson(const JsonView& view);
    friend bool operator==(const GenesisImportBindingIdentity&, const GenesisImportBindingIdentity&) = default;
    std::string digest() const;
};

// The preimage of an imported authorization's digest; version 1, where the
// claim, binding and acknowledgement identities carry 2.
struct GenesisImportedAuthorizationIdentity {
    // Follows its own record's schemaVersion, so it can change without touching the other three.
    std::int64_t version = TrustedGenesisImportedAuthorization::schemaVersion;
    std::string checkoutID;
    std::string transactionID;
    std::string requestID;
    std::string claimDigest;
    std::string relationshipEnvelopeDigest;
    // Ties the authorization to one exact binding; a binding changed later has another digest and
    // needs a new value here.
    std::string bindingDigest;
    std::string targetEnrollmentDigest;
    TrustedProjectionViewCoordinate targetView;
    std::string targetInventoryDigest;
    std::int64_t targetInventoryCount = 0;
    std::string targetMetadataDigest;
    std::int64_t targetMetadataCount = 0;

    Json toJson() const;
    static GenesisImportedAuthorizationIdentity fromJson(const JsonView& view);
    friend bool operator==(const GenesisImportedAuthorizationIdentity&,
                           const GenesisImportedAuthorizationIdentity&) = default;
    std::string digest() const;
};

// The preimage of an acknowledgement digest.
struct GenesisImportAcknowledgementIdentity {
    std::int64_t version = TrustedGenesisImportAcknowledgement::schemaVersion;
    std::string checkoutID;
    std::string transactionID;
    std::string relationshipEnvelopeDigest;
    std::string bindingDigest;
    // Set from the finished authorization identity, which makes the acknowledgement the last of
    // the four to be built.
    std::string importedAuthorizationDigest;

    Json toJson() const;
    static GenesisImportAcknowledgementIdentity fromJson(const JsonView& view);
    friend bool operator==(const GenesisImportAcknowledgementIdentity&,
                           const GenesisImportAcknowledgementIdentity&) = default;
    std::string digest() const;
};

}  // namespace orvel::trusted_core::internal
