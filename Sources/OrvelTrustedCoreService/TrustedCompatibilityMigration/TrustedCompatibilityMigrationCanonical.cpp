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

void TrustedCompatibilityMigrationCanonical::appendText(std::string_view text, std::string& out) {
    // Printable ASCII other than the quote and the reverse solidus is written
    // as it is (the solidus too: the encoder leaves it unescaped); anything
    // else is quoted by the writer itself.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') {
            out.append(platform::json::quoteString(text, encoder().options()));
            return;
        }
    }
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

std::string TrustedCompatibilityMigrationCanonical::digest(std::string_view bytes) {
    return platform::crypto::Sha256::hex(bytes);
}

}  // namespace orvel::trusted_core_service
