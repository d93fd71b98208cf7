#include "OrvelTrustedCore/TrustedCanonical.hpp"

#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_core {

std::string TrustedCanonical::encodeJson(const Json& value) {
    platform::json::CanonicalJsonOptions options;
    options.keyOrder = platform::json::KeyOrder::platformSorted;
    options.escapeSlash = false;
    return platform::json::writeCanonical(value, options);
}

std::string TrustedCanonical::hash(ByteView bytes) { return platform::crypto::Sha256::hex(bytes); }

std::string TrustedCanonical::hash(std::string_view bytes) { return platform::crypto::Sha256::hex(bytes); }

}  // namespace orvel::trusted_core
