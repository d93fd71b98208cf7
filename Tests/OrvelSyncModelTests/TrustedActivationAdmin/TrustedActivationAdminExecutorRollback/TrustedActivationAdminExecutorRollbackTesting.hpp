#pragma once

// What the tests of the activation admin executor's rollbacks (deactivate,
// the retry of a required rollback, the recovery of a poisoned activation)
// share: an executor over a fake world and a journal store in memory on a
// clock they set, the journals in each phase with the parts they carry, the
// authorizations bound to a mount or not, and what a rollback leaves.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminExecutor.hpp"
#include "TestSupport/TrustedActivationAdminFakeWorld.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"
#include "TestSupport/TrustedActivationAdminMemoryJournalStore.hpp"

namespace trusted_activation_admin_rollback_tests {

// Which optional parts a journal in the rollback suites carries.
enum class ExecutorRollbackJournalParts { planOnly, operationOpened, admitted, attached, mounted };

// How an authorization binds the mount.
enum class ExecutorRollbackMountBinding { none, journalMount, otherMount };

class TrustedActivationAdminRollbackTest : public ::testing::Test {
public:
    using Executor = orvel::sync_model::TrustedActivationAdminExecutor;
    using Plan = orvel::sync_model::TrustedActivationAdminPlan;
    using Journal = orvel::sync_model::TrustedActivationAdminJournal;
    using Phase = orvel::sync_model::TrustedActivationAdminPhase;
    using Action = orvel::sync_model::TrustedActivationRollbackAction;
    using Authorization = orvel::sync_model::TrustedActivationRollbackAuthorization;
    using Error = orvel::sync_model::TrustedActivationAdminError;
    using World = orvel::test_support::activation_admin::TrustedActivationAdminFakeWorld;
    using Store = orvel::test_support::activation_admin::TrustedActivationAdminMemoryJournalStore;
    using Call = orvel::test_support::activation_admin::ActivationRunnerCall;
    using StoreCall = orvel::test_support::activation_admin::ActivationStoreCall;
    using Parts = ExecutorRollbackJournalParts;
    using Binding = ExecutorRollbackMountBinding;

    static constexpr std::int64_t startMs = 1'800'000'000'000;

    Plan plan = orvel::test_support::activation_admin::samplePlan();
    std::string planDigest = orvel::sync_model::validatedPlanDigest(plan);
    std::shared_ptr<World> world = std::make_shared<World>(plan);
    std::shared_ptr<Store> store = std::make_shared<Store>();
    std::int64_t clockMs = startMs;
    std::size_t failpointCalls = 0;
    Executor executor{store, world, [this] { return clockMs; }, [this](auto) { ++failpointCalls; }};

    static std::string digestOf(char c) { return orvel::test_support::activation_admin::digestOf(c); }

    // The journal of the plan in `phase`, carrying the parts the world's
    // sample records give; the two failure phases carry a failure digest.
    Journal journalOf(Phase phase, Parts parts) const {
        Journal journal;
        journal.planDigest = planDigest;
        journal.phase = phase;
        if (parts != Parts::planOnly) {
            journal.admissionOperationID = orvel::test_support::activation_admin::admissionOperationID(plan);
            journal.compatibilityTransition = world->transition;
        }
        if (parts == Parts::admitted || parts == Parts::attached || parts == Parts::mounted)
            journal.admission = world->nextAdmission;
        if (parts == Parts::attached || parts == Parts::mounted) journal.device = world->nextDevice;
        if (parts == Parts::mounted) journal.mount = world->nextLease;
        if (phase == Phase::rollbackRequired || phase == Phase::poisoned) journal.failureDigest = digestOf('9');
        return journal;
    }

    // The phase each operation starts from.
    static Phase phaseFor(Action action) {
        switch (action) {
            case Action::deactivate: return Phase::active;
            case Action::retryRollbackRequired: return Phase::rollbackRequired;
            case Action::recoverPoisoned: return Phase::poisoned;
        }
        return Phase::active;
    }

    // A complete activation in the world, its receipt published, and the
    // journal in the operation's phase naming all of it.
    Journal seedMounted(Action action) {
        world->seedFullActivation();
        store->activeReceipt = world->nextLease;
        store->journal = journalOf(phaseFor(action), Parts::mounted);
        return *store->journal;
    }

    Authorization authorizationFor(Action action, Binding binding) const {
        Authorization authorization =
            orvel::test_support::activation_admin::sampleRollbackAuthorization(plan, action, clockMs);
        if (binding == Binding::journalMount) authorization.mountIdentityDigest = world->nextLease.mountIdentityDigest;
        if (binding == Binding::otherMount) authorization.mountIdentityDigest = digestOf('1');
        return authorization;
    }

    void run(Action operation, const Authorization& authorization) {
        switch (operation) {
            case Action::deactivate: executor.deactivate(plan, authorization); return;
            case Action::retryRollbackRequired: executor.retryRollbackRequired(plan, authorization); return;
            case Action::recoverPoisoned: executor.recoverPoisoned(plan, authorization); return;
        }
    }

    // The operation's failure, or none when it succeeds.
    std::optional<Error> outcomeOf(Action operation, const Authorization& authorization) {
        try {
            run(operation, authorization);
        } catch (const Error& error) {
            return error;
        }
        return std::nullopt;
    }

    std::string storeTrace() const {
        std::string trace;
        for (const auto call : store->calls) {
            if (!trace.empty()) trace += ' ';
            trace += orvel::test_support::activation_admin::activationStoreCallName(call);
        }
        return trace;
    }

    // The resting state after a successful rollback.
    void expectRolledBack() const {
        Journal planOnly;
        planOnly.planDigest = planDigest;
        ASSERT_TRUE(store->journal.has_value());
        EXPECT_EQ(*store->journal, planOnly);
        EXPECT_FALSE(store->activeReceipt.has_value());
        EXPECT_TRUE(world->isEmpty());
        EXPECT_EQ(store->callsOutsideLock, 0u);
        EXPECT_EQ(failpointCalls, 0u);
    }

    // Nothing written, nothing undone, the signature never asked.
    void expectUntouched(const std::optional<Journal>& journalBefore) const {
        EXPECT_EQ(store->journal, journalBefore);
        EXPECT_TRUE(store->persisted.empty());
        EXPECT_EQ(store->count(StoreCall::clearActiveReceipt), 0u);
        EXPECT_EQ(world->count(Call::validateSignedRollbackAuthorization), 0u);
        for (const Call undo : {Call::unmountExact, Call::releaseProtectedLease, Call::detachExact,
                                Call::cancelProtectedAdmission})
            EXPECT_EQ(world->count(undo), 0u) << orvel::test_support::activation_admin::activationRunnerCallName(undo);
    }
};

}  // namespace trusted_activation_admin_rollback_tests
