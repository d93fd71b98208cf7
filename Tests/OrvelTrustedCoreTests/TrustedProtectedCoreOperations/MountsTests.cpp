// Mounts and their rebinds: admission and its refusals in their order,
// the capacity of live mounts, replays of a mount or rebind from its session
// or a new one, detaches, rebinds past the tombstone limit and the replay
// floor they raise, retirement past the retention, the states a mount moves
// through, and a nonce that fails before anything is journaled.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDigests.hpp"
#include "OrvelTrustedCoreTests/ProtectedCoreTestSupport.hpp"
#include "OrvelTrustedCoreTests/TrustedProtectedCoreOperations/TrustedProtectedCoreOperationsTesting.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_core::protected_core_operations_testing {
namespace {

// The number of journal records is the witness here. The grant adds one, a replay from the bound
// session adds none, the detach adds one and the recovery by a new session adds one more, so the
// count reaches afterMount + 2. A second call with fromNew leaves it there: the recovery can
// itself be replayed.
TEST(TrustedProtectedCoreOperations, AMountIsGrantedOnceAndRecoveredByItsReplayFromANewSession) {
    Harness h;
    const auto request = mountRequest('b');
    const auto access = h.store->mount(request);
    EXPECT_EQ(access.activePeerSessionBindingHash, lifecycleHash('b'));
    EXPECT_EQ(access.mountIncarnationID.size(), 64u);
    EXPECT_NE(access.mountIncarnationID, access.rebindCapability);
    const std::size_t afterMount = h.records();
    EXPECT_EQ(h.store->mount(request), access);
    EXPECT_EQ(h.records(), afterMount);
    // Still attached: another session must wait for the detach.
    auto fromNew = request;
    // The identifier and the other fields stay as they were. A replay may therefore come from a
    // different session, while a change of another field, such as the instance, makes the request
    // a different one and is denied.
    fromNew.peerSessionBindingHash = lifecycleHash('d');
    EXPECT_EQ(wire([&] { h.store->mount(fromNew); }), "predecessor-detach-pending");
    h.store->detach(lifecycleHash('b'));
    EXPECT_EQ(h.records(), afterMount + 1);
    const auto recovered = h.store->mount(fromNew);
    EXPECT_EQ(recovered.mountID, access.mountID);
    EXPECT_EQ(recovered.mountIncarnationID, access.mountIncarnationID);
    EXPECT_EQ(recovered.rebindCapability, access.rebindCapability);
    EXPECT_EQ(recovered.activePeerSessionBindingHash, lifecycleHash('d'));
    EXPECT_EQ(h.records(), afterMount + 2);
    EXPECT_EQ(h.store->mount(fromNew), recovered);
    EXPECT_EQ(h.records(), afterMount + 2);
    // A session once detached from the mount never gets it back.
    h.store->detach(lifecycleHash('d'));
    // request still names session 'b', the first one detached, and nobody holds the mount at this
    // point. A holder still attached would have given predecessor-detach-pending, so the denial
    // comes from b's own earlier detach.
    EXPECT_EQ(wire([&] { h.store->mount(request); }), "session-denied");
}

TEST(TrustedProtectedCoreOperations, MountRefusalsComeInTheirOrderAndWriteNothing) {
    // Each row edits one field of a request that would be granted unchanged, so the outcome can be
    // pinned on that field. name labels a failed expectation.
    struct Row {
        const char* name;
        std::function<void(ipc::TrustedXPCMountRequest&)> change;
        const char* outcome;
    };
    // Thirty days: 30 × 86'400'000 ms. The window excludes its old end. With the clock at
    // 1'700'000'000'000, an identifier minted at 1'697'408'000'000 is refused and one minted at
    // 1'697'408'000'001 is accepted.
    const std::int64_t retention = 2'592'000'000;
    const std::vector<Row> rows = {
        {"bad account", [](auto& r) { r.accountID = "a..b"; }, "invalid-request:accountID"},
        {"bad evidence", [](auto& r) { r.capabilityEvidenceHash = "x"; }, "invalid-request:capabilityEvidenceHash"},
        {"empty system version", [](auto& r) { r.operatingSystemVersion = ""; }, "invalid-request:operatingSystemVersion"},
        {"other account", [](auto& r) { r.accountID = "account-2"; }, "trusted-activation-unavailable"},
        {"other namespace", [](auto& r) { r.namespaceID = "namespace-2"; }, "trusted-activation-unavailable"},
        {"system 15.3", [](auto& r) { r.operatingSystemVersion = "15.3"; }, "trusted-activation-unavailable"},
        {"system 15.04", [](auto& r) { r.operatingSystemVersion = "15.04"; }, "trusted-activation-unavailable"},
        {"system 16.0.1", [](auto& r) { r.operatingSystemVersion = "16.0.1"; }, "ok"},
        {"minted 1 ms in the future", [](auto& r) { r.requestID = lifecycleRequestID(kOpsNow + 1); },
         "invalid-request:requestID"},
        {"minted now", [](auto& r) { r.requestID = lifecycleRequestID(kOpsNow); }, "ok"},
        {"minted at the retention edge", [&](auto& r) { r.requestID = lifecycleRequestID(kOpsNow - retention); },
         "session-denied"},
        {"minted 1 ms inside retention", [&](auto& r) { r.requestID = lifecycleRequestID(kOpsNow - retention + 1); },
         "ok"},
        {"identifier outside the wire grammar", [](auto& r) { r.requestID = "request-1-" + lifecycleHash('a'); },
         "other"},
        {"identifier with two dots", [](auto& r) { r.requestID = "request..1"; }, "invalid-request:requestID"},
    };
    for (const auto& row : rows) {
        // A new store per row, because the rows share the instance name and, where they leave it
        // alone, the identifier. A mount granted to one row would otherwise decide the outcome of
        // the next.
        Harness h;
        auto request = mountRequest();
        row.change(request);
        const std::size_t before = h.records();
        EXPECT_EQ(wire([&] { h.store->mount(request); }), row.outcome) << row.name;
        // A granted mount adds a record, so the count is compared for refusals alone. It shows
        // that they are decided before the journal is touched.
        if (std::string(row.outcome) != "ok") {
            EXPECT_EQ(h.records(), before) << row.name;
        }
    }
}

TEST(TrustedProtectedCoreOperations, MountAdmissionNeedsEnrolmentHostAndInstance) {
    {
        // A store without an enrolment opens normally; the mount is what gets refused. The wire
        // code is the same in all three blocks, and the health text is what tells their causes
        // apart.
        Harness h(std::nullopt);
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest()); }), "trusted-activation-unavailable");
        EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-unprovisioned-activation-blocked");
    }
    {
        // The request still says 15.4, so the refusal rests on the host version the store was
        // opened with. A high patch number does not make up for the minor: 15.3.9 counts as older
        // than 15.4.
        Harness h(lifecycleEnrollment(), {15, 3, 9});
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest()); }), "trusted-activation-unavailable");
        EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::mountAdapter),
                  "native-authority-host-os-unsupported-activation-blocked");
    }
    {
        auto enrollment = lifecycleEnrollment();
        enrollment.mountAdapterCodeIdentity = "com.vorne.orvel.other-adapter";
        Harness h(enrollment);
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest()); }), "trusted-activation-unavailable");
        EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-build-mismatch-activation-blocked");
    }
    Harness h;
    h.store->mount(mountRequest('b', "instance-1"));
    // A fresh identifier, minted 100 ms after the first, for an instance that already has a mount.
    // It is no replay, and a second mount of the instance is denied even to the session that holds
    // the first.
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b', "instance-1", kOpsNow - 900, 'e')); }), "session-denied");
    // The same identifier with other fields is another request.
    auto changed = mountRequest('b', "instance-2");
    EXPECT_EQ(wire([&] { h.store->mount(changed); }), "session-denied");
}

