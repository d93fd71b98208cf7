#include "OrvelTrustedCore/TrustedGenesisImportRecords.hpp"

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"

namespace orvel::trusted_core {

namespace {

constexpr std::int64_t kMaximumGenesisTokenCharacters = 128;

bool isDigest(std::string_view text) { return TrustedSupportedNamespaceInventoryHasher::isHash(text); }

void requireDigest(std::string_view text, const char* field) {
    if (!isDigest(text)) {
        throw TrustedViewStoreError::invalidInput(field);
    }
}

// An inventory count and its metadata count: within the store's entry limit
// and equal.
bool countsFit(std::int64_t inventoryCount, std::int64_t metadataCount, const TrustedViewStoreLimits& limits) {
    return inventoryCount >= 0 && inventoryCount <= limits.maximumGenerationEntries && metadataCount == inventoryCount;
}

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

internal::GenesisImportAcknowledgementIdentity identityOf(const TrustedGenesisImportAcknowledgement& acknowledgement) {
    return {acknowledgement.version,       acknowledgement.checkoutID,
            acknowledgement.transactionID, acknowledgement.relationshipEnvelopeDigest,
            acknowledgement.bindingDigest, acknowledgement.importedAuthorizationDigest};
}

}  // namespace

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

TrustedGenesisImportClaim TrustedGenesisImportClaim::make(std::string checkoutID, std::string transactionID,
                                                          std::string requestID, std::string sourceAuthorizationDigest,
                                                          std::string sourceInventoryDigest,
                                                          std::int64_t sourceInventoryCount,
                                                          std::string sourceMetadataDigest,
                                                          std::int64_t sourceMetadataCount) {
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

std::string TrustedGenesisImportClaim::computedClaimDigest() const { return identityOf(*this).digest(); }

namespace {

void validateClaimTokensAndDigests(const TrustedGenesisImportClaim& claim) {
    TrustedStoreDisk::validateToken(claim.transactionID, "genesis transaction id", kMaximumGenesisTokenCharacters);
    TrustedStoreDisk::validateToken(claim.requestID, "genesis request id", kMaximumGenesisTokenCharacters);
    requireDigest(claim.sourceAuthorizationDigest, "source authorization digest");
    requireDigest(claim.sourceInventoryDigest, "source inventory digest");
    requireDigest(claim.sourceMetadataDigest, "source metadata digest");
}

}  // namespace

void TrustedGenesisImportClaim::validateFields(const TrustedViewStoreLimits& limits) const {
    validateClaimTokensAndDigests(*this);
    if (!countsFit(sourceInventoryCount, sourceMetadataCount, limits)) {
        throw TrustedViewStoreError::limitExceeded("source inventory");
    }
}

void TrustedGenesisImportClaim::verifyStored(std::string_view storeCheckoutID,
                                             const TrustedViewStoreLimits& limits) const {
    if (version != schemaVersion || checkoutID != storeCheckoutID ||
        !countsFit(sourceInventoryCount, sourceMetadataCount, limits) || claimDigest != computedClaimDigest()) {
        throw TrustedViewStoreError::corruptStore("genesis claim");
    }
    validateClaimTokensAndDigests(*this);
}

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

std::string TrustedGenesisImportAcknowledgement::computedAcknowledgementDigest() const {
    return identityOf(*this).digest();
}

}  // namespace orvel::trusted_core
