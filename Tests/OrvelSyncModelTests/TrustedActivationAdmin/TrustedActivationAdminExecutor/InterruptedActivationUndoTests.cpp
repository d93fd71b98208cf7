// Undo of an interrupted activation: each phase's effects withdrawn in
// order, and a lease acquired with a receipt differing in any field.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutor/TrustedActivationAdminExecutorTesting.hpp"

namespace orvel::sync_model::trusted_activation_admin_executor_tests {

TEST_F(TrustedActivationAdminExecutorTest, EachInterruptedPhaseWithdrawsItsEffectsInOrderAndRestsPlanOnly) {
    struct Case {
        std::string name;
        Phase phase;
        bool withMount;
        Effects held;
        bool receiptPublished;
        std::string trace;
    };
    const std::string unmountReleaseDetachWithdraw =
        "discoverExactMount unmountExact discoverExactMount releaseProtectedLease protectedLeaseIsAbsent "
        "detachExact discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent";
    const std::vector<Case> cases = {
        {"admitting, admission found", Phase::admitting, true, {true, false, false, false}, false,
         "discoverProtectedAdmission cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"admitting, nothing found", Phase::admitting, true, {}, false, "discoverProtectedAdmission"},
        {"admissionAccepted", Phase::admissionAccepted, true, {true, false, false, false}, false,
         "cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"attaching, device found", Phase::attaching, true, {true, true, false, false}, false,
         "discoverAttachedDevice discoverExactMount detachExact discoverAttachedDevice cancelProtectedAdmission "
         "protectedAdmissionIsAbsent"},
        {"attaching, device found mounted", Phase::attaching, true, {true, true, true, false}, false,
         "discoverAttachedDevice discoverExactMount unmountExact discoverExactMount detachExact "
         "discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"attaching, no device", Phase::attaching, true, {true, false, false, false}, false,
         "discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"attached", Phase::attached, true, {true, true, false, false}, false,
         "discoverExactMount detachExact discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"mounting, mount present", Phase::mounting, true, {true, true, true, false}, false,
         "discoverExactMount unmountExact discoverExactMount detachExact discoverAttachedDevice "
         "cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"mounted, lease found", Phase::mounted, false, {true, true, true, true}, false,
         "discoverProtectedLease " + unmountReleaseDetachWithdraw},
        {"mounted, no lease", Phase::mounted, false, {true, true, true, false}, false,
         "discoverProtectedLease discoverExactMount unmountExact discoverExactMount detachExact "
         "discoverAttachedDevice cancelProtectedAdmission protectedAdmissionIsAbsent"},
        {"mounted with its lease", Phase::mounted, true, {true, true, true, true}, false,
         unmountReleaseDetachWithdraw},
        {"leaseAcquired, nothing published", Phase::leaseAcquired, true, {true, true, true, true}, false,
         unmountReleaseDetachWithdraw},
        {"leaseAcquired, effects already gone", Phase::leaseAcquired, true, {}, false,
         "discoverExactMount releaseProtectedLease protectedLeaseIsAbsent detachExact discoverAttachedDevice "
         "cancelProtectedAdmission protectedAdmissionIsAbsent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        TrustedActivationAdminExecutor fresh(store, world, [this] { return ++clockReads, nowMs; },
                                             [](TrustedActivationAdminFailpoint) {});
        hold(c.held);
        store->journal = world->sampleJournal(c.phase, c.withMount);
        if (c.receiptPublished) store->activeReceipt = world->nextLease;

        EXPECT_NO_THROW(fresh.recovery(plan));
        EXPECT_EQ(world->callTrace(), c.trace);
        EXPECT_TRUE(world->isEmpty());
        ASSERT_EQ(store->persisted.size(), 1U);
        EXPECT_EQ(store->persisted[0], planOnly());
        EXPECT_EQ(store->journal, planOnly());
        const bool leased = c.phase == Phase::mounted || c.phase == Phase::leaseAcquired;
        EXPECT_EQ(store->count(StoreCall::clearActiveReceipt), leased ? 1U : 0U);
        EXPECT_EQ(store->callsOutsideLock, 0U);
    }
    EXPECT_EQ(clockReads, 0);
}

TEST_F(TrustedActivationAdminExecutorTest, LeaseAcquiredWithAReceiptDifferingInAnyFieldIsUndone) {
    for (const auto& [field, change] : receiptFieldChanges()) {
        if (field == "planDigest") continue;  // such a receipt is refused by the store itself
        SCOPED_TRACE(field);
        world->seedFullActivation();
        world->calls.clear();
        store->journal = world->sampleJournal(Phase::leaseAcquired);
        store->persisted.clear();
        Receipt published = world->nextLease;
        change(published);
        store->activeReceipt = published;

        EXPECT_NO_THROW(executor.recovery(plan));
        EXPECT_EQ(world->count(Call::validateActive), 0U);
        EXPECT_TRUE(world->isEmpty());
        EXPECT_EQ(store->activeReceipt, std::nullopt);
        EXPECT_EQ(store->persistedPhases(), "verifiedReady");
    }
}

}  // namespace orvel::sync_model::trusted_activation_admin_executor_tests