TEST(TrustedProtectedCoreOperations, SixteenLiveMountsAreTheCapacity) {
    Harness h;
    for (int index = 0; index < 16; ++index) {
        // Sixteen instances with identifiers minted from kOpsNow - 1000 to kOpsNow - 985, all
        // bound to one session: the capacity counts mounts, not sessions. The seventeenth request
        // differs from these in its instance and identifier alone, so the count is what refuses
        // it.
        h.store->mount(mountRequest('b', "instance-" + std::to_string(index), kOpsNow - 1000 + index));
    }
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b', "instance-16", kOpsNow - 100)); }),
              "trusted-activation-unavailable");
}

TEST(TrustedProtectedCoreOperations, ARebindMovesADetachedMountAndReplaysItsReceipt) {
    Harness h;
    const auto access = h.store->mount(mountRequest('b'));
    const auto request = rebindRequest(access, 'b', 'd');
    // Refused while 'b' still holds the mount, and the identifier is not spent by that: the very
    // same request succeeds after the detach.
    EXPECT_EQ(wire([&] { h.store->rebind(request); }), "predecessor-detach-pending");
    h.store->detach(lifecycleHash('b'));
    const auto receipt = h.store->rebind(request);
    EXPECT_EQ(receipt.mountID, access.mountID);
    EXPECT_EQ(receipt.previousPeerSessionBindingHash, lifecycleHash('b'));
    EXPECT_EQ(receipt.activePeerSessionBindingHash, lifecycleHash('d'));
    // Filled from the request and not from the receipt, so the comparison proves that the receipt
    // hash covers the values the client asked for.
    const TrustedProtectedRebindRecord asRecord{"", request.requestID, request.mountID, request.mountIncarnationID,
                                                request.previousPeerSessionBindingHash, request.peerSessionBindingHash,
                                                ""};
    EXPECT_EQ(receipt.receiptHash, TrustedProtectedDigests::rebindReceiptHash(asRecord));
    const std::size_t afterRebind = h.records();
    EXPECT_EQ(h.store->rebind(request), receipt);
    EXPECT_EQ(h.records(), afterRebind);

    struct Row {
        const char* name;
        std::function<void(ipc::TrustedXPCMountRebindRequest&)> change;
        const char* outcome;
    };
    h.store->detach(lifecycleHash('d'));
    // The refused rows leave the mount untouched, so they can share one identifier, kOpsNow - 400
    // with tail 'f', and the last row still succeeds with it. That row has to stay last: it binds
    // the mount to 'e', and rows after it would meet an attached mount.
    const std::vector<Row> rows = {
        {"first identifier again after the detach", [](auto&) {}, "session-denied"},
        {"new session equal to the previous", [](auto& r) {
             r.requestID = lifecycleRequestID(kOpsNow - 400, 'f');
             r.previousPeerSessionBindingHash = lifecycleHash('d');
             r.peerSessionBindingHash = lifecycleHash('d');
         }, "session-denied"},
        {"back to a detached session", [](auto& r) {
             r.requestID = lifecycleRequestID(kOpsNow - 400, 'f');
             r.previousPeerSessionBindingHash = lifecycleHash('d');
             r.peerSessionBindingHash = lifecycleHash('b');
         }, "session-denied"},
        {"capability of 63 characters", [](auto& r) {
             r.requestID = lifecycleRequestID(kOpsNow - 400, 'f');
             r.previousPeerSessionBindingHash = lifecycleHash('d');
             r.peerSessionBindingHash = lifecycleHash('e');
             r.rebindCapability.pop_back();
         }, "invalid-request:rebindCapability"},
        {"capability of 65 characters", [](auto& r) {
             r.requestID = lifecycleRequestID(kOpsNow - 400, 'f');
             r.previousPeerSessionBindingHash = lifecycleHash('d');
             r.peerSessionBindingHash = lifecycleHash('e');
             r.rebindCapability += "0";
         }, "invalid-request:rebindCapability"},
        {"another capability", [](auto& r) {
             r.requestID = lifecycleRequestID(kOpsNow - 400, 'f');
             r.previousPeerSessionBindingHash = lifecycleHash('d');
             r.peerSessionBindingHash = lifecycleHash('e');
             r.rebindCapability = lifecycleHash('0');
         }, "session-denied"},
        {"another incarnation", [](auto& r) {
             r.requestID = lifecycleRequestID(kOpsNow - 400, 'f');
             r.previousPeerSessionBindingHash = lifecycleHash('d');
             r.peerSessionBindingHash = lifecycleHash('e');
             r.mountIncarnationID = lifecycleHash('0');
         }, "session-denied"},
        {"an unknown mount", [](auto& r) { r.mountID = "mount-x"; }, "session-denied"},
        {"a fresh identifier to a new session", [](auto& r) {
             r.requestID = lifecycleRequestID(kOpsNow - 400, 'f');
             r.previousPeerSessionBindingHash = lifecycleHash('d');
             r.peerSessionBindingHash = lifecycleHash('e');
         }, "ok"},
    };
    for (const auto& row : rows) {
        auto changed = request;
        row.change(changed);
        EXPECT_EQ(wire([&] { h.store->rebind(changed); }), row.outcome) << row.name;
    }
}

