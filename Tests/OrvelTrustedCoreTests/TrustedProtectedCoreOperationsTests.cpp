#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedNativeProtectedCoreBackend.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDigests.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalBody.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "ProtectedCoreTestSupport.hpp"

namespace orvel::trusted_core {
namespace {

namespace fs = std::filesystem;
namespace ipc = trusted_ipc;
using lifecycle_testing::lifecycleEnrollment;
using lifecycle_testing::lifecycleHash;
using lifecycle_testing::lifecycleRequestID;
using protected_core_testing::barrier;
using protected_core_testing::StoreTree;
using Point = TrustedProtectedDurabilityPoint;
using Store = TrustedProtectedAuthorityStore;

constexpr std::int64_t kOpsNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

class SettableClock final : public TrustedProtectedClock {
public:
    std::int64_t nowMilliseconds() const override { return now; }
    std::int64_t now = kOpsNow;
};

// 32 bytes, different on every draw.
class CountingNonce final : public ipc::TrustedXPCNonceSource {
public:
    platform::crypto::Bytes nonce() override {
        platform::crypto::Bytes bytes(32, 0x5a);
        bytes[0] = static_cast<std::uint8_t>(++draws_);
        bytes[1] = static_cast<std::uint8_t>(draws_ >> 8);
        return bytes;
    }

private:
    int draws_ = 0;
};

// The outcome of a call as its wire code ("invalid-request:field" for a
// field), a store error's case name, "ok" or "other".
template <typename Call>
std::string wire(Call&& call) {
    try {
        call();
        return "ok";
    } catch (const ipc::TrustedXPCError& error) {
        if (error.errorCase() == ipc::TrustedXPCError::Case::invalidRequest) {
            return "invalid-request:" + error.field();
        }
        return std::string(error.wireCode());
    } catch (const TrustedProtectedStoreError& error) {
        return TrustedProtectedStoreError::caseName(error.errorCase());
    } catch (...) {
        return "other";
    }
}

struct Harness {
    StoreTree tree;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    bool armed = false;
    Point failAt = Point::afterRecordRename;
    std::unique_ptr<Store> store;

    explicit Harness(std::optional<TrustedProtectedEnrollment> enrollment = lifecycleEnrollment(),
                     TrustedProtectedHostVersion host = {15, 4, 0},
                     std::function<void(TrustedProtectedStoreConfiguration&)> configure = {}) {
        auto configuration = tree.configuration();
        if (configure) configure(configuration);
        store = std::make_unique<Store>(
            configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity), host,
            std::move(enrollment), std::make_shared<CountingNonce>(), clock,
            [this](std::string_view, Point point) {
                if (armed && point == failAt) throw TrustedProtectedStoreError::injectedFailure("stop");
            },
            barrier());
    }

    std::size_t records() const { return test_support::namesIn(tree.root() / "journal").size(); }
};

ipc::TrustedXPCMountRequest mountRequest(char binding = 'b', const std::string& instance = "instance-1",
                                         std::int64_t minted = kOpsNow - 1000, char tail = 'a') {
    const auto enrollment = lifecycleEnrollment();
    ipc::TrustedXPCMountRequest request;
    request.sessionID = "session";
    request.peerSessionBindingHash = lifecycleHash(binding);
    request.requestID = lifecycleRequestID(minted, tail);
    request.accountID = enrollment.accountID;
    request.checkoutID = enrollment.checkoutID;
    request.mountInstanceID = instance;
    request.namespaceID = enrollment.namespaceID;
    request.operatingSystemVersion = "15.4";
    request.capabilityEvidenceHash = enrollment.capabilityEvidenceHash;
    return request;
}

ipc::TrustedXPCMountRebindRequest rebindRequest(const ipc::TrustedXPCMountAccess& access, char previous, char next,
                                                char tail = 'c') {
    ipc::TrustedXPCMountRebindRequest request;
    request.peerSessionBindingHash = lifecycleHash(next);
    request.requestID = lifecycleRequestID(kOpsNow - 500, tail);
    request.mountID = access.mountID;
    request.mountIncarnationID = access.mountIncarnationID;
    request.rebindCapability = access.rebindCapability;
    request.previousPeerSessionBindingHash = lifecycleHash(previous);
    return request;
}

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
    EXPECT_EQ(wire([&] { h.store->mount(request); }), "session-denied");
}

