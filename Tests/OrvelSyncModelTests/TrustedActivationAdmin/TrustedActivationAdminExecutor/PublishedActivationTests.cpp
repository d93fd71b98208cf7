// Completing and confirming a published activation: the roll forward, a
// failed confirmation poisoning the journal, a disabled executor, and
// store failures passed through unwritten.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutor/TrustedActivationAdminExecutorTesting.hpp"

namespace orvel::sync_model::trusted_activation_admin_executor_tests {

// Puts journals of an already published activation in front of the executor and checks whether it
// completes, confirms or poisons them. The fake world is seeded with a full activation and the
// memory store with the matching receipt. A leaseAcquired journal is then rolled forward to
// active, and an active one is confirmed without a write. A check that fails poisons the journal,
// while a disabled executor or a failing store leaves the journal as it was. The looping tests
// rebuild world and store for each case and construct a local executor over the new pair, so no
// trace or written journal carries over.
TEST_F(TrustedActivationAdminExecutorTest, PublishedLeaseAcquiredRollsForwardAndActiveIsConfirmedWithoutWriting) {
    world->seedFullActivation();
    const Journal leaseAcquired = world->sampleJournal(Phase::leaseAcquired);
    store->journal = leaseAcquired;
    // The published receipt decides the direction. A leaseAcquired journal without one is undone,
    // as the crash table of the activation tests shows; with one, the activation can only be
    // completed.
    store->activeReceipt = world->nextLease;

    EXPECT_EQ(Probe::reconcile(executor, plan, planDigest), world->nextLease);
    // The expected journal differs from the stored one in its phase alone, so a roll forward that
    // dropped or rebuilt the admission, device or mount would fail the comparison.
    Journal active = leaseAcquired;
    active.phase = Phase::active;
    ASSERT_EQ(store->persisted.size(), 1U);
    EXPECT_EQ(store->persisted[0], active);
    EXPECT_EQ(world->callTrace(), "validateActive");

    // The roll forward has left an active journal in the store. Clearing the two records makes the
    // checks below count just the two confirming calls.
    world->calls.clear();
    store->persisted.clear();
    EXPECT_EQ(Probe::reconcile(executor, plan, planDigest), world->nextLease);
    EXPECT_NO_THROW(executor.recovery(plan));
    EXPECT_TRUE(store->persisted.empty());
    // One check comes from reconcile and one from recovery: a confirmation asks the runner again
    // each time and does not rely on the earlier answer.
    EXPECT_EQ(world->callTrace(), "validateActive validateActive");
    EXPECT_EQ(store->activeReceipt, world->nextLease);
    EXPECT_EQ(world->leases.size(), 1U);
}

// Two errors come out of each case: the caller sees a poisoned error with a fixed text, while the
// underlying cause is kept in the journal as a digest.
TEST_F(TrustedActivationAdminExecutorTest, AFailedConfirmationOrRollForwardPoisonsTheJournalWithTheFailureDigest) {
    struct Case {
        std::string name;
        Phase phase;
        std::function<void(TrustedActivationAdminExecutorTest&)> arrange;
        Error failure;
        std::string text;
    };
    // The text follows the phase the journal had at the start, not the cause: "mount vanished" and
    // a cleared receipt both end in activeText.
    const std::string activeText = "active mount/lease validation failed";
    const std::string forwardText = "published active receipt could not be reconciled";
    const std::vector<Case> cases = {
        {"active, receipt cleared", Phase::active, [](auto& t) { t.store->activeReceipt.reset(); },
         Error::commandFailed("active receipt is missing or mismatched"), activeText},
        {"active, another receipt published", Phase::active,
         [](auto& t) { t.store->activeReceipt->protectedLeaseID = "lease-2"; },
         Error::commandFailed("active receipt is missing or mismatched"), activeText},
        {"active, runner check fails", Phase::active,
         [](auto& t) { t.world->fail(Call::validateActive, Error::commandFailed("mount vanished")); },
         Error::commandFailed("mount vanished"), activeText},
        {"active, lease gone from the world", Phase::active, [](auto& t) { t.world->leases.clear(); },
         Error::commandFailed("fake world activation is not intact"), activeText},
        // Unlike the undecided roll forward, a confirmation that cannot read
        // the published receipt has failed.
        {"active, receipt unreadable", Phase::active,
         [](auto& t) {
             t.store->fail(StoreCall::loadActiveReceipt, Error::poisoned("active receipt plan binding mismatch"));
         },
         Error::poisoned("active receipt plan binding mismatch"), activeText},
        {"leaseAcquired, runner check fails", Phase::leaseAcquired,
         [](auto& t) { t.world->fail(Call::validateActive, Error::invalidAdmission("lease moved")); },
         Error::invalidAdmission("lease moved"), forwardText},
        {"leaseAcquired, active journal not written", Phase::leaseAcquired,
         [](auto& t) { t.store->fail(StoreCall::persist, Error::commandFailed("disk full"), 1); },
         Error::commandFailed("disk full"), forwardText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
        world->seedFullActivation();
        const Journal journal = world->sampleJournal(c.phase);
        store->journal = journal;
        store->activeReceipt = world->nextLease;
        // This has to run last, because it damages the world and store seeded just above, and it
        // reaches them through the fixture members reassigned in this round.
        c.arrange(*this);

        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "recovery succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::poisoned(c.text));
        }
        // Phase and failure digest are the two fields that change, so the poisoned journal still
        // names the effects that the activation holds.
        Journal poisoned = journal;
        poisoned.phase = Phase::poisoned;
        poisoned.failureDigest = TrustedActivationAdminExecutor::failureDigest(c.failure);
        // In the disk-full case the store fault is armed for one write. The active journal fails
        // on it, the poisoned journal that follows goes through, and a failed write is not
        // recorded, which leaves one entry here too.
        ASSERT_EQ(store->persisted.size(), 1U);
        EXPECT_EQ(store->persisted[0], poisoned);
        EXPECT_EQ(store->journal, poisoned);
        // The runner is asked once even where the receipt alone is wrong, and no undo is attempted
        // in these cases.
        EXPECT_EQ(world->callTrace(), "validateActive");
    }
}

// An executorDisabled answer is an outage and no verdict on the activation. The same call failing
// with commandFailed poisons the journal in the test above.
TEST_F(TrustedActivationAdminExecutorTest, ADisabledExecutorLeavesAPublishedActivationAsItWas) {
    for (const Phase phase : {Phase::active, Phase::leaseAcquired}) {
        SCOPED_TRACE(std::string(rawValue(phase)));
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
        world->seedFullActivation();
        const Journal journal = world->sampleJournal(phase);
        store->journal = journal;
        store->activeReceipt = world->nextLease;
        world->fail(Call::validateActive, Error::executorDisabled());

        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "recovery succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::executorDisabled());
        }
        EXPECT_TRUE(store->persisted.empty());
        EXPECT_EQ(store->journal, journal);

        // Once the control is back the same journal settles without an
        // authorization.
        world->clearFailure(Call::validateActive);
        EXPECT_EQ(Probe::reconcile(fresh, plan, planDigest), world->nextLease);
        EXPECT_EQ(store->journal->phase, Phase::active);
        // Still the one seeded lease: the activation was settled after the outage without
        // acquiring another.
        EXPECT_EQ(world->leases.size(), 1U);
    }
}