TEST(TrustedProtectedCoreOperations, TheRebindReceiptVector) {
    // Pins the digest to a fixed value. If the order or encoding of the hashed fields changed, the
    // receipt and its recomputation in the test above would still agree with each other; this
    // vector would not.
    const TrustedProtectedRebindRecord record{"", "request-1700000000000-" + std::string(64, 'e'), std::string(64, 'c'),
                                              std::string(64, 'd'), std::string(64, '1'), std::string(64, '2'), ""};
    EXPECT_EQ(TrustedProtectedDigests::rebindReceiptHash(record),
              "956a387f81ae87ebf98a4a4ce4988743718d917e151940b4e37b28cf4b47fd8e");
}

TEST(TrustedProtectedCoreOperations, SecretsCompareOnlyAtExactly64Bytes) {
    const std::string secret = lifecycleHash('a');
    EXPECT_TRUE(trustedSecretEqual(secret, secret));
    EXPECT_FALSE(trustedSecretEqual(secret, lifecycleHash('b')));
    // Equal content is not enough. Two identical strings of 63 bytes, or of 65, still compare
    // unequal, because the length has to be 64.
    EXPECT_FALSE(trustedSecretEqual(secret.substr(0, 63), secret.substr(0, 63)));
    EXPECT_FALSE(trustedSecretEqual(secret + "a", secret + "a"));
    EXPECT_FALSE(trustedSecretEqual(secret, secret.substr(0, 63)));
    // Never as a prefix of the real one, from either side.
    EXPECT_FALSE(trustedSecretEqual(secret.substr(0, 63), secret));
    EXPECT_FALSE(trustedSecretEqual(secret, secret + "a"));
    EXPECT_FALSE(trustedSecretEqual(secret + "a", secret));
    EXPECT_FALSE(trustedSecretEqual("", ""));
}

