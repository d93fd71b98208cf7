/*
 * Runs each undo twice over one fake world and one in-memory journal store: the first executor
 * meets a planted crash, the second has to finish the work. Each row names the entry point, the
 * phase of the starting journal and the fault to plant. The two executors share only the world and
 * the store, so the second run depends on what the first left there. The checks cover both halves:
 * the crash comes out as thrown with the journal unchanged, and the repeat leaves the world empty
 * and the journal at verifiedReady.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminExecutor.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStateFaults.hpp"
#include "TestSupport/TrustedActivationAdminFakeWorld.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"
#include "TestSupport/TrustedActivationAdminMemoryJournalStore.hpp"

// A crash inside an undo, as the in-process crash tables model it: the
// executor's simulated crash, or the state directory's dying process, thrown
// by a command or by the journal store while an interrupted activation is
// undone at recovery or a deactivation rolls back. A dying process writes
// nothing more: the crash passes through, the journal stays as it was read
// (never "rollbackRequired"), and the next recovery or deactivation, run as
// after a restart, finishes the undo from it.

namespace orvel::sync_model::trusted_activation_admin_undo_crash_tests {

namespace fixtures = test_support::activation_admin;
using Error = TrustedActivationAdminError;
using Journal = TrustedActivationAdminJournal;
using Phase = TrustedActivationAdminPhase;
using Call = fixtures::ActivationRunnerCall;
using StoreCall = fixtures::ActivationStoreCall;
using Action = TrustedActivationRollbackAction;
using Point = TrustedActivationAdminFailpoint;

constexpr std::int64_t kNow = 1'800'000'000'000;

enum class Road { recoveryUndo, deactivation };

// The crash callback plants its fault in the world or in the store. The same two objects serve the
// repeat run, so a planted fault must be spent by then.
struct Row {
    const char* name;
    Road road;
    Phase phase;  // of the journal a recovery undoes
    std::function<void(fixtures::TrustedActivationAdminFakeWorld&, fixtures::TrustedActivationAdminMemoryJournalStore&)>
        crash;
};

std::exception_ptr executorCrash() { return std::make_exception_ptr(Error::simulatedCrash(Point::afterMount)); }
// A different C++ type from executorCrash, so the rows cover both kinds of exception an undo has
// to let through.
std::exception_ptr directoryCrash() {
    return std::make_exception_ptr(TrustedActivationStateSimulatedCrash(TrustedActivationStateStep::rename, "journal"));
}

// Whether `failure` is the simulated crash the row threw.
bool isCrash(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TrustedActivationStateSimulatedCrash&) {
        return true;
    } catch (const Error& error) {
        // The type alone is not enough here: Error also carries ordinary failures, and only the
        // simulatedCrash case counts as the crash passing through.
        return error.errorCase() == Error::Case::simulatedCrash;
    } catch (...) {
        return false;
    }
}

TEST(TrustedActivationAdminUndoCrash, ACrashInsideAnUndoWritesNothingAndTheNextRunFinishesIt) {
    const std::vector<Row> rows = {
        {"recovery: unmount", Road::recoveryUndo, Phase::leaseAcquired,
         [](auto& world, auto&) { world.failWith(Call::unmountExact, executorCrash(), 1); }},
        {"recovery: lease release", Road::recoveryUndo, Phase::leaseAcquired,
         [](auto& world, auto&) { world.failWith(Call::releaseProtectedLease, directoryCrash(), 1); }},
        {"recovery: detach", Road::recoveryUndo, Phase::mounted,
         [](auto& world, auto&) { world.failWith(Call::detachExact, executorCrash(), 1); }},
        {"recovery: plan-only journal", Road::recoveryUndo, Phase::mounted,
         [](auto&, auto& store) { store.failWith(StoreCall::persist, directoryCrash(), 1); }},
        {"recovery: receipt removal", Road::recoveryUndo, Phase::leaseAcquired,
         [](auto&, auto& store) { store.failWith(StoreCall::clearActiveReceipt, executorCrash(), 1); }},
        {"deactivation: unmount", Road::deactivation, Phase::active,
         [](auto& world, auto&) { world.failWith(Call::unmountExact, directoryCrash(), 1); }},
        {"deactivation: admission withdrawal", Road::deactivation, Phase::active,
         [](auto& world, auto&) { world.failWith(Call::cancelProtectedAdmission, executorCrash(), 1); }},
        {"deactivation: receipt removal", Road::deactivation, Phase::active,
         [](auto&, auto& store) { store.failWith(StoreCall::clearActiveReceipt, directoryCrash(), 1); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TrustedActivationAdminPlan plan = fixtures::samplePlan();
        auto world = std::make_shared<fixtures::TrustedActivationAdminFakeWorld>(plan);
        auto store = std::make_shared<fixtures::TrustedActivationAdminMemoryJournalStore>();
        world->seedFullActivation();
        store->journal = world->sampleJournal(row.phase, true);
        // Only deactivation rows store an active receipt. The recovery row that fails in
        // clearActiveReceipt therefore needs recovery to make that call even though this test
        // stored no receipt.
        if (row.road == Road::deactivation) store->activeReceipt = world->nextLease;
        // A copy taken before the fault is planted; a reference would follow later writes and make
        // the comparison below meaningless.
        const Journal started = *store->journal;
        const std::size_t writesBefore = store->persisted.size();
        row.crash(*world, *store);

        TrustedActivationRollbackAuthorization authorization =
            fixtures::sampleRollbackAuthorization(plan, Action::deactivate, kNow);
        // The authorization has to name the mount that the world holds, so the sample's digest is
        // replaced by the one from the world's lease.
        authorization.mountIdentityDigest = world->nextLease.mountIdentityDigest;
        const auto run = [&](TrustedActivationAdminExecutor& executor) {
            if (row.road == Road::recoveryUndo) {
                static_cast<void>(executor.recovery(plan));
            } else {
                executor.deactivate(plan, authorization);
            }
        };

        std::exception_ptr failure;
        {
            // The inner scope destroys this executor before the repeat, as a process end would.
            // Its failpoint hook does nothing, so the row's fault is the one planned source of a
            // crash.
            TrustedActivationAdminExecutor dying(store, world, [] { return kNow; }, [](Point) {});
            try {
                run(dying);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // This must be fatal, because isCrash rethrows the pointer and std::rethrow_exception
        // requires a non-null one.
        ASSERT_TRUE(failure) << "the undo did not stop at the crash";
        EXPECT_TRUE(isCrash(failure)) << "the crash did not pass through";
        EXPECT_EQ(store->journal, started);
        // Checks each write made during the run, since comparing only the final journal would miss
        // a rollbackRequired entry that was later overwritten.
        for (std::size_t i = writesBefore; i < store->persisted.size(); ++i) {
            EXPECT_NE(store->persisted[i].phase, Phase::rollbackRequired);
        }

        // After the restart the undo runs again from the journal left.
        TrustedActivationAdminExecutor restarted(store, world, [] { return kNow; }, [](Point) {});
        ASSERT_NO_THROW(run(restarted));
        EXPECT_TRUE(world->isEmpty());
        EXPECT_EQ(store->activeReceipt, std::nullopt);
        // A finished undo keeps a journal, back at verifiedReady, rather than deleting it; the
        // assertion also guards the dereference that follows.
        ASSERT_TRUE(store->journal);
        EXPECT_EQ(store->journal->phase, Phase::verifiedReady);
    }
}

}  // namespace orvel::sync_model::trusted_activation_admin_undo_crash_tests
