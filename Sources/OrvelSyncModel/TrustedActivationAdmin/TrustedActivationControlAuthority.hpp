#pragma once

#include <optional>
#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournal.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCompatibilityTransition.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDeviceProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountReceipt.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationRollbackAuthorization.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedProtectedActivationAdmission.hpp"

namespace orvel::sync_model {

// The protected core's side of activation administration, as the protected
// control adapter reaches it. Nothing in this system implements it. Each
// member serves the protected control's member of the same name; its own
// failures reach the administrator unchanged.
//  - activationAdminAvailable: whether the protected control can be used now.
//  - rederiveAuthorizedCallerBinding: fails unless the calling administrator
//    is the caller authorised for the plan.
//  - compatibilityTransition: the compatibility transition receipt of the plan.
//  - requestAdmission / discoverAdmission: opens (or returns) the admission of
//    the operation ID for plan and transition / the one that exists, or none.
//  - revalidateAdmission: fails unless the admission is still valid.
//  - cancelAdmission / admissionIsAbsent: withdraws it / true once it is gone.
//  - acquireLease / discoverLease: acquires the protected lease for the
//    attached device and returns its mount receipt / the existing one, or none.
//  - validateActive: fails unless plan, admission, device, mount and
//    transition are still intact together.
//  - releaseLease / leaseIsAbsent: releases the lease / true once it is gone.
//  - validateRollbackAuthorization: fails unless the authorization is valid
//    for the plan and journal.
class TrustedActivationControlAuthority {
public:
    virtual ~TrustedActivationControlAuthority() = default;

    virtual bool activationAdminAvailable() const = 0;
    virtual void rederiveAuthorizedCallerBinding(const TrustedActivationAdminPlan& plan) = 0;
    virtual TrustedActivationCompatibilityTransition compatibilityTransition(const TrustedActivationAdminPlan& plan) = 0;
    virtual TrustedProtectedActivationAdmission requestAdmission(const TrustedActivationAdminPlan& plan,
                                                                 const std::string& planDigest,
                                                                 const std::string& operationID,
                                                                 const TrustedActivationCompatibilityTransition& transition) = 0;
    virtual std::optional<TrustedProtectedActivationAdmission> discoverAdmission(
        const TrustedActivationAdminPlan& plan, const std::string& planDigest, const std::string& operationID,
        const TrustedActivationCompatibilityTransition& transition) = 0;
    virtual void revalidateAdmission(const TrustedProtectedActivationAdmission& admission,
                                     const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                                     const TrustedActivationCompatibilityTransition& transition) = 0;
    virtual void cancelAdmission(const TrustedProtectedActivationAdmission& admission) = 0;
    virtual bool admissionIsAbsent(const TrustedProtectedActivationAdmission& admission) = 0;
    virtual TrustedActivationMountReceipt acquireLease(const TrustedActivationAdminPlan& plan,
                                                       const TrustedProtectedActivationAdmission& admission,
                                                       const TrustedActivationDeviceProbe& device) = 0;
    virtual std::optional<TrustedActivationMountReceipt> discoverLease(const TrustedActivationAdminPlan& plan,
                                                                       const TrustedProtectedActivationAdmission& admission,
                                                                       const TrustedActivationDeviceProbe& device) = 0;
    virtual void validateActive(const TrustedActivationAdminPlan& plan,
                                const TrustedProtectedActivationAdmission& admission,
                                const TrustedActivationDeviceProbe& device, const TrustedActivationMountReceipt& mount,
                                const TrustedActivationCompatibilityTransition& transition) = 0;
    virtual void releaseLease(const TrustedActivationMountReceipt& mount) = 0;
    virtual bool leaseIsAbsent(const TrustedActivationMountReceipt& mount) = 0;
    virtual void validateRollbackAuthorization(const TrustedActivationRollbackAuthorization& authorization,
                                               const TrustedActivationAdminPlan& plan,
                                               const TrustedActivationAdminJournal& journal) = 0;
};

}  // namespace orvel::sync_model
