/*
 * Maps an acquire record to a JSON object and back, with the same eight keys in both directions,
 * so a key changed in one method must be changed in the other.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedAcquireRecord.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedAcquireRecord::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["requestDigest"] = requestDigest;
    object["requestID"] = requestID;
    object["mountID"] = mountID;
    object["leaseID"] = leaseID;
    object["expectedViewHash"] = expectedViewHash;
    object["holderMountIncarnationID"] = holderMountIncarnationID;
    object["leaseMilliseconds"] = leaseMilliseconds;
    object["expiresAtMilliseconds"] = expiresAtMilliseconds;
    return object;
}

TrustedProtectedAcquireRecord TrustedProtectedAcquireRecord::fromJson(const platform::json::JsonView& view) {
    // The values are matched to the fields by position. The first six are all strings, so two
    // swapped lines would still compile and store, say, the mount ID as leaseID.
    return {view.string("requestDigest"),
            view.string("requestID"),
            view.string("mountID"),
            view.string("leaseID"),
            view.string("expectedViewHash"),
            view.string("holderMountIncarnationID"),
            view.int64("leaseMilliseconds"),
            view.int64("expiresAtMilliseconds")};
}

}  // namespace orvel::trusted_core
