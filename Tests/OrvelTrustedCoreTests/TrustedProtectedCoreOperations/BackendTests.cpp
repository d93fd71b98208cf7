// The native backend over the store: the settings and inputs it checks
// before touching a file, every failure mapped onto the wire, the end of a
// connection per role, a data plane that stays unavailable, and the backend
// over a poisoned store.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedNativeProtectedCoreBackend.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"
#include "OrvelTrustedCoreTests/ProtectedCoreTestSupport.hpp"
#include "OrvelTrustedCoreTests/TrustedProtectedCoreOperations/TrustedProtectedCoreOperationsTesting.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalReap.hpp"

namespace orvel::trusted_core::protected_core_operations_testing {
namespace {

// Runs the native backend through its public calls and reads each refusal as the text `wire`
// gives, where "ok" means nothing was thrown. Every test starts from a new `StoreTree`, and checks
// on disk look either at the tree's parent directory or at the names in its journal. `backendIn`
// covers the plain cases: it applies an optional change to the tree's configuration, takes an
// enrolment and passes an empty durability hook. Tests that need a failing hook, or another build,
// identity or host, construct the backend themselves. The poisoning test depends on order: mount
// and lease first, then one injected failure, then the refusals.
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

// The values sit just outside the accepted ranges. For the checkpoint interval, 1 and 2049 are
// refused here, while the input test further down opens a store with 2 and with 2048.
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
        // The enrolment stays well formed but names an adapter other than the code identity
        // `backendIn` passes, so only the comparison of the two can refuse it. A bare store opens
        // with such an enrolment and reports the mismatch through its health; the backend does not
        // open at all.
        if (row.otherAdapter) enrollment.mountAdapterCodeIdentity = "com.vorne.orvel.other-adapter";
        EXPECT_EQ(wire([&] { backendIn(tree, row.configure, enrollment); }), "corruptState") << row.name;
        // Looking at the parent rather than the root means that even a root directory created
        // before the refusal would fail the row.
        EXPECT_TRUE(fs::is_empty(tree.parent())) << row.name;
    }
}

TEST(TrustedProtectedCoreOperations, TheBackendMapsEveryFailureOntoTheWire) {
    StoreTree tree;
    auto backend = backendIn(tree);
    const auto access = backend->mount(mountRequest('b'));
    // Repeating the same request is a replay and returns the access already granted. The overload
    // with a peer authority context has to give the same answer as the plain one.
    EXPECT_EQ(backend->mount(mountRequest('b'), ipc::TrustedXPCPeerAuthorityContext{}), access);
    // A new instance and request keep this from being answered as a replay of the first mount, so
    // the empty field is what gets judged. The peer is told which field was wrong.
    auto badField = mountRequest('b', "instance-2", kOpsNow - 50, 'f');
    badField.namespaceID = "";
    EXPECT_EQ(wire([&] { backend->mount(badField); }), "invalid-request:namespaceID");
    // Here every field is filled, but the request ID does not have the accepted form. Unlike the
    // empty field above, this reaches the peer as the general unavailable answer, with no field
    // named.
    auto badGrammar = mountRequest('b', "instance-2", kOpsNow - 50, 'f');
    badGrammar.requestID = "request-1-" + lifecycleHash('a');
    EXPECT_EQ(wire([&] { backend->mount(badGrammar); }), "trusted-activation-unavailable");
    // Another role's end of connection leaves the mount bound; the adapter's detaches it once.
    backend->connectionInvalidated(ipc::TrustedXPCRole::hostControl, lifecycleHash('b'));
    backend->connectionInvalidated(ipc::TrustedXPCRole::syncAgent, lifecycleHash('b'));
    EXPECT_TRUE(backend->store().currentState().mounts.at(access.mountID).activePeerSessionBindingHash);
    // Counted after the two ignored roles and before the adapter's calls, so the difference
    // belongs to the adapter alone.
    const std::size_t before = test_support::namesIn(tree.root() / "journal").size();
    // The first call commits one detach record. The second finds no mount bound to that session
    // and commits nothing, which is why the journal grows by one and not by two.
    backend->connectionInvalidated(ipc::TrustedXPCRole::mountAdapter, lifecycleHash('b'));
    backend->connectionInvalidated(ipc::TrustedXPCRole::mountAdapter, lifecycleHash('b'));
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), before + 1);
    // Detaching clears the session binding but keeps the mount: `at` would throw if the entry had
    // gone.
    EXPECT_FALSE(backend->store().currentState().mounts.at(access.mountID).activePeerSessionBindingHash);
    EXPECT_EQ(backend->health(ipc::TrustedXPCRole::mountAdapter), "native-authority-ready-data-plane-blocked");
    // An exception of another type would pass this handler and fail the test, so the failure type
    // is checked along with its code. The empty message shows that the peer gets no detail beyond
    // the code.
    try {
        backend->dataPlane(ipc::TrustedXPCDataPlaneRequest::fromStoredFields(ipc::TrustedXPCDataPlaneRequest::Fields{}),
                           ipc::TrustedXPCPeerAuthorityContext{});
        ADD_FAILURE() << "the data plane answered";
    } catch (const ipc::TrustedXPCDataPlaneFailure& failure) {
        EXPECT_EQ(failure.code(), ipc::TrustedXPCDataPlaneErrorCode::unavailable);
        EXPECT_TRUE(failure.message().empty());
    }
}