TEST(TrustedProtectedCoreOperations, DetachJournalsOneSortedEventPerSessionAndNothingForAStranger) {
    Harness h;
    std::vector<std::string> mountIDs;
    for (int index = 0; index < 3; ++index) {
        mountIDs.push_back(h.store->mount(mountRequest('b', "instance-" + std::to_string(index), kOpsNow - 100 + index)).mountID);
    }
    // Mount identifiers need not ascend in the order of their granting, while the detach event
    // lists them in ascending order, so the expectation is sorted too.
    std::sort(mountIDs.begin(), mountIDs.end());
    const std::size_t before = h.records();
    h.store->detach(lifecycleHash('e'));
    EXPECT_EQ(h.records(), before);
    h.store->detach(lifecycleHash('b'));
    ASSERT_EQ(h.records(), before + 1);
    const auto names = test_support::namesIn(h.tree.root() / "journal");
    const auto record = Store::decodeCanonicalEnvelope(
        platform::crypto::toBytes(test_support::readFile(h.tree.root() / "journal" / names.back())));
    ASSERT_TRUE(record.event.detach);
    EXPECT_EQ(record.event.detach->mountIDs, mountIDs);
    EXPECT_EQ(record.event.detach->detachedAtMilliseconds, kOpsNow);
}

// Rebinds of one mount past its tombstone limit: the store compacts (the
// oldest tombstones go, the replay floor rises over them) and goes on.
TEST(TrustedProtectedCoreOperations, RebindsPastTheTombstoneLimitAreCompactedAndGoOn) {
    Harness h;
    const std::string sessions = "0123456789a";
    auto request = mountRequest(sessions[0]);
    const auto access = h.store->mount(request);
    // Ten rebinds over eleven sessions. The newest rebind is kept as the mount's replay and the
    // earlier ones become tombstones, so nine rebinds leave eight tombstones and the tenth would
    // add a ninth, one more than the limit of 8 checked below.
    for (std::size_t step = 1; step < sessions.size(); ++step) {
        h.store->detach(lifecycleHash(sessions[step - 1]));
        auto rebind = rebindRequest(access, sessions[step - 1], sessions[step]);
        // Identifiers rise by 1 ms a step, from kOpsNow - 899 to kOpsNow - 890. The floor goes up
        // over the oldest of them, so a later step minted at or below it would be denied as stale.
        rebind.requestID = lifecycleRequestID(kOpsNow - 900 + static_cast<std::int64_t>(step), sessions[step]);
        ASSERT_EQ(wire([&] { h.store->rebind(rebind); }), "ok") << step;
    }
    const TrustedProtectedMountState mount = h.store->currentState().mounts.at(access.mountID);
    EXPECT_LE(mount.rebindRequestTombstones.size(), 8u);
    EXPECT_EQ(mount.activePeerSessionBindingHash, lifecycleHash('a'));
    EXPECT_GT(h.store->currentLastCheckpointSequence(), 0);
    // A rebind identifier the compaction forgot is below the floor now.
    h.store->detach(lifecycleHash('a'));
    auto forgotten = rebindRequest(access, 'a', 'b');
    // The identifier of step 1 again, now asking for a move from 'a' to 'b'. The mount is detached
    // and 'b' has never held it, so neither a holder nor a used session explains the denial.
    forgotten.requestID = lifecycleRequestID(kOpsNow - 899, '1');
    EXPECT_EQ(wire([&] { h.store->rebind(forgotten); }), "session-denied");
}

