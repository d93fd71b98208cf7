/*
 * Codes a rebind record as a JSON object and back, with both directions using the same seven keys.
 * Decoding fills the struct by position, so the reads must follow the declaration order of the
 * members: they are all strings, and a swapped pair would compile and put values in the wrong
 * fields.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRebindRecord.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedRebindRecord::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["requestDigest"] = requestDigest;
    object["requestID"] = requestID;
    object["mountID"] = mountID;
    object["mountIncarnationID"] = mountIncarnationID;
    object["previousPeerSessionBindingHash"] = previousPeerSessionBindingHash;
    object["activePeerSessionBindingHash"] = activePeerSessionBindingHash;
    object["receiptHash"] = receiptHash;
    return object;
}

TrustedProtectedRebindRecord TrustedProtectedRebindRecord::fromJson(const platform::json::JsonView& view) {
    return {view.string("requestDigest"),
            view.string("requestID"),
            view.string("mountID"),
            view.string("mountIncarnationID"),
            view.string("previousPeerSessionBindingHash"),
            view.string("activePeerSessionBindingHash"),
            view.string("receiptHash")};
}

}  // namespace orvel::trusted_core
