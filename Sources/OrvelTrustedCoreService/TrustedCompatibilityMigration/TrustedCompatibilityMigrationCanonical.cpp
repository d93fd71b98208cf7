#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCanonical.hpp"

#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_core_service {

TrustedCompatibilityMigrationEncoder::TrustedCompatibilityMigrationEncoder() {
    options_.keyOrder = platform::json::KeyOrder::platformSorted;
    options_.escapeSlash = false;
}

std::string TrustedCompatibilityMigrationEncoder::encode(const CompatibilityJson& value) const {
    return platform::json::writeCanonical(value, options_);
}

const TrustedCompatibilityMigrationEncoder& TrustedCompatibilityMigrationCanonical::encoder() {
    static const TrustedCompatibilityMigrationEncoder instance;
    return instance;
}

std::string TrustedCompatibilityMigrationCanonical::digest(std::string_view bytes) {
    return platform::crypto::Sha256::hex(bytes);
}

}  // namespace orvel::trusted_core_service
