/*
 * Writes a checkpoint as one JSON object and reads it back, leaving nested records to their own
 * toJson and fromJson and the two lists to the shared record helpers.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCheckpoint.hpp"

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecordCoding.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedCheckpoint::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["checkpointAtMilliseconds"] = checkpointAtMilliseconds;
    object["replayRetentionMilliseconds"] = replayRetentionMilliseconds;
    // Left out when absent, never written as null. An explicit null would still decode as absent,
    // but the re-encoding would then differ from the stored bytes, and
    // TrustedProtectedCanonicalText::decode would refuse it.
    if (replayFloor) object["replayFloor"] = replayFloor->toJson();
    object["initialization"] = initialization.toJson();
    if (enrollment) object["enrollment"] = enrollment->toJson();
    object["mounts"] = lifecycleJsonArray(mounts);
    object["leases"] = lifecycleJsonArray(leases);
    return object;
}

TrustedProtectedCheckpoint TrustedProtectedCheckpoint::fromJson(const platform::json::JsonView& view) {
    TrustedProtectedCheckpoint checkpoint;
    checkpoint.checkpointAtMilliseconds = view.int64("checkpointAtMilliseconds");
    checkpoint.replayRetentionMilliseconds = view.int64("replayRetentionMilliseconds");
    if (const auto floor = view.find("replayFloor")) {
        checkpoint.replayFloor = TrustedProtectedReplayCursor::fromJson(*floor);
    }
    // Required, unlike the two members read with find: a checkpoint without an initialization
    // throws here.
    checkpoint.initialization = TrustedProtectedInitialization::fromJson(view.at("initialization"));
    if (const auto enrollment = view.find("enrollment")) {
        checkpoint.enrollment = TrustedProtectedEnrollment::fromJson(*enrollment);
    }
    checkpoint.mounts = lifecycleRecordList<TrustedProtectedMountSnapshot>(view.at("mounts"));
    checkpoint.leases = lifecycleRecordList<TrustedProtectedLeaseSnapshot>(view.at("leases"));
    return checkpoint;
}

}  // namespace orvel::trusted_core
