/*
 * Computes the fixed digest for a source without private-cleanup nodes on first use and hands out
 * the same string afterwards.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceInventory.hpp"

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCanonical.hpp"

namespace orvel::trusted_core_service {

const std::string& TrustedCompatibilitySourceInventory::emptyPrivateCleanupDigest() {
    static const std::string digest = [] {
        using namespace std::string_view_literals;
        // The sv suffix keeps all 34 bytes; read as a C string, the text would end at the zero
        // byte.
        return TrustedCompatibilityMigrationCanonical::digest("quillbank-private-cleanup-v1\0empty"sv);
    }();
    return digest;
}

}  // namespace orvel::trusted_core_service
