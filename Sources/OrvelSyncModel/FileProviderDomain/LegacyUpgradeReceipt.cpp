#include "OrvelSyncModel/FileProviderDomain/LegacyUpgradeReceipt.hpp"

#include "OrvelSyncModel/TextTrimming.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

namespace json = platform::json;

std::optional<std::string> canonicalBootSessionIdentifier(std::string_view text) {
    const auto uuid = platform::crypto::Uuid::parse(trimWhitespaceAndNewlines(text));
    if (!uuid) {
        return std::nullopt;
    }
    return uuid->uppercase();
}

std::string LegacyUpgradeReceipt::encoded() const {
    json::Json object = json::Json::object();
    object["generation"] = generation;
    object["firstBootSessionIdentifier"] = firstBootSessionIdentifier;
    object["recordedAtMs"] = recordedAtMs;
    return object.dump();
}

std::optional<LegacyUpgradeReceipt> LegacyUpgradeReceipt::decode(std::string_view bytes, std::int64_t nowMillis) {
    try {
        const json::Json document = json::parseStrict(bytes);
        const json::JsonView root(document);
        if (!root.isObject()) {
            return std::nullopt;
        }
        LegacyUpgradeReceipt receipt;
        receipt.generation = root.string("generation");
        const std::string identifier = root.string("firstBootSessionIdentifier");
        receipt.recordedAtMs = root.int64("recordedAtMs");
        // Written so that a clock near the end of the 64-bit range cannot overflow.
        if (receipt.recordedAtMs < 1 || receipt.recordedAtMs - maximumFutureSkewMs > nowMillis) {
            return std::nullopt;
        }
        const auto canonical = canonicalBootSessionIdentifier(identifier);
        if (!canonical) {
            return std::nullopt;
        }
        receipt.firstBootSessionIdentifier = *canonical;
        return receipt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace orvel::sync_model
