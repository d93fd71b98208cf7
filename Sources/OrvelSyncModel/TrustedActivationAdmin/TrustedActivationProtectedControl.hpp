/*
 * Sets the abstract boundary between activation code and whatever decides on admissions and
 * leases. Values flow from call to call: a transition goes into the admission calls, an admission
 * and a device go into the lease calls, and the receipt goes into the active check and the
 * release. The discover calls take the same inputs as their request or acquire counterparts but
 * may give back no value.
 */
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

// Everything the activation administrator asks of the protected core. The
// adapter over a control authority binds every request and answer to the
// canonical plan; the unavailable control refuses everything.
class TrustedActivationProtectedControl {
public:
    // Implementations are held through shared pointers to this base, so destruction through a base
    // pointer must reach the derived class.
    virtual ~TrustedActivationProtectedControl() = default;

    // In the adapter this is the one override that reports unavailability as false; its other
    // overrides throw executorDisabled.
    virtual bool activationAdminAvailable() const = 0;
    // Returns nothing, so a failure can be signalled only by throwing.
    virtual void rederiveAuthorizedCallerBinding(const TrustedActivationAdminPlan& plan) = 0;
    virtual TrustedActivationCompatibilityTransition compatibilityTransition(const TrustedActivationAdminPlan& plan) = 0;
    // The digest travels beside the plan so that an implementation can compare the two; the
    // adapter refuses a pair that does not match.
    virtual TrustedProtectedActivationAdmission requestAdmission(const TrustedActivationAdminPlan& plan,
                                                                 const std::string& planDigest,
                                                                 const std::string& operationID,
                                                                 const TrustedActivationCompatibilityTransition& transition) = 0;
    // The adapter passes an empty result through unchanged, but throws if an admission is found
    // that names another transition.
    virtual std::optional<TrustedProtectedActivationAdmission> discoverAdmission(
        const TrustedActivationAdminPlan& plan, const std::string& planDigest, const std::string& operationID,
        const TrustedActivationCompatibilityTransition& transition) = 0;
    // Takes no operation identity; the adapter compares the admission with the plan digest and the
    // transition instead.
    virtual void revalidateAdmission(const TrustedProtectedActivationAdmission& admission,
                                     const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                                     const TrustedActivationCompatibilityTransition& transition) = 0;
    // Neither plan nor digest comes with the admission, so the adapter checks only availability
    // before forwarding.
    virtual void cancelAdmission(const TrustedProtectedActivationAdmission& admission) = 0;
    virtual bool admissionIsAbsent(const TrustedProtectedActivationAdmission& admission) = 0;
    // Takes no digest either: the adapter computes it from the plan and compares it with the one
    // in the admission.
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
    // For the adapter, both the authorization and the journal must carry the digest of this plan.
    virtual void validateRollbackAuthorization(const TrustedActivationRollbackAuthorization& authorization,
                                               const TrustedActivationAdminPlan& plan,
                                               const TrustedActivationAdminJournal& journal) = 0;
};

}  // namespace orvel::sync_model
