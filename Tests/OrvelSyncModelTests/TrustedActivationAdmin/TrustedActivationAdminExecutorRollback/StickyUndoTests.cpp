// Undos that do not take: the rollback leaves rollback-required naming
// every effect, until a retry with the undo taking again clears it.

#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutorRollback/TrustedActivationAdminExecutorRollbackTesting.hpp"

namespace trusted_activation_admin_rollback_tests {

// Pairs an undo call that the fake world can be told to ignore with the text of the command
// failure it must lead to. The caller gets one general rollback error for all of these, so the
// text is checked only through the digest kept in the journal.
struct ExecutorRollbackStickyUndoCase {
    TrustedActivationAdminRollbackTest::Call undo;
    const char* remains;
};

class TrustedActivationAdminRollbackStickyUndo
    : public TrustedActivationAdminRollbackTest,
      public ::testing::WithParamInterface<
          std::tuple<TrustedActivationAdminRollbackTest::Action, ExecutorRollbackStickyUndoCase>> {};

TEST_P(TrustedActivationAdminRollbackStickyUndo, LeavesRollbackRequiredNamingEveryEffectUntilARetryClearsIt) {
    const auto& [operation, sticky] = GetParam();
    const Journal started = seedMounted(operation);
    world->makeUndoNotTake(sticky.undo);

    const std::optional<Error> failure = outcomeOf(operation, authorizationFor(operation, Binding::journalMount));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, Error::rollbackFailed("partial activation rollback failed")) << failure->what();
    // The expected journal starts from the seeded one, so the admission, device and mount must all
    // stay named, even those withdrawn before the stuck step. With detachExact stuck, for example,
    // the unmount and the release have already run.
    Journal marked = started;
    marked.phase = Phase::rollbackRequired;
    marked.failureDigest = Executor::failureDigest(Error::commandFailed(sticky.remains));
    ASSERT_EQ(store->persisted.size(), 1u);
    EXPECT_EQ(store->journal, marked);
    // The receipt is cleared after the undos are confirmed, so one stuck undo must leave it
    // published.
    EXPECT_EQ(store->activeReceipt, world->nextLease);
    EXPECT_FALSE(world->isEmpty());

    // Later, with the undo taking again, a fresh authorization for the retry
    // repeats the whole rollback over the journal that names everything.
    world->makeUndoTake(sticky.undo);
    // Moves the clock on by one hour (3,600,000 ms). This has to come before authorizationFor,
    // which reads clockMs when it builds the retry's authorization.
    clockMs += 3'600'000;
    // Drops the marking write, so that persistedPhases below shows the retry's own write alone.
    store->persisted.clear();
    // Called directly and not through outcomeOf, so an error thrown by the retry fails the test
    // instead of being caught.
    executor.retryRollbackRequired(plan, authorizationFor(Action::retryRollbackRequired, Binding::journalMount));
    EXPECT_EQ(store->persistedPhases(), "verifiedReady");
    expectRolledBack();
}

// Three operations times four undos give twelve cases, in the order in which the rollback performs
// the undos.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminRollbackStickyUndo,
    ::testing::Combine(::testing::Values(TrustedActivationAdminRollbackTest::Action::deactivate,
                                         TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
                                         TrustedActivationAdminRollbackTest::Action::recoverPoisoned),
                       ::testing::Values(
                           ExecutorRollbackStickyUndoCase{TrustedActivationAdminRollbackTest::Call::unmountExact,
                                                  "exact mount remains present"},
                           ExecutorRollbackStickyUndoCase{
                               TrustedActivationAdminRollbackTest::Call::releaseProtectedLease,
                               "protected lease remains present"},
                           ExecutorRollbackStickyUndoCase{TrustedActivationAdminRollbackTest::Call::detachExact,
                                                  "attached device remains present"},
                           ExecutorRollbackStickyUndoCase{
                               TrustedActivationAdminRollbackTest::Call::cancelProtectedAdmission,
                               "protected admission remains present"})),
    [](const auto& info) {
        const auto operation = std::get<0>(info.param);
        const auto undo = std::get<1>(info.param).undo;
        const char* prefix = operation == TrustedActivationAdminRollbackTest::Action::deactivate ? "Deactivate_"
                             : operation == TrustedActivationAdminRollbackTest::Action::recoverPoisoned
                                 ? "RecoverPoisoned_"
                                 : "RetryRollbackRequired_";
        return std::string(prefix) +
               std::string(orvel::test_support::activation_admin::activationRunnerCallName(undo));
    });

}  // namespace trusted_activation_admin_rollback_tests
