/*
 * Lets code written against the protected control interface run where nothing can grant admissions
 * or leases. A caller can ask for availability first and get a plain false; going on regardless
 * ends in an exception from whichever member it calls. The class adds no data members, so one
 * object can serve any number of callers.
 */
#pragma once

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProtectedControl.hpp"

namespace orvel::sync_model {

// The protected control when no authority exists: never available, and every
// other member fails with executorDisabled and does nothing else.
class TrustedActivationUnavailableProtectedControl final : public TrustedActivationProtectedControl {
public:
    // The one member that returns normally. The answer is constant, so it need not be asked again
    // for the same object.
    bool activationAdminAvailable() const override { return false; }
    void rederiveAuthorizedCallerBinding(const TrustedActivationAdminPlan& plan) override;
    // The transition passed to the admission members and validateActive cannot come from this
    // object, since this call throws.
    TrustedActivationCompatibilityTransition compatibilityTransition(const TrustedActivationAdminPlan& plan) override;
    TrustedProtectedActivationAdmission requestAdmission(const TrustedActivationAdminPlan& plan,
                                                         const std::string& planDigest, const std::string& operationID,
                                                         const TrustedActivationCompatibilityTransition& transition) override;
    // Callers must not treat the exception as "not found"; the optional is never filled or
    // returned empty here.
    std::optional<TrustedProtectedActivationAdmission> discoverAdmission(
        const TrustedActivationAdminPlan& plan, const std::string& planDigest, const std::string& operationID,
        const TrustedActivationCompatibilityTransition& transition) override;
    void revalidateAdmission(const TrustedProtectedActivationAdmission& admission, const TrustedActivationAdminPlan& plan,
                             const std::string& planDigest,
                             const TrustedActivationCompatibilityTransition& transition) override;
    void cancelAdmission(const TrustedProtectedActivationAdmission& admission) override;
    // The exception leaves the question open, so it must not be counted as proof of absence.
    bool admissionIsAbsent(const TrustedProtectedActivationAdmission& admission) override;
    // Throws before any receipt exists, so a caller has no new lease to release after the failure.
    TrustedActivationMountReceipt acquireLease(const TrustedActivationAdminPlan& plan,
                                               const TrustedProtectedActivationAdmission& admission,
                                               const TrustedActivationDeviceProbe& device) override;
    std::optional<TrustedActivationMountReceipt> discoverLease(const TrustedActivationAdminPlan& plan,
                                                               const TrustedProtectedActivationAdmission& admission,
                                                               const TrustedActivationDeviceProbe& device) override;
    void validateActive(const TrustedActivationAdminPlan& plan, const TrustedProtectedActivationAdmission& admission,
                        const TrustedActivationDeviceProbe& device, const TrustedActivationMountReceipt& mount,
                        const TrustedActivationCompatibilityTransition& transition) override;
    // Not noexcept, and it does throw: clean-up code that calls it needs a handler.
    void releaseLease(const TrustedActivationMountReceipt& mount) override;
    bool leaseIsAbsent(const TrustedActivationMountReceipt& mount) override;
    // Final, like the class itself, in effect: no subclass can turn this refusal into an
    // acceptance.
    void validateRollbackAuthorization(const TrustedActivationRollbackAuthorization& authorization,
                                       const TrustedActivationAdminPlan& plan,
                                       const TrustedActivationAdminJournal& journal) override;
};

}  // namespace orvel::sync_model
