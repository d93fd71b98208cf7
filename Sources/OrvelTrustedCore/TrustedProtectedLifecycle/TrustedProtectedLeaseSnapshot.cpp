/*
 * Writes one checkpoint lease as JSON and reads it back, leaving nested records to their own
 * toJson and fromJson and the renew list to shared list helpers. The release replay is the one
 * member that may be missing.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedLeaseSnapshot.hpp"

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecordCoding.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedLeaseSnapshot::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["acquire"] = acquire.toJson();
    object["expiresAtMilliseconds"] = expiresAtMilliseconds;
    object["released"] = released;
    object["renewReplays"] = lifecycleJsonArray(renewReplays);
    if (releaseReplay) object["releaseReplay"] = releaseReplay->toJson();
    object["retired"] = retired;
    return object;
}

TrustedProtectedLeaseSnapshot TrustedProtectedLeaseSnapshot::fromJson(const platform::json::JsonView& view) {
    TrustedProtectedLeaseSnapshot snapshot;
    snapshot.acquire = TrustedProtectedAcquireRecord::fromJson(view.at("acquire"));
    snapshot.expiresAtMilliseconds = view.int64("expiresAtMilliseconds");
    snapshot.released = view.boolean("released");
    snapshot.renewReplays = lifecycleRecordList<TrustedProtectedRenewRecord>(view.at("renewReplays"));
    // Read independently of `released`: a lease marked released but without a replay decodes just
    // like that, since nothing here compares the two.
    if (const auto release = view.find("releaseReplay")) {
        snapshot.releaseReplay = TrustedProtectedReleaseRecord::fromJson(*release);
    }
    snapshot.retired = view.boolean("retired");
    return snapshot;
}

}  // namespace orvel::trusted_core