// Probes both data plane entry points, the request and the reaper, each in its own try block so
// that the first one's throw does not skip the second. The poisoning test calls it before and
// after the failure, since the answer must not depend on the store's state; `when` tells the two
// apart in the output.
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
    // Declared before the backend because the hook holds a reference to it: locals are destroyed
    // in reverse order, so the flag outlives the backend.
    bool armed = false;
    TrustedNativeProtectedCoreBackend backend(
        tree.configuration(), "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity), {15, 4, 0},
        lifecycleEnrollment(), std::make_shared<CountingNonce>(), std::make_shared<SettableClock>(),
        [&armed](std::string_view, Point point) {
            // At this point the record already has its final name in the journal but HEAD has not
            // moved, so the commit is neither absent nor finished. That is a state the store
            // cannot simply carry on from in memory.
            if (armed && point == Point::afterRecordRename) throw TrustedProtectedStoreError::injectedFailure("stop");
        });
    const auto access = backend.mount(mountRequest('b'));
    const std::string leaseID = backend.acquire(acquireRequest(access, 300000, 'a')).first;
    expectNoDataPlane(backend, "while healthy");
    auto badField = acquireRequest(access, 5000, 'b');
    badField.expectedViewHash = "view";
    EXPECT_EQ(wire([&] { backend.acquire(badField); }), "invalid-request:expectedViewHash");
    armed = true;
    // The store raises its own injected failure, which direct store tests see as
    // "injectedFailure". Through the backend the peer sees only the general unavailable text.
    EXPECT_EQ(wire([&] { backend.renew(renewRequest(access, leaseID, kOpsNow - 5, 'c')); }),
              "trusted-activation-unavailable");
    // With the hook disarmed, the refusals that follow can come only from the poisoned state.
    armed = false;
    ASSERT_TRUE(backend.store().isPoisoned());

    // The two mount rows repeat the request that succeeded above, so even a replay that needs no
    // new commit is refused. The other rows carry request letters not used before for their
    // operation.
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
    // Role and session hash match the bound mount, the combination that detaches on a healthy
    // store. Here the call returns without throwing, writes no record and leaves the binding in
    // memory as it was.
    backend.connectionInvalidated(ipc::TrustedXPCRole::mountAdapter, lifecycleHash('b'));
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal"), before);
    EXPECT_EQ(backend.store().currentState().mounts.at(access.mountID).activePeerSessionBindingHash, lifecycleHash('b'));
    // A healthy store answers each role with its own text; poisoning comes before the role, so all
    // three read the same one.
    for (const auto role : {ipc::TrustedXPCRole::mountAdapter, ipc::TrustedXPCRole::hostControl,
                            ipc::TrustedXPCRole::syncAgent}) {
        EXPECT_EQ(backend.health(role), "native-authority-integrity-failed-activation-blocked");
    }
    expectNoDataPlane(backend, "while poisoned");
}

// The compositions check their inputs before any file is touched.
TEST(TrustedProtectedCoreOperations, TheBackendChecksItsInputsBeforeTouchingAFile) {
    // Each row departs from one valid set of inputs in a single place, so a refusal can be put
    // down to that input. `opens` marks the rows at an accepted limit.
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
    // A generic lambda, so the same do-nothing change converts to both function types in the row,
    // the one for the configuration and the one for the enrolment.
    const auto same = [](auto&) {};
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
        // A new tree for each row, since the emptiness check at the end would otherwise see files
        // left by a row that opened.
        StoreTree tree;
        auto configuration = tree.configuration();
        row.configure(configuration);
        auto enrollment = lifecycleEnrollment();
        row.enrol(enrollment);
        // A malformed enrolment fails with its validation's own error, the
        // other inputs with corruptState.
        const std::string expected =
            row.opens ? "ok"
                      : (enrollment == lifecycleEnrollment()
                             ? "corruptState"
                             : wire([&] { TrustedProtectedValidation::enrollment(enrollment); }));
        // For a malformed enrolment the expected text comes from running the validation itself, so
        // this compares the backend's error with the validator's and does not fix its wording
        // here.
        EXPECT_EQ(wire([&] {
                      TrustedNativeProtectedCoreBackend backend(
                          configuration, row.build, row.codeIdentity, row.host, enrollment,
                          std::make_shared<CountingNonce>(), std::make_shared<SettableClock>(), {});
                  }),
                  expected)
            << row.name;
        // Checked in both directions: a refused row leaves the parent empty, and an accepted one
        // must have created something. Without the accepted rows, a backend that never wrote would
        // pass too.
        EXPECT_EQ(fs::is_empty(tree.parent()), !row.opens) << row.name;
    }
}

// The production composition takes the adapter's profile for its build
// first: a build outside the release pattern fails there.
TEST(TrustedProtectedCoreOperations, TheProductionCompositionRefusesABuildOutsideTheReleasePattern) {
    // The host is a version the other tests accept, which leaves the build as the only input that
    // can fail.
    const platform::system::FixedHostPlatformVersion host({15, 4, 0});
    // This constructor takes no configuration or enrolment. Its refusal names the `expectedBuild`
    // field, whereas the constructor used above answers a bad build with "corruptState".
    EXPECT_EQ(wire([&] { TrustedNativeProtectedCoreBackend backend("not a build", host); }),
              "invalid-request:expectedBuild");
}

}  // namespace
}  // namespace orvel::trusted_core::protected_core_operations_testing
