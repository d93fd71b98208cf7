/*
 * Converts a checkpoint's mount state to and from JSON: the nested mount record, the session
 * binding hashes, the last rebind and the tombstones of rebind requests. Optional fields that are
 * empty leave their key out, while the lists and the retired flag are written in any case.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountSnapshot.hpp"

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecordCoding.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedMountSnapshot::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["record"] = record.toJson();
    // The nested record has an activePeerSessionBindingHash of its own, which is required there;
    // this outer one is a separate value and may be absent.
    if (activePeerSessionBindingHash) object["activePeerSessionBindingHash"] = *activePeerSessionBindingHash;
    if (eligibleDetachedPeerSessionBindingHash) {
        object["eligibleDetachedPeerSessionBindingHash"] = *eligibleDetachedPeerSessionBindingHash;
    }
    // Written even when empty, because fromJson reads this key, like "rebindRequestTombstones", as
    // a required member.
    object["detachedPeerSessionBindingHashes"] = detachedPeerSessionBindingHashes;
    if (detachedAtMilliseconds) object["detachedAtMilliseconds"] = *detachedAtMilliseconds;
    if (lastRebindRecord) object["lastRebindRecord"] = lastRebindRecord->toJson();
    object["rebindRequestTombstones"] = lifecycleJsonArray(rebindRequestTombstones);
    object["retired"] = retired;
    return object;
}

TrustedProtectedMountSnapshot TrustedProtectedMountSnapshot::fromJson(const platform::json::JsonView& view) {
    TrustedProtectedMountSnapshot snapshot;
    snapshot.record = TrustedProtectedMountRecord::fromJson(view.at("record"));
    snapshot.activePeerSessionBindingHash = view.optionalString("activePeerSessionBindingHash");
    snapshot.eligibleDetachedPeerSessionBindingHash = view.optionalString("eligibleDetachedPeerSessionBindingHash");
    snapshot.detachedPeerSessionBindingHashes = lifecycleTextList(view.at("detachedPeerSessionBindingHashes"));
    snapshot.detachedAtMilliseconds = view.optionalInt64("detachedAtMilliseconds");
    // Looked up with find rather than at, so a snapshot without a rebind decodes with an empty
    // lastRebindRecord instead of failing.
    if (const auto rebind = view.find("lastRebindRecord")) {
        snapshot.lastRebindRecord = TrustedProtectedRebindRecord::fromJson(*rebind);
    }
    snapshot.rebindRequestTombstones =
        lifecycleRecordList<TrustedProtectedRequestDigestTombstone>(view.at("rebindRequestTombstones"));
    snapshot.retired = view.boolean("retired");
    return snapshot;
}

}  // namespace orvel::trusted_core
