/*
 * Out-of-line coding of byte strings and UUIDs, turning text that does not parse into a wrongType
 * failure on the view.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

#include "Platform/Encoding/Base64.hpp"

namespace orvel::trusted_core_service {

Json TrustedUnifiedCoding<Bytes>::encode(const Bytes& value) { return platform::encoding::base64Encode(value); }

Bytes TrustedUnifiedCoding<Bytes>::decode(const JsonView& view) {
    auto bytes = platform::encoding::tryBase64Decode(view.asString());
    // fail has to leave by throwing, because the next line dereferences the optional unchecked.
    if (!bytes) view.fail(JsonError::Case::wrongType, "expected standard padded Base64 text");
    return std::move(*bytes);
}

Uuid TrustedUnifiedCoding<Uuid>::decode(const JsonView& view) {
    const auto uuid = Uuid::parse(view.asString());
    if (!uuid) view.fail(JsonError::Case::wrongType, "expected a UUID");
    return *uuid;
}

}  // namespace orvel::trusted_core_service
