/*
 * Builds the text that a migration receipt's signature covers.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedMigrationReceipt.hpp"

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"

namespace orvel::trusted_core_service {

std::string TrustedUnifiedMigrationReceipt::signingPayload() const {
    // Filled by position: swapping two neighbouring strings, such as the two source digests, would
    // still compile but change the signed content.
    const unified_migration_detail::TrustedUnifiedMigrationReceiptUnsigned unsignedForm{
        version_,           authorityKeyID_,        sourceLifecycleDigest_, sourceViewDigest_,
        sourceWasQuiesced_, targetAuthorityID_,     targetEnrollmentDigest_, issuedAtMilliseconds_};
    return TrustedUnifiedCanonical::data(unsignedForm);
}

}  // namespace orvel::trusted_core_service
