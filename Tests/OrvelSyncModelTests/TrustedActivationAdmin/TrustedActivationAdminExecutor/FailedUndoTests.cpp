// A failed undo: rollback-required recorded naming every effect, cleared
// by an authorized retry, the lease a mounted undo found, a journal that
// cannot be written, and a store write that failed after taking effect.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutor/TrustedActivationAdminExecutorTesting.hpp"

namespace orvel::sync_model::trusted_activation_admin_executor_tests {

TEST_F(TrustedActivationAdminExecutorTest, AFailedUndoRecordsRollbackRequiredNamingEveryEffect) {
    struct Case {
        std::string name;
        Phase phase;
        bool withMount;
        std::function<void(TrustedActivationAdminExecutorTest&)> arrange;
        Error failure;
    };
    const std::vector<Case> cases = {
        {"mount stays", Phase::leaseAcquired, true, [](auto& t) { t.world->makeUndoNotTake(Call::unmountExact); },
         Error::commandFailed("exact mount remains present")},
        {"lease stays", Phase::leaseAcquired, true,
         [](auto& t) { t.world->makeUndoNotTake(Call::releaseProtectedLease); },
         Error::commandFailed("protected lease remains present")},
        {"device stays", Phase::mounted, true, [](auto& t) { t.world->makeUndoNotTake(Call::detachExact); },
         Error::commandFailed("attached device remains present")},
        {"admission stays", Phase::attached, true,
         [](auto& t) { t.world->makeUndoNotTake(Call::cancelProtectedAdmission); },
         Error::commandFailed("protected admission remains present")},
        {"detach fails", Phase::mounting, true,
         [](auto& t) { t.world->fail(Call::detachExact, Error::commandFailed("losetup failed")); },
         Error::commandFailed("losetup failed")},
        {"control unavailable while withdrawing", Phase::admissionAccepted, true,
         [](auto& t) { t.world->fail(Call::protectedAdmissionIsAbsent, Error::executorDisabled()); },
         Error::executorDisabled()},
        {"journal's lease is mismatched", Phase::mounted, true,
         [](auto& t) {
             t.world->nextLease.fsType = "QUILLBANK-T";
             t.store->journal->mount = t.world->nextLease;
         },
         Error::invalidAdmission("mount/lease receipt is mismatched")},
        {"discovered device is not the cartridge", Phase::attaching, true,
         [](auto& t) { t.world->devices[0].byteCount += 4096; },
         Error::invalidAdmission("attached device identity is mismatched")},
        {"plan-only journal not written", Phase::attached, true,
         [](auto& t) { t.store->fail(StoreCall::persist, Error::commandFailed("disk full"), 1); },
         Error::commandFailed("disk full")},
        {"receipt not cleared", Phase::leaseAcquired, true,
         [](auto& t) { t.store->fail(StoreCall::clearActiveReceipt, Error::commandFailed("unlink failed")); },
         Error::commandFailed("unlink failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
        world->seedFullActivation();
        store->journal = world->sampleJournal(c.phase, c.withMount);
        c.arrange(*this);
        const Journal journal = *store->journal;

        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "recovery succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed"));
        }
        Journal required = journal;
        required.phase = Phase::rollbackRequired;
        required.failureDigest = TrustedActivationAdminExecutor::failureDigest(c.failure);
        ASSERT_FALSE(store->persisted.empty());
        EXPECT_EQ(store->persisted.back(), required);
        EXPECT_EQ(store->journal, required);
        EXPECT_NO_THROW(validateJournalShape(required));
    }
}

