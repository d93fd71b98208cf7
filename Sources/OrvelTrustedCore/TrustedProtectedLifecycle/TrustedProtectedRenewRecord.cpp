/*
 * Converts a renew record to and from a JSON object of four strings and two 64-bit integers, using
 * the same keys both ways.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRenewRecord.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedRenewRecord::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["requestDigest"] = requestDigest;
    object["requestID"] = requestID;
    object["mountID"] = mountID;
    object["leaseID"] = leaseID;
    object["leaseMilliseconds"] = leaseMilliseconds;
    object["expiresAtMilliseconds"] = expiresAtMilliseconds;
    return object;
}

TrustedProtectedRenewRecord TrustedProtectedRenewRecord::fromJson(const platform::json::JsonView& view) {
    // Filled by position, so a swap among the strings or between the two integers would compile
    // and mix up the fields.
    return {view.string("requestDigest"),
            view.string("requestID"),
            view.string("mountID"),
            view.string("leaseID"),
            view.int64("leaseMilliseconds"),
            view.int64("expiresAtMilliseconds")};
}

}  // namespace orvel::trusted_core
