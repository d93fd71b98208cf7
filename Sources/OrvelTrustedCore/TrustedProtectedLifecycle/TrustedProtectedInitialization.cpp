/*
 * Converts the store's creation record to and from a JSON object with three keys, which both
 * directions must spell alike.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedInitialization.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedInitialization::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["storeID"] = storeID;
    object["createdAtMilliseconds"] = createdAtMilliseconds;
    object["createdByBuild"] = createdByBuild;
    return object;
}

TrustedProtectedInitialization TrustedProtectedInitialization::fromJson(const platform::json::JsonView& view) {
    // Filled by position, so this order must follow the member declarations.
    return {view.string("storeID"),
            view.int64("createdAtMilliseconds"),
            view.string("createdByBuild")};
}

}  // namespace orvel::trusted_core
