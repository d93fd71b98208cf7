/*
 * Converts a tombstone to and from a JSON object of two strings.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRequestDigestTombstone.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedRequestDigestTombstone::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["requestID"] = requestID;
    object["requestDigest"] = requestDigest;
    return object;
}

TrustedProtectedRequestDigestTombstone
TrustedProtectedRequestDigestTombstone::fromJson(const platform::json::JsonView& view) {
    // Read in declaration order: both are strings, so a swap would compile and store the digest as
    // the identifier.
    return {view.string("requestID"),
            view.string("requestDigest")};
}

}  // namespace orvel::trusted_core
