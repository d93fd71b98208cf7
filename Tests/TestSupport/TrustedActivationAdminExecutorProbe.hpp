#pragma once

#include <exception>
#include <optional>
#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminExecutor.hpp"

namespace orvel::sync_model {

// Reaches the executor's shared checks and its reconciliation directly, for
// the executor suites (the executor names this type its friend). Each call
// runs outside the store's exclusive section.
struct TrustedActivationAdminExecutorProbe {
    static void validateAdmission(const TrustedActivationAdminExecutor& executor,
                                  const TrustedProtectedActivationAdmission& admission,
                                  const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                                  const TrustedActivationCompatibilityTransition& transition) {
        executor.validateAdmission(admission, plan, planDigest, transition);
    }

    static void checkMountReceipt(const TrustedActivationMountReceipt& receipt, const TrustedActivationAdminPlan& plan,
                                  const std::string& planDigest, const TrustedProtectedActivationAdmission& admission,
                                  const TrustedActivationDeviceProbe& device) {
        TrustedActivationAdminExecutor::checkMountReceipt(receipt, plan, planDigest, admission, device);
    }

    [[noreturn]] static void markRollbackRequired(TrustedActivationAdminExecutor& executor,
                                                  const TrustedActivationAdminJournal& journal,
                                                  const std::exception_ptr& failure) {
        executor.markRollbackRequired(journal, failure);
    }

    // The receipt of an active outcome, or none for `ready`.
    static std::optional<TrustedActivationMountReceipt> reconcile(TrustedActivationAdminExecutor& executor,
                                                                  const TrustedActivationAdminPlan& plan,
                                                                  const std::string& planDigest) {
        return executor.reconcile(plan, planDigest).active;
    }
};

}  // namespace orvel::sync_model
