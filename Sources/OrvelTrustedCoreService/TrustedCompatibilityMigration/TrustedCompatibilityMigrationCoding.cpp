/*
 * Turns byte strings into Base64 texts for JSON and back, refusing a text that does not decode.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"

#include "Platform/Encoding/Base64.hpp"

namespace orvel::trusted_core_service {

CompatibilityJson TrustedCompatibilityCoding<platform::crypto::Bytes>::encode(const platform::crypto::Bytes& value) {
    return platform::encoding::base64Encode(value);
}

platform::crypto::Bytes TrustedCompatibilityCoding<platform::crypto::Bytes>::decode(
    const CompatibilityJsonView& view) {
    auto bytes = platform::encoding::tryBase64Decode(view.asString());
    // fail has to leave by throwing, because the next line dereferences the optional without
    // another check.
    if (!bytes) view.fail(platform::json::JsonError::Case::wrongType, "expected standard padded Base64");
    return std::move(*bytes);
}

}  // namespace orvel::trusted_core_service
