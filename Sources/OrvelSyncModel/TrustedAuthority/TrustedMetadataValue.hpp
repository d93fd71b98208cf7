#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// One metadata value, coded as a single JSON value: a text, a number, a
// flag or null. Equal when the same case holds equal payloads; numbers
// compare as doubles, so a NaN value is unequal to itself.
class TrustedMetadataValue {
public:
    enum class Case { string, number, boolean, null };

    static TrustedMetadataValue string(std::string value) { return TrustedMetadataValue(Payload(std::move(value))); }
    static TrustedMetadataValue number(double value) { return TrustedMetadataValue(Payload(value)); }
    static TrustedMetadataValue boolean(bool value) { return TrustedMetadataValue(Payload(value)); }
    static TrustedMetadataValue null() { return TrustedMetadataValue(Payload(std::monostate{})); }

    Case valueCase() const noexcept;
    // The payload of the matching case; nothing for the other cases.
    std::optional<std::string> stringValue() const;
    std::optional<double> numberValue() const noexcept;
    std::optional<bool> booleanValue() const noexcept;
    bool isNull() const noexcept { return std::holds_alternative<std::monostate>(payload_); }

    bool operator==(const TrustedMetadataValue&) const = default;

    // The single JSON value. A non-finite number throws JsonError(notFinite).
    trusted_authority_coding::Json toJson() const;
    // Tries null, then a flag, then a number, then a text, so true never
    // becomes a number and "1" stays a text. A value that is none of them
    // (an array, an object) fails with the text attempt's error (wrongType).
    static TrustedMetadataValue fromJson(const platform::json::JsonView& view);

private:
    using Payload = std::variant<std::string, double, bool, std::monostate>;
    explicit TrustedMetadataValue(Payload payload) : payload_(std::move(payload)) {}
    Payload payload_;
};

namespace trusted_authority_coding {

template <>
struct Coding<TrustedMetadataValue> {
    static Json encode(const TrustedMetadataValue& value) { return value.toJson(); }
    static TrustedMetadataValue decode(const JsonView& view) { return TrustedMetadataValue::fromJson(view); }
};

}  // namespace trusted_authority_coding

}  // namespace orvel::sync_model
