/*
 * Codes a UUID as one JSON string; decode reports a text that doesn't parse as wrongType before it
 * dereferences the result.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeKeyedUUID.hpp"

namespace orvel::trusted_ipc {

nlohmann::json TrustedVolumeKeyedUUID::encode(const platform::crypto::Uuid& uuid) { return uuid.uppercase(); }

platform::crypto::Uuid TrustedVolumeKeyedUUID::decode(const platform::json::JsonView& view) {
    const auto parsed = platform::crypto::Uuid::parse(view.asString());
    if (!parsed) view.fail(platform::json::JsonError::Case::wrongType, "expected a UUID text");
    return *parsed;
}

}  // namespace orvel::trusted_ipc