constexpr std::int64_t kRetention = 2'592'000'000;

// A mount rebound from session to session past its tombstone limit, so that
// a checkpoint has raised the replay floor over the oldest rebinds.
ipc::TrustedXPCMountAccess rebindPastTheTombstoneLimit(Harness& h) {
    const std::string sessions = "0123456789a";
    const auto access = h.store->mount(mountRequest(sessions[0]));
    for (std::size_t step = 1; step < sessions.size(); ++step) {
        h.store->detach(lifecycleHash(sessions[step - 1]));
        auto rebind = rebindRequest(access, sessions[step - 1], sessions[step]);
        rebind.requestID = lifecycleRequestID(kOpsNow - 900 + static_cast<std::int64_t>(step), sessions[step]);
        h.store->rebind(rebind);
    }
    return access;
}

// Within the floor's millisecond the identifier text decides: at or below
// the floor's identifier is stale, above it is fresh.
TEST(TrustedProtectedCoreOperations, AtTheReplayFloorsMillisecondTheIdentifierTextDecides) {
    Harness h;
    rebindPastTheTombstoneLimit(h);
    const auto floor = h.store->currentState().replayFloor;
    ASSERT_TRUE(floor);
    const std::string hex = "0123456789abcdef";
    const char tail = floor->requestID.back();
    ASSERT_EQ(floor->requestID, lifecycleRequestID(floor->milliseconds, tail));
    const std::size_t at = hex.find(tail);
    // hex[at - 1] and hex[at + 1] are both read below, so the tail may be neither the first digit
    // nor the last. For a floor with tail '1', at is 1 and the neighbours are '0' and '2'.
    ASSERT_TRUE(at != std::string::npos && at > 0 && at < hex.size() - 1) << floor->requestID;
    struct Row {
        std::int64_t milliseconds;
        char tail;
        const char* outcome;
    };
    const std::vector<Row> rows = {{floor->milliseconds, hex[at - 1], "session-denied"},
                                   {floor->milliseconds, tail, "session-denied"},
                                   {floor->milliseconds, hex[at + 1], "ok"},
                                   {floor->milliseconds + 1, '0', "ok"}};
    int instance = 0;
    for (const Row& row : rows) {
        auto request = mountRequest('f', "floor-" + std::to_string(instance++), row.milliseconds, row.tail);
        EXPECT_EQ(wire([&] { h.store->mount(request); }), row.outcome) << row.milliseconds << " " << row.tail;
    }
}

