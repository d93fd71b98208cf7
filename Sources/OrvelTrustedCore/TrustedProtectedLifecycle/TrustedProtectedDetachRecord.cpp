/*
 * Maps a detach record to a JSON object and back, using the shared text-list helper to read the
 * mount IDs.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDetachRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecordCoding.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedDetachRecord::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    // Written in the order held; nothing here sorts the list, so whoever builds the record must
    // supply the ascending order.
    object["mountIDs"] = mountIDs;
    object["detachedPeerSessionBindingHash"] = detachedPeerSessionBindingHash;
    object["detachedAtMilliseconds"] = detachedAtMilliseconds;
    return object;
}

TrustedProtectedDetachRecord TrustedProtectedDetachRecord::fromJson(const platform::json::JsonView& view) {
    return {lifecycleTextList(view.at("mountIDs")),
            view.string("detachedPeerSessionBindingHash"),
            view.int64("detachedAtMilliseconds")};
}

}  // namespace orvel::trusted_core