TEST(TrustedProtectedCoreOperations, MountRefusalsComeInTheirOrderAndWriteNothing) {
    struct Row {
        const char* name;
        std::function<void(ipc::TrustedXPCMountRequest&)> change;
        const char* outcome;
    };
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
        Harness h;
        auto request = mountRequest();
        row.change(request);
        const std::size_t before = h.records();
        EXPECT_EQ(wire([&] { h.store->mount(request); }), row.outcome) << row.name;
        if (std::string(row.outcome) != "ok") {
            EXPECT_EQ(h.records(), before) << row.name;
        }
    }
}

TEST(TrustedProtectedCoreOperations, MountAdmissionNeedsEnrolmentHostAndInstance) {
    {
        Harness h(std::nullopt);
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest()); }), "trusted-activation-unavailable");
        EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-unprovisioned-activation-blocked");
    }
    {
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
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b', "instance-1", kOpsNow - 900, 'e')); }), "session-denied");
    // The same identifier with other fields is another request.
    auto changed = mountRequest('b', "instance-2");
    EXPECT_EQ(wire([&] { h.store->mount(changed); }), "session-denied");
}

TEST(TrustedProtectedCoreOperations, SixteenLiveMountsAreTheCapacity) {
    Harness h;
    for (int index = 0; index < 16; ++index) {
        h.store->mount(mountRequest('b', "instance-" + std::to_string(index), kOpsNow - 1000 + index));
    }
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b', "instance-16", kOpsNow - 100)); }),
              "trusted-activation-unavailable");
}

TEST(TrustedProtectedCoreOperations, ARebindMovesADetachedMountAndReplaysItsReceipt) {
    Harness h;
    const auto access = h.store->mount(mountRequest('b'));
    const auto request = rebindRequest(access, 'b', 'd');
    EXPECT_EQ(wire([&] { h.store->rebind(request); }), "predecessor-detach-pending");
    h.store->detach(lifecycleHash('b'));
    const auto receipt = h.store->rebind(request);
    EXPECT_EQ(receipt.mountID, access.mountID);
    EXPECT_EQ(receipt.previousPeerSessionBindingHash, lifecycleHash('b'));
    EXPECT_EQ(receipt.activePeerSessionBindingHash, lifecycleHash('d'));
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
    const TrustedProtectedRebindRecord record{"", "request-1700000000000-" + std::string(64, 'e'), std::string(64, 'c'),
                                              std::string(64, 'd'), std::string(64, '1'), std::string(64, '2'), ""};
    EXPECT_EQ(TrustedProtectedDigests::rebindReceiptHash(record),
              "956a387f81ae87ebf98a4a4ce4988743718d917e151940b4e37b28cf4b47fd8e");
}

TEST(TrustedProtectedCoreOperations, SecretsCompareOnlyAtExactly64Bytes) {
    const std::string secret = lifecycleHash('a');
    EXPECT_TRUE(trustedSecretEqual(secret, secret));
    EXPECT_FALSE(trustedSecretEqual(secret, lifecycleHash('b')));
    EXPECT_FALSE(trustedSecretEqual(secret.substr(0, 63), secret.substr(0, 63)));
    EXPECT_FALSE(trustedSecretEqual(secret + "a", secret + "a"));
    EXPECT_FALSE(trustedSecretEqual(secret, secret.substr(0, 63)));
}

ipc::TrustedXPCAcquireRequest acquireRequest(const ipc::TrustedXPCMountAccess& access, std::int64_t duration = 5000,
                                             char tail = 'a') {
    ipc::TrustedXPCAcquireRequest request;
    request.peerSessionBindingHash = access.activePeerSessionBindingHash;
    request.requestID = lifecycleRequestID(kOpsNow - 10, tail);
    request.mountID = access.mountID;
    request.expectedViewHash = lifecycleEnrollment().currentViewHash;
    request.leaseMilliseconds = duration;
    return request;
}