// 16 live mounts fill the store; a mount detached at or before the
// checkpoint time minus the retention is retired by the checkpoint a full
// store runs, stops counting, and refuses its rebind.
TEST(TrustedProtectedCoreOperations, AMountDetachedPastTheRetentionIsRetiredToMakeRoom) {
    Harness h;
    std::vector<ipc::TrustedXPCMountAccess> accesses;
    for (int index = 0; index < 16; ++index) {
        accesses.push_back(h.store->mount(mountRequest('b', "instance-" + std::to_string(index), kOpsNow - 1000 + index)));
    }
    const std::int64_t checkpointBefore = h.store->currentLastCheckpointSequence();
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('d', "instance-16", kOpsNow - 100)); }),
              "trusted-activation-unavailable");
    // The refused mount has moved the journal all the same: a full store writes a checkpoint in
    // search of room before it gives up.
    EXPECT_GT(h.store->currentLastCheckpointSequence(), checkpointBefore);
    h.store->detach(lifecycleHash('b'));
    // The detach was stamped kOpsNow. One millisecond short of the retention the cut-off is
    // kOpsNow - 1, before the stamp, so the mounts stay and the store remains full. At kOpsNow +
    // kRetention the cut-off equals the stamp and they are retired.
    h.clock->now = kOpsNow + kRetention - 1;
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('d', "instance-16", kOpsNow + kRetention - 10)); }),
              "trusted-activation-unavailable");
    EXPECT_FALSE(h.store->currentState().mounts.at(accesses[0].mountID).retired);
    h.clock->now = kOpsNow + kRetention;
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('d', "instance-16", kOpsNow + kRetention - 9)); }), "ok");
    EXPECT_TRUE(h.store->currentState().mounts.at(accesses[0].mountID).retired);
    auto rebind = rebindRequest(accesses[0], 'b', 'e');
    // The default identifier, minted at kOpsNow - 500, has left the retention window by now and
    // would be denied for its age. A recent one, with 'e' as a session new to the mount, leaves
    // the retirement as the cause.
    rebind.requestID = lifecycleRequestID(kOpsNow + kRetention - 8, 'c');
    EXPECT_EQ(wire([&] { h.store->rebind(rebind); }), "session-denied");
}

