#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationPatterns.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"
#include "Platform/Json/JsonReader.hpp"

// Forms and keyed coding shared by the activation administration records.
namespace orvel::sync_model::activation_admin_coding {

using Json = platform::json::Json;
using JsonView = platform::json::JsonView;
using receipt_coding::boolean;
using receipt_coding::integer;
using receipt_coding::text;

// "^[A-Za-z0-9._:-]{1,128}$": identifiers of activation records.
const TrustedReceiptPattern& identifierPattern();

inline bool isDigest(std::string_view value) { return activationDigestPattern().matches(value); }
inline bool isIdentifier(std::string_view value) { return identifierPattern().matches(value); }
// 8-4-4-4-12 hexadecimal digits of either case, separated by hyphens.
bool isUUIDText(std::string_view value);

// An optional text member: absent or null is none; any other non-text value
// throws platform::json::JsonError(wrongType).
std::optional<std::string> optionalText(const JsonView& object, std::string_view key);

// A raw-value enumeration member: a text that `parse` maps to a case; any
// other text throws platform::json::JsonError(wrongType), a non-text value
// likewise, and a missing member missingKey.
template <class Enum, class Parse>
Enum rawEnum(const JsonView& object, std::string_view key, Parse parse) {
    const JsonView member = object.at(key);
    const std::string raw = member.asString();
    if (const auto value = parse(raw)) return *value;
    member.fail(platform::json::JsonError::Case::wrongType, "unknown raw value \"" + raw + "\"");
}

}  // namespace orvel::sync_model::activation_admin_coding