TEST(TrustedProtectedCoreOperations, LeasesAreAcquiredRenewedAndReleasedByTheHoldingSession) {
    struct Row {
        std::int64_t duration;
        const char* outcome;
    };
    for (const Row& row : std::vector<Row>{{999, "invalid-request:leaseMilliseconds"},
                                           {1000, "ok"},
                                           {300000, "ok"},
                                           {300001, "invalid-request:leaseMilliseconds"}}) {
        Harness h;
        const auto access = h.store->mount(mountRequest());
        EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access, row.duration)); }), row.outcome) << row.duration;
    }

    Harness h;
    const auto access = h.store->mount(mountRequest());
    auto otherView = acquireRequest(access, 5000, '7');
    otherView.expectedViewHash = lifecycleHash('9');
    EXPECT_EQ(wire([&] { h.store->acquire(otherView); }), "trusted-activation-unavailable");
    const auto acquire = acquireRequest(access);
    const auto [leaseID, view] = h.store->acquire(acquire);
    EXPECT_EQ(view, lifecycleEnrollment().currentViewHash);
    const std::size_t afterAcquire = h.records();
    EXPECT_EQ(h.store->acquire(acquire), std::make_pair(leaseID, view));
    EXPECT_EQ(h.records(), afterAcquire);
    EXPECT_NE(h.store->acquire(acquireRequest(access, 5000, 'b')).first, leaseID);
    auto stranger = acquire;
    stranger.peerSessionBindingHash = lifecycleHash('e');
    EXPECT_EQ(wire([&] { h.store->acquire(stranger); }), "session-denied");

    ipc::TrustedXPCRenewRequest renew;
    renew.peerSessionBindingHash = access.activePeerSessionBindingHash;
    renew.requestID = lifecycleRequestID(kOpsNow - 5, '8');
    renew.mountID = access.mountID;
    renew.leaseID = leaseID;
    renew.leaseMilliseconds = 2000;
    h.clock->now = kOpsNow + 1000;
    h.store->renew(renew);
    EXPECT_EQ(h.store->currentState().leases.at(leaseID).expiresAtMilliseconds, kOpsNow + 3000);
    const std::size_t afterRenew = h.records();
    EXPECT_EQ(wire([&] { h.store->renew(renew); }), "ok");
    EXPECT_EQ(h.records(), afterRenew);
    auto longer = renew;
    longer.leaseMilliseconds = 4000;
    EXPECT_EQ(wire([&] { h.store->renew(longer); }), "session-denied");

    // At its expiry the lease answers no replay and takes no renewal, but
    // it can still be released, once.
    h.clock->now = kOpsNow + 3000;
    EXPECT_EQ(wire([&] { h.store->acquire(acquire); }), "session-denied");
    auto late = renew;
    late.requestID = lifecycleRequestID(kOpsNow - 4, '6');
    EXPECT_EQ(wire([&] { h.store->renew(late); }), "session-denied");
    ipc::TrustedXPCReleaseRequest release;
    release.peerSessionBindingHash = access.activePeerSessionBindingHash;
    release.requestID = lifecycleRequestID(kOpsNow - 3, '9');
    release.mountID = access.mountID;
    release.leaseID = leaseID;
    h.store->release(release);
    const std::size_t afterRelease = h.records();
    EXPECT_EQ(wire([&] { h.store->release(release); }), "ok");
    EXPECT_EQ(h.records(), afterRelease);
    auto again = release;
    again.requestID = lifecycleRequestID(kOpsNow - 2, '5');
    EXPECT_EQ(wire([&] { h.store->release(again); }), "session-denied");
}

TEST(TrustedProtectedCoreOperations, DetachJournalsOneSortedEventPerSessionAndNothingForAStranger) {
    Harness h;
    std::vector<std::string> mountIDs;
    for (int index = 0; index < 3; ++index) {
        mountIDs.push_back(h.store->mount(mountRequest('b', "instance-" + std::to_string(index), kOpsNow - 100 + index)).mountID);
    }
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

TEST(TrustedProtectedCoreOperations, AStartAfterACrashDetachesTheSessionsOfTheLastRun) {
    Harness h;
    h.store->mount(mountRequest('b'));
    h.store.reset();
    auto configuration = h.tree.configuration();
    Store again(configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity), {15, 4, 0},
                lifecycleEnrollment(), std::make_shared<CountingNonce>(), h.clock, {}, barrier());
    for (const auto& [mountID, mount] : again.currentState().mounts) {
        EXPECT_FALSE(mount.activePeerSessionBindingHash) << mountID;
        EXPECT_EQ(mount.eligibleDetachedPeerSessionBindingHash, lifecycleHash('b'));
    }
}

