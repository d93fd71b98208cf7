/*
 * Computes the digest of an empty fidelity set on first use and returns a reference to that one
 * string from then on.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityTimestampFidelitySummary.hpp"

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCanonical.hpp"

namespace orvel::trusted_core_service {

const std::string& TrustedCompatibilityTimestampFidelitySummary::emptyDigest() {
    static const std::string digest = [] {
        using namespace std::string_view_literals;
        // The sv literal keeps its full length, so the zero byte and the word after it are hashed;
        // a plain C string would end at the zero.
        return TrustedCompatibilityMigrationCanonical::digest("quillbank-timestamp-fidelity-v1\0empty"sv);
    }();
    return digest;
}

}  // namespace orvel::trusted_core_service