// Covers the two places where the store itself fails, on the write of the poisoned journal and on
// the read of the published receipt.
TEST_F(TrustedActivationAdminExecutorTest, StoreFailuresWhileSettlingAPublishedActivationPassThroughUnwritten) {
    world->seedFullActivation();
    const auto diskFull = Error::commandFailed("disk full");

    // The poisoned journal cannot be written: the store's failure stands and
    // the active journal stays for the next reconciliation.
    const Journal active = world->sampleJournal(Phase::active);
    // No receipt is put in the store here, so the confirmation fails and the executor goes on to
    // write a poisoned journal, which is the write that fails.
    store->journal = active;
    store->fail(StoreCall::persist, diskFull);
    EXPECT_EQ(recoveryError(), diskFull);
    EXPECT_EQ(store->journal, active);
    EXPECT_TRUE(store->persisted.empty());

    // The published receipt cannot be read: nothing is decided or undone.
    store->clearFailure(StoreCall::persist);
    const Journal leaseAcquired = world->sampleJournal(Phase::leaseAcquired);
    store->journal = leaseAcquired;
    store->fail(StoreCall::loadActiveReceipt, diskFull);
    // The first half has already asked the runner once. With the record cleared, the last check
    // shows that for a leaseAcquired journal the receipt is read before the runner is asked.
    world->calls.clear();
    EXPECT_EQ(recoveryError(), diskFull);
    EXPECT_EQ(store->journal, leaseAcquired);
    EXPECT_TRUE(store->persisted.empty());
    EXPECT_TRUE(world->calls.empty()) << world->callTrace();
}

}  // namespace orvel::sync_model::trusted_activation_admin_executor_tests