TEST(TrustedProtectedCoreOperations, HealthAnswersPerRole) {
    Harness h;
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-ready-data-plane-blocked");
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::hostControl), "native-authority-enrolled-data-plane-blocked");
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::syncAgent), "native-authority-sync-role-separated");
}

TEST(TrustedProtectedCoreOperations, APoisonedStoreRefusesEverythingAndDetachStaysSilent) {
    Harness h;
    const auto access = h.store->mount(mountRequest('b'));
    h.armed = true;
    EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access)); }), "injectedFailure");
    h.armed = false;
    EXPECT_TRUE(h.store->isPoisoned());
    const std::size_t before = h.records();
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b')); }), "trusted-activation-unavailable");
    EXPECT_EQ(wire([&] { h.store->rebind(rebindRequest(access, 'b', 'd')); }), "trusted-activation-unavailable");
    EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access, 5000, '4')); }), "trusted-activation-unavailable");
    h.store->detach(lifecycleHash('b'));
    EXPECT_EQ(h.records(), before);
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-integrity-failed-activation-blocked");
    // A new object recovers the truth: the acquire reached its name, HEAD
    // follows it.
    h.store.reset();
    auto configuration = h.tree.configuration();
    Store again(configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity), {15, 4, 0},
                lifecycleEnrollment(), std::make_shared<CountingNonce>(), h.clock, {}, barrier());
    EXPECT_EQ(again.currentState().leases.size(), 1u);
}

// --- The backend ---------------------------------------------------------------

std::unique_ptr<TrustedNativeProtectedCoreBackend> backendIn(
    const StoreTree& tree, std::function<void(TrustedProtectedStoreConfiguration&)> configure = {},
    std::optional<TrustedProtectedEnrollment> enrollment = lifecycleEnrollment()) {
    auto configuration = tree.configuration();
    if (configure) configure(configuration);
    return std::make_unique<TrustedNativeProtectedCoreBackend>(
        configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity),
        TrustedProtectedHostVersion{15, 4, 0}, std::move(enrollment), std::make_shared<CountingNonce>(),
        std::make_shared<SettableClock>(), TrustedProtectedDurabilityHook{});
}

