// Other failures inside and before the rollback: those during it leave
// rollback-required, a failed marking write answers the store's failure, a
// device of another cartridge is not detached, and those before it pass
// through and write nothing.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationAdminExecutorRollback/TrustedActivationAdminExecutorRollbackTesting.hpp"

namespace trusted_activation_admin_rollback_tests {

// Injects failures into the runner and the store and checks what the caller sees against what the
// journal keeps. Once withdrawing has begun, the caller gets one general rollbackFailed while the
// journal records the digest of the real cause; before that point, the original error reaches the
// caller as it is. If the marking write fails too, the store's error is the answer and the journal
// stays as it was. The table tests make a new world, store and executor for each row, so that an
// injected failure cannot carry over into the next.
TEST_F(TrustedActivationAdminRollbackTest, FailuresDuringTheRollbackLeaveRollbackRequired) {
    struct Row {
        const char* name;
        std::function<void(World&, Store&)> arrange;
        // The failure whose digest the journal records.
        Error recorded;
        // Tells whether the rollback had got past clearing the receipt when it failed.
        bool receiptCleared;
    };
    // Only the row whose final write fails has lost its receipt, because clearing comes just
    // before that write. Its failure is limited to one persist: the plan-only write fails and the
    // marking write after it goes through, without which the marked journal expected below could
    // not be stored.
    const std::vector<Row> rows{
        {"DetachRefused",
         [](World& w, Store&) { w.fail(Call::detachExact, Error::commandFailed("detach refused")); },
         Error::commandFailed("detach refused"), false},
        {"ReceiptNotCleared",
         [](World&, Store& s) { s.fail(StoreCall::clearActiveReceipt, Error::commandFailed("receipt busy")); },
         Error::commandFailed("receipt busy"), false},
        {"PlanOnlyJournalNotWritten",
         [](World&, Store& s) { s.fail(StoreCall::persist, Error::commandFailed("disk full"), 1); },
         Error::commandFailed("disk full"), true},
        // Effects may already be withdrawn when the control goes away, so the
        // journal can no longer claim an active volume.
        {"ControlUnavailableWhileWithdrawing",
         [](World& w, Store&) { w.fail(Call::cancelProtectedAdmission, Error::executorDisabled()); },
         Error::executorDisabled(), false},
        {"AdmissionQueryFails",
         [](World& w, Store&) {
             // The cancellation itself is not made to fail, only the query that confirms it. An
             // unconfirmed withdrawal counts as a failed one, and the receipt stays.
             w.fail(Call::protectedAdmissionIsAbsent, Error::commandFailed("admission query failed"));
         },
         Error::commandFailed("admission query failed"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // World and store must be replaced before the executor is built, since it is given these
        // pointers, and before seedMounted, which has to fill the same objects the executor will
        // use.
        world = std::make_shared<World>(plan);
        store = std::make_shared<Store>();
        Executor fresh{store, world, [this] { return clockMs; }, [](auto) {}};
        const Journal started = seedMounted(Action::deactivate);
        row.arrange(*world, *store);
        try {
            fresh.deactivate(plan, authorizationFor(Action::deactivate, Binding::journalMount));
            // This records a failure without leaving the test, so the journal and receipt checks
            // below still run for the row.
            ADD_FAILURE() << "deactivation succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::rollbackFailed("partial activation rollback failed")) << error.what();
        }
        // Only the phase and the failure digest may differ from the starting journal. The mount
        // and the other parts stay recorded even if some were already withdrawn, which leaves a
        // later retry the names it needs.
        Journal marked = started;
        marked.phase = Phase::rollbackRequired;
        marked.failureDigest = Executor::failureDigest(row.recorded);
        EXPECT_EQ(store->journal, marked);
        EXPECT_EQ(store->activeReceipt.has_value(), !row.receiptCleared);
    }
}

TEST_F(TrustedActivationAdminRollbackTest, AFailedMarkingWriteReturnsTheStoresFailure) {
    const Journal started = seedMounted(Action::deactivate);
    world->fail(Call::detachExact, Error::commandFailed("detach refused"));
    // No count is given here, unlike in the table above, and the write that fails is the one meant
    // to mark the journal after the refused detach.
    store->fail(StoreCall::persist, Error::commandFailed("disk full"));

    const std::optional<Error> failure =
        outcomeOf(Action::deactivate, authorizationFor(Action::deactivate, Binding::journalMount));

    ASSERT_TRUE(failure.has_value());
    // The store's error takes the place of both the detach failure and the general rollbackFailed,
    // so the caller learns that the journal was not marked.
    EXPECT_EQ(*failure, Error::commandFailed("disk full")) << failure->what();
    EXPECT_EQ(store->journal, started);
    EXPECT_EQ(store->activeReceipt, world->nextLease);
    // Cancelling comes after detaching, so a refused detach must keep the admission in place.
    EXPECT_EQ(world->count(Call::cancelProtectedAdmission), 0u);
}

TEST_F(TrustedActivationAdminRollbackTest, DiscoveredDeviceOfAnotherCartridgeIsNotDetached) {
    world->admissions = {world->nextAdmission};
    // Changed before the device is put into the world, so that discovery returns the altered one.
    world->nextDevice.cartridgeBindingDigest = digestOf('0');
    world->devices = {world->nextDevice};
    // This journal names no device, which forces the retry to discover one and to check what it
    // finds.
    const Journal started = journalOf(Phase::rollbackRequired, Parts::operationOpened);
    store->journal = started;
    std::optional<Error> deviceFailure;
    try {
        // Calling the check directly yields the very error whose digest the journal should hold,
        // so the test does not have to repeat its wording.
        orvel::sync_model::validateAttachedDevice(world->nextDevice, plan);
    } catch (const Error& error) {
        deviceFailure = error;
    }
    ASSERT_TRUE(deviceFailure.has_value()) << "the altered device must fail its check";

    const std::optional<Error> failure =
        outcomeOf(Action::retryRollbackRequired, authorizationFor(Action::retryRollbackRequired, Binding::none));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, Error::rollbackFailed("partial activation rollback failed"));
    // The phase was rollbackRequired from the start, so only the failure digest changes.
    Journal marked = started;
    marked.failureDigest = Executor::failureDigest(*deviceFailure);
    EXPECT_EQ(store->journal, marked);
    EXPECT_EQ(world->count(Call::detachExact), 0u);
    EXPECT_EQ(world->count(Call::cancelProtectedAdmission), 0u);
    EXPECT_EQ(world->devices.size(), 1u);
}

TEST_F(TrustedActivationAdminRollbackTest, FailuresBeforeTheRollbackPassThroughAndWriteNothing) {
    struct Row {
        const char* name;
        std::function<void(World&, Store&)> arrange;
        Error expected;
    };
    // The first row raises the same executorDisabled that leaves rollback-required when it comes
    // from cancelProtectedAdmission. Here it comes from validating the signature, before anything
    // was withdrawn, so the journal may go on claiming an active volume.
    const std::vector<Row> rows{
        {"SignatureRefused",
         [](World& w, Store&) { w.fail(Call::validateSignedRollbackAuthorization, Error::executorDisabled()); },
         Error::executorDisabled()},
        {"JournalUnreadable",
         [](World&, Store& s) { s.fail(StoreCall::load, Error::poisoned("journal bytes are not canonical")); },
         Error::poisoned("journal bytes are not canonical")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        world = std::make_shared<World>(plan);
        store = std::make_shared<Store>();
        Executor fresh{store, world, [this] { return clockMs; }, [](auto) {}};
        const Journal started = seedMounted(Action::deactivate);
        row.arrange(*world, *store);
        try {
            fresh.deactivate(plan, authorizationFor(Action::deactivate, Binding::journalMount));
            ADD_FAILURE() << "deactivation succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, row.expected) << error.what();
        }
        EXPECT_EQ(store->journal, started);
        // The journal comparison alone would miss a write of identical content; the empty list of
        // writes rules that out.
        EXPECT_TRUE(store->persisted.empty());
        EXPECT_EQ(store->activeReceipt, world->nextLease);
        EXPECT_FALSE(world->isEmpty());
    }
}

}  // namespace trusted_activation_admin_rollback_tests
