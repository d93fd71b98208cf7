/*
 * Codes a mount recovery record as a flat JSON object of six strings keyed by field name.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountRecoveryRecord.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedMountRecoveryRecord::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["requestDigest"] = requestDigest;
    object["requestID"] = requestID;
    object["mountID"] = mountID;
    object["mountIncarnationID"] = mountIncarnationID;
    object["previousPeerSessionBindingHash"] = previousPeerSessionBindingHash;
    object["activePeerSessionBindingHash"] = activePeerSessionBindingHash;
    return object;
}

TrustedProtectedMountRecoveryRecord
TrustedProtectedMountRecoveryRecord::fromJson(const platform::json::JsonView& view) {
    // Filled by position. requestID comes before mountID here, the reverse of
    // TrustedProtectedMountRecord, so lines copied from that record's fromJson would swap the two
    // and still compile.
    return {view.string("requestDigest"),
            view.string("requestID"),
            view.string("mountID"),
            view.string("mountIncarnationID"),
            view.string("previousPeerSessionBindingHash"),
            view.string("activePeerSessionBindingHash")};
}

}  // namespace orvel::trusted_core