TEST(TrustedProtectedCoreOperations, TheBackendRefusesOutOfRangeSettingsBeforeTouchingAFile) {
    struct Row {
        const char* name;
        std::function<void(TrustedProtectedStoreConfiguration&)> configure;
        bool otherAdapter;
    };
    const std::vector<Row> rows = {
        {"interval 1", [](auto& c) { c.checkpointIntervalRecords = 1; }, false},
        {"interval 2049", [](auto& c) { c.checkpointIntervalRecords = 2049; }, false},
        {"retention 59999", [](auto& c) { c.replayRetentionMilliseconds = 59'999; }, false},
        {"retired leases 0", [](auto& c) { c.maximumRetiredLeases = 0; }, false},
        {"retired leases 65", [](auto& c) { c.maximumRetiredLeases = 65; }, false},
        {"tombstones 9", [](auto& c) { c.maximumRebindRequestTombstonesPerMount = 9; }, false},
        {"renew replays 9", [](auto& c) { c.maximumRenewReplaysPerLease = 9; }, false},
        {"enrolment of another adapter", [](auto&) {}, true},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        auto enrollment = lifecycleEnrollment();
        if (row.otherAdapter) enrollment.mountAdapterCodeIdentity = "com.vorne.orvel.other-adapter";
        EXPECT_EQ(wire([&] { backendIn(tree, row.configure, enrollment); }), "corruptState") << row.name;
        EXPECT_TRUE(fs::is_empty(tree.parent())) << row.name;
    }
}

TEST(TrustedProtectedCoreOperations, TheBackendMapsEveryFailureOntoTheWire) {
    StoreTree tree;
    auto backend = backendIn(tree);
    const auto access = backend->mount(mountRequest('b'));
    EXPECT_EQ(backend->mount(mountRequest('b'), ipc::TrustedXPCPeerAuthorityContext{}), access);
    auto badField = mountRequest('b', "instance-2", kOpsNow - 50, 'f');
    badField.namespaceID = "";
    EXPECT_EQ(wire([&] { backend->mount(badField); }), "invalid-request:namespaceID");
    auto badGrammar = mountRequest('b', "instance-2", kOpsNow - 50, 'f');
    badGrammar.requestID = "request-1-" + lifecycleHash('a');
    EXPECT_EQ(wire([&] { backend->mount(badGrammar); }), "trusted-activation-unavailable");
    // Another role's end of connection leaves the mount bound; the adapter's detaches it once.
    backend->connectionInvalidated(ipc::TrustedXPCRole::hostControl, lifecycleHash('b'));
    backend->connectionInvalidated(ipc::TrustedXPCRole::syncAgent, lifecycleHash('b'));
    EXPECT_TRUE(backend->store().currentState().mounts.at(access.mountID).activePeerSessionBindingHash);
    const std::size_t before = test_support::namesIn(tree.root() / "journal").size();
    backend->connectionInvalidated(ipc::TrustedXPCRole::mountAdapter, lifecycleHash('b'));
    backend->connectionInvalidated(ipc::TrustedXPCRole::mountAdapter, lifecycleHash('b'));
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), before + 1);
    EXPECT_FALSE(backend->store().currentState().mounts.at(access.mountID).activePeerSessionBindingHash);
    EXPECT_EQ(backend->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-ready-data-plane-blocked");
    try {
        backend->dataPlane(ipc::TrustedXPCDataPlaneRequest::fromStoredFields(ipc::TrustedXPCDataPlaneRequest::Fields{}),
                           ipc::TrustedXPCPeerAuthorityContext{});
        ADD_FAILURE() << "the data plane answered";
    } catch (const ipc::TrustedXPCDataPlaneFailure& failure) {
        EXPECT_EQ(failure.code(), ipc::TrustedXPCDataPlaneErrorCode::unavailable);
        EXPECT_TRUE(failure.message().empty());
    }
}

}  // namespace
}  // namespace orvel::trusted_core

