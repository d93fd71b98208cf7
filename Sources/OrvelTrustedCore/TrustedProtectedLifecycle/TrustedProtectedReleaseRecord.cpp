/*
 * Converts a release record to and from a JSON object of four strings.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReleaseRecord.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedReleaseRecord::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["requestDigest"] = requestDigest;
    object["requestID"] = requestID;
    object["mountID"] = mountID;
    object["leaseID"] = leaseID;
    return object;
}

TrustedProtectedReleaseRecord TrustedProtectedReleaseRecord::fromJson(const platform::json::JsonView& view) {
    // Filled by position: the reads must follow the field order in the header, and as all four are
    // strings, a swap would still compile.
    return {view.string("requestDigest"),
            view.string("requestID"),
            view.string("mountID"),
            view.string("leaseID")};
}

}  // namespace orvel::trusted_core