TEST_F(TrustedActivationAdminExecutorTest, EveryRollbackRequiredJournalOfAnUndoIsClearedByAnAuthorizedRetry) {
    // The journal a failed undo leaves must bind the plan for the retry that
    // is the only way out of it.
    struct Case {
        std::string name;
        Phase phase;
        bool withMount;
        Effects held;
        Call sticky;
        std::string remains;
        // The rollback-required journal names a lease (the journal's or the
        // one found), so the retry's authorization binds its mount.
        bool namesLease;
    };
    const std::vector<Case> cases = {
        {"admitting", Phase::admitting, true, {true, false, false, false}, Call::cancelProtectedAdmission,
         "protected admission remains present", false},
        {"admissionAccepted", Phase::admissionAccepted, true, {true, false, false, false},
         Call::cancelProtectedAdmission, "protected admission remains present", false},
        {"attaching", Phase::attaching, true, {true, true, true, false}, Call::unmountExact,
         "exact mount remains present", false},
        {"attached", Phase::attached, true, {true, true, false, false}, Call::detachExact,
         "attached device remains present", false},
        {"mounting", Phase::mounting, true, {true, true, true, false}, Call::unmountExact,
         "exact mount remains present", false},
        {"mounted, lease found", Phase::mounted, false, {true, true, true, true}, Call::releaseProtectedLease,
         "protected lease remains present", true},
        {"mounted with its lease", Phase::mounted, true, {true, true, true, true}, Call::detachExact,
         "attached device remains present", true},
        {"leaseAcquired, nothing published", Phase::leaseAcquired, true, {true, true, true, true},
         Call::unmountExact, "exact mount remains present", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
        hold(c.held);
        const Journal journal = world->sampleJournal(c.phase, c.withMount);
        store->journal = journal;
        world->makeUndoNotTake(c.sticky);

        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "recovery succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed"));
        }
        Journal required = journal;
        required.phase = Phase::rollbackRequired;
        if (c.namesLease) required.mount = world->nextLease;
        required.failureDigest = TrustedActivationAdminExecutor::failureDigest(Error::commandFailed(c.remains));
        EXPECT_EQ(store->journal, required);
        EXPECT_NO_THROW(validateRollbackBinding(required, plan, planDigest));
        EXPECT_FALSE(world->isEmpty());

        world->makeUndoTake(c.sticky);
        TrustedActivationRollbackAuthorization authorization =
            fixtures::sampleRollbackAuthorization(plan, TrustedActivationRollbackAction::retryRollbackRequired, nowMs);
        if (c.namesLease) authorization.mountIdentityDigest = world->nextLease.mountIdentityDigest;
        EXPECT_NO_THROW(fresh.retryRollbackRequired(plan, authorization));
        EXPECT_EQ(store->journal, planOnly());
        EXPECT_TRUE(world->isEmpty());
        EXPECT_EQ(store->activeReceipt, std::nullopt);
    }
}

TEST_F(TrustedActivationAdminExecutorTest, AMountedUndoThatFailsRecordsTheLeaseItFoundOnlyWhenItBindsTheActivation) {
    // The lease found binds the activation: the journal names it.
    world->seedFullActivation();
    world->makeUndoNotTake(Call::unmountExact);
    const Journal mounted = world->sampleJournal(Phase::mounted, false);
    store->journal = mounted;
    EXPECT_EQ(recoveryError(), Error::rollbackFailed("partial activation rollback failed"));
    EXPECT_EQ(store->journal->phase, Phase::rollbackRequired);
    EXPECT_EQ(store->journal->mount, world->nextLease);
    EXPECT_EQ(store->journal->failureDigest,
              TrustedActivationAdminExecutor::failureDigest(Error::commandFailed("exact mount remains present")));
    EXPECT_NO_THROW(validateRollbackBinding(*store->journal, plan, planDigest));

    // A lease found that is not this activation's is left alone and not
    // recorded, so an authorized retry can still bind the journal.
    world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
    store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
    TrustedActivationAdminExecutor fresh(store, world, [] { return nowMs; }, [](TrustedActivationAdminFailpoint) {});
    world->seedFullActivation();
    world->leases[0].admissionID = "admission-9";
    store->journal = mounted;
    try {
        fresh.recovery(plan);
        ADD_FAILURE() << "recovery succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed"));
    }
    EXPECT_EQ(world->callTrace(), "discoverProtectedLease");
    EXPECT_EQ(store->journal->mount, std::nullopt);
    EXPECT_EQ(store->journal->failureDigest,
              TrustedActivationAdminExecutor::failureDigest(Error::invalidAdmission("mount/lease receipt is mismatched")));
    EXPECT_NO_THROW(validateRollbackBinding(*store->journal, plan, planDigest));
}

