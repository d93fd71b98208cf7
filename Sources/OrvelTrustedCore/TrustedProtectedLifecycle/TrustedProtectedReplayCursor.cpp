/*
 * Converts a replay cursor to and from a JSON object holding its milliseconds and request
 * identifier.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReplayCursor.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedReplayCursor::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["milliseconds"] = milliseconds;
    object["requestID"] = requestID;
    return object;
}

TrustedProtectedReplayCursor TrustedProtectedReplayCursor::fromJson(const platform::json::JsonView& view) {
    // The braces fill the struct in declaration order, milliseconds before requestID.
    return {view.int64("milliseconds"), view.string("requestID")};
}

}  // namespace orvel::trusted_core
