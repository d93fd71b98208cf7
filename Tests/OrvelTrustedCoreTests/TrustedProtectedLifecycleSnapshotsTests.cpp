/*
 * Pins the JSON form of mount, lease and checkpoint snapshots: the member names and their order,
 * which members may be left out, and what decoding refuses. SnapshotSample supplies fully
 * populated values, and the tests change copies of them or of their JSON. Two ways of decoding are
 * set against each other. fromJson takes null for an absent optional member and ignores unknown
 * members, while TrustedProtectedCanonicalText::decode refuses bytes that differ from what the
 * decoded value would encode to.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCheckpoint.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace trusted_protected_lifecycle_snapshots_tests {

using namespace lifecycle_testing;
using platform::json::Json;
using platform::json::JsonView;

// Returns the keys in the object's own iteration order, so comparing against a list checks both
// the names and their sequence.
std::vector<std::string> snapshotKeys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// A mount with every optional member present and one entry in each array.
struct SnapshotSample {
    // The initializers below build on each other: mount needs enrollment, rebind and acquire need
    // mount, and renew and release need acquire. Members are initialized in order of declaration,
    // so moving one above its source would read an object that is not yet initialized.
    TrustedProtectedEnrollment enrollment = lifecycleEnrollment();
    TrustedProtectedMountRecord mount = lifecycleMountRecord(enrollment);
    TrustedProtectedRebindRecord rebind =
        lifecycleRebindRecord(mount, kLifecycleNow + 5, lifecycleHash('b'), lifecycleHash('c'));
    TrustedProtectedAcquireRecord acquire = lifecycleAcquireRecord(mount, enrollment, kLifecycleNow + 10);
    TrustedProtectedRenewRecord renew = lifecycleRenewRecord(mount, acquire, kLifecycleNow + 20);
    TrustedProtectedReleaseRecord release = lifecycleReleaseRecord(mount, acquire, kLifecycleNow + 30);

    // Filled by position, so the values must follow the snapshot's member order. The active and
    // the detached hashes are both set, which gives every optional member a value; the tests that
    // need a purely bound or purely detached mount build their own.
    TrustedProtectedMountSnapshot fullMount() const {
        return {mount,
                lifecycleHash('c'),
                lifecycleHash('b'),
                {lifecycleHash('b')},
                kLifecycleNow + 3,
                rebind,
                {{lifecycleRequestID(kLifecycleNow + 1, 'c'), lifecycleHash('9')}},
                false};
    }
    // The expiry is taken from the renewal and not from the acquire, and `released` is true to go
    // with the release record.
    TrustedProtectedLeaseSnapshot fullLease() const {
        return {acquire, renew.expiresAtMilliseconds, true, {renew}, release, false};
    }
    // The floor's milliseconds and its request identifier are built from the same time,
    // kLifecycleNow - 60000, so the two parts of the cursor agree.
    TrustedProtectedCheckpoint fullCheckpoint() const {
        return {kLifecycleNow + 40,
                60000,
                TrustedProtectedReplayCursor{kLifecycleNow - 60000, lifecycleRequestID(kLifecycleNow - 60000)},
                lifecycleInitialization(),
                enrollment,
                {fullMount()},
                {fullLease()}};
    }
};

// A member that is added, renamed or moved in the stored form fails here first, before it can
// change stored text unnoticed.
TEST(TrustedProtectedLifecycleSnapshots, StoredMemberOrders) {
    const SnapshotSample s;
    EXPECT_EQ(snapshotKeys(s.fullCheckpoint().toJson()),
              (std::vector<std::string>{"checkpointAtMilliseconds", "enrollment", "initialization", "leases", "mounts",
                                        "replayFloor", "replayRetentionMilliseconds"}));
    EXPECT_EQ(snapshotKeys(s.fullMount().toJson()),
              (std::vector<std::string>{"activePeerSessionBindingHash", "detachedAtMilliseconds",
                                        "detachedPeerSessionBindingHashes", "eligibleDetachedPeerSessionBindingHash",
                                        "lastRebindRecord", "rebindRequestTombstones", "record", "retired"}));
    EXPECT_EQ(snapshotKeys(s.fullLease().toJson()),
              (std::vector<std::string>{"acquire", "expiresAtMilliseconds", "releaseReplay", "released",
                                        "renewReplays", "retired"}));

    // The stored text, written out: "releaseReplay" before "released".
    const TrustedProtectedLeaseSnapshot lease{{"d", "r", "m", "l", "v", "i", 1000, 2},
                                              5,
                                              true,
                                              {{"d2", "r2", "m", "l", 1000, 5}},
                                              TrustedProtectedReleaseRecord{"d3", "r3", "m", "l"},
                                              false};
    // Keys follow byte order: after the shared "release", the capital R of "releaseReplay" (0x52)
    // comes before the d of "released" (0x64). The short values make it visible which field lands
    // under which key.
    EXPECT_EQ(lifecycleCanonical(lease),
              R"({"acquire":{"expectedViewHash":"v","expiresAtMilliseconds":2,"holderMountIncarnationID":"i",)"
              R"("leaseID":"l","leaseMilliseconds":1000,"mountID":"m","requestDigest":"d","requestID":"r"},)"
              R"("expiresAtMilliseconds":5,"releaseReplay":{"leaseID":"l","mountID":"m","requestDigest":"d3",)"
              R"("requestID":"r3"},"released":true,"renewReplays":[{"expiresAtMilliseconds":5,"leaseID":"l",)"
              R"("leaseMilliseconds":1000,"mountID":"m","requestDigest":"d2","requestID":"r2"}],"retired":false})");

    // Full round trip through bytes, with every optional member present, so no member may be lost
    // or altered on the way.
    const TrustedProtectedCheckpoint checkpoint = s.fullCheckpoint();
    const std::string text = lifecycleCanonical(checkpoint);
    EXPECT_EQ(TrustedProtectedCanonicalText::decode<TrustedProtectedCheckpoint>(platform::crypto::bytesOf(text)),
              checkpoint);
}

// An optional member without a value writes no key at all, whereas an empty array is still written
// as []. Required members such as `retired` appear even when false.
TEST(TrustedProtectedLifecycleSnapshots, AbsentOptionalMembersAreLeftOut) {
    const SnapshotSample s;
    // Only the active hash is set among the four optional members, so five of the eight keys
    // remain.
    const TrustedProtectedMountSnapshot bound{s.mount, lifecycleHash('b'), std::nullopt, {}, std::nullopt,
                                              std::nullopt, {},               false};
    EXPECT_EQ(snapshotKeys(bound.toJson()),
              (std::vector<std::string>{"activePeerSessionBindingHash", "detachedPeerSessionBindingHashes",
                                        "rebindRequestTombstones", "record", "retired"}));
    EXPECT_EQ(bound.toJson()["detachedPeerSessionBindingHashes"], Json::array());
    EXPECT_EQ(bound.toJson()["rebindRequestTombstones"], Json::array());

    // The opposite case: no active hash, but a detached hash and time, which gives six keys.
    const TrustedProtectedMountSnapshot detached{s.mount, std::nullopt, lifecycleHash('b'), {lifecycleHash('b')},
                                                 kLifecycleNow + 3, std::nullopt, {},  false};
    EXPECT_EQ(snapshotKeys(detached.toJson()),
              (std::vector<std::string>{"detachedAtMilliseconds", "detachedPeerSessionBindingHashes",
                                        "eligibleDetachedPeerSessionBindingHash", "rebindRequestTombstones",
                                        "record", "retired"}));

    // The flag and the record are cleared together, as for a lease that has not been released.
    // `released` is required and is still written, as false.
    TrustedProtectedLeaseSnapshot live = s.fullLease();
    live.released = false;
    live.releaseReplay.reset();
    const Json liveJson = live.toJson();
    EXPECT_FALSE(liveJson.contains("releaseReplay"));
    EXPECT_EQ(TrustedProtectedLeaseSnapshot::fromJson(JsonView(liveJson)), live);

    // Enrollment and floor are the checkpoint's two optional members; both must come back as
    // nullopt and not as default values.
    TrustedProtectedCheckpoint bare = s.fullCheckpoint();
    bare.enrollment.reset();
    bare.replayFloor.reset();
    const Json bareJson = bare.toJson();
    EXPECT_FALSE(bareJson.contains("enrollment"));
    EXPECT_FALSE(bareJson.contains("replayFloor"));
    const TrustedProtectedCheckpoint decoded = TrustedProtectedCheckpoint::fromJson(JsonView(bareJson));
    EXPECT_EQ(decoded.enrollment, std::nullopt);
    EXPECT_EQ(decoded.replayFloor, std::nullopt);
    EXPECT_EQ(decoded, bare);
}

// How a record decodes after `change` is applied to the JSON of `record`:
// "same" (decodes back to the record), "absent" (decodes, `member` gone) or
// "fails".
template <typename Record>
std::string decodedAfter(const Record& record, const std::function<void(Json&)>& change,
                         const std::function<bool(const Record&)>& memberAbsent) {
    // The change is made on the JSON and not on the record, so it can produce forms that toJson
    // does not write, such as an explicit null.
    Json object = record.toJson();
    change(object);
    try {
        const Record decoded = Record::fromJson(JsonView(object));
        if (decoded == record) return "same";
        // "changed" is a further result: the record decoded to a different value although the
        // tested member is not reported gone. No expectation asks for it, so it appears only in a
        // failure message.
        return memberAbsent(decoded) ? "absent" : "changed";
    } catch (const platform::json::JsonError&) {
        // Only JsonError counts as a refusal. Any other exception leaves this function and fails
        // the calling test.
        return "fails";
    }
}

// The lambda keeps the pointer and not a copy of the text, so `key` must outlive it. The table
// passes string literals, which do.
std::function<void(Json&)> snapshotErase(const char* key) {
    return [key](Json& object) { object.erase(key); };
}
// Assigning through operator[] keeps the key in the object with a null value, which is the case to
// be told apart from an erased key.
std::function<void(Json&)> snapshotNull(const char* key) {
    return [key](Json& object) { object[key] = nullptr; };
}

// Absent and null must give the same outcome for a given member: an optional one decodes as having
// no value, and a required one fails the record.
TEST(TrustedProtectedLifecycleSnapshots, NullAgainstAbsentForOptionalAndRequiredMembers) {
    const SnapshotSample s;
    using Mount = TrustedProtectedMountSnapshot;
    using Lease = TrustedProtectedLeaseSnapshot;
    using Checkpoint = TrustedProtectedCheckpoint;
    // `decode` hides the record type behind one function signature, so rows for three different
    // snapshot types fit in a single table.
    struct Row {
        const char* record;
        const char* key;
        std::function<std::string(std::function<void(Json&)>)> decode;
        const char* outcome;  // for both absent and null
    };
    // `absent` is a parameter and has to be captured by copy, because the returned lambda outlives
    // this call. `s` can be captured by reference, since it lives until the end of the test.
    const auto mount = [&](std::function<bool(const Mount&)> absent) {
        return [&s, absent](std::function<void(Json&)> change) { return decodedAfter(s.fullMount(), change, absent); };
    };
    const auto lease = [&](std::function<bool(const Lease&)> absent) {
        return [&s, absent](std::function<void(Json&)> change) { return decodedAfter(s.fullLease(), change, absent); };
    };
    const auto checkpoint = [&](std::function<bool(const Checkpoint&)> absent) {
        return [&s, absent](std::function<void(Json&)> change) {
            return decodedAfter(s.fullCheckpoint(), change, absent);
        };
    };
    // For required members. If such a member were quietly replaced by a default, the result would
    // be "changed" or "same", and the row would fail because it expects "fails".
    const auto never = [](const auto&) { return false; };
    // The table covers all members listed in StoredMemberOrders: 8 for the mount, 6 for the lease
    // and 7 for the checkpoint. That makes 21 rows, each run once with the key erased and once
    // with null. A new member needs a row here as well.
    const std::vector<Row> rows = {
        {"mount", "activePeerSessionBindingHash", mount([](const Mount& m) { return !m.activePeerSessionBindingHash; }),
         "absent"},
        {"mount", "eligibleDetachedPeerSessionBindingHash",
         mount([](const Mount& m) { return !m.eligibleDetachedPeerSessionBindingHash; }), "absent"},
        {"mount", "detachedAtMilliseconds", mount([](const Mount& m) { return !m.detachedAtMilliseconds; }),
         "absent"},
        {"mount", "lastRebindRecord", mount([](const Mount& m) { return !m.lastRebindRecord; }), "absent"},
        {"mount", "record", mount(never), "fails"},
        {"mount", "detachedPeerSessionBindingHashes", mount(never), "fails"},
        {"mount", "rebindRequestTombstones", mount(never), "fails"},
        {"mount", "retired", mount(never), "fails"},
        {"lease", "releaseReplay", lease([](const Lease& l) { return !l.releaseReplay; }), "absent"},
        {"lease", "acquire", lease(never), "fails"},
        {"lease", "expiresAtMilliseconds", lease(never), "fails"},
        {"lease", "released", lease(never), "fails"},
        {"lease", "renewReplays", lease(never), "fails"},
        {"lease", "retired", lease(never), "fails"},
        {"checkpoint", "replayFloor", checkpoint([](const Checkpoint& c) { return !c.replayFloor; }), "absent"},
        {"checkpoint", "enrollment", checkpoint([](const Checkpoint& c) { return !c.enrollment; }), "absent"},
        {"checkpoint", "checkpointAtMilliseconds", checkpoint(never), "fails"},
        {"checkpoint", "replayRetentionMilliseconds", checkpoint(never), "fails"},
        {"checkpoint", "initialization", checkpoint(never), "fails"},
        {"checkpoint", "mounts", checkpoint(never), "fails"},
        {"checkpoint", "leases", checkpoint(never), "fails"},
    };
    for (const auto& row : rows) {
        const std::string name = std::string(row.record) + "." + row.key;
        EXPECT_EQ(row.decode(snapshotErase(row.key)), row.outcome) << name << " absent";
        EXPECT_EQ(row.decode(snapshotNull(row.key)), row.outcome) << name << " null";
    }

    // A present member of the wrong type fails the whole record, optional or not.
    EXPECT_EQ(mount(never)([](Json& o) { o["detachedAtMilliseconds"] = "3"; }), "fails");
    // An empty object is a value and not an absence, so the nested record's failure must reach the
    // mount instead of turning into nullopt.
    EXPECT_EQ(mount(never)([](Json& o) { o["lastRebindRecord"] = Json::object(); }), "fails");
    // A single bad element is enough: the array is not shortened to the elements that do decode.
    EXPECT_EQ(lease(never)([](Json& o) { o["renewReplays"][0].erase("leaseID"); }), "fails");
    EXPECT_EQ(checkpoint(never)([](Json& o) { o["replayFloor"] = Json::array(); }), "fails");
    // Unknown members are ignored.
    EXPECT_EQ(mount(never)([](Json& o) { o["unknown"] = 1; }), "same");
    EXPECT_EQ(checkpoint(never)([](Json& o) { o["unknown"] = nullptr; }), "same");
}

// The strict side of decoding: what fromJson tolerates is still refused when it arrives as stored
// bytes.
TEST(TrustedProtectedLifecycleSnapshots, StoredBytesRefuseNullsAndUnknownMembers) {
    const SnapshotSample s;
    TrustedProtectedCheckpoint checkpoint = s.fullCheckpoint();
    // The value is cleared first, so that the null put back below is the only difference between
    // the JSON and the checkpoint's own encoding.
    checkpoint.mounts[0].detachedAtMilliseconds.reset();
    Json withNull = checkpoint.toJson();
    withNull["mounts"][0]["detachedAtMilliseconds"] = nullptr;
    Json withUnknown = checkpoint.toJson();
    withUnknown["unknown"] = 1;
    for (const Json* object : {&withNull, &withUnknown}) {
        // Encodes the altered JSON as it stands, so the bytes are in canonical form and the extra
        // member is the only thing that can cause the refusal.
        const platform::crypto::Bytes bytes = TrustedProtectedCanonicalText::encode(*object);
        // Decodes, to the checkpoint without the member...
        const Json tree = platform::json::parseStrict(platform::crypto::toString(bytes));
        EXPECT_EQ(TrustedProtectedCheckpoint::fromJson(JsonView(tree)), checkpoint);
        // ...whose encoding leaves it out, so the stored bytes are refused.
        EXPECT_EQ(lifecycleOutcome([&] { TrustedProtectedCanonicalText::decode<TrustedProtectedCheckpoint>(bytes); }),
                  "corruptState");
    }
}

// Arrays compare by position, both as values and in the text, so whoever fills them has to use a
// stable order to get the same bytes for the same state.
TEST(TrustedProtectedLifecycleSnapshots, ArrayOrderIsPartOfTheValue) {
    const SnapshotSample s;
    TrustedProtectedCheckpoint first = s.fullCheckpoint();
    TrustedProtectedMountSnapshot second = s.fullMount();
    // Only the record differs from the first mount, by time, hash and instance. That is enough for
    // the swap below to produce a different checkpoint.
    second.record = lifecycleMountRecord(s.enrollment, kLifecycleNow + 100, lifecycleHash('d'), "instance-2");
    first.mounts.push_back(second);
    TrustedProtectedCheckpoint swapped = first;
    std::swap(swapped.mounts[0], swapped.mounts[1]);
    EXPECT_FALSE(first == swapped);
    EXPECT_NE(lifecycleCanonical(first), lifecycleCanonical(swapped));

    // The same two hashes in the order b, c and then c, b: equal as sets, but not as snapshots.
    TrustedProtectedMountSnapshot hashes = s.fullMount();
    hashes.detachedPeerSessionBindingHashes = {lifecycleHash('b'), lifecycleHash('c')};
    TrustedProtectedMountSnapshot reversed = hashes;
    reversed.detachedPeerSessionBindingHashes = {lifecycleHash('c'), lifecycleHash('b')};
    EXPECT_FALSE(hashes == reversed);

    // An optional member without a value is not equal to one that holds a value, here
    // kLifecycleNow + 3, even when all the other members match.
    TrustedProtectedMountSnapshot absentTime = s.fullMount();
    absentTime.detachedAtMilliseconds.reset();
    EXPECT_FALSE(absentTime == s.fullMount());
}

}  // namespace trusted_protected_lifecycle_snapshots_tests
}  // namespace orvel::trusted_core
