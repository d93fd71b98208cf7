/*
 * Converts a metadata value between its variant payload and a single JSON value. valueCase() turns
 * the variant's index into a Case and toJson() picks its branch by it, while fromJson() goes the
 * other way through the factories, testing one JSON type after another.
 */
#include "OrvelSyncModel/TrustedAuthority/TrustedMetadataValue.hpp"

#include <cmath>

namespace orvel::sync_model {

using platform::json::JsonError;

TrustedMetadataValue::Case TrustedMetadataValue::valueCase() const noexcept {
    // The numbers follow the order of Payload's alternatives, with the monostate at index 3
    // reaching the default, so reordering the variant means changing this switch too.
    switch (payload_.index()) {
        case 0: return Case::string;
        case 1: return Case::number;
        case 2: return Case::boolean;
        default: return Case::null;
    }
}

std::optional<std::string> TrustedMetadataValue::stringValue() const {
    if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
    return std::nullopt;
}

std::optional<double> TrustedMetadataValue::numberValue() const noexcept {
    if (const auto* number = std::get_if<double>(&payload_)) return *number;
    return std::nullopt;
}

std::optional<bool> TrustedMetadataValue::booleanValue() const noexcept {
    if (const auto* flag = std::get_if<bool>(&payload_)) return *flag;
    return std::nullopt;
}

trusted_authority_coding::Json TrustedMetadataValue::toJson() const {
    using Json = trusted_authority_coding::Json;
    switch (valueCase()) {
        case Case::string: return Json(std::get<std::string>(payload_));
        case Case::number: {
            const double number = std::get<double>(payload_);
            // JSON has no spelling for NaN or infinity, so such a number is refused before a JSON
            // value is made from it.
            if (!std::isfinite(number)) throw JsonError(JsonError::Case::notFinite, "$", "a non-finite metadata number");
            return Json(number);
        }
        case Case::boolean: return Json(std::get<bool>(payload_));
        case Case::null: break;
    }
    return Json(nullptr);
}

TrustedMetadataValue TrustedMetadataValue::fromJson(const platform::json::JsonView& view) {
    if (view.isNull()) return null();
    const auto& raw = view.raw();
    if (raw.is_boolean()) return boolean(raw.get<bool>());
    // Any finite JSON number, integers included, as its nearest double.
    if (raw.is_number()) {
        // Whole numbers can lose exactness above 2 to the 53rd: 9007199254740993 is held as
        // 9007199254740992.
        const double number = raw.get<double>();
        // The class name is needed because the local double hides the factory of the same name. A
        // non-finite number isn't returned here but falls through to asString(), which fails on
        // it.
        if (std::isfinite(number)) return TrustedMetadataValue::number(number);
    }
    return string(view.asString());
}

}  // namespace orvel::sync_model
