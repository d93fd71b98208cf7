#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationControlAuthority.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProtectedControl.hpp"

namespace orvel::sync_model {

// The protected control over a control authority. Every request is checked
// against the canonical plan before it reaches the authority, and its answer
// after; nothing is asked of an authority that is not available
// (executorDisabled). Failures of the authority pass through unchanged.
class TrustedActivationProtectedControlAdapter final : public TrustedActivationProtectedControl {
public:
    explicit TrustedActivationProtectedControlAdapter(std::shared_ptr<TrustedActivationControlAuthority> authority);

    // "activate-" and 48 lowercase hexadecimal digits, at most 128 UTF-8 bytes;
    // otherwise invalidAdmission "protected control operation identity is
    // invalid".
    static void validateOperationID(std::string_view operationID);
    // Available, and the given digest is the plan's canonical digest;
    // otherwise executorDisabled or invalidAdmission "protected control
    // received a substituted activation plan digest".
    void requireExactPlanDigest(const TrustedActivationAdminPlan& plan, std::string_view planDigest) const;

    bool activationAdminAvailable() const override;
    void rederiveAuthorizedCallerBinding(const TrustedActivationAdminPlan& plan) override;
    TrustedActivationCompatibilityTransition compatibilityTransition(const TrustedActivationAdminPlan& plan) override;
    TrustedProtectedActivationAdmission requestAdmission(const TrustedActivationAdminPlan& plan,
                                                         const std::string& planDigest, const std::string& operationID,
                                                         const TrustedActivationCompatibilityTransition& transition) override;
    std::optional<TrustedProtectedActivationAdmission> discoverAdmission(
        const TrustedActivationAdminPlan& plan, const std::string& planDigest, const std::string& operationID,
        const TrustedActivationCompatibilityTransition& transition) override;
    void revalidateAdmission(const TrustedProtectedActivationAdmission& admission, const TrustedActivationAdminPlan& plan,
                             const std::string& planDigest,
                             const TrustedActivationCompatibilityTransition& transition) override;
    void cancelAdmission(const TrustedProtectedActivationAdmission& admission) override;
    bool admissionIsAbsent(const TrustedProtectedActivationAdmission& admission) override;
    TrustedActivationMountReceipt acquireLease(const TrustedActivationAdminPlan& plan,
                                               const TrustedProtectedActivationAdmission& admission,
                                               const TrustedActivationDeviceProbe& device) override;
    std::optional<TrustedActivationMountReceipt> discoverLease(const TrustedActivationAdminPlan& plan,
                                                               const TrustedProtectedActivationAdmission& admission,
                                                               const TrustedActivationDeviceProbe& device) override;
    void validateActive(const TrustedActivationAdminPlan& plan, const TrustedProtectedActivationAdmission& admission,
                        const TrustedActivationDeviceProbe& device, const TrustedActivationMountReceipt& mount,
                        const TrustedActivationCompatibilityTransition& transition) override;
    void releaseLease(const TrustedActivationMountReceipt& mount) override;
    bool leaseIsAbsent(const TrustedActivationMountReceipt& mount) override;
    void validateRollbackAuthorization(const TrustedActivationRollbackAuthorization& authorization,
                                       const TrustedActivationAdminPlan& plan,
                                       const TrustedActivationAdminJournal& journal) override;

private:
    void requireAvailable() const;

    const std::shared_ptr<TrustedActivationControlAuthority> authority_;
};

}  // namespace orvel::sync_model