namespace orvel::trusted_core {
namespace {

std::unique_ptr<Store> reopenOperations(const StoreTree& tree, TrustedProtectedDurabilityHook hook = {},
                                        std::int64_t interval = 256) {
    auto configuration = tree.configuration();
    configuration.checkpointIntervalRecords = interval;
    auto clock = std::make_shared<SettableClock>();
    return std::make_unique<Store>(configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity),
                                   TrustedProtectedHostVersion{15, 4, 0}, lifecycleEnrollment(),
                                   std::make_shared<CountingNonce>(), clock, std::move(hook), barrier());
}

// A kill at every point of a mount commit and of the HEAD rewrite that
// recovery makes afterwards: the next open finds HEAD on the newest record,
// no pending file, the mount present exactly when its record reached its
// name, and a second open changes nothing.
TEST(TrustedProtectedCoreOperations, AKillAtEveryMountAndRecoverHeadPointIsRecovered) {
    const Point points[] = {Point::afterRecordFileSync, Point::afterRecordRename, Point::afterJournalDirectorySync,
                            Point::afterHeadFileSync,   Point::afterHeadRename,   Point::afterRootDirectorySync};
    for (const char* operation : {"mount", "recover-head"}) {
        for (const Point point : points) {
            // Recovery writes only HEAD: it reaches the three head points.
            if (std::string(operation) == "recover-head" &&
                static_cast<int>(point) < static_cast<int>(Point::afterHeadFileSync)) {
                continue;
            }
            const std::string row = std::string(operation) + " " + std::string(rawValue(point));
            StoreTree tree;
            reopenOperations(tree);
            const auto crashAt = [&](std::string_view op, Point at) {
                if (op == operation && at == point) ::_exit(test_support::kCrashedStatus);
            };
            int status = 0;
            if (std::string(operation) == "mount") {
                status = test_support::runInCrashingChild([&] { reopenOperations(tree, crashAt)->mount(mountRequest('b')); });
            } else {
                // A mount whose HEAD update was cut off, then a kill while
                // the next open moves HEAD to it.
                status = test_support::runInCrashingChild([&] {
                    reopenOperations(tree, [](std::string_view op, Point at) {
                        if (op == "mount" && at == Point::afterRecordRename) ::_exit(test_support::kCrashedStatus);
                    })->mount(mountRequest('b'));
                });
                ASSERT_EQ(status, test_support::kCrashedStatus) << row;
                status = test_support::runInCrashingChild([&] { reopenOperations(tree, crashAt); });
            }
            ASSERT_EQ(status, test_support::kCrashedStatus) << row;
            const bool published = std::string(operation) == "recover-head" ||
                                   static_cast<int>(point) >= static_cast<int>(Point::afterRecordRename);
            std::unique_ptr<Store> store;
            ASSERT_EQ(wire([&] { store = reopenOperations(tree); }), "ok") << row;
            EXPECT_EQ(store->currentState().mounts.size(), published ? 1u : 0u) << row;
            const auto names = test_support::namesIn(tree.root() / "journal");
            for (const auto& name : names) EXPECT_FALSE(name.starts_with(".pending-")) << row;
            const auto head = Store::decodeCanonicalHead(
                platform::crypto::toBytes(test_support::readFile(tree.root() / "HEAD")));
            EXPECT_EQ(head, store->currentHead()) << row;
            EXPECT_TRUE(names.back().starts_with(TrustedProtectedFilesystem::journalRecordName(head.sequence,
                                                                                                head.receiptHash)))
                << row;
            EXPECT_EQ(test_support::namesIn(tree.root()), (std::vector<std::string>{"HEAD", "journal", "store.lock"}))
                << row;
            // The start-up detach of the reopened mount is the one change a
            // restart makes; the next open makes none.
            store.reset();
            const auto before = test_support::namesIn(tree.root() / "journal");
            const std::string headBefore = test_support::readFile(tree.root() / "HEAD");
            reopenOperations(tree);
            EXPECT_EQ(test_support::namesIn(tree.root() / "journal"), before) << row;
            EXPECT_EQ(test_support::readFile(tree.root() / "HEAD"), headBefore) << row;
        }
    }
}

TEST(TrustedProtectedCoreOperations, TheFourthCommitOfAStoreWithIntervalFourIsFollowedByACheckpoint) {
    StoreTree tree;
    auto store = reopenOperations(tree, {}, 4);
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), 2u);  // initialize, enroll
    store->mount(mountRequest('b', "instance-1", kOpsNow - 100));
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), 3u);
    store->mount(mountRequest('b', "instance-2", kOpsNow - 99));
    const auto names = test_support::namesIn(tree.root() / "journal");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names.front().starts_with("00000000000000000005-"));
    EXPECT_EQ(store->currentLastCheckpointSequence(), 5);
    store.reset();
    // Reopening replays from the checkpoint (and detaches the two mounts).
    store = reopenOperations(tree, {}, 4);
    EXPECT_EQ(store->currentState().mounts.size(), 2u);
    for (const auto& [mountID, mount] : store->currentState().mounts) {
        EXPECT_FALSE(mount.activePeerSessionBindingHash) << mountID;
    }
}

}  // namespace
}  // namespace orvel::trusted_core

