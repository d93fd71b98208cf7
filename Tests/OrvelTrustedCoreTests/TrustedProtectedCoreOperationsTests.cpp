/*
 * Exercises the protected authority store, and the backend on top of it, on real directory trees:
 * mounts, rebinds, leases, detaches, checkpoints, crash recovery and health. A case opens a store,
 * sends requests and compares the wire code of the call with the state in memory and the files on
 * disk. Failures enter through the durability hook, which either throws and leaves a poisoned
 * store or ends a child process as a kill would. Recovery is tested by closing the store and
 * opening a new object on the same tree, which rebuilds its state from the journal and HEAD.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedNativeProtectedCoreBackend.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDigests.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalBody.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalReap.hpp"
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

// The clock of a new store starts here and the requests are minted shortly before it. An
// identifier minted after the clock's reading is refused, so a test that wants later identifiers
// has to move the clock first.
constexpr std::int64_t kOpsNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// Reading this clock can change it: the readings left are counted down inside a const method, by
// whichever step of the store asks for the time. A test can thus aim at one reading inside an
// operation. With 2 left, the first two readings return now and the third returns later.
class SettableClock final : public TrustedProtectedClock {
public:
    // `now`, or `later` once `readsBeforeLater` readings have been made.
    std::int64_t nowMilliseconds() const override {
        if (readsBeforeLater) {
            if (*readsBeforeLater == 0) return later;
            --*readsBeforeLater;
        }
        return now;
    }
    std::int64_t now = kOpsNow;
    mutable std::optional<int> readsBeforeLater;
    std::int64_t later = 0;
};

// 32 bytes, different on every draw.
class CountingNonce final : public ipc::TrustedXPCNonceSource {
public:
    platform::crypto::Bytes nonce() override {
        // Bytes 0 and 1 carry the draw number, low byte first, and the other thirty stay 0x5a.
        // Draw 1 gives 0x01 0x00 and draw 256 gives 0x00 0x01. The first assignment increments
        // draws_, so it has to run before the second reads it.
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
    // The two typed handlers keep apart what a client would see and what the store reports inside:
    // one yields a wire code such as session-denied, the other a case name such as corruptState.
    // An exception of another type, as for an identifier outside the wire grammar, becomes other
    // instead of ending the test.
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

// The order of the members matters. store comes last and is destroyed first, so tree, clock, armed
// and failAt outlive the hook that uses them. The hook captures this, so the object must keep its
// address while the store is open.
struct Harness {
    StoreTree tree;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    bool armed = false;
    // By default the failure strikes once the record has its name in the journal and before HEAD
    // points to it. A store reopened after that finds the change, although the caller was told
    // that it failed.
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

    // The count covers whatever lies in the journal directory, pending files included. It grows by
    // one with an ordinary commit and drops when a checkpoint prunes, so tests compare it over
    // short stretches without a checkpoint.
    std::size_t records() const { return test_support::namesIn(tree.root() / "journal").size(); }
};

ipc::TrustedXPCMountRequest mountRequest(char binding = 'b', const std::string& instance = "instance-1",
                                         std::int64_t minted = kOpsNow - 1000, char tail = 'a') {
    // Account, checkout, namespace and evidence come from the enrolment the stores are opened
    // with, so the request is admitted unless a test changes it. The identifier depends on minted
    // and tail alone: the same pair with another instance is the same identifier with other
    // content, which the store denies.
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
    // Fixed at 500 ms before the clock's start, after the default mount at kOpsNow - 1000. Two
    // rebinds in one test need different tails or a requestID set by hand.
    request.requestID = lifecycleRequestID(kOpsNow - 500, tail);
    request.mountID = access.mountID;
    request.mountIncarnationID = access.mountIncarnationID;
    request.rebindCapability = access.rebindCapability;
    request.previousPeerSessionBindingHash = lifecycleHash(previous);
    return request;
}

// Follows one grant through its replays by counting records: none for a replay from the bound
// session, one for the detach, one for the recovery from a new session and none for the replay of
// that recovery. The mount, its incarnation and its capability stay the same throughout; the bound
// session is what changes.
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
    // A refusal that asks the client to wait, not a denial: the same request is granted as soon as
    // the holder has been detached.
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
    // By now both 'b' and 'd' have been detached and the mount is free. The mount remembers
    // sessions it has lost, so 'b' is denied although the request is the one that first created
    // the mount.
    EXPECT_EQ(wire([&] { h.store->mount(request); }), "session-denied");
}

TEST(TrustedProtectedCoreOperations, MountRefusalsComeInTheirOrderAndWriteNothing) {
    struct Row {
        const char* name;
        std::function<void(ipc::TrustedXPCMountRequest&)> change;
        const char* outcome;
    };
    // 30 × 86'400'000 ms. The identifier's age must stay below this value: an age of exactly
    // 2'592'000'000 is refused as session-denied and one of 2'591'999'999 passes. The other end is
    // closed the other way round: an identifier minted now passes, and one minted 1 ms later is a
    // malformed request.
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
        // The rows use the same instance and mostly the same identifier, so in a shared store the
        // first granted row would turn later ones into replays or conflicts.
        Harness h;
        auto request = mountRequest();
        row.change(request);
        const std::size_t before = h.records();
        EXPECT_EQ(wire([&] { h.store->mount(request); }), row.outcome) << row.name;
        // Rows that end in ok do write a record. For the others an unchanged count shows that the
        // refusal came before any commit.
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
        // The three blocks answer the mount with the same wire code, so the client cannot tell the
        // causes apart; health can. Here the request claims 15.4 and the host is 15.3.9, which
        // shows that the host's own version is checked as well as the one in the request.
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
    // New identifier, old instance: a mount instance can be granted once, and its holder has to
    // replay the first request to get the grant back.
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b', "instance-1", kOpsNow - 900, 'e')); }), "session-denied");
    // The same identifier with other fields is another request.
    auto changed = mountRequest('b', "instance-2");
    // changed has the identifier of the first mount, since both use the default minted and tail,
    // but names instance-2. Matching the identifier alone would hand out the mount of instance-1
    // here, so the content is compared too.
    EXPECT_EQ(wire([&] { h.store->mount(changed); }), "session-denied");
}

TEST(TrustedProtectedCoreOperations, SixteenLiveMountsAreTheCapacity) {
    Harness h;
    for (int index = 0; index < 16; ++index) {
        // Instance and identifier both vary with index. With a fixed instance the second call
        // would be denied as a duplicate, and the store would never fill up.
        h.store->mount(mountRequest('b', "instance-" + std::to_string(index), kOpsNow - 1000 + index));
    }
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b', "instance-16", kOpsNow - 100)); }),
              "trusted-activation-unavailable");
}

TEST(TrustedProtectedCoreOperations, ARebindMovesADetachedMountAndReplaysItsReceipt) {
    Harness h;
    const auto access = h.store->mount(mountRequest('b'));
    const auto request = rebindRequest(access, 'b', 'd');
    // The holder is still attached, so the rebind has to wait. Its identifier stays unspent, and
    // the same request is sent again two lines below.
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
    // The receipt is answered from the mount's stored replay while the new session is bound. After
    // that session is detached the same request is denied, as the first row of the table shows.
    EXPECT_EQ(h.store->rebind(request), receipt);
    EXPECT_EQ(h.records(), afterRebind);

    struct Row {
        const char* name;
        std::function<void(ipc::TrustedXPCMountRebindRequest&)> change;
        const char* outcome;
    };
    h.store->detach(lifecycleHash('d'));
    // Since 'd' has just been detached, a valid rebind now names it as the previous session. The
    // refused rows change nothing, so they share one identifier that the last row then uses with
    // success. Move the ok row up and the rows after it would meet a mount bound to 'e'.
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
             // The length is checked as part of the request's form, so 63 and 65 characters are
             // invalid-request. A capability of the right length with the wrong value is
             // session-denied instead.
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
    const TrustedProtectedRebindRecord record{"", "request-1700000000000-" + std::string(64, 'e'), std::string(64, 'c'),
                                              std::string(64, 'd'), std::string(64, '1'), std::string(64, '2'), ""};
    // A fixed input with a fixed digest. A change of the hashed fields, their order or their
    // encoding shows up here, even if the store and the recomputation in the rebind test changed
    // together.
    EXPECT_EQ(TrustedProtectedDigests::rebindReceiptHash(record),
              "956a387f81ae87ebf98a4a4ce4988743718d917e151940b4e37b28cf4b47fd8e");
}

TEST(TrustedProtectedCoreOperations, SecretsCompareOnlyAtExactly64Bytes) {
    const std::string secret = lifecycleHash('a');
    EXPECT_TRUE(trustedSecretEqual(secret, secret));
    EXPECT_FALSE(trustedSecretEqual(secret, lifecycleHash('b')));
    // Equal inputs of the wrong length must fail as well. Checking the content alone would accept
    // two copies of the same 63 bytes, or two empty strings, as a matching secret.
    EXPECT_FALSE(trustedSecretEqual(secret.substr(0, 63), secret.substr(0, 63)));
    EXPECT_FALSE(trustedSecretEqual(secret + "a", secret + "a"));
    EXPECT_FALSE(trustedSecretEqual(secret, secret.substr(0, 63)));
    // Never as a prefix of the real one, from either side.
    EXPECT_FALSE(trustedSecretEqual(secret.substr(0, 63), secret));
    EXPECT_FALSE(trustedSecretEqual(secret, secret + "a"));
    EXPECT_FALSE(trustedSecretEqual(secret + "a", secret));
    EXPECT_FALSE(trustedSecretEqual("", ""));
}

ipc::TrustedXPCAcquireRequest acquireRequest(const ipc::TrustedXPCMountAccess& access, std::int64_t duration = 5000,
                                             char tail = 'a') {
    ipc::TrustedXPCAcquireRequest request;
    // Taken from access as it was when the mount was granted. After a rebind the caller has to
    // update access, or the request comes from a session that has lost the mount.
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
    // Both ends of the range are inside it: 1000 ms and 300000 ms are granted, 999 and 300001 are
    // refused. A separate store for each duration lets them share one request identifier.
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
    // The client states which view it expects, and a lease is granted for the enrolled view alone.
    // The refusal says unavailable, not that the request is malformed.
    otherView.expectedViewHash = lifecycleHash('9');
    EXPECT_EQ(wire([&] { h.store->acquire(otherView); }), "trusted-activation-unavailable");
    const auto acquire = acquireRequest(access);
    const auto [leaseID, view] = h.store->acquire(acquire);
    EXPECT_EQ(view, lifecycleEnrollment().currentViewHash);
    const std::size_t afterAcquire = h.records();
    // A replay gives back the same lease and view without a record. A request that differs in its
    // identifier, as two lines below, opens a second lease on the same mount.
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
    // The new expiry counts from the clock at the renewal and not from the old expiry: kOpsNow +
    // 1000 + 2000 = kOpsNow + 3000. The lease ran until kOpsNow + 5000 before, so this renewal
    // shortens it, and the expiry check below relies on that.
    EXPECT_EQ(h.store->currentState().leases.at(leaseID).expiresAtMilliseconds, kOpsNow + 3000);
    const std::size_t afterRenew = h.records();
    EXPECT_EQ(wire([&] { h.store->renew(renew); }), "ok");
    EXPECT_EQ(h.records(), afterRenew);
    auto longer = renew;
    longer.leaseMilliseconds = 4000;
    // Same identifier, other duration. A renewal is replayed when the whole request matches;
    // otherwise its identifier is already spent and the request is denied.
    EXPECT_EQ(wire([&] { h.store->renew(longer); }), "session-denied");

    // At its expiry the lease answers no replay and takes no renewal, but
    // it can still be released, once.
    h.clock->now = kOpsNow + 3000;
    // The clock stands exactly at the expiry, which already counts as expired. Even the acquire
    // that created the lease gets no answer any more, since a replay would hand out a lease that
    // is over.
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
    // The lease is released already and this request is not the one that released it. The replay
    // above succeeds because it carries the identifier stored with the release.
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
    // Session 'e' holds no mount. An event without mounts would say nothing, so none is journaled.
    h.store->detach(lifecycleHash('e'));
    EXPECT_EQ(h.records(), before);
    h.store->detach(lifecycleHash('b'));
    ASSERT_EQ(h.records(), before + 1);
    const auto names = test_support::namesIn(h.tree.root() / "journal");
    // The newest record is taken from the end of the name list, which works because record names
    // start with the zero-padded sequence. Reading the file back proves what was written and not
    // merely what the store holds in memory.
    const auto record = Store::decodeCanonicalEnvelope(
        platform::crypto::toBytes(test_support::readFile(h.tree.root() / "journal" / names.back())));
    ASSERT_TRUE(record.event.detach);
    EXPECT_EQ(record.event.detach->mountIDs, mountIDs);
    EXPECT_EQ(record.event.detach->detachedAtMilliseconds, kOpsNow);
}

TEST(TrustedProtectedCoreOperations, AStartAfterACrashDetachesTheSessionsOfTheLastRun) {
    Harness h;
    h.store->mount(mountRequest('b'));
    // Closing the store does not detach anything, so the journal still shows 'b' as bound, just as
    // after a crash. The tree and clock of the harness live on and serve the second store.
    h.store.reset();
    auto configuration = h.tree.configuration();
    Store again(configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity), {15, 4, 0},
                lifecycleEnrollment(), std::make_shared<CountingNonce>(), h.clock, {}, barrier());
    for (const auto& [mountID, mount] : again.currentState().mounts) {
        EXPECT_FALSE(mount.activePeerSessionBindingHash) << mountID;
        // The session becomes the eligible predecessor, as after an ordinary detach, so that a new
        // session can recover or rebind the mount after the restart.
        EXPECT_EQ(mount.eligibleDetachedPeerSessionBindingHash, lifecycleHash('b'));
    }
}

TEST(TrustedProtectedCoreOperations, HealthAnswersPerRole) {
    Harness h;
    // The same healthy store answers differently for each role: ready for the mount adapter,
    // enrolled for the host control and a separate text for the sync agent, which has no part in
    // this store's mounts.
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-ready-data-plane-blocked");
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::hostControl), "native-authority-enrolled-data-plane-blocked");
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::syncAgent), "native-authority-sync-role-separated");
}

TEST(TrustedProtectedCoreOperations, APoisonedStoreRefusesEverythingAndDetachStaysSilent) {
    Harness h;
    const auto access = h.store->mount(mountRequest('b'));
    h.armed = true;
    // The record has its name when the hook throws, so the acquire is durable while the caller
    // gets an error and memory keeps the old state. From then on memory and disk disagree, which
    // is why the store refuses further work instead of building on a head that may be outdated.
    EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access)); }), "injectedFailure");
    h.armed = false;
    EXPECT_TRUE(h.store->isPoisoned());
    const std::size_t before = h.records();
    // Even a pure replay, which would write nothing, is refused once the store is poisoned.
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b')); }), "trusted-activation-unavailable");
    EXPECT_EQ(wire([&] { h.store->rebind(rebindRequest(access, 'b', 'd')); }), "trusted-activation-unavailable");
    EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access, 5000, '4')); }), "trusted-activation-unavailable");
    // Called without wire on purpose of the check: an exception from detach would fail the test.
    // It returns quietly and leaves no record.
    h.store->detach(lifecycleHash('b'));
    EXPECT_EQ(h.records(), before);
    EXPECT_EQ(h.store->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-integrity-failed-activation-blocked");
    // A new object recovers the truth: the acquire reached its name, HEAD
    // follows it.
    h.store.reset();
    auto configuration = h.tree.configuration();
    Store again(configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity), {15, 4, 0},
                lifecycleEnrollment(), std::make_shared<CountingNonce>(), h.clock, {}, barrier());
    // The lease whose acquire was reported as failed is there after the reopen. A client that saw
    // the error must therefore not conclude that nothing happened.
    EXPECT_EQ(again.currentState().leases.size(), 1u);
}

// --- The backend ---------------------------------------------------------------

std::unique_ptr<TrustedNativeProtectedCoreBackend> backendIn(
    const StoreTree& tree, std::function<void(TrustedProtectedStoreConfiguration&)> configure = {},
    std::optional<TrustedProtectedEnrollment> enrollment = lifecycleEnrollment()) {
    // Makes the backend with a fixed host of 15.4.0, a new clock and an empty hook. configure runs
    // on the copy of the configuration before the constructor checks it, which lets a row bring in
    // a single value out of range.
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
    // Most limits are probed one step outside: the interval runs from 2 to 2048, the retention
    // starts at 60'000 ms, and 9 tombstones or 9 renew replays are one too many. The last row
    // leaves the settings alone and enrols another adapter instead, which at this level stops the
    // construction.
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
        // The tree has not been used before, so a directory that is still empty shows that the
        // checks ran ahead of the first file operation.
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
    // Called on the store directly, this request ends in an exception that is no wire error. The
    // backend turns it into trusted-activation-unavailable, so nothing but wire errors reaches the
    // peer here.
    EXPECT_EQ(wire([&] { backend->mount(badGrammar); }), "trusted-activation-unavailable");
    // Another role's end of connection leaves the mount bound; the adapter's detaches it once.
    backend->connectionInvalidated(ipc::TrustedXPCRole::hostControl, lifecycleHash('b'));
    backend->connectionInvalidated(ipc::TrustedXPCRole::syncAgent, lifecycleHash('b'));
    EXPECT_TRUE(backend->store().currentState().mounts.at(access.mountID).activePeerSessionBindingHash);
    const std::size_t before = test_support::namesIn(tree.root() / "journal").size();
    backend->connectionInvalidated(ipc::TrustedXPCRole::mountAdapter, lifecycleHash('b'));
    // The second call finds nothing bound to 'b' and writes nothing. A connection reported as
    // ended twice therefore costs one record.
    backend->connectionInvalidated(ipc::TrustedXPCRole::mountAdapter, lifecycleHash('b'));
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), before + 1);
    EXPECT_FALSE(backend->store().currentState().mounts.at(access.mountID).activePeerSessionBindingHash);
    EXPECT_EQ(backend->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-ready-data-plane-blocked");
    // The data plane has no success case in this backend. A return is reported as a failure, and
    // an exception of another type would leave the try block and fail the test. The empty message
    // means that the peer learns the code and no detail.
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
    // Used for the first opening of a tree as well as for later ones. On a new tree it writes the
    // initialize and enroll records. The clock and the nonce source are made anew, so time does
    // not carry over from the store before.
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
    // Listed in the order in which a commit passes them: record synced, record renamed, journal
    // directory synced, then the same for HEAD and the root. The comparisons of points as integers
    // further down need the enum to be declared in this order.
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
            // Sets the store up and closes it at once, so that the child's kill hits a mount on an
            // initialized store and not the initialization.
            reopenOperations(tree);
            const auto crashAt = [&](std::string_view op, Point at) {
                // _exit ends the child on the spot, without destructors, so the store cannot tidy
                // up behind itself. The operation is compared along with the point because other
                // commits pass the same points.
                if (op == operation && at == point) ::_exit(test_support::kCrashedStatus);
            };
            int status = 0;
            if (std::string(operation) == "mount") {
                status = test_support::runInCrashingChild([&] { reopenOperations(tree, crashAt)->mount(mountRequest('b')); });
            } else {
                // A mount whose HEAD update was cut off, then a kill while
                // the next open moves HEAD to it.
                status = test_support::runInCrashingChild([&] {
                    // The first child dies with its record published and HEAD still on the record
                    // before. That is the state which makes the next open move HEAD, and the
                    // second child is killed during that move.
                    reopenOperations(tree, [](std::string_view op, Point at) {
                        if (op == "mount" && at == Point::afterRecordRename) ::_exit(test_support::kCrashedStatus);
                    })->mount(mountRequest('b'));
                });
                ASSERT_EQ(status, test_support::kCrashedStatus) << row;
                status = test_support::runInCrashingChild([&] { reopenOperations(tree, crashAt); });
            }
            // The status also guards the test itself. If the hook were never reached the child
            // would end normally, and the row would prove nothing about the point it names.
            ASSERT_EQ(status, test_support::kCrashedStatus) << row;
            // The rename is the moment of decision. A kill before it loses the mount; a kill at it
            // or later keeps the mount, even while HEAD still names the older record. In the
            // recover-head rows the record was published by the first child.
            const bool published = std::string(operation) == "recover-head" ||
                                   static_cast<int>(point) >= static_cast<int>(Point::afterRecordRename);
            std::unique_ptr<Store> store;
            ASSERT_EQ(wire([&] { store = reopenOperations(tree); }), "ok") << row;
            EXPECT_EQ(store->currentState().mounts.size(), published ? 1u : 0u) << row;
            const auto names = test_support::namesIn(tree.root() / "journal");
            // The open has cleared the pending record that a kill before the rename leaves behind.
            for (const auto& name : names) EXPECT_FALSE(name.starts_with(".pending-")) << row;
            const auto head = Store::decodeCanonicalHead(
                platform::crypto::toBytes(test_support::readFile(tree.root() / "HEAD")));
            // Compares the file with the head in memory, and the name of the last journal record
            // is then checked against the same head, so HEAD, memory and journal agree.
            EXPECT_EQ(head, store->currentHead()) << row;
            EXPECT_TRUE(names.back().starts_with(TrustedProtectedFilesystem::journalRecordName(head.sequence,
                                                                                                head.receiptHash)))
                << row;
            // The start-up detach of the reopened mount is the one change a
            // restart makes; the next open makes none. A closed store leaves
            // nothing pending.
            store.reset();
            EXPECT_EQ(test_support::namesIn(tree.root()), (std::vector<std::string>{"HEAD", "journal", "store.lock"}))
                << row;
            const auto before = test_support::namesIn(tree.root() / "journal");
            const std::string headBefore = test_support::readFile(tree.root() / "HEAD");
            // The first reopen already detached the session of a recovered mount. Nothing is bound
            // any more, so this open has no reason to commit, and neither the journal names nor
            // the bytes of HEAD may differ.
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
    // Opening wrote records 1 and 2 and the mounts wrote 3 and 4. The fourth commit makes a
    // checkpoint due; it becomes record 5 and replaces the four before it, which are pruned, so a
    // single file is left.
    EXPECT_TRUE(names.front().starts_with("00000000000000000005-"));
    EXPECT_EQ(store->currentLastCheckpointSequence(), 5);
    store.reset();
    // Reopening replays from the checkpoint (and detaches the two mounts).
    store = reopenOperations(tree, {}, 4);
    // Records 3 and 4, which created the mounts, are gone from disk. That both mounts are still
    // here shows that the checkpoint carries the whole state.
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
    // Eleven sessions make ten rebinds. One rebind is held as the replay and the rest turn into
    // tombstones, so a limit of 8 is reached after step 9, and step 10 needs a compaction to go
    // through.
    for (std::size_t step = 1; step < sessions.size(); ++step) {
        h.store->detach(lifecycleHash(sessions[step - 1]));
        auto rebind = rebindRequest(access, sessions[step - 1], sessions[step]);
        // The identifier ascends with step, because the compaction raises the floor to cover the
        // tombstones it drops. The rebinds that follow have to be minted above that floor.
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
    // This is the identifier of step 1 with new sessions. The store may have dropped its
    // tombstone, so the floor has to take over: without it, an identifier once used could be spent
    // a second time.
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
        // The sessions alternate and start with the higher one, so the expected order, 'b' before
        // 'c', cannot come about by simply following the order of the mounts. The block then
        // closes the store with both sessions still bound.
        for (const char binding : {'c', 'b', 'c', 'b'}) {
            const auto access = store->mount(
                mountRequest(binding, "instance-" + std::to_string(index), kOpsNow - 100 + index));
            mountsOf[binding].push_back(access.mountID);
            ++index;
        }
    }
    // Within a record the mount identifiers ascend too, while mountsOf collected them in the order
    // they were granted.
    for (auto& [binding, ids] : mountsOf) std::sort(ids.begin(), ids.end());
    const std::size_t before = test_support::namesIn(tree.root() / "journal").size();
    reopenOperations(tree);
    const auto names = test_support::namesIn(tree.root() / "journal");
    ASSERT_EQ(names.size(), before + 2);
    // before is both the old number of records and the index of the first new one, since the names
    // are in sequence order. With two records at the opening and four mounts it is 6, and the
    // detaches are names[6] and names[7].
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
        // The bytes of HEAD at sequence 2, after the initialize and enroll commits. Comparing
        // against them later tells whether the failed commit had already replaced HEAD.
        const std::string before = headBytes(h.tree);
        h.failAt = point;
        h.armed = true;
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b')); }), "injectedFailure") << row;
        h.armed = false;
        EXPECT_TRUE(h.store->isPoisoned()) << row;
        // Memory stays at the old head and without the mount even at the points where disk already
        // has the new record. The object does not try to guess how far the commit got; it stops
        // and leaves that to the next open.
        EXPECT_EQ(h.store->currentHead()->sequence, 2) << row;
        EXPECT_TRUE(h.store->currentState().mounts.empty()) << row;
        const bool published = static_cast<int>(point) >= static_cast<int>(Point::afterRecordRename);
        // HEAD changes at its own rename, later than the record. Between the two points the
        // journal is one record ahead of HEAD, which is the gap that recovery closes.
        const bool headMoved = static_cast<int>(point) >= static_cast<int>(Point::afterHeadRename);
        EXPECT_EQ(headBytes(h.tree) != before, headMoved) << row;
        const auto names = test_support::namesIn(h.tree.root() / "journal");
        // Before the rename the pending record is left as it was.
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& name) { return name.starts_with(".pending-"); }),
                  published ? 0 : 1)
            << row;
        // Two old records and one more entry in either case: the new record under its final name,
        // or the same record still under a pending name.
        EXPECT_EQ(names.size(), 3u) << row;
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b', "instance-2", kOpsNow - 900, 'e')); }),
                  "trusted-activation-unavailable")
            << row;
        h.store.reset();
        auto again = reopenOperations(h.tree);
        // The same rule as for a kill: published records survive, unpublished ones vanish. The
        // caller saw the same injected failure in both cases.
        EXPECT_EQ(again->currentState().mounts.size(), published ? 1u : 0u) << row;
        EXPECT_EQ(Store::decodeCanonicalHead(platform::crypto::toBytes(headBytes(h.tree))), again->currentHead())
            << row;
    }
}

// The tests expect one such file beside an open store and none beside a closed one, and they check
// the count before taking the first name.
std::vector<std::string> pendingHeads(const StoreTree& tree) {
    std::vector<std::string> found;
    for (const auto& name : test_support::namesIn(tree.root())) {
        if (name.starts_with(TrustedProtectedFilesystem::pendingHeadPrefix)) found.push_back(name);
    }
    return found;
}

// lstat examines the entry itself, so a symbolic link gives its own inode and not that of its
// target. A failed lookup gives 0.
ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TrustedProtectedJournalHead headIn(const fs::path& file) {
    return Store::decodeCanonicalHead(platform::crypto::toBytes(test_support::readFile(file)));
}

// HEAD is replaced by swapping it with a pending file: the file it displaced
// stays under the pending name holding the previous head, and the next
// replacement writes over it, so HEAD and that file take turns between two
// inodes and a closed store leaves nothing pending. A pending HEAD changed
// under the store is written afresh when it is gone or holds more bytes, and
// refused, as a new pending file failing its checks is, otherwise.
TEST(TrustedProtectedCoreOperations, HeadTakesTurnsWithTheFileItDisplaced) {
    {
        Harness h;
        ASSERT_EQ(pendingHeads(h.tree).size(), 1u);
        const fs::path spare = h.tree.root() / pendingHeads(h.tree).front();
        // Opening committed twice. HEAD is at 2, and the file it displaced still holds head 1
        // under the pending name.
        EXPECT_EQ(headIn(spare).sequence, 1);
        const ino_t headInode = inodeOf(h.tree.root() / "HEAD");
        const ino_t spareInode = inodeOf(spare);
        ASSERT_EQ(wire([&] { h.store->mount(mountRequest('b')); }), "ok");
        EXPECT_EQ(pendingHeads(h.tree), std::vector<std::string>{spare.filename().string()});
        // The inodes have changed places, which a plain rename of a new file would not show. Head
        // 3 was written into the spare file and swapped in, and the former HEAD file now sits
        // under the pending name with head 2.
        EXPECT_EQ(inodeOf(h.tree.root() / "HEAD"), spareInode);
        EXPECT_EQ(inodeOf(spare), headInode);
        EXPECT_EQ(headIn(spare).sequence, 2);
        EXPECT_EQ(headIn(h.tree.root() / "HEAD"), h.store->currentHead());
        h.store.reset();
        EXPECT_TRUE(pendingHeads(h.tree).empty());
        // Sequence 3 was the mount. The reopen finds its session still bound and adds the detach
        // as record 4.
        EXPECT_EQ(reopenOperations(h.tree)->currentHead()->sequence, 4);  // the start-up detach
    }
    struct Row {
        const char* name;
        std::function<void(const StoreTree&, const fs::path&)> change;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {"removed", [](const StoreTree&, const fs::path& spare) { fs::remove(spare); }, "ok"},
        {"longer than the head",
         [](const StoreTree&, const fs::path& spare) {
             std::ofstream(spare, std::ios::binary | std::ios::trunc) << std::string(3000, 'x');
         },
         "ok"},
        {"group-readable",
         [](const StoreTree&, const fs::path& spare) { ::chmod(spare.c_str(), 0640); }, "invalidLayout"},
        {"linked elsewhere",
         [](const StoreTree& tree, const fs::path& spare) { fs::create_hard_link(spare, tree.systemRoot() / "x"); },
         "invalidLayout"},
        {"a second name of HEAD",
         [](const StoreTree& tree, const fs::path& spare) {
             // The pending name now leads to the very inode of HEAD. Writing the next head into it
             // would overwrite HEAD in place, and a power cut in the middle would leave no whole
             // head, so the store has to refuse.
             fs::remove(spare);
             fs::create_hard_link(tree.root() / "HEAD", spare);
         },
         "invalidLayout"},
        {"with an extended ACL",
         [](const StoreTree&, const fs::path& spare) {
             ASSERT_EQ(test_support::addExtendedAcl(spare), 0) << "the test directory takes no ACL";
             ::chmod(spare.c_str(), 0600);
         },
         "invalidLayout"},
        {"a symbolic link",
         [](const StoreTree& tree, const fs::path& spare) {
             fs::remove(spare);
             fs::create_symlink(tree.root() / "HEAD", spare);
         },
         "invalidLayout"},
    };
    for (const Row& row : rows) {
        Harness h;
        ASSERT_EQ(pendingHeads(h.tree).size(), 1u) << row.name;
        const fs::path spare = h.tree.root() / pendingHeads(h.tree).front();
        const std::string before = headBytes(h.tree);
        row.change(h.tree, spare);
        EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b')); }), row.outcome) << row.name;
        if (std::string(row.outcome) == "ok") {
            EXPECT_EQ(headIn(h.tree.root() / "HEAD"), h.store->currentHead()) << row.name;
            ASSERT_EQ(pendingHeads(h.tree).size(), 1u) << row.name;
            // The displaced head is under the pending name again, so a spare written afresh enters
            // the same rotation as the one it replaced.
            EXPECT_EQ(headIn(h.tree.root() / pendingHeads(h.tree).front()).sequence, 2) << row.name;
            continue;
        }
        // The record was committed to the journal before HEAD was to be written, so the refusal
        // comes in the middle of a commit and poisons the store. HEAD keeps its old bytes.
        EXPECT_TRUE(h.store->isPoisoned()) << row.name;
        EXPECT_EQ(headBytes(h.tree), before) << row.name;
        // The link is still a link: the store neither followed it nor replaced it. That row ends
        // here, while the others go on to the reopen.
        EXPECT_EQ(fs::is_symlink(spare), std::string(row.name) == "a symbolic link") << row.name;
        if (fs::is_symlink(spare)) continue;
        // The record is published: the next open moves HEAD to it.
        h.store.reset();
        std::unique_ptr<Store> again;
        ASSERT_EQ(wire([&] { again = reopenOperations(h.tree); }), "ok") << row.name;
        EXPECT_EQ(again->currentState().mounts.size(), 1u) << row.name;
    }
}

// What a power cut can leave of the root: its entries as of the last
// successful sync of the root directory, or any state reached since, and each
// file's bytes as of its last sync. The watch, sitting in the durability
// barrier, finds a fault when a file that the root names, or may durably
// still name, HEAD is synced after a write (HEAD was written over in place),
// or when the root is synced while HEAD holds bytes that were never synced.
class PowerCutWatch {
public:
    explicit PowerCutWatch(fs::path root) : root_(std::move(root)) {}

    trusted_durability::TrustedDurabilityBarrier barrier() const {
        // Copies the shared state and the path into the function, so the barrier keeps working
        // independently of the lifetime of the watch, and both look at the same record of faults.
        const auto call = [state = state_, root = root_](int descriptor) {
            struct stat status {};
            if (::fstat(descriptor, &status) != 0) return ::fsync(descriptor);
            struct stat rootStatus {};
            // The root is recognised by device and inode, since a descriptor carries no path.
            // Other directories, such as the journal, are synced without bookkeeping.
            const bool isRoot = S_ISDIR(status.st_mode) && ::lstat(root.c_str(), &rootStatus) == 0 &&
                                rootStatus.st_dev == status.st_dev && rootStatus.st_ino == status.st_ino;
            struct stat head {};
            const bool hasHead = ::lstat((root / "HEAD").c_str(), &head) == 0;
            // Noted on each sync before anything else, so both the old and the new HEAD are in the
            // set between a swap and the next successful root sync.
            if (hasHead) state->mayBeHead.insert(head.st_ino);
            if (S_ISREG(status.st_mode)) {
                // Example with two files A and B: HEAD is A and B is the spare. Syncing B is fine.
                // After the swap both are in the set until the root sync succeeds, and then B
                // alone; from that point A may be written again. Syncing A any earlier is a fault,
                // because a power cut could bring A back as HEAD.
                if (state->mayBeHead.contains(status.st_ino)) {
                    state->faults.push_back("a file that is or may durably be HEAD was written over");
                }
                // Linux exposes an open descriptor under this path, so the bytes can be read
                // without knowing the file's name. They are taken before the sync and remembered
                // only if it succeeds.
                const std::string bytes = test_support::readFile("/proc/self/fd/" + std::to_string(descriptor));
                const int result = ::fsync(descriptor);
                if (result == 0) state->syncedBytes[status.st_ino] = bytes;
                return result;
            }
            if (!isRoot) return ::fsync(descriptor);
            // Fails one root sync and then switches itself off. The set of possible HEAD files is
            // not cleared, as nothing is known to be durable after a failed sync, so both files of
            // the swap stay off limits.
            if (state->failNextRootSync) {
                state->failNextRootSync = false;
                errno = EIO;
                return -1;
            }
            const int result = ::fsync(descriptor);
            if (result == 0) {
                // A successful sync settles which entry the root durably has, so earlier
                // candidates drop out and the present HEAD alone remains.
                state->mayBeHead.clear();
                if (hasHead) {
                    state->mayBeHead.insert(head.st_ino);
                    const auto synced = state->syncedBytes.find(head.st_ino);
                    // The name is durable from here on, so the content must have been synced
                    // before. Bytes that were never synced, or that changed since their last sync,
                    // are reported.
                    if (synced == state->syncedBytes.end() ||
                        synced->second != test_support::readFile(root / "HEAD")) {
                        state->faults.push_back("the root was made durable naming a HEAD not synced whole");
                    }
                }
                ++state->rootSyncs;
            }
            return result;
        };
        // The second function passes through unrecorded. A HEAD synced through it alone would have
        // no remembered bytes and be reported at the next root sync.
        return trusted_durability::TrustedDurabilityBarrier(call,
                                                            [](int descriptor) { return ::fdatasync(descriptor); });
    }
    void failNextRootSync() const { state_->failNextRootSync = true; }
    const std::vector<std::string>& faults() const { return state_->faults; }
    int rootSyncs() const { return state_->rootSyncs; }

private:
    struct State {
        std::set<ino_t> mayBeHead;
        std::map<ino_t, std::string> syncedBytes;
        std::vector<std::string> faults;
        bool failNextRootSync = false;
        int rootSyncs = 0;
    };
    fs::path root_;
    // Shared and not copied, which is also why failNextRootSync can be const: it changes the state
    // behind the pointer.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Commits with checkpoints between them, a root sync that fails right after
// HEAD was swapped, a commit cut off after its record was published and
// the reopen that moves HEAD: at no moment can a power cut find under HEAD
// a file being written over, or bytes of HEAD that were not synced.
TEST(TrustedProtectedCoreOperations, APowerCutAtAnyMomentFindsHeadWhole) {
    StoreTree tree;
    const PowerCutWatch watch(tree.root());
    bool stopAfterRecordRename = false;
    const auto open = [&] {
        auto configuration = tree.configuration();
        configuration.checkpointIntervalRecords = 4;
        return std::make_unique<Store>(
            configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity),
            TrustedProtectedHostVersion{15, 4, 0}, lifecycleEnrollment(), std::make_shared<CountingNonce>(),
            std::make_shared<SettableClock>(),
            [&](std::string_view, Point point) {
                if (stopAfterRecordRename && point == Point::afterRecordRename) {
                    // Cleared before the throw, so the failure strikes once and the reopening that
                    // follows can commit.
                    stopAfterRecordRename = false;
                    throw TrustedProtectedStoreError::injectedFailure("stop");
                }
            },
            watch.barrier());
    };
    auto store = open();
    const std::string sessions = "0123456789abcdef";
    const auto access = store->mount(mountRequest(sessions[0]));
    for (std::size_t step = 1; step < sessions.size(); ++step) {
        store->detach(lifecycleHash(sessions[step - 1]));
        // Armed after the detach, so the failure falls into the work of the rebind. At step 5 the
        // root sync fails after the swap of HEAD; at step 10 the commit stops with its record
        // published and HEAD still old.
        if (step == 5) watch.failNextRootSync();
        if (step == 10) stopAfterRecordRename = true;
        auto rebind = rebindRequest(access, sessions[step - 1], sessions[step]);
        rebind.requestID = lifecycleRequestID(kOpsNow - 900 + static_cast<std::int64_t>(step), sessions[step]);
        const std::string outcome = wire([&] { store->rebind(rebind); });
        if (step == 5 || step == 10) {
            EXPECT_NE(outcome, "ok") << step;
            EXPECT_TRUE(store->isPoisoned()) << step;
            EXPECT_NE(wire([&] { store->rebind(rebind); }), "ok") << step;
            store.reset();
            store = open();
            // The cut-off commit may be a checkpoint the rebind took first:
            // then the rebind is asked again.
            const auto eligible =
                store->currentState().mounts.at(access.mountID).eligibleDetachedPeerSessionBindingHash;
            // Two outcomes are possible. If the cut-off commit was a checkpoint, the mount still
            // waits with the previous session and the rebind is sent again. If it was the rebind
            // itself, its record survived, and the opening has already detached the new session,
            // which is then the eligible one. The next round's detach finds nothing bound in that
            // case.
            if (eligible == lifecycleHash(sessions[step - 1])) {
                ASSERT_EQ(wire([&] { store->rebind(rebind); }), "ok") << step;
                continue;
            }
            EXPECT_EQ(eligible, lifecycleHash(sessions[step])) << step;
            continue;
        }
        ASSERT_EQ(outcome, "ok") << step;
    }
    EXPECT_GT(store->currentLastCheckpointSequence(), 0);
    // Makes sure that the watch has really seen the commits. An empty list of faults would also
    // result from a barrier that was never called.
    EXPECT_GT(watch.rootSyncs(), 30);
    EXPECT_EQ(watch.faults(), std::vector<std::string>{});
}

// A head at the largest sequence: the next commit fails, writes nothing and
// poisons the store.
TEST(TrustedProtectedCoreOperations, ACommitPastTheLargestSequenceFailsAndPoisons) {
    StoreTree tree;
    // The store is a temporary and is closed at the end of this line, so the tree is free for the
    // planting below. It has no mounts, which matters at the reopen.
    const TrustedProtectedRecoveredState state = reopenOperations(tree)->currentState();
    // A checkpoint carries the whole state, so it can stand as the sole record of a journal.
    // Placed at sequence 9'223'372'036'854'775'807, it gives a valid store whose next sequence
    // does not fit into 64 bits.
    const TrustedProtectedJournalBody body{
        1, 2, std::numeric_limits<std::int64_t>::max(), std::string(64, 'e'),
        TrustedProtectedJournalEvent::Factory::checkpoint(state.checkpoint(kOpsNow, tree.configuration()))};
    const auto last = TrustedProtectedJournalEnvelope::sealing(body);
    // The old records go first, because they would not connect to a record at the far end of the
    // range. HEAD is then replaced to name the planted one.
    for (const auto& name : test_support::namesIn(tree.root() / "journal")) fs::remove(tree.root() / "journal" / name);
    protected_core_testing::plantFile(tree.root() / "journal" / last.recordFileName(),
                                      protected_core_testing::text(TrustedProtectedCanonicalText::encode(last.toJson())));
    protected_core_testing::plantFile(tree.root() / "HEAD",
                                      protected_core_testing::text(TrustedProtectedCanonicalText::encode(last.head().toJson())));
    auto store = reopenOperations(tree);
    // The opening had no session to detach and so committed nothing. Had it needed a record, it
    // would have met the limit here and not at the mount below.
    ASSERT_EQ(store->currentHead(), last.head());
    const std::string head = headBytes(tree);
    // The sequence is exhausted, so there is no number to give the record. The journal still holds
    // the planted file alone and HEAD its old bytes, so the commit failed before it wrote.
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
    // The opening takes 1 and 2. The first mount is 3; the second is 4 and makes checkpoint 5. The
    // next three are 6, 7 and 8, and the sixth is 9, the fourth commit since 5, which makes
    // checkpoint 10. If the checkpoint counted as a commit of its own, the second one would come a
    // mount earlier.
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
        // Twenty digits with leading zeros, as in the record names, plus the dash that keeps a
        // sequence from matching a longer one. Before the first checkpoint the stored value is 0,
        // which max turns into record 1.
        std::snprintf(oldest, sizeof oldest, "%020lld-", static_cast<long long>(std::max<std::int64_t>(after[index].second, 1)));
        EXPECT_TRUE(test_support::namesIn(tree.root() / "journal").front().starts_with(oldest)) << index;
    }
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), 1u);
}

// A stranger in the journal stops the prune of a commit-triggered checkpoint:
// the checkpoint record is durable, the commit fails and poisons the store.
// A signed sequence is a stranger too: the writer never makes one.
TEST(TrustedProtectedCoreOperations, AStrangerInTheJournalFailsTheTriggeredCheckpoint) {
    // The second name would read as sequence 1 to a parser that accepts a plus sign, and the prune
    // would then take it for an old record and delete it.
    const std::vector<std::string> strangers = {"notes.txt", "+0000000000000000001-" + std::string(64, 'a') + ".json"};
    for (const std::string& stranger : strangers) {
        StoreTree tree;
        auto store = reopenOperations(tree, {}, 4);
        store->mount(mountRequest('b', "instance-1", kOpsNow - 100));
        protected_core_testing::plantFile(tree.root() / "journal" / stranger, "");
        // The mount is commit 4 and triggers checkpoint 5. The checkpoint's record is written
        // before the prune meets the stranger, so the call fails although the mount and the
        // checkpoint are on disk, and the stranger itself is left in place.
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

constexpr std::int64_t kRetention = 2'592'000'000;

ipc::TrustedXPCRenewRequest renewRequest(const ipc::TrustedXPCMountAccess& access, const std::string& leaseID,
                                         std::int64_t minted, char tail, std::int64_t duration = 5000) {
    ipc::TrustedXPCRenewRequest request;
    request.peerSessionBindingHash = access.activePeerSessionBindingHash;
    request.requestID = lifecycleRequestID(minted, tail);
    request.mountID = access.mountID;
    request.leaseID = leaseID;
    request.leaseMilliseconds = duration;
    return request;
}

ipc::TrustedXPCReleaseRequest releaseRequest(const ipc::TrustedXPCMountAccess& access, const std::string& leaseID,
                                             std::int64_t minted, char tail) {
    ipc::TrustedXPCReleaseRequest request;
    request.peerSessionBindingHash = access.activePeerSessionBindingHash;
    request.requestID = lifecycleRequestID(minted, tail);
    request.mountID = access.mountID;
    request.leaseID = leaseID;
    return request;
}

// The wall clock steps back below the expiry of a lease that the last
// checkpoint retired. The lease cannot be renewed, and the next checkpoint is
// dated no earlier than that one, so it still rebuilds: the commit that
// triggers it succeeds, the store goes on, and a reopened store keeps the
// date across the restart.
TEST(TrustedProtectedCoreOperations, ACheckpointAfterTheClockSteppedBackIsDatedAtTheLastOne) {
    Harness h(lifecycleEnrollment(), {15, 4, 0},
              [](TrustedProtectedStoreConfiguration& c) { c.checkpointIntervalRecords = 4; });
    const auto access = h.store->mount(mountRequest('b', "instance-1", kOpsNow - 100));
    // Records so far: 1 and 2 from the opening, 3 for the mount and 4 for this acquire, which
    // triggers checkpoint 5. The clock still reads kOpsNow then, before the expiry, so that
    // checkpoint keeps the lease live.
    const std::string leaseID = h.store->acquire(acquireRequest(access, 1000)).first;  // expires kOpsNow + 1000
    ASSERT_EQ(h.store->currentLastCheckpointSequence(), 5);
    int instance = 2;
    const auto mountUntilCheckpoint = [&](std::int64_t checkpoint) {
        while (h.store->currentLastCheckpointSequence() != checkpoint) {
            // Stops the loop if checkpoints fail to come, and stays below the capacity of sixteen
            // mounts. The ASSERT leaves the lambda alone, so the lines after the call still run.
            ASSERT_LT(instance, 16);
            const std::string name = "instance-" + std::to_string(instance);
            h.store->mount(mountRequest('b', name, kOpsNow - 100 + instance++));
        }
    };
    h.clock->now = kOpsNow + 2000;
    // Four more mounts make records 6 to 9 and checkpoint 10. The clock reads kOpsNow + 2000, a
    // second past the expiry, so this checkpoint retires the lease.
    mountUntilCheckpoint(10);
    ASSERT_TRUE(h.store->currentState().leases.at(leaseID).retired);

    // Back to before the lease's expiry. The retired lease is over all the
    // same: no renewal and no acquire replay. The next checkpoint comes due.
    h.clock->now = kOpsNow + 500;
    EXPECT_EQ(wire([&] { h.store->renew(renewRequest(access, leaseID, kOpsNow - 5, 'e')); }), "session-denied");
    EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access, 1000)); }), "session-denied");
    // Records 11 to 14 and checkpoint 15, with the clock 1500 ms behind the checkpoint before.
    // Dated by the clock, the new checkpoint would hold a retired lease that has not expired yet
    // at its own date.
    EXPECT_EQ(wire([&] { mountUntilCheckpoint(15); }), "ok");
    EXPECT_TRUE(h.store->currentState().leases.at(leaseID).retired);
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('b', "instance-next", kOpsNow - 50, 'f')); }), "ok");

    // A restart reads the date back from the journal's checkpoint.
    auto configuration = h.tree.configuration();
    configuration.checkpointIntervalRecords = 4;
    // Closed before the new store is built. In the assignment alone, the new object would be
    // constructed while the old one still had the tree open.
    h.store.reset();
    h.store = std::make_unique<Store>(configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity),
                                      TrustedProtectedHostVersion{15, 4, 0}, lifecycleEnrollment(),
                                      std::make_shared<CountingNonce>(), h.clock, TrustedProtectedDurabilityHook{},
                                      barrier());
    const std::int64_t reopenedAt = h.store->currentLastCheckpointSequence();
    const auto mountUntilNext = [&] {
        // Bounded twice: the loop ends at the next checkpoint and after five mounts at the latest.
        // Ten mounts exist already, instance-1 to instance-9 and instance-next, and detached ones
        // still count, so five more stay within the capacity of sixteen.
        for (int extra = 0; extra < 5 && h.store->currentLastCheckpointSequence() == reopenedAt; ++extra) {
            h.store->mount(mountRequest('c', "again-" + std::to_string(extra), kOpsNow - 40 + extra, 'd'));
        }
    };
    EXPECT_EQ(wire(mountUntilNext), "ok");
    // The loop can also end by its bound. This line proves that a checkpoint was really taken
    // after the restart.
    EXPECT_NE(h.store->currentLastCheckpointSequence(), reopenedAt);
}


// A mount rebound from session to session past its tombstone limit, so that
// a checkpoint has raised the replay floor over the oldest rebinds.
ipc::TrustedXPCMountAccess rebindPastTheTombstoneLimit(Harness& h) {
    // Eleven sessions, ten rebinds, with identifiers from kOpsNow - 899 to kOpsNow - 890. A
    // refused step throws and ends the calling test, since nothing catches it here.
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
    // Without a floor the cases below would have nothing to compare with, and reading its fields
    // would be invalid.
    ASSERT_TRUE(floor);
    const std::string hex = "0123456789abcdef";
    const char tail = floor->requestID.back();
    ASSERT_EQ(floor->requestID, lifecycleRequestID(floor->milliseconds, tail));
    const std::size_t at = hex.find(tail);
    // The rows need a digit on either side of the tail. A floor left by step 1 has tail '1', so
    // its neighbours '0' and '2' exist.
    ASSERT_TRUE(at != std::string::npos && at > 0 && at < hex.size() - 1) << floor->requestID;
    struct Row {
        std::int64_t milliseconds;
        char tail;
        const char* outcome;
    };
    // Say the floor is at kOpsNow - 899 with tail '1'. In that millisecond '0' and '1' are stale
    // and '2' is fresh, and one millisecond later even '0' is fresh: time is compared first and
    // the text decides between equal times.
    const std::vector<Row> rows = {{floor->milliseconds, hex[at - 1], "session-denied"},
                                   {floor->milliseconds, tail, "session-denied"},
                                   {floor->milliseconds, hex[at + 1], "ok"},
                                   {floor->milliseconds + 1, '0', "ok"}};
    int instance = 0;
    for (const Row& row : rows) {
        // A new instance per row, so that the two granted mounts do not collide and a denial can
        // be put down to the identifier.
        auto request = mountRequest('f', "floor-" + std::to_string(instance++), row.milliseconds, row.tail);
        EXPECT_EQ(wire([&] { h.store->mount(request); }), row.outcome) << row.milliseconds << " " << row.tail;
    }
}

// The clock is read where the operations say: a reading before 1970 in the
// replay window is unavailable, at the expiry it is the lease duration's
// fault, and so is an expiry past the largest time.
TEST(TrustedProtectedCoreOperations, ClockReadingsOutsideTheTimeLineAreRefusedAtTheirStep) {
    enum class Op { mount, acquire, renew, release };
    struct Row {
        const char* name;
        Op op;
        int readsBeforeLater;
        std::int64_t later;
        const char* outcome;
    };
    // Both requests that use this ask for 5000 ms. max - 4999 + 5000 is one more than the largest
    // value, so the sum would overflow by exactly one.
    const std::int64_t nearEnd = std::numeric_limits<std::int64_t>::max() - 4999;
    // readsBeforeLater picks the reading to spoil. An acquire reads the clock for the replay
    // window first and for the expiry second, so 0 and 1 hit them. A renew reaches its expiry at
    // the third reading, hence 2. The same bad time gives unavailable in the window and a fault of
    // leaseMilliseconds at the expiry.
    const std::vector<Row> rows = {
        {"mount before 1970", Op::mount, 0, -1, "trusted-activation-unavailable"},
        {"acquire before 1970 in the window", Op::acquire, 0, -1, "trusted-activation-unavailable"},
        {"acquire before 1970 at the expiry", Op::acquire, 1, -1, "invalid-request:leaseMilliseconds"},
        {"acquire expiring past the end", Op::acquire, 1, nearEnd, "invalid-request:leaseMilliseconds"},
        {"renew before 1970 at the expiry", Op::renew, 2, -1, "invalid-request:leaseMilliseconds"},
        {"renew expiring past the end", Op::renew, 2, nearEnd, "invalid-request:leaseMilliseconds"},
        {"release before 1970 in the window", Op::release, 0, -1, "trusted-activation-unavailable"},
    };
    for (const Row& row : rows) {
        Harness h;
        const auto access = h.store->mount(mountRequest());
        const std::string leaseID = h.store->acquire(acquireRequest(access, 300000)).first;
        const std::size_t before = h.records();
        // Set after the mount and the acquire of the setup, which would otherwise use up the
        // readings meant for the operation under test.
        h.clock->readsBeforeLater = row.readsBeforeLater;
        h.clock->later = row.later;
        const std::string outcome = wire([&] {
            switch (row.op) {
                case Op::mount:
                    // The identifiers here differ from those of the setup, so none of the calls is
                    // answered as a replay before it comes to the reading in question.
                    h.store->mount(mountRequest('b', "instance-2", kOpsNow - 5, 'e'));
                    break;
                case Op::acquire:
                    h.store->acquire(acquireRequest(access, 5000, 'e'));
                    break;
                case Op::renew:
                    h.store->renew(renewRequest(access, leaseID, kOpsNow - 5, 'e'));
                    break;
                case Op::release:
                    h.store->release(releaseRequest(access, leaseID, kOpsNow - 5, 'e'));
                    break;
            }
        });
        h.clock->readsBeforeLater.reset();
        EXPECT_EQ(outcome, row.outcome) << row.name;
        EXPECT_EQ(h.records(), before) << row.name;
    }
}

TEST(TrustedProtectedCoreOperations, HealthFollowsItsTableInOrder) {
    struct Row {
        const char* name;
        TrustedProtectedHostVersion host;
        bool enrolled;
        bool otherAdapter;
        bool poisoned;
        ipc::TrustedXPCRole role;
        const char* text;
    };
    using Role = ipc::TrustedXPCRole;
    // The first cause that applies wins: a poisoned store, then the host version, then a missing
    // enrolment, then another adapter, and the role last. The rows with two causes fix the order,
    // such as 14.9 unenrolled and 15.3 with another adapter, where the host version is reported
    // both times.
    const std::vector<Row> rows = {
        {"poisoned", {15, 4, 0}, true, false, true, Role::mountAdapter,
         "native-authority-integrity-failed-activation-blocked"},
        {"poisoned, sync role", {15, 4, 0}, true, false, true, Role::syncAgent,
         "native-authority-integrity-failed-activation-blocked"},
        {"system 15.3 enrolled", {15, 3, 9}, true, false, false, Role::mountAdapter,
         "native-authority-host-os-unsupported-activation-blocked"},
        {"system 14.9 unenrolled", {14, 9, 0}, false, false, false, Role::mountAdapter,
         "native-authority-host-os-unsupported-activation-blocked"},
        {"negative minor", {15, -1, 0}, true, false, false, Role::hostControl,
         "native-authority-host-os-unsupported-activation-blocked"},
        {"negative patch", {16, 0, -1}, true, false, false, Role::hostControl,
         "native-authority-host-os-unsupported-activation-blocked"},
        {"system 15.3 with another adapter", {15, 3, 0}, true, true, false, Role::mountAdapter,
         "native-authority-host-os-unsupported-activation-blocked"},
        {"unenrolled", {15, 4, 0}, false, false, false, Role::syncAgent,
         "native-authority-unprovisioned-activation-blocked"},
        {"another adapter", {15, 4, 0}, true, true, false, Role::syncAgent,
         "native-authority-build-mismatch-activation-blocked"},
        {"ready, mount adapter", {15, 4, 0}, true, false, false, Role::mountAdapter,
         "native-authority-ready-data-plane-blocked"},
        {"ready, host control", {16, 0, 0}, true, false, false, Role::hostControl,
         "native-authority-enrolled-data-plane-blocked"},
        {"ready, sync agent", {15, 4, 1}, true, false, false, Role::syncAgent, "native-authority-sync-role-separated"},
    };
    for (const Row& row : rows) {
        std::optional<TrustedProtectedEnrollment> enrollment;
        if (row.enrolled) {
            enrollment = lifecycleEnrollment();
            if (row.otherAdapter) enrollment->mountAdapterCodeIdentity = "com.vorne.orvel.other-adapter";
        }
        Harness h(enrollment, row.host);
        // Poisoning takes a real failure inside a commit, so the row needs an admitted mount
        // first. The poisoned rows therefore use a supported host and the right adapter.
        if (row.poisoned) {
            const auto access = h.store->mount(mountRequest());
            h.armed = true;
            EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access)); }), "injectedFailure") << row.name;
            h.armed = false;
            ASSERT_TRUE(h.store->isPoisoned()) << row.name;
        }
        EXPECT_EQ(h.store->health(row.role), row.text) << row.name;
    }
}

// 64 leases that are neither released nor retired fill the store; a full
// store checkpoints first, which retires released and expired leases.
TEST(TrustedProtectedCoreOperations, SixtyFourLiveLeasesAreTheCapacity) {
    Harness h;
    const auto access = h.store->mount(mountRequest());
    const auto acquireAt = [&](int index, std::int64_t duration) {
        auto request = acquireRequest(access, duration);
        // Each index mints its own identifier, from kOpsNow - 500 upwards. With the default one,
        // the calls after the first would be replays or conflicts and no further lease would
        // appear.
        request.requestID = lifecycleRequestID(kOpsNow - 500 + index);
        return h.store->acquire(request).first;
    };
    // Lease 0 runs for one second and the other 63 for five minutes, so that a small step of the
    // clock later lets this one expire and no other.
    std::vector<std::string> leaseIDs{acquireAt(0, 1000)};
    for (int index = 1; index < 64; ++index) leaseIDs.push_back(acquireAt(index, 300000));
    const std::int64_t checkpointBefore = h.store->currentLastCheckpointSequence();
    // Refused at kOpsNow, when no lease has expired or been released. The checkpoint is taken all
    // the same, since the store has to look for room before it can say that there is none.
    EXPECT_EQ(wire([&] { acquireAt(64, 5000); }), "trusted-activation-unavailable");
    EXPECT_GT(h.store->currentLastCheckpointSequence(), checkpointBefore);
    // A released lease never counts.
    h.store->release(releaseRequest(access, leaseIDs[1], kOpsNow - 200, 'a'));
    // The release leaves 63 live leases, so one acquire fits and the next is refused again.
    EXPECT_EQ(wire([&] { acquireAt(65, 5000); }), "ok");
    EXPECT_EQ(wire([&] { acquireAt(66, 5000); }), "trusted-activation-unavailable");
    // An expired lease counts until the checkpoint retires it.
    h.clock->now = kOpsNow + 1000;
    // Lease 0 has now reached its expiry. The full store checkpoints, retires it and then has room
    // for this acquire, all within the one call.
    EXPECT_EQ(wire([&] { acquireAt(67, 5000); }), "ok");
    EXPECT_TRUE(h.store->currentState().leases.at(leaseIDs[0]).retired);
    EXPECT_TRUE(h.store->currentState().leases.at(leaseIDs[1]).retired);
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
    // Proof that the refusal came after an attempt to make room. The mounts are still attached
    // here, so the checkpoint could retire none of them.
    EXPECT_GT(h.store->currentLastCheckpointSequence(), checkpointBefore);
    h.store->detach(lifecycleHash('b'));
    // The detach carries the time kOpsNow. Minus the retention, this clock gives kOpsNow - 1,
    // which is earlier than the detach, so nothing is retired. The next step of 1 ms makes the two
    // equal, and equal is enough.
    h.clock->now = kOpsNow + kRetention - 1;
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('d', "instance-16", kOpsNow + kRetention - 10)); }),
              "trusted-activation-unavailable");
    EXPECT_FALSE(h.store->currentState().mounts.at(accesses[0].mountID).retired);
    h.clock->now = kOpsNow + kRetention;
    EXPECT_EQ(wire([&] { h.store->mount(mountRequest('d', "instance-16", kOpsNow + kRetention - 9)); }), "ok");
    EXPECT_TRUE(h.store->currentState().mounts.at(accesses[0].mountID).retired);
    auto rebind = rebindRequest(accesses[0], 'b', 'e');
    // A recent identifier and a session that never held the mount, so that age and history are
    // ruled out and the retirement is what denies the rebind.
    rebind.requestID = lifecycleRequestID(kOpsNow + kRetention - 8, 'c');
    EXPECT_EQ(wire([&] { h.store->rebind(rebind); }), "session-denied");
}

// What each mount event leaves in the mount's state.
TEST(TrustedProtectedCoreOperations, MountEventsMoveTheMountThroughItsStates) {
    Harness h;
    const auto request = mountRequest('b');
    const auto access = h.store->mount(request);
    // Returns a copy taken at the moment of the call. A state kept from an earlier line would not
    // show what the last event changed.
    const auto mountNow = [&] { return h.store->currentState().mounts.at(access.mountID); };
    EXPECT_EQ(mountNow().activePeerSessionBindingHash, lifecycleHash('b'));
    EXPECT_FALSE(mountNow().eligibleDetachedPeerSessionBindingHash);

    // Moved by 7 ms so that the time of the detach differs from the time of the mount and the
    // stamp can be traced to the right event.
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
    // Binding a session again clears the detach time. If the time stayed, the retention would go
    // on running against a mount that is in use.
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
    // The first rebind is still the replay of the mount and no tombstone. It turns into one when
    // the second rebind takes its place.
    EXPECT_TRUE(mountNow().rebindRequestTombstones.empty());

    h.store->detach(lifecycleHash('d'));
    auto second = rebindRequest(access, 'd', 'e', '2');
    second.requestID = lifecycleRequestID(kOpsNow - 400, '2');
    h.store->rebind(second);
    EXPECT_EQ(mountNow().lastRebindReplay->record.requestID, second.requestID);
    EXPECT_EQ(mountNow().rebindRequestTombstones.size(), 1u);
    // The identifiers and the capability never change.
    EXPECT_EQ(mountNow().record.mountIncarnationID, access.mountIncarnationID);
    EXPECT_EQ(mountNow().record.rebindCapability, access.rebindCapability);
}

TEST(TrustedProtectedCoreOperations, LeaseRefusalsAndLeasesKeptAcrossARebind) {
    Harness h;
    const auto first = h.store->mount(mountRequest('b', "instance-1", kOpsNow - 1000, 'a'));
    const auto second = h.store->mount(mountRequest('c', "instance-2", kOpsNow - 999, 'a'));
    const std::string lease = h.store->acquire(acquireRequest(first, 300000, 'a')).first;
    auto otherAcquire = acquireRequest(second, 300000, 'b');
    const std::string otherLease = h.store->acquire(otherAcquire).first;

    struct Row {
        const char* name;
        std::function<void(ipc::TrustedXPCRenewRequest&, ipc::TrustedXPCReleaseRequest&)> change;
        const char* outcome;
    };
    // Each change is applied to a renew and a release alike, so both operations are held to the
    // same refusals. The rows share one lease, which works because every row is refused: a release
    // that went through would take the lease away from the rows after it.
    const std::vector<Row> rows = {
        {"another session", [](auto& renew, auto& release) {
             renew.peerSessionBindingHash = release.peerSessionBindingHash = lifecycleHash('c');
         }, "session-denied"},
        {"an unknown lease", [](auto& renew, auto& release) { renew.leaseID = release.leaseID = "lease-x"; },
         "session-denied"},
        {"the lease of another mount", [&](auto& renew, auto& release) { renew.leaseID = release.leaseID = otherLease; },
         "session-denied"},
        {"a malformed lease", [](auto& renew, auto& release) { renew.leaseID = release.leaseID = ""; },
         "invalid-request:leaseID"},
        {"a malformed mount", [](auto& renew, auto& release) { renew.mountID = release.mountID = ""; },
         "invalid-request:mountID"},
        {"an identifier from the future", [](auto& renew, auto& release) {
             renew.requestID = release.requestID = lifecycleRequestID(kOpsNow + 1);
         }, "invalid-request:requestID"},
    };
    for (const Row& row : rows) {
        auto renew = renewRequest(first, lease, kOpsNow - 50, '5');
        auto release = releaseRequest(first, lease, kOpsNow - 50, '6');
        row.change(renew, release);
        const std::size_t before = h.records();
        EXPECT_EQ(wire([&] { h.store->renew(renew); }), row.outcome) << "renew, " << row.name;
        EXPECT_EQ(wire([&] { h.store->release(release); }), row.outcome) << "release, " << row.name;
        EXPECT_EQ(h.records(), before) << row.name;
    }
    // A renew identifier is spent once, whichever lease it renewed.
    h.store->renew(renewRequest(second, otherLease, kOpsNow - 40, '7'));
    // Same identifier, other lease. Renew identifiers are compared across the store, so using one
    // up on the second mount blocks it for the first as well.
    EXPECT_EQ(wire([&] { h.store->renew(renewRequest(first, lease, kOpsNow - 40, '7')); }), "session-denied");

    // The lease belongs to the incarnation: a rebound mount keeps it for its
    // new session, and the old session has lost it.
    h.store->detach(lifecycleHash('b'));
    const auto receipt = h.store->rebind(rebindRequest(first, 'b', 'd'));
    // A copy of the first access that names the new session. The request builders read the session
    // from there, so first now speaks for 'b' and moved for 'd'.
    auto moved = first;
    moved.activePeerSessionBindingHash = receipt.activePeerSessionBindingHash;
    EXPECT_EQ(wire([&] { h.store->renew(renewRequest(first, lease, kOpsNow - 30, '8')); }), "session-denied");
    // Carries the identifier that was denied to 'b' on the line above. The denial did not spend
    // it.
    EXPECT_EQ(wire([&] { h.store->renew(renewRequest(moved, lease, kOpsNow - 30, '8')); }), "ok");
    EXPECT_EQ(wire([&] { h.store->release(releaseRequest(moved, lease, kOpsNow - 20, '9')); }), "ok");
    // Released by another request: the freshness check speaks first.
    EXPECT_EQ(wire([&] {
                  // The lease is already released and the identifier is from the future, so two
                  // refusals apply. The answer names the identifier, which shows that freshness is
                  // checked before the state of the lease.
                  auto again = releaseRequest(moved, lease, kOpsNow + 1, 'a');
                  h.store->release(again);
              }),
              "invalid-request:requestID");
    EXPECT_EQ(wire([&] { h.store->release(releaseRequest(moved, lease, kOpsNow - 10, 'a')); }), "session-denied");
}

// A nonce source that can fail or answer a wrong length once the store is
// open.
class SwitchableNonce final : public ipc::TrustedXPCNonceSource {
public:
    enum class Mode { good, shortBytes, refusing };
    platform::crypto::Bytes nonce() override {
        // Thrown as a wire error, which passes through the store as it is. The short answer below
        // gets no such treatment: the store finds 31 bytes and reports corruptState.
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
        // Switched after the constructor, so that the opening of the store has its good nonces and
        // the failure meets the mount.
        nonce->mode = row.mode;
        EXPECT_EQ(wire([&] { store.mount(mountRequest()); }), row.outcome);
        EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), before);
        // No commit had started, so memory and disk still agree and there is no need to poison the
        // store. The retry below, with the same identifier, confirms it.
        EXPECT_FALSE(store.isPoisoned());
        nonce->mode = SwitchableNonce::Mode::good;
        EXPECT_EQ(wire([&] { store.mount(mountRequest()); }), "ok");
    }
}

// Checks the data plane and the reaper in turn. Both have to throw the typed failure with the code
// unavailable and no message. A return is recorded as a failure, and when tells at which stage of
// the backend it happened.
void expectNoDataPlane(TrustedNativeProtectedCoreBackend& backend, const char* when) {
    try {
        backend.dataPlane(ipc::TrustedXPCDataPlaneRequest::fromStoredFields(ipc::TrustedXPCDataPlaneRequest::Fields{}),
                          ipc::TrustedXPCPeerAuthorityContext{});
        ADD_FAILURE() << "the data plane answered " << when;
    } catch (const ipc::TrustedXPCDataPlaneFailure& failure) {
        EXPECT_EQ(failure.code(), ipc::TrustedXPCDataPlaneErrorCode::unavailable) << when;
        EXPECT_TRUE(failure.message().empty()) << when;
    }
    try {
        backend.reapExpiredProvisionalMounts(ipc::TrustedXPCProvisionalReapRequest{kOpsNow, 1});
        ADD_FAILURE() << "the reaper answered " << when;
    } catch (const ipc::TrustedXPCDataPlaneFailure& failure) {
        EXPECT_EQ(failure.code(), ipc::TrustedXPCDataPlaneErrorCode::unavailable) << when;
        EXPECT_TRUE(failure.message().empty()) << when;
    }
}

// A store error inside a lease operation reaches the peer as unavailable, a
// malformed field as itself; once the store is poisoned every control call
// is unavailable, the end of a connection detaches nothing and health
// reports the integrity failure.
TEST(TrustedProtectedCoreOperations, TheBackendOverAPoisonedStore) {
    StoreTree tree;
    // Declared before the backend, whose hook refers to it, so it is still there when the backend
    // is destroyed.
    bool armed = false;
    TrustedNativeProtectedCoreBackend backend(
        tree.configuration(), "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity), {15, 4, 0},
        lifecycleEnrollment(), std::make_shared<CountingNonce>(), std::make_shared<SettableClock>(),
        [&armed](std::string_view, Point point) {
            if (armed && point == Point::afterRecordRename) throw TrustedProtectedStoreError::injectedFailure("stop");
        });
    const auto access = backend.mount(mountRequest('b'));
    const std::string leaseID = backend.acquire(acquireRequest(access, 300000, 'a')).first;
    expectNoDataPlane(backend, "while healthy");
    auto badField = acquireRequest(access, 5000, 'b');
    badField.expectedViewHash = "view";
    EXPECT_EQ(wire([&] { backend.acquire(badField); }), "invalid-request:expectedViewHash");
    armed = true;
    // The store raises its own injected failure inside the commit, and the peer sees
    // trusted-activation-unavailable in its place. The malformed view hash above shows the
    // contrast: a fault of the request is named.
    EXPECT_EQ(wire([&] { backend.renew(renewRequest(access, leaseID, kOpsNow - 5, 'c')); }),
              "trusted-activation-unavailable");
    armed = false;
    ASSERT_TRUE(backend.store().isPoisoned());

    // None of these would fail for its own fields or identifier on a healthy backend being asked
    // in turn, except that the rebind would have to wait for the detach. One shared answer shows
    // that the poisoned state is checked first.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"mount", [&] { backend.mount(mountRequest('b')); }},
        {"mount with peer authority",
         [&] { backend.mount(mountRequest('b'), ipc::TrustedXPCPeerAuthorityContext{}); }},
        {"rebind", [&] { backend.rebind(rebindRequest(access, 'b', 'd')); }},
        {"acquire", [&] { backend.acquire(acquireRequest(access, 5000, 'd')); }},
        {"renew", [&] { backend.renew(renewRequest(access, leaseID, kOpsNow - 4, 'e')); }},
        {"release", [&] { backend.release(releaseRequest(access, leaseID, kOpsNow - 4, 'f')); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(wire(call), "trusted-activation-unavailable") << name;
    }
    const auto before = test_support::namesIn(tree.root() / "journal");
    // The journal and the bound session in memory both stay as they are. The session is detached
    // when a new store opens the tree.
    backend.connectionInvalidated(ipc::TrustedXPCRole::mountAdapter, lifecycleHash('b'));
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal"), before);
    EXPECT_EQ(backend.store().currentState().mounts.at(access.mountID).activePeerSessionBindingHash, lifecycleHash('b'));
    for (const auto role : {ipc::TrustedXPCRole::mountAdapter, ipc::TrustedXPCRole::hostControl,
                            ipc::TrustedXPCRole::syncAgent}) {
        EXPECT_EQ(backend.health(role), "native-authority-integrity-failed-activation-blocked");
    }
    expectNoDataPlane(backend, "while poisoned");
}

// The compositions check their inputs before any file is touched.
TEST(TrustedProtectedCoreOperations, TheBackendChecksItsInputsBeforeTouchingAFile) {
    struct Row {
        const char* name;
        std::function<void(TrustedProtectedStoreConfiguration&)> configure;
        std::string build;
        std::string codeIdentity;
        TrustedProtectedHostVersion host;
        std::function<void(TrustedProtectedEnrollment&)> enrol;
        bool opens;
    };
    const std::string identity(lifecycle_testing::kLifecycleCodeIdentity);
    const auto same = [](auto&) {};
    // The first three rows stand on accepted edges and open; the others are refused. same changes
    // nothing and fits both the configuration and the enrolment column, because it takes its
    // argument by auto reference.
    const std::vector<Row> rows = {
        {"interval 2", [](auto& c) { c.checkpointIntervalRecords = 2; }, "build-1", identity, {15, 4, 0}, same, true},
        {"interval 2048", [](auto& c) { c.checkpointIntervalRecords = 2048; }, "build-1", identity, {15, 4, 0}, same,
         true},
        {"retention 60000", [](auto& c) { c.replayRetentionMilliseconds = 60'000; }, "build-1", identity, {15, 4, 0},
         same, true},
        {"retention above 30 days", [](auto& c) { c.replayRetentionMilliseconds = 2'592'000'001; }, "build-1", identity,
         {15, 4, 0}, same, false},
        {"retired mounts 0", [](auto& c) { c.maximumRetiredMounts = 0; }, "build-1", identity, {15, 4, 0}, same, false},
        {"retired mounts 33", [](auto& c) { c.maximumRetiredMounts = 33; }, "build-1", identity, {15, 4, 0}, same,
         false},
        {"tombstones 0", [](auto& c) { c.maximumRebindRequestTombstonesPerMount = 0; }, "build-1", identity, {15, 4, 0},
         same, false},
        {"renew replays 0", [](auto& c) { c.maximumRenewReplaysPerLease = 0; }, "build-1", identity, {15, 4, 0}, same,
         false},
        {"build with two dots", same, "build..1", identity, {15, 4, 0}, same, false},
        {"empty build", same, "", identity, {15, 4, 0}, same, false},
        {"code identity with a space", same, "build-1", "com.vorne adapter", {15, 4, 0}, same, false},
        {"code identity of 256 bytes", same, "build-1", std::string(256, 'a'), {15, 4, 0}, same, false},
        {"negative host major", same, "build-1", identity, {-1, 4, 0}, same, false},
        {"negative host patch", same, "build-1", identity, {15, 4, -1}, same, false},
        {"malformed enrolment", same, "build-1", identity, {15, 4, 0},
         [](auto& e) { e.currentViewHash = "view"; }, false},
    };
    for (const Row& row : rows) {
        StoreTree tree;
        auto configuration = tree.configuration();
        row.configure(configuration);
        auto enrollment = lifecycleEnrollment();
        // Works on a copy of the valid enrolment. The comparison below uses this: a changed copy
        // must fail with the error that its validation gives when called directly, an unchanged
        // one with corruptState.
        row.enrol(enrollment);
        // A malformed enrolment fails with its validation's own error, the
        // other inputs with corruptState.
        const std::string expected =
            row.opens ? "ok"
                      : (enrollment == lifecycleEnrollment()
                             ? "corruptState"
                             : wire([&] { TrustedProtectedValidation::enrollment(enrollment); }));
        EXPECT_EQ(wire([&] {
                      TrustedNativeProtectedCoreBackend backend(
                          configuration, row.build, row.codeIdentity, row.host, enrollment,
                          std::make_shared<CountingNonce>(), std::make_shared<SettableClock>(), {});
                  }),
                  expected)
            << row.name;
        // Emptiness has to be the opposite of opens: an accepted row leaves files and a refused
        // one leaves none.
        EXPECT_EQ(fs::is_empty(tree.parent()), !row.opens) << row.name;
    }
}

// The production composition takes the adapter's profile for its build
// first: a build outside the release pattern fails there.
TEST(TrustedProtectedCoreOperations, TheProductionCompositionRefusesABuildOutsideTheReleasePattern) {
    // A fixed, supported host version keeps the result independent of the machine the test runs on
    // and leaves the build as the cause of the refusal.
    const platform::system::FixedHostPlatformVersion host({15, 4, 0});
    EXPECT_EQ(wire([&] { TrustedNativeProtectedCoreBackend backend("not a build", host); }),
              "invalid-request:expectedBuild");
}

}  // namespace
}  // namespace orvel::trusted_core
