/*
 * Decides whether a store may open over first-generation authority state, by matching a signed
 * migration receipt against that state, the enrollment and the keyring. The cheap field
 * comparisons run first and the signature check last, and each mismatch gives the same plain
 * refusal. The caller turns any refusal into one error, so it does not tell which check failed.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedLegacyBoundary.hpp"

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_core_service {

namespace {

bool receiptMatches(const TrustedUnifiedLegacyInventory& legacy, const TrustedUnifiedMigrationReceipt& receipt,
                    const TrustedUnifiedMigrationKeyring& keyring, const TrustedUnifiedEnrollment& enrollment) {
    if (receipt.version() != 1 || !receipt.sourceWasQuiesced()) return false;
    // A digest that was not computed is compared as 64 "0"s, so the receipt must state that value;
    // it is not skipped.
    if (receipt.sourceLifecycleDigest() != legacy.lifecycleDigest.value_or(std::string(trustedUnifiedZeroDigest))) {
        return false;
    }
    if (receipt.sourceViewDigest() != legacy.viewDigest.value_or(std::string(trustedUnifiedZeroDigest))) return false;
    if (receipt.targetAuthorityID() != enrollment.authorityID) return false;
    // The hash covers the enrollment's canonical encoding, so a receipt signed for one enrollment
    // stops matching once an encoded field changes.
    if (receipt.targetEnrollmentDigest() != TrustedUnifiedCanonical::hash(enrollment)) return false;
    const auto key = keyring.find(receipt.authorityKeyID());
    // The keyring's type does not fix the key length, so it is checked before the bytes are used
    // as an Ed25519 key.
    if (key == keyring.end() || key->second.size() != 32) return false;
    const std::string payload = receipt.signingPayload();
    // The temporary bytes made from the payload live until the end of this full expression, long
    // enough for the view over them.
    return platform::crypto::ed25519::verify(ByteView(key->second), ByteView(platform::crypto::toBytes(payload)),
                                             ByteView(receipt.signature()));
}

}  // namespace

void requireTrustedUnifiedMigrationReceipt(const TrustedUnifiedLegacyInventory& legacy,
                                           const std::optional<TrustedUnifiedMigrationReceipt>& receipt,
                                           const TrustedUnifiedMigrationKeyring& keyring,
                                           const TrustedUnifiedEnrollment& enrollment) {
    if (!legacy.holdsAuthorityState) return;
    bool accepted = false;
    try {
        // An absent receipt ends the expression here, before it is dereferenced.
        accepted = receipt && receiptMatches(legacy, *receipt, keyring, enrollment);
    } catch (const JsonError&) {
        // A receipt or enrollment whose text cannot be written canonically
        // cannot have been signed.
        accepted = false;
    }
    if (!accepted) {
        throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::legacyLiveAuthorityRequiresMigration);
    }
}

}  // namespace orvel::trusted_core_service