namespace orvel::trusted_core {
namespace {

// Rebinds of one mount past its tombstone limit: the store compacts (the
// oldest tombstones go, the replay floor rises over them) and goes on.
TEST(TrustedProtectedCoreOperations, RebindsPastTheTombstoneLimitAreCompactedAndGoOn) {
    Harness h;
    const std::string sessions = "0123456789a";
    auto request = mountRequest(sessions[0]);
    const auto access = h.store->mount(request);
    for (std::size_t step = 1; step < sessions.size(); ++step) {
        h.store->detach(lifecycleHash(sessions[step - 1]));
        auto rebind = rebindRequest(access, sessions[step - 1], sessions[step]);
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
    forgotten.requestID = lifecycleRequestID(kOpsNow - 899, '1');
    EXPECT_EQ(wire([&] { h.store->rebind(forgotten); }), "session-denied");
}

}  // namespace
}  // namespace orvel::trusted_core

namespace orvel::trusted_core {
namespace {

std::string headBytes(const StoreTree& tree) { return test_support::readFile(tree.root() / "HEAD"); }

// The start-up detach: one record per bound session, sessions in ascending
// order of their binding hash, each naming its mounts in ascending order;
// the next start finds nothing bound and writes nothing.
TEST(TrustedProtectedCoreOperations, TheStartUpDetachWritesOneSortedRecordPerSession) {
    StoreTree tree;
    std::map<char, std::vector<std::string>> mountsOf;
    {
        auto store = reopenOperations(tree);
        int index = 0;
        for (const char binding : {'c', 'b', 'c', 'b'}) {
            const auto access = store->mount(
                mountRequest(binding, "instance-" + std::to_string(index), kOpsNow - 100 + index));
            mountsOf[binding].push_back(access.mountID);
            ++index;
        }
    }
    for (auto& [binding, ids] : mountsOf) std::sort(ids.begin(), ids.end());
    const std::size_t before = test_support::namesIn(tree.root() / "journal").size();
    reopenOperations(tree);
    const auto names = test_support::namesIn(tree.root() / "journal");
    ASSERT_EQ(names.size(), before + 2);
    std::size_t at = before;
    for (const char binding : {'b', 'c'}) {
        const auto record = Store::decodeCanonicalEnvelope(
            platform::crypto::toBytes(test_support::readFile(tree.root() / "journal" / names[at++])));
        ASSERT_EQ(record.event.kind, "detach") << binding;
        EXPECT_EQ(record.event.detach->detachedPeerSessionBindingHash, lifecycleHash(binding));
        EXPECT_EQ(record.event.detach->mountIDs, mountsOf[binding]) << binding;
    }
    reopenOperations(tree);
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), before + 2);
}

// A failure raised at each record and HEAD point of a commit: the commit
// fails with it, memory keeps the old head, the store is poisoned, disk is as
// a crash there would leave it, and a new object recovers the truth.
TEST(TrustedProtectedCoreOperations, AFailureInsideACommitPoisonsTheStoreAndLeavesDiskAsACrashWould) {
    const Point points[] = {Point::afterRecordFileSync, Point::afterRecordRename, Point::afterJournalDirectorySync,
                            Point::afterHeadFileSync,   Point::afterHeadRename,   Point::afterRootDirectorySync};
    for (const Point point : points) {
        const std::string row(rawValue(point));
        Harness h;
        const std::string before = headBytes(h.tree);
        h.failAt = point;
        h.armed = true;
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b')); }), "injectedFailure") << row;
        h.armed = false;
        EXPECT_TRUE(h.store->isPoisoned()) << row;
        EXPECT_EQ(h.store->currentHead()->sequence, 2) << row;
        EXPECT_TRUE(h.store->currentState().mounts.empty()) << row;
        const bool published = static_cast<int>(point) >= static_cast<int>(Point::afterRecordRename);
        const bool headMoved = static_cast<int>(point) >= static_cast<int>(Point::afterHeadRename);
        EXPECT_EQ(headBytes(h.tree) != before, headMoved) << row;
        const auto names = test_support::namesIn(h.tree.root() / "journal");
        // Before the rename the pending record is left as it was.
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& name) { return name.starts_with(".pending-"); }),
                  published ? 0 : 1)
            << row;
        EXPECT_EQ(names.size(), 3u) << row;
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b', "instance-2", kOpsNow - 900, 'e')); }),
                  "trusted-activation-unavailable")
            << row;
        h.store.reset();
        auto again = reopenOperations(h.tree);
        EXPECT_EQ(again->currentState().mounts.size(), published ? 1u : 0u) << row;
        EXPECT_EQ(Store::decodeCanonicalHead(platform::crypto::toBytes(headBytes(h.tree))), again->currentHead())
            << row;
    }
}

