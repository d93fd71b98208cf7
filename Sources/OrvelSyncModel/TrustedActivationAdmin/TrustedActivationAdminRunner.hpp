/*
 * An interface of pure virtual calls through which an activation is carried out and undone; it
 * holds no state, so facts travel only in arguments and results. The parameter types shape the
 * order of calls: an admission needs the transition, a mount needs a device probe, and the lease
 * needs both the admission and the probe. The lease's receipt is then required to validate or
 * release it. Requesting, attaching, mounting and leasing each have a discover twin with the same
 * arguments, so a caller can look for an earlier effect instead of repeating it.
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

// Every effect and observation of the activation executor. The executor
// decides and journals; it never acts on the system itself. It checks every
// admission, device probe and mount receipt returned here, and after each
// withdrawal (cancel, release, unmount, detach) asks the matching observation
// whether the effect is gone. Every call may fail.
class TrustedActivationAdminRunner {
public:
    // Lets an implementation be destroyed through a pointer to this base, which would otherwise be
    // undefined behaviour.
    virtual ~TrustedActivationAdminRunner() = default;

    // With no result to return, a refusal can only be reported by throwing; the same holds for the
    // other void calls.
    virtual void rederiveSignedCodeIdentity(const TrustedActivationAdminPlan& plan) = 0;
    virtual TrustedActivationCompatibilityTransition compatibilityTransition(const TrustedActivationAdminPlan& plan) = 0;
    // The plan digest and the operation ID are both plain strings side by side, so swapping them
    // would still compile.
    virtual TrustedProtectedActivationAdmission requestProtectedAdmission(
        const TrustedActivationAdminPlan& plan, const std::string& planDigest, const std::string& operationID,
        const TrustedActivationCompatibilityTransition& transition) = 0;
    // An empty result says that no admission was found, which differs from a throw, where the
    // question stays unanswered.
    virtual std::optional<TrustedProtectedActivationAdmission> discoverProtectedAdmission(
        const TrustedActivationAdminPlan& plan, const std::string& planDigest, const std::string& operationID,
        const TrustedActivationCompatibilityTransition& transition) = 0;
    virtual void revalidateProtectedAdmission(const TrustedProtectedActivationAdmission& admission,
                                              const TrustedActivationAdminPlan& plan, const std::string& planDigest,
                                              const TrustedActivationCompatibilityTransition& transition) = 0;
    virtual void cancelProtectedAdmission(const TrustedProtectedActivationAdmission& admission) = 0;
    // True means gone, the opposite sense to `discoverExactMount`, where true means the mount is
    // there.
    virtual bool protectedAdmissionIsAbsent(const TrustedProtectedActivationAdmission& admission) = 0;
    virtual TrustedActivationDeviceProbe attachReadonlyNoAutoMount(const TrustedActivationAdminPlan& plan) = 0;
    virtual std::optional<TrustedActivationDeviceProbe> discoverAttachedDevice(
        const TrustedActivationAdminPlan& plan) = 0;
    // Takes no device probe, so it can run before anything is attached.
    virtual void validateFSKitMountReadiness(const TrustedActivationAdminPlan& plan) = 0;
    virtual void mountExactFSKit(const TrustedActivationAdminPlan& plan,
                                 const TrustedActivationDeviceProbe& device) = 0;
    // Mounting yields no receipt, so this is how a mount is confirmed; after `unmountExact` the
    // wanted answer is false.
    virtual bool discoverExactMount(const TrustedActivationAdminPlan& plan,
                                    const TrustedActivationDeviceProbe& device) = 0;
    // One call covers both the mount check and the lease, so a single receipt stands for the two.
    virtual TrustedActivationMountReceipt verifyMountAndAcquireProtectedLease(
        const TrustedActivationAdminPlan& plan, const TrustedProtectedActivationAdmission& admission,
        const TrustedActivationDeviceProbe& device) = 0;
    virtual std::optional<TrustedActivationMountReceipt> discoverProtectedLease(
        const TrustedActivationAdminPlan& plan, const TrustedProtectedActivationAdmission& admission,
        const TrustedActivationDeviceProbe& device) = 0;
    virtual void validateActive(const TrustedActivationAdminPlan& plan,
                                const TrustedProtectedActivationAdmission& admission,
                                const TrustedActivationDeviceProbe& device, const TrustedActivationMountReceipt& mount,
                                const TrustedActivationCompatibilityTransition& transition) = 0;
    virtual void releaseProtectedLease(const TrustedActivationMountReceipt& mount) = 0;
    virtual bool protectedLeaseIsAbsent(const TrustedActivationMountReceipt& mount) = 0;
    virtual void validateSignedRollbackAuthorization(const TrustedActivationRollbackAuthorization& authorization,
                                                     const TrustedActivationAdminPlan& plan,
                                                     const TrustedActivationAdminJournal& journal) = 0;
    // Comes before `detachExact`, because a mounted file system keeps its device in use.
    virtual void unmountExact(const TrustedActivationDeviceProbe& device) = 0;
    virtual void detachExact(const TrustedActivationDeviceProbe& device) = 0;
};

}  // namespace orvel::sync_model
