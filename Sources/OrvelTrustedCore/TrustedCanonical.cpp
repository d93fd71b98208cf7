#include "OrvelTrustedCore/TrustedCanonical.hpp"

#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_core {

namespace {

platform::json::CanonicalJsonOptions canonicalOptions() {
    platform::json::CanonicalJsonOptions options;
    options.keyOrder = platform::json::KeyOrder::platformSorted;
    options.escapeSlash = false;
    return options;
}

}  // namespace

std::string TrustedCanonical::encodeJson(const Json& value) {
    return platform::json::writeCanonical(value, canonicalOptions());
}

std::size_t TrustedCanonical::encodedStringLength(std::string_view text) {
    // Printable ASCII other than the quote and the backslash is written as it
    // is; anything else is measured by writing it.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') {
            return platform::json::quoteString(text, canonicalOptions()).size();
        }
    }
    return text.size() + 2;
}

std::string TrustedCanonical::hash(ByteView bytes) { return platform::crypto::Sha256::hex(bytes); }

std::string TrustedCanonical::hash(std::string_view bytes) { return platform::crypto::Sha256::hex(bytes); }

}  // namespace orvel::trusted_core
