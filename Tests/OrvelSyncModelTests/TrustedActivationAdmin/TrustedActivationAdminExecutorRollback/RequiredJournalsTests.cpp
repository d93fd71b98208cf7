// The journal each rollback requires: every other journal is refused
// without writing or acting, and a busy lock touches nothing.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutorRollback/TrustedActivationAdminExecutorRollbackTesting.hpp"

namespace trusted_activation_admin_rollback_tests {

// Offers each rollback operation the stored journals it must refuse and expects an exact error
// with nothing changed. The world is fully activated and a receipt is set, so an operation that
// went on by mistake would have something to withdraw and would be noticed. The authorization is
// left unaltered and bound to the mount, which puts the blame on the journal. A missing, foreign
// or wrong-phase journal gives invalidAdmission, while one whose parts do not fit its phase, or do
// not suffice for recovery, gives poisoned. The last test shows that the lock comes before even
// reading the journal.
struct ExecutorRollbackRefusalCase {
    const char* name;
    TrustedActivationAdminRollbackTest::Action operation;
    // The stored journal, or none.
    std::function<std::optional<TrustedActivationAdminRollbackTest::Journal>(
        const TrustedActivationAdminRollbackTest&)>
        stored;
    orvel::sync_model::TrustedActivationAdminError expected;
};

class TrustedActivationAdminRollbackRefusals : public TrustedActivationAdminRollbackTest,
                                               public ::testing::WithParamInterface<ExecutorRollbackRefusalCase> {};

TEST_P(TrustedActivationAdminRollbackRefusals, RefusesWithoutWritingOrActing) {
    const ExecutorRollbackRefusalCase& c = GetParam();
    world->seedFullActivation();
    store->activeReceipt = world->nextLease;
    // The table is built before any fixture exists, so its rows hold functions that make their
    // journal from the running test.
    store->journal = c.stored(*this);
    // May be empty: for the rows without a journal, untouched means that none was created.
    const std::optional<Journal> before = store->journal;

    const std::optional<Error> failure = outcomeOf(c.operation, authorizationFor(c.operation, Binding::journalMount));

    ASSERT_TRUE(failure.has_value());
    // Kind and message both count, which separates a journal of the wrong phase from one that
    // contradicts its own phase.
    EXPECT_EQ(*failure, c.expected) << failure->what();
    expectUntouched(before);
    EXPECT_EQ(store->activeReceipt, world->nextLease);
    // The world does hold a lease, so a search would find one. The journal must be refused before
    // the refresh, or the lease would be recorded in a journal the operation may not use.
    EXPECT_EQ(world->count(Call::discoverProtectedLease), 0u);
}

// For every operation, a missing journal gets the same answer as one in the wrong phase. The
// mounted parts used in the phase rows are complete, so there the phase is the only thing wrong.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminRollbackRefusals,
    ::testing::ValuesIn(std::vector<ExecutorRollbackRefusalCase>{
        {"DeactivateWithoutJournal", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](const auto&) { return std::optional<TrustedActivationAdminRollbackTest::Journal>(); },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "deactivation requires the exact active journal")},
        {"DeactivateAnotherPlan", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](const auto& t) {
             // Phase and parts are those of a normal active journal. With only the plan digest
             // changed, the row shows that a journal of another plan is treated like no journal at
             // all.
             auto journal = t.journalOf(TrustedActivationAdminRollbackTest::Phase::active,
                                        TrustedActivationAdminRollbackTest::Parts::mounted);
             journal.planDigest = TrustedActivationAdminRollbackTest::digestOf('0');
             return std::optional(journal);
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "deactivation requires the exact active journal")},
        {"DeactivateRollbackRequired", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](const auto& t) {
             // A rollback that has already failed once is left to retryRollbackRequired;
             // deactivation does not pick it up, even with all parts recorded.
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::rollbackRequired,
                                              TrustedActivationAdminRollbackTest::Parts::mounted));
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "deactivation requires the exact active journal")},
        {"DeactivateActiveWithoutMount", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](const auto& t) {
             // An active journal must name its mount. Without one it contradicts its phase and is
             // reported as poisoned; unlike retry and poison recovery, deactivation does not go
             // looking for the lease.
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::active,
                                              TrustedActivationAdminRollbackTest::Parts::attached));
         },
         orvel::sync_model::TrustedActivationAdminError::poisoned("activation journal fields do not match its phase")},
        {"DeactivateMountOfAnotherDevice", TrustedActivationAdminRollbackTest::Action::deactivate,
         [](const auto& t) {
             auto journal = t.journalOf(TrustedActivationAdminRollbackTest::Phase::active,
                                        TrustedActivationAdminRollbackTest::Parts::mounted);
             // Only the mount's disk is changed, so it no longer agrees with the device recorded
             // beside it. The mounted parts guarantee that there is a mount to dereference here.
             journal.mount->bsdWholeDisk = "/dev/loop8";
             return std::optional(journal);
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission("mount/lease receipt is mismatched")},
        {"RetryWithoutJournal", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](const auto&) { return std::optional<TrustedActivationAdminRollbackTest::Journal>(); },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "rollback retry requires rollback-required state")},
        {"RetryActive", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](const auto& t) {
             // The counterpart of the deactivation row above: an active volume is taken down by
             // deactivation and not by a retry.
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::active,
                                              TrustedActivationAdminRollbackTest::Parts::mounted));
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "rollback retry requires rollback-required state")},
        {"RetryPoisoned", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](const auto& t) {
             // A poisoned journal goes through recoverPoisoned, which needs an authorization for
             // that action; a retry must not serve as a shorter way.
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::poisoned,
                                              TrustedActivationAdminRollbackTest::Parts::mounted));
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "rollback retry requires rollback-required state")},
        {"RetryWithoutFailureDigest", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](const auto& t) {
             auto journal = t.journalOf(TrustedActivationAdminRollbackTest::Phase::rollbackRequired,
                                        TrustedActivationAdminRollbackTest::Parts::mounted);
             // Rollback-required goes together with the digest of the failure that led to it.
             // Without the digest the journal is inconsistent and is not retried, although its
             // phase is the right one.
             journal.failureDigest.reset();
             return std::optional(journal);
         },
         orvel::sync_model::TrustedActivationAdminError::poisoned("activation journal fields do not match its phase")},
        {"RetryAdmissionOfAnotherOperation", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         [](const auto& t) {
             auto journal = t.journalOf(TrustedActivationAdminRollbackTest::Phase::rollbackRequired,
                                        TrustedActivationAdminRollbackTest::Parts::admitted);
             // The admission now names another operation than the one being rolled back, and
             // cancelling it could withdraw something this journal does not own. With the admitted
             // parts there is no device or mount whose check could answer first.
             journal.admissionOperationID = "activate-other";
             return std::optional(journal);
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission("rollback operation binding is mismatched")},
        {"RecoverWithoutJournal", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](const auto&) { return std::optional<TrustedActivationAdminRollbackTest::Journal>(); },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "poison recovery requires the exact poisoned journal")},
        {"RecoverRollbackRequired", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](const auto& t) {
             // Recovery is as strict about the phase as the others: a journal that is merely
             // rollback-required is left to the retry.
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::rollbackRequired,
                                              TrustedActivationAdminRollbackTest::Parts::mounted));
         },
         orvel::sync_model::TrustedActivationAdminError::invalidAdmission(
             "poison recovery requires the exact poisoned journal")},
        {"RecoverOperationOnly", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](const auto& t) {
             // The phase is right, but there is no attached device. A retry accepts the same parts
             // and discovers the rest, whereas poison recovery insists on a device already named
             // in the journal.
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::poisoned,
                                              TrustedActivationAdminRollbackTest::Parts::operationOpened));
         },
         orvel::sync_model::TrustedActivationAdminError::poisoned(
             "poisoned journal is not a recoverable attached or leased tuple")},
        {"RecoverWithoutDevice", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         [](const auto& t) {
             // One part more than the row before, an admission, is still too little. The attached
             // parts are the first that recovery accepts.
             return std::optional(t.journalOf(TrustedActivationAdminRollbackTest::Phase::poisoned,
                                              TrustedActivationAdminRollbackTest::Parts::admitted));
         },
         orvel::sync_model::TrustedActivationAdminError::poisoned(
             "poisoned journal is not a recoverable attached or leased tuple")},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Everything else is in order for a deactivation, so the lock held elsewhere is the only thing
// that can stop it.
TEST_F(TrustedActivationAdminRollbackTest, BusyLockTouchesNothing) {
    const Journal journal = seedMounted(Action::deactivate);
    store->lockHeldElsewhere = true;

    const std::optional<Error> failure =
        outcomeOf(Action::deactivate, authorizationFor(Action::deactivate, Binding::journalMount));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, Error::lockUnavailable());
    // The attempt to take the lock is the whole store trace. No load follows, so a journal that
    // another holder may be changing is not read.
    EXPECT_EQ(storeTrace(), "withExclusiveLock");
    // Queries are recorded as calls too, so the empty list means that the runner was not even
    // asked about the world.
    EXPECT_TRUE(world->calls.empty());
    EXPECT_EQ(store->journal, journal);
}

}  // namespace trusted_activation_admin_rollback_tests