// A head at the largest sequence: the next commit fails, writes nothing and
// poisons the store.
TEST(TrustedProtectedCoreOperations, ACommitPastTheLargestSequenceFailsAndPoisons) {
    StoreTree tree;
    const TrustedProtectedRecoveredState state = reopenOperations(tree)->currentState();
    const TrustedProtectedJournalBody body{
        1, 2, std::numeric_limits<std::int64_t>::max(), std::string(64, 'e'),
        TrustedProtectedJournalEvent::Factory::checkpoint(state.checkpoint(kOpsNow, tree.configuration()))};
    const auto last = TrustedProtectedJournalEnvelope::sealing(body);
    for (const auto& name : test_support::namesIn(tree.root() / "journal")) fs::remove(tree.root() / "journal" / name);
    protected_core_testing::plantFile(tree.root() / "journal" / last.recordFileName(),
                                      protected_core_testing::text(TrustedProtectedCanonicalText::encode(last.toJson())));
    protected_core_testing::plantFile(tree.root() / "HEAD",
                                      protected_core_testing::text(TrustedProtectedCanonicalText::encode(last.head().toJson())));
    auto store = reopenOperations(tree);
    ASSERT_EQ(store->currentHead(), last.head());
    const std::string head = headBytes(tree);
    EXPECT_EQ(wire([&] { store->mount(mountRequest('b')); }), "corruptState");
    EXPECT_TRUE(store->isPoisoned());
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal"), std::vector<std::string>{last.recordFileName()});
    EXPECT_EQ(headBytes(tree), head);
}

// With interval 4 the checkpoints come at 5 and 10: the checkpoint record
// itself triggers nothing, and the next trigger counts from it.
TEST(TrustedProtectedCoreOperations, CheckpointsComeEveryIntervalCountedFromTheLastCheckpoint) {
    StoreTree tree;
    auto store = reopenOperations(tree, {}, 4);
    const std::vector<std::pair<std::int64_t, std::int64_t>> after = {
        // {HEAD sequence, last checkpoint} after each mount
        {3, 0}, {5, 5}, {6, 5}, {7, 5}, {8, 5}, {10, 10}};
    for (std::size_t index = 0; index < after.size(); ++index) {
        const std::string instance = "instance-" + std::to_string(index + 1);
        store->mount(mountRequest('b', instance, kOpsNow - 100 + static_cast<std::int64_t>(index)));
        EXPECT_EQ(store->currentHead()->sequence, after[index].first) << index;
        EXPECT_EQ(store->currentLastCheckpointSequence(), after[index].second) << index;
        // The oldest record left is the last checkpoint, or record 1.
        char oldest[32];
        std::snprintf(oldest, sizeof oldest, "%020lld-", static_cast<long long>(std::max<std::int64_t>(after[index].second, 1)));
        EXPECT_TRUE(test_support::namesIn(tree.root() / "journal").front().starts_with(oldest)) << index;
    }
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), 1u);
}

// A stranger in the journal stops the prune of a commit-triggered checkpoint:
// the checkpoint record is durable, the commit fails and poisons the store.
// A signed sequence is a stranger too: the writer never makes one.
TEST(TrustedProtectedCoreOperations, AStrangerInTheJournalFailsTheTriggeredCheckpoint) {
    const std::vector<std::string> strangers = {"notes.txt", "+0000000000000000001-" + std::string(64, 'a') + ".json"};
    for (const std::string& stranger : strangers) {
        StoreTree tree;
        auto store = reopenOperations(tree, {}, 4);
        store->mount(mountRequest('b', "instance-1", kOpsNow - 100));
        protected_core_testing::plantFile(tree.root() / "journal" / stranger, "");
        EXPECT_EQ(wire([&] { store->mount(mountRequest('b', "instance-2", kOpsNow - 99)); }), "corruptState")
            << stranger;
        EXPECT_TRUE(store->isPoisoned()) << stranger;
        const auto names = test_support::namesIn(tree.root() / "journal");
        EXPECT_TRUE(std::find(names.begin(), names.end(), stranger) != names.end()) << stranger;
        EXPECT_TRUE(std::find_if(names.begin(), names.end(), [](const std::string& name) {
                        return name.starts_with("00000000000000000005-");
                    }) != names.end())
            << stranger;
    }
}

}  // namespace
}  // namespace orvel::trusted_core