// What each mount event leaves in the mount's state.
TEST(TrustedProtectedCoreOperations, MountEventsMoveTheMountThroughItsStates) {
    Harness h;
    const auto request = mountRequest('b');
    const auto access = h.store->mount(request);
    const auto mountNow = [&] { return h.store->currentState().mounts.at(access.mountID); };
    EXPECT_EQ(mountNow().activePeerSessionBindingHash, lifecycleHash('b'));
    EXPECT_FALSE(mountNow().eligibleDetachedPeerSessionBindingHash);

    // The clock leaves kOpsNow before the detach, so that detachedAtMilliseconds is seen to come
    // from the detach and not from the opening of the store.
    h.clock->now = kOpsNow + 7;
    h.store->detach(lifecycleHash('b'));
    EXPECT_FALSE(mountNow().activePeerSessionBindingHash);
    EXPECT_EQ(mountNow().eligibleDetachedPeerSessionBindingHash, lifecycleHash('b'));
    EXPECT_TRUE(mountNow().detachedPeerSessionBindingHashes.contains(lifecycleHash('b')));
    EXPECT_EQ(mountNow().detachedAtMilliseconds, kOpsNow + 7);

    auto fromNew = request;
    fromNew.peerSessionBindingHash = lifecycleHash('c');
    h.store->mount(fromNew);
    EXPECT_EQ(mountNow().activePeerSessionBindingHash, lifecycleHash('c'));
    EXPECT_FALSE(mountNow().eligibleDetachedPeerSessionBindingHash);
    EXPECT_FALSE(mountNow().detachedAtMilliseconds);

    h.store->detach(lifecycleHash('c'));
    const auto first = rebindRequest(access, 'c', 'd', '1');
    h.store->rebind(first);
    EXPECT_EQ(mountNow().activePeerSessionBindingHash, lifecycleHash('d'));
    EXPECT_FALSE(mountNow().eligibleDetachedPeerSessionBindingHash);
    EXPECT_FALSE(mountNow().detachedAtMilliseconds);
    ASSERT_TRUE(mountNow().lastRebindReplay);
    EXPECT_EQ(mountNow().lastRebindReplay->record.requestID, first.requestID);
    EXPECT_TRUE(h.store->currentState().rebindRequestDigests.contains(first.requestID));
    EXPECT_TRUE(mountNow().rebindRequestTombstones.empty());

    h.store->detach(lifecycleHash('d'));
    auto second = rebindRequest(access, 'd', 'e', '2');
    // The second rebind needs an identifier of its own. It pushes the first out of
    // lastRebindReplay and into the tombstones, whose count goes from 0 to 1.
    second.requestID = lifecycleRequestID(kOpsNow - 400, '2');
    h.store->rebind(second);
    EXPECT_EQ(mountNow().lastRebindReplay->record.requestID, second.requestID);
    EXPECT_EQ(mountNow().rebindRequestTombstones.size(), 1u);
    // The identifiers and the capability never change.
    EXPECT_EQ(mountNow().record.mountIncarnationID, access.mountIncarnationID);
    EXPECT_EQ(mountNow().record.rebindCapability, access.rebindCapability);
}

// A nonce source that can fail or answer a wrong length once the store is
// open.
class SwitchableNonce final : public ipc::TrustedXPCNonceSource {
public:
    enum class Mode { good, shortBytes, refusing };
    platform::crypto::Bytes nonce() override {
        // A refusal of the source reaches the caller unchanged as session-denied, while the
        // 31-byte answer below is rejected by the store itself and comes out as corruptState.
        if (mode == Mode::refusing) throw ipc::TrustedXPCError(ipc::TrustedXPCError::Case::sessionDenied);
        if (mode == Mode::shortBytes) return platform::crypto::Bytes(31, 0x11);
        return good.nonce();
    }
    Mode mode = Mode::good;

private:
    CountingNonce good;
};

TEST(TrustedProtectedCoreOperations, ANonceFailureStopsAMountBeforeItIsJournaled) {
    struct Row {
        SwitchableNonce::Mode mode;
        const char* outcome;
    };
    for (const Row& row : std::vector<Row>{{SwitchableNonce::Mode::shortBytes, "corruptState"},
                                           {SwitchableNonce::Mode::refusing, "session-denied"}}) {
        StoreTree tree;
        auto nonce = std::make_shared<SwitchableNonce>();
        Store store(tree.configuration(), "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity),
                    {15, 4, 0}, lifecycleEnrollment(), nonce, std::make_shared<SettableClock>(), {}, barrier());
        const std::size_t before = test_support::namesIn(tree.root() / "journal").size();
        nonce->mode = row.mode;
        EXPECT_EQ(wire([&] { store.mount(mountRequest()); }), row.outcome);
        EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), before);
        // The nonce fails before a commit has begun, so the store stays usable, unlike after a
        // failure inside a commit. The same request then succeeds, which shows that its identifier
        // was not spent.
        EXPECT_FALSE(store.isPoisoned());
        nonce->mode = SwitchableNonce::Mode::good;
        EXPECT_EQ(wire([&] { store.mount(mountRequest()); }), "ok");
    }
}

}  // namespace
}  // namespace orvel::trusted_core::protected_core_operations_testing
