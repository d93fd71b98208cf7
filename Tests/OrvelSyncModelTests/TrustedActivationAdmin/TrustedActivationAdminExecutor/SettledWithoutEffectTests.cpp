// Journals that settle without any effect: absent and plan-only journals,
// refused journals, and a busy lock or a malformed plan failing before
// anything is loaded.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutor/TrustedActivationAdminExecutorTesting.hpp"

namespace orvel::sync_model::trusted_activation_admin_executor_tests {

// Hands the executor journals and conditions under which it must neither write nor call the
// runner, and compares store and world before and after. A journal that is absent or plan-only
// counts as ready and reconciles to no receipt, even when it belongs to another plan. Journals
// with a wrong binding, schema, shape or phase are refused with an error that depends on the
// cause. A busy lock and a malformed plan fail earlier still, before the store's load is called.
TEST_F(TrustedActivationAdminExecutorTest, AbsentAndPlanOnlyJournalsAreReadyWithoutWritingOrActing) {
    struct Case {
        std::string name;
        std::optional<Journal> journal;
    };
    Journal foreignPlanOnly = planOnly();
    foreignPlanOnly.planDigest = fixtures::digestOf('9');
    const std::vector<Case> cases = {
        {"no journal", std::nullopt},
        {"this plan's plan-only journal", planOnly()},
        // Another activation's plan-only journal binds nothing and must not
        // block every later plan.
        {"another plan's plan-only journal", foreignPlanOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
        store->journal = c.journal;
        EXPECT_NO_THROW(fresh.recovery(plan));
        EXPECT_EQ(Probe::reconcile(fresh, plan, planDigest), std::nullopt);
        EXPECT_TRUE(store->persisted.empty());
        // An absent journal stays absent: settling does not write a plan-only journal in its
        // place.
        EXPECT_EQ(store->journal, c.journal);
        EXPECT_TRUE(world->calls.empty()) << world->callTrace();
    }
}

// The fixture's own executor serves all the cases, so each round reseeds the world and clears both
// records before it compares anything.
TEST_F(TrustedActivationAdminExecutorTest, RefusedJournalsWriteNothingAndTouchNothing) {
    struct Case {
        std::string name;
        std::function<Journal(const fixtures::TrustedActivationAdminFakeWorld&)> journal;
        Error expected;
    };
    const auto binding = Error::poisoned("activation journal binding mismatch");
    const auto operatorNeeded = Error::rollbackFailed("operator recovery is required before activation can continue");
    const std::vector<Case> cases = {
        {"another plan's journal naming an effect",
         [](const auto& w) {
             Journal j = w.sampleJournal(Phase::admitting);
             // The digest alone is not what refuses this journal: the same foreign digest on a
             // plan-only journal passes in the test above. Here the admitting phase names an
             // effect as well.
             j.planDigest = fixtures::digestOf('9');
             return j;
         },
         binding},
        {"another plan's ready journal with a failure digest",
         [](const auto& w) {
             Journal j = w.sampleJournal(Phase::verifiedReady);
             j.planDigest = fixtures::digestOf('9');
             // A failure digest is enough to make a verifiedReady journal more than plan-only, and
             // the foreign plan digest then counts against it.
             j.failureDigest = fixtures::digestOf('1');
             return j;
         },
         binding},
        {"schema version 2 with effects",
         [](const auto& w) {
             Journal j = w.sampleJournal(Phase::attached);
             j.schemaVersion = 2;
             return j;
         },
         binding},
        {"schema version 2 plan-only",
         [](const auto& w) {
             Journal j = w.sampleJournal(Phase::verifiedReady);
             // The schema check also covers plan-only journals of this very plan, which would
             // otherwise settle as ready.
             j.schemaVersion = 2;
             return j;
         },
         binding},
        {"parts that do not fit the phase",
         [](const auto& w) {
             Journal j = w.sampleJournal(Phase::attached);
             // An attached journal carries an admission and a device, and neither belongs in a
             // journal that is still admitting.
             j.phase = Phase::admitting;
             return j;
         },
         Error::poisoned("activation journal fields do not match its phase")},
        {"a transition receipt that is not data preserving",
         [](const auto& w) {
             Journal j = w.sampleJournal(Phase::admissionAccepted);
             // Digest, schema and phase all fit in this case. The refusal comes from the content
             // of the transition receipt, and its error is invalidAdmission instead of poisoned.
             j.compatibilityTransition->dataPreserving = false;
             return j;
         },
         Error::invalidAdmission("Compatibility transition is not exact and data preserving")},
        {"rollbackRequired", [](const auto& w) { return w.sampleJournal(Phase::rollbackRequired); }, operatorNeeded},
        {"poisoned", [](const auto& w) { return w.sampleJournal(Phase::poisoned); }, operatorNeeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world->seedFullActivation();
        // Emptied after the seeding, so that the final check sees nothing but the calls of this
        // recovery.
        world->calls.clear();
        const Journal journal = c.journal(*world);
        store->journal = journal;
        store->persisted.clear();
        EXPECT_EQ(recoveryError(), c.expected);
        EXPECT_TRUE(store->persisted.empty());
        EXPECT_EQ(store->journal, journal);
        EXPECT_TRUE(world->calls.empty()) << world->callTrace();
    }
}

// Both conditions are set against a journal that names effects, so an executor that loaded it
// first would have something to act on.
TEST_F(TrustedActivationAdminExecutorTest, BusyLockAndMalformedPlanFailBeforeLoading) {
    store->journal = world->sampleJournal(Phase::attached);
    store->lockHeldElsewhere = true;
    EXPECT_EQ(recoveryError(), Error::lockUnavailable());
    EXPECT_EQ(store->count(StoreCall::load), 0U);

    store->lockHeldElsewhere = false;
    // The fixture's plan is changed in place because recoveryError passes that member on. A count
    // of 0 is refused with the same error in the activation tests, so a valid count is at least 1.
    plan.cartridgeByteCount = -1;
    EXPECT_EQ(recoveryError(), Error::invalidAdmission("activation plan is malformed"));
    EXPECT_EQ(store->count(StoreCall::load), 0U);
    EXPECT_TRUE(world->calls.empty());
}

}  // namespace orvel::sync_model::trusted_activation_admin_executor_tests
