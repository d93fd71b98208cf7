// The mount binding per action: the authorization is held to the journal's
// mount, and a journal without a mount to an authorization without one.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutorRollback/TrustedActivationAdminExecutorRollbackTesting.hpp"

namespace trusted_activation_admin_rollback_tests {

// Pairs the rollback operations with journals that do or do not name a mount, and with
// authorizations that name the journal's mount, another one or none. Each row builds the matching
// world and journal, runs the operation and expects either a complete rollback or one exact
// refusal with the journal untouched. Retry words its refusals differently from the other two
// operations, so the text also shows which rule answered. Deactivation appears with mounted
// journals only, since an active journal without a mount is refused on other grounds before its
// binding matters.
struct ExecutorRollbackMountBindingCase {
    const char* name;
    TrustedActivationAdminRollbackTest::Action operation;
    // True seeds a journal with its mount through seedMounted; false builds one that stops at the
    // attached device.
    bool journalHasMount;
    TrustedActivationAdminRollbackTest::Binding binding;
    // Empty: the rollback succeeds.
    std::string refusal;
};

class TrustedActivationAdminRollbackMountBindings
    : public TrustedActivationAdminRollbackTest,
      public ::testing::WithParamInterface<ExecutorRollbackMountBindingCase> {};

TEST_P(TrustedActivationAdminRollbackMountBindings, HoldsTheAuthorizationToTheJournalsMount) {
    const ExecutorRollbackMountBindingCase& c = GetParam();
    Journal journal;
    if (c.journalHasMount) {
        journal = seedMounted(c.operation);
    } else {
        // Attached and mounted but never leased: the refresh finds no lease.
        world->admissions = {world->nextAdmission};
        world->devices = {world->nextDevice};
        // The same device is listed as attached and as mounted, so the rollback still has a mount
        // to take down although the journal names none.
        world->mounts = {world->nextDevice};
        // The phase follows the operation, so the journal passes the phase check and only the
        // binding is left to decide the row.
        journal = journalOf(phaseFor(c.operation), Parts::attached);
        // With no lease in the world, the refresh has nothing to record. The journal stays without
        // a mount, and an authorization without a binding still fits it.
        store->journal = journal;
    }

    const std::optional<Error> failure = outcomeOf(c.operation, authorizationFor(c.operation, c.binding));

    if (c.refusal.empty()) {
        EXPECT_FALSE(failure.has_value()) << failure->what();
        expectRolledBack();
    } else {
        ASSERT_TRUE(failure.has_value());
        // Comparing the whole error keeps the wordings apart: the same mismatch is reported one
        // way by retry and another way by deactivation and poison recovery.
        EXPECT_EQ(*failure, Error::invalidAdmission(c.refusal)) << failure->what();
        expectUntouched(journal);
    }
}

// The rows without a mount come in pairs. With a mount binding, recovery answers that the binding
// is mismatched and retry that it cannot carry one; without a binding, both succeed. For mounted
// journals a missing binding is refused just like a wrong one, so leaving it out is no way around
// the check.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminRollbackMountBindings,
    ::testing::ValuesIn(std::vector<ExecutorRollbackMountBindingCase>{
        {"DeactivateUnbound", TrustedActivationAdminRollbackTest::Action::deactivate, true,
         TrustedActivationAdminRollbackTest::Binding::none, "rollback mount binding is mismatched"},
        {"DeactivateOtherMount", TrustedActivationAdminRollbackTest::Action::deactivate, true,
         TrustedActivationAdminRollbackTest::Binding::otherMount, "rollback mount binding is mismatched"},
        {"DeactivateBound", TrustedActivationAdminRollbackTest::Action::deactivate, true,
         TrustedActivationAdminRollbackTest::Binding::journalMount, ""},
        {"RecoverMountedUnbound", TrustedActivationAdminRollbackTest::Action::recoverPoisoned, true,
         TrustedActivationAdminRollbackTest::Binding::none, "rollback mount binding is mismatched"},
        {"RecoverMountedOtherMount", TrustedActivationAdminRollbackTest::Action::recoverPoisoned, true,
         TrustedActivationAdminRollbackTest::Binding::otherMount, "rollback mount binding is mismatched"},
        {"RecoverMountedBound", TrustedActivationAdminRollbackTest::Action::recoverPoisoned, true,
         TrustedActivationAdminRollbackTest::Binding::journalMount, ""},
        {"RecoverMountLessBound", TrustedActivationAdminRollbackTest::Action::recoverPoisoned, false,
         TrustedActivationAdminRollbackTest::Binding::journalMount, "rollback mount binding is mismatched"},
        {"RecoverMountLessUnbound", TrustedActivationAdminRollbackTest::Action::recoverPoisoned, false,
         TrustedActivationAdminRollbackTest::Binding::none, ""},
        {"RetryMountLessBound", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired, false,
         TrustedActivationAdminRollbackTest::Binding::journalMount,
         "mount-less rollback retry cannot carry a mount binding"},
        {"RetryMountLessUnbound", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired, false,
         TrustedActivationAdminRollbackTest::Binding::none, ""},
        {"RetryMountedUnbound", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired, true,
         TrustedActivationAdminRollbackTest::Binding::none, "rollback retry mount binding is mismatched"},
        {"RetryMountedOtherMount", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired, true,
         TrustedActivationAdminRollbackTest::Binding::otherMount, "rollback retry mount binding is mismatched"},
        {"RetryMountedBound", TrustedActivationAdminRollbackTest::Action::retryRollbackRequired, true,
         TrustedActivationAdminRollbackTest::Binding::journalMount, ""},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace trusted_activation_admin_rollback_tests
