#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminFailpoint.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournal.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournalStore.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPhase.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminRunner.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCompatibilityTransition.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDeviceProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountReceipt.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationRollbackAction.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationRollbackAuthorization.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedProtectedActivationAdmission.hpp"

namespace orvel::sync_model {

// The driver of the activation administrator. It decides and journals; every
// effect goes through the runner and every persistent state through the store.
// Each operation runs as one body inside the store's exclusive section, so one
// executor may be shared; it keeps no mutable state of its own.
class TrustedActivationAdminExecutor {
public:
    using Clock = std::function<std::int64_t()>;
    using FailpointHook = std::function<void(TrustedActivationAdminFailpoint)>;

    TrustedActivationAdminExecutor(std::shared_ptr<TrustedActivationAdminJournalStore> store,
                                   std::shared_ptr<TrustedActivationAdminRunner> runner, Clock nowMs,
                                   FailpointHook failpoint);

    // Settles an interrupted activation of the plan (undoing it, or completing
    // a published one) without starting a new one.
    void recovery(const TrustedActivationAdminPlan& plan);
    // Brings the plan to an active volume, or confirms the active one.
    TrustedActivationMountReceipt activate(const TrustedActivationAdminPlan& plan);
    // The three operations that leave `active`, `rollbackRequired` and
    // `poisoned` under a signed rollback authorization.
    void deactivate(const TrustedActivationAdminPlan& plan, const TrustedActivationRollbackAuthorization& authorization);
    void retryRollbackRequired(const TrustedActivationAdminPlan& plan,
                               const TrustedActivationRollbackAuthorization& authorization);
    void recoverPoisoned(const TrustedActivationAdminPlan& plan,
                         const TrustedActivationRollbackAuthorization& authorization);

    // The SHA-256 hex digest of the failure's textual description.
    static std::string failureDigest(const std::exception& failure);
    static std::string failureDigest(const std::exception_ptr& failure);

private:
    // Whether the failure is a simulated crash of a test (the executor's own
    // failpoint or the state directory's dying process). A crash settles
    // nothing: no clean-up path may write a journal for it.
    static bool isSimulatedCrash(const std::exception_ptr& failure);

    struct RecoveryOutcome {
        // Set: the journal records a complete activation with this receipt.
        // Empty: nothing of the plan is active; activation may start afresh.
        std::optional<TrustedActivationMountReceipt> active;
    };

    RecoveryOutcome reconcile(const TrustedActivationAdminPlan& plan, const std::string& planDigest);
    void validateAdmission(const TrustedProtectedActivationAdmission& admission,
                           const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                           const TrustedActivationCompatibilityTransition& transition) const;
    static void checkMountReceipt(const TrustedActivationMountReceipt& receipt, const TrustedActivationAdminPlan& plan,
                                  const std::string& planDigest, const TrustedProtectedActivationAdmission& admission,
                                  const TrustedActivationDeviceProbe& device);
    [[noreturn]] void markRollbackRequired(const TrustedActivationAdminJournal& journal,
                                           const std::exception_ptr& failure);

    // Rules 1 to 7 of the admission check: the admission's binding to the
    // plan, its digest and the transition receipt, without the time window.
    static void checkAdmissionBinding(const TrustedProtectedActivationAdmission& admission,
                                      const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                                      const TrustedActivationCompatibilityTransition& transition);

    // The undo steps. Each asks for the withdrawal and then confirms it with
    // the matching discovery or absence question, failing with commandFailed
    // when the effect is still there.
    void withdrawAdmission(const TrustedProtectedActivationAdmission& admission);
    // Does nothing when the device is not mounted exactly.
    void unmountDevice(const TrustedActivationAdminPlan& plan, const TrustedActivationDeviceProbe& device);
    void releaseLease(const TrustedActivationMountReceipt& mount);
    void detachDevice(const TrustedActivationAdminPlan& plan, const TrustedActivationDeviceProbe& device);
    // Persists the plan-only journal of `planDigest`.
    void resetToPlanOnly(const std::string& planDigest);
    // Persists `journal` in phase `poisoned` with the failure's digest and
    // fails with poisoned(text); a failing persist fails with its own error.
    [[noreturn]] void poisonJournal(const TrustedActivationAdminJournal& journal, const std::exception_ptr& failure,
                                    const std::string& text);

    // Reconciliation of the phases that undo an interrupted activation.
    RecoveryOutcome undoInterrupted(const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                                    const TrustedActivationAdminJournal& journal);
    RecoveryOutcome reconcileLeaseAcquired(const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                                           const TrustedActivationAdminJournal& journal);
    RecoveryOutcome confirmActive(const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                                  const TrustedActivationAdminJournal& journal);

    // Lets the test suites reach the shared checks directly.
    friend struct TrustedActivationAdminExecutorProbe;

    // Authorized rollback: the journal of the plan in exactly `phase`, of a
    // valid shape, or invalidAdmission(refusal) with nothing written.
    TrustedActivationAdminJournal loadJournalForRollback(const std::string& planDigest,
                                                         TrustedActivationAdminPhase phase, const char* refusal);
    // Binding, refresh, authorization, signature and rollback of a retry or
    // a poison recovery, all judged against the refreshed journal.
    void rollbackRefreshedJournal(const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                                  const TrustedActivationAdminJournal& journal,
                                  const TrustedActivationRollbackAuthorization& authorization,
                                  TrustedActivationRollbackAction action);
    // Records a protected lease that the runner still finds for a mount-less
    // attached journal, and returns the journal the rollback acts on.
    TrustedActivationAdminJournal refreshRollbackJournal(const TrustedActivationAdminJournal& journal,
                                                         const TrustedActivationAdminPlan& plan,
                                                         const std::string& planDigest);
    void checkRollbackAuthorization(const TrustedActivationRollbackAuthorization& authorization,
                                    TrustedActivationRollbackAction action, const TrustedActivationAdminPlan& plan,
                                    const std::string& planDigest, const TrustedActivationAdminJournal& journal) const;
    // Withdraws every effect the journal names or the runner finds, then
    // clears the active receipt and rests on the plan-only journal; any
    // failure leaves the journal `rollbackRequired`.
    void performRollback(const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                         const TrustedActivationAdminJournal& journal);

    std::shared_ptr<TrustedActivationAdminJournalStore> store_;
    std::shared_ptr<TrustedActivationAdminRunner> runner_;
    Clock nowMs_;
    FailpointHook failpoint_;
};

}  // namespace orvel::sync_model
