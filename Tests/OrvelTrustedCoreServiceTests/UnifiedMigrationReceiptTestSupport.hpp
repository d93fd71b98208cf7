/*
 * Builds migration receipts from a plain set of fields, either with a caller-chosen signature or
 * with a real Ed25519 one, and supplies the keyring that holds the matching public key. A test
 * changes fields in ReceiptFields, and signedReceipt signs the payload those values give. Changing
 * a field after signing leaves a signature made over the old payload.
 */
#pragma once

#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedLegacyBoundary.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedMigrationReceipt.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Encoding/Hex.hpp"
#include "UnifiedRecordTestSupport.hpp"

// Migration receipts signed with the RFC 8032 test key, shared by the receipt
// and legacy boundary suites.
namespace orvel::trusted_core_service::unified_migration_receipt_test_support {

using unified_record_test_support::referenceEnrollment;
using unified_record_test_support::repeated;

// RFC 8032, section 7.1, test 1.
constexpr std::string_view rfcSecretKey = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
// Public half of rfcSecretKey; the two must change together, or signatures from signedReceipt no
// longer match rfcKeyring.
constexpr std::string_view rfcPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline Bytes hexBytes(std::string_view hex) { return platform::encoding::hexDecode(hex); }

struct ReceiptFields {
    std::int64_t version = 1;
    // Same name as the entry in rfcKeyring; another value names a key that keyring does not hold.
    std::string keyID = "migration-key-1";
    std::string lifecycleDigest = repeated('1');
    std::string viewDigest = repeated('2');
    bool quiesced = true;
    std::string authorityID = "authority-1";
    // Computed from the reference enrollment, so it follows any change to that builder.
    std::string enrollmentDigest = TrustedUnifiedCanonical::hash(referenceEnrollment());
    std::int64_t issuedAt = 1700000000000;
};

inline TrustedUnifiedMigrationReceipt unsignedReceipt(const ReceiptFields& f, Bytes signature = {}) {
    // Filled by position: neighbouring strings such as the two digests would swap without a
    // compile error.
    return TrustedUnifiedMigrationReceipt{f.version,          f.keyID,    f.lifecycleDigest,
                                          f.viewDigest,       f.quiesced, f.authorityID,
                                          f.enrollmentDigest, f.issuedAt, std::move(signature)};
}

// The receipt of `f` signed with the RFC test key.
inline TrustedUnifiedMigrationReceipt signedReceipt(const ReceiptFields& f) {
    // The payload comes from a receipt whose signature is still empty, since the signature can
    // only be made afterwards.
    const auto payload = unsignedReceipt(f).signingPayload();
    const auto secret = platform::crypto::ed25519::privateKeyFromBytes(hexBytes(rfcSecretKey));
    const auto signature = platform::crypto::ed25519::sign(secret, platform::crypto::toBytes(payload));
    return unsignedReceipt(f, Bytes(signature.begin(), signature.end()));
}

// The RFC public key under "migration-key-1".
inline TrustedUnifiedMigrationKeyring rfcKeyring() { return {{"migration-key-1", hexBytes(rfcPublicKey)}}; }

}  // namespace orvel::trusted_core_service::unified_migration_receipt_test_support
