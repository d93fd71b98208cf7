// The order of the rollback: unmount, release, detach and withdraw, then
// clear the active receipt and rest on the plan alone.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutorRollback/TrustedActivationAdminExecutorRollbackTesting.hpp"

namespace trusted_activation_admin_rollback_tests {

// Pins the exact sequence of calls for several starting states, from a full activation down to a
// journal that holds only the plan. Each row seeds the world and the journal, runs the operation
// and compares two traces as whole strings, so an added, dropped or swapped call fails it. Runner
// and store calls are traced separately, which means their order relative to each other is not
// compared. Whatever the start, the end must be one write in the verifiedReady phase and a
// completed rollback.
struct ExecutorRollbackOrderCase {
    const char* name;
    TrustedActivationAdminRollbackTest::Action operation;
    ExecutorRollbackJournalParts parts;
    // What the world holds besides what the journal names.
    std::function<void(TrustedActivationAdminRollbackTest::World&)> seed;
    TrustedActivationAdminRollbackTest::Binding binding;
    // Call names in order, separated by single spaces; queries count as well as actions.
    std::string runnerTrace;
    std::string storeTrace;
};

class TrustedActivationAdminRollbackOrder : public TrustedActivationAdminRollbackTest,
                                            public ::testing::WithParamInterface<ExecutorRollbackOrderCase> {};

TEST_P(TrustedActivationAdminRollbackOrder, UnmountsReleasesDetachesWithdrawsThenClearsAndRests) {
    const ExecutorRollbackOrderCase& c = GetParam();
    c.seed(*world);
    store->journal = journalOf(phaseFor(c.operation), c.parts);
    // Rows with fewer parts set no receipt here, yet their store traces still expect
    // clearActiveReceipt: clearing does not depend on a receipt being known.
    if (c.parts == Parts::mounted) store->activeReceipt = world->nextLease;

    run(c.operation, authorizationFor(c.operation, c.binding));

    EXPECT_EQ(world->callTrace(), c.runnerTrace);
    EXPECT_EQ(storeTrace(), c.storeTrace);
    // A single phase in the list means a single write. Together with the store trace it shows that
    // the journal is not rewritten between steps, only once the receipt has been cleared.
    EXPECT_EQ(store->persistedPhases(), "verifiedReady");
    expectRolledBack();
}

// Actions are followed by a query that confirms them: discoverExactMount after unmounting,
// protectedLeaseIsAbsent after releasing, discoverAttachedDevice after detaching and
// protectedAdmissionIsAbsent after cancelling. The plan-only row still looks for an attached
// device but not for an admission, and since it finds nothing, no action follows.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminRollbackOrder,
    ::testing::ValuesIn(std::vector<ExecutorRollbackOrderCase>{
        {"DeactivateEverything", TrustedActivationAdminRollbackTest::Action::deactivate,
         ExecutorRollbackJournalParts::mounted,
         [](auto& w) { w.seedFullActivation(); }, TrustedActivationAdminRollbackTest::Binding::journalMount,
         "validateSignedRollbackAuthorization discoverExactMount unmountExact discoverExactMount "
         "releaseProtectedLease protectedLeaseIsAbsent detachExact discoverAttachedDevice "
         "cancelProtectedAdmission protectedAdmissionIsAbsent",
         "withExclusiveLock load clearActiveReceipt persist"},
        {"RetryDiscoversAdmissionAndDevice", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         ExecutorRollbackJournalParts::operationOpened,
         [](auto& w) {
             // The journal names neither admission nor device, so the retry has to find both in
             // the world. No lease is seeded, and the trace therefore goes from unmounting
             // straight to detaching.
             w.admissions = {w.nextAdmission};
             w.devices = {w.nextDevice};
             w.mounts = {w.nextDevice};
         },
         TrustedActivationAdminRollbackTest::Binding::none,
         "validateSignedRollbackAuthorization discoverProtectedAdmission discoverAttachedDevice discoverExactMount "
         "unmountExact discoverExactMount detachExact discoverAttachedDevice cancelProtectedAdmission "
         "protectedAdmissionIsAbsent",
         "withExclusiveLock load clearActiveReceipt persist"},
        {"RetryOfPlanOnlyJournalFindsNothing", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired,
         ExecutorRollbackJournalParts::planOnly, [](auto&) {}, TrustedActivationAdminRollbackTest::Binding::none,
         "validateSignedRollbackAuthorization discoverAttachedDevice",
         "withExclusiveLock load clearActiveReceipt persist"},
        {"RecoverAttachedUnmountedDevice", TrustedActivationAdminRollbackTest::Action::recoverPoisoned,
         ExecutorRollbackJournalParts::attached,
         [](auto& w) {
             // The device is not listed as mounted, so one discoverExactMount finds nothing and
             // neither unmountExact nor a second query follows. The trace starts with
             // discoverProtectedLease, ahead of the authorization, because this journal has a
             // device but no mount.
             w.admissions = {w.nextAdmission};
             w.devices = {w.nextDevice};
         },
         TrustedActivationAdminRollbackTest::Binding::none,
         "discoverProtectedLease validateSignedRollbackAuthorization discoverExactMount detachExact "
         "discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent",
         "withExclusiveLock load clearActiveReceipt persist"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace trusted_activation_admin_rollback_tests
