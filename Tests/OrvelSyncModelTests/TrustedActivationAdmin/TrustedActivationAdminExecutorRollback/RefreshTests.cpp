// The refresh that records a lease still held: the lease found is recorded
// before the authorization is judged, and a refresh that fails writes
// nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutorRollback/TrustedActivationAdminExecutorRollbackTesting.hpp"

namespace trusted_activation_admin_rollback_tests {

// Exercises the step in which retry and poison recovery, given a journal with a device but no
// mount, look for a lease that is still held. A matching lease is written into the journal first,
// and the authorization is then judged against that new journal: one without a binding is refused,
// and a second call naming the recorded mount completes the rollback. The failure table shows that
// a lease that does not match, a failed search and a failed write all reach the caller unchanged.
// Deactivation is not among the parameters, since it does not accept a journal without a mount.
class TrustedActivationAdminRollbackRefresh
    : public TrustedActivationAdminRollbackTest,
      public ::testing::WithParamInterface<TrustedActivationAdminRollbackTest::Action> {};

TEST_P(TrustedActivationAdminRollbackRefresh, RecordsTheFoundLeaseBeforeJudgingTheAuthorization) {
    const Action operation = GetParam();
    // The world holds a lease that the journal set up below does not name, which is the gap the
    // refresh has to close.
    world->seedFullActivation();
    const Journal mountLess = journalOf(phaseFor(operation), Parts::attached);
    store->journal = mountLess;

    // Written for the journal as it was: no mount binding.
    const std::optional<Error> failure = outcomeOf(operation, authorizationFor(operation, Binding::none));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, Error::invalidAdmission(operation == Action::retryRollbackRequired
                                                    ? "rollback retry mount binding is mismatched"
                                                    : "rollback mount binding is mismatched"))
        << failure->what();
    // Only the mount is added; the phase and any failure digest must come through the refresh
    // unchanged.
    Journal refreshed = mountLess;
    refreshed.mount = world->nextLease;
    // One write covers the lease alone. The refusal that follows it adds no second one, so it does
    // not mark the journal as a failed rollback.
    ASSERT_EQ(store->persisted.size(), 1u);
    EXPECT_EQ(store->persisted.front(), refreshed);
    EXPECT_EQ(store->journal, refreshed);
    // The binding is judged before the signature, so a mismatched authorization never gets as far
    // as the runner's validation.
    EXPECT_EQ(world->count(Call::validateSignedRollbackAuthorization), 0u);
    EXPECT_EQ(world->leases.size(), 1u);

    // Naming the recorded lease, the same operation now withdraws all of it.
    world->calls.clear();
    run(operation, authorizationFor(operation, Binding::journalMount));
    // The calls of the first run were cleared, so this count covers the second run only. The
    // journal now names its mount and no search is needed.
    EXPECT_EQ(world->count(Call::discoverProtectedLease), 0u);
    EXPECT_EQ(world->count(Call::releaseProtectedLease), 1u);
    expectRolledBack();
}

INSTANTIATE_TEST_SUITE_P(Operations, TrustedActivationAdminRollbackRefresh,
                         ::testing::Values(TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
                                           TrustedActivationAdminRollbackTest::Action::recoverPoisoned),
                         [](const auto& info) {
                             return info.param == TrustedActivationAdminRollbackTest::Action::recoverPoisoned
                                        ? std::string("RecoverPoisoned")
                                        : std::string("RetryRollbackRequired");
                         });

// Each row presents an authorization bound to the mount, which the retry would accept once the
// lease was recorded. The error can therefore only come from the refresh.
TEST_F(TrustedActivationAdminRollbackTest, RefreshFailuresWriteNothing) {
    struct Row {
        const char* name;
        std::function<void(World&, Store&)> arrange;
        Error expected;
    };
    // The first two rows change one field of the seeded lease. Finding a lease is not enough: its
    // mount point and its admission must both match, or it is refused instead of recorded.
    const std::vector<Row> rows{
        {"LeaseOfAnotherMountPoint",
         [](World& w, Store&) { w.leases.front().mountPoint = "/Volumes/Quillbank2"; },
         Error::invalidAdmission("mount/lease receipt is mismatched")},
        {"LeaseOfAnotherAdmission", [](World& w, Store&) { w.leases.front().admissionID = "another-admission"; },
         Error::invalidAdmission("mount/lease receipt is mismatched")},
        {"DiscoveryFails",
         [](World& w, Store&) { w.fail(Call::discoverProtectedLease, Error::commandFailed("lease query failed")); },
         Error::commandFailed("lease query failed")},
        {"ControlUnavailable",
         [](World& w, Store&) { w.fail(Call::discoverProtectedLease, Error::executorDisabled()); },
         Error::executorDisabled()},
        {"RecordingTheLeaseFails",
         [](World&, Store& s) { s.fail(StoreCall::persist, Error::commandFailed("disk full")); },
         Error::commandFailed("disk full")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        world = std::make_shared<World>(plan);
        store = std::make_shared<Store>();
        Executor fresh{store, world, [this] { return clockMs; }, [](auto) {}};
        // Seeding has to come before arrange, because the lease rows edit the first element of
        // leases and there must be one.
        world->seedFullActivation();
        row.arrange(*world, *store);
        const Journal mountLess = journalOf(Phase::rollbackRequired, Parts::attached);
        store->journal = mountLess;
        try {
            // The call goes to the executor built for this row; the error is compared as it is,
            // not wrapped in a general rollbackFailed.
            fresh.retryRollbackRequired(plan, authorizationFor(Action::retryRollbackRequired, Binding::journalMount));
            ADD_FAILURE() << "retry succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, row.expected) << error.what();
        }
        // This holds for the failed write as well: the stored journal must still be the one
        // without a mount.
        expectUntouched(mountLess);
    }
}

}  // namespace trusted_activation_admin_rollback_tests