TEST_F(TrustedActivationAdminExecutorTest, ARollbackRequiredJournalThatCannotBeWrittenLeavesTheEarlierPhase) {
    world->seedFullActivation();
    world->makeUndoNotTake(Call::releaseProtectedLease);
    const Journal leaseAcquired = world->sampleJournal(Phase::leaseAcquired);
    store->journal = leaseAcquired;
    store->fail(StoreCall::persist, Error::commandFailed("disk full"));
    EXPECT_EQ(recoveryError(), Error::commandFailed("disk full"));
    EXPECT_EQ(store->journal, leaseAcquired);
    EXPECT_TRUE(store->persisted.empty());
}

TEST_F(TrustedActivationAdminExecutorTest, AStoreWriteThatFailsAfterTakingEffectIsSettledFromTheNewState) {
    // The file store can fail after its rename or removal (the directory sync
    // or the status write): the new state is in place and the call fails.
    struct Case {
        std::string name;
        Phase phase;
        std::function<void(TrustedActivationAdminExecutorTest&)> arrange;
        Error error;
        std::string phasesWritten;
        Phase settled;
        // The failure whose digest the settled journal carries.
        Error recorded;
    };
    const auto syncFailed = Error::commandFailed("cannot sync activation state publication");
    const std::vector<Case> cases = {
        {"plan-only journal of an undo", Phase::attached,
         [&](auto& t) { t.store->failAfterEffect(StoreCall::persist, syncFailed, 1); },
         Error::rollbackFailed("partial activation rollback failed"), "verifiedReady rollbackRequired",
         Phase::rollbackRequired, syncFailed},
        {"active journal of a roll forward", Phase::leaseAcquired,
         [&](auto& t) { t.store->failAfterEffect(StoreCall::persist, syncFailed, 1); },
         Error::poisoned("published active receipt could not be reconciled"), "active poisoned", Phase::poisoned,
         syncFailed},
        {"poisoned journal", Phase::active,
         [&](auto& t) {
             t.store->activeReceipt.reset();
             t.store->failAfterEffect(StoreCall::persist, syncFailed);
         },
         syncFailed, "poisoned", Phase::poisoned, Error::commandFailed("active receipt is missing or mismatched")},
        {"rollback-required journal", Phase::mounted,
         [&](auto& t) {
             t.world->makeUndoNotTake(Call::detachExact);
             t.store->failAfterEffect(StoreCall::persist, syncFailed);
         },
         syncFailed, "rollbackRequired", Phase::rollbackRequired,
         Error::commandFailed("attached device remains present")},
        {"removal of the active receipt", Phase::mounted,
         [](auto& t) {
             t.store->failAfterEffect(StoreCall::clearActiveReceipt,
                                      Error::commandFailed("failed syncing active receipt removal"));
         },
         Error::rollbackFailed("partial activation rollback failed"), "rollbackRequired", Phase::rollbackRequired,
         Error::commandFailed("failed syncing active receipt removal")},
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
        c.arrange(*this);

        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "recovery succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(store->persistedPhases(), c.phasesWritten);
        Journal settled = journal;
        settled.phase = c.settled;
        settled.failureDigest = TrustedActivationAdminExecutor::failureDigest(c.recorded);
        EXPECT_EQ(store->journal, settled);

        // The settled journal waits for an operator; nothing more is written.
        store->clearFailure(StoreCall::persist);
        store->clearFailure(StoreCall::clearActiveReceipt);
        try {
            fresh.recovery(plan);
            ADD_FAILURE() << "second recovery succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::rollbackFailed("operator recovery is required before activation can continue"));
        }
        EXPECT_EQ(store->persistedPhases(), c.phasesWritten);
    }
}

}  // namespace orvel::sync_model::trusted_activation_admin_executor_tests
