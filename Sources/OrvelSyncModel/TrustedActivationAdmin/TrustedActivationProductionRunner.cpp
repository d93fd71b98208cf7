/*
 * Gives every requirement defined here the same body, a call to one helper that throws
 * executorDisabled. Control never gets past that first statement, no argument is examined, and the
 * order in which a caller invokes the methods makes no difference. The constructor only stores its
 * three collaborators, and a compile-time check ties these bodies to the switch in the header.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProductionRunner.hpp"

#include <utility>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {

namespace {

// Setting the switch to true stops compilation here, so it cannot be turned on while the bodies
// below still only refuse.
static_assert(!TrustedActivationProductionRunner::runtimeActivationEnabled,
              "the production runner performs no activation effect");

// Every requirement ends here before touching anything.
[[noreturn]] void refuseDisabledRuntimeActivation() { throw TrustedActivationAdminError::executorDisabled(); }

}  // namespace

// Takes shared ownership by moving the pointers in. None is checked for null, which does no harm
// at this point because no method here dereferences them.
TrustedActivationProductionRunner::TrustedActivationProductionRunner(
    std::shared_ptr<TrustedActivationProtectedControl> control,
    std::shared_ptr<const TrustedActivationCommandExecuting> commands, std::shared_ptr<TrustedActivationOSProbing> probes)
    : control_(std::move(control)), commands_(std::move(commands)), probes_(std::move(probes)) {}

void TrustedActivationProductionRunner::rederiveSignedCodeIdentity(const TrustedActivationAdminPlan&) {
    refuseDisabledRuntimeActivation();
}
// A value-returning method needs no return statement here because the helper is marked noreturn.
// If the helper could return, flowing off the end of this body would be undefined behaviour.
TrustedActivationCompatibilityTransition TrustedActivationProductionRunner::compatibilityTransition(
    const TrustedActivationAdminPlan&) {
    refuseDisabledRuntimeActivation();
}
TrustedProtectedActivationAdmission TrustedActivationProductionRunner::requestProtectedAdmission(
    const TrustedActivationAdminPlan&, const std::string&, const std::string&,
    const TrustedActivationCompatibilityTransition&) {
    refuseDisabledRuntimeActivation();
}
// Throws instead of returning an empty optional, so a disabled runner is not mistaken for a search
// that found nothing.
std::optional<TrustedProtectedActivationAdmission> TrustedActivationProductionRunner::discoverProtectedAdmission(
    const TrustedActivationAdminPlan&, const std::string&, const std::string&,
    const TrustedActivationCompatibilityTransition&) {
    refuseDisabledRuntimeActivation();
}
// A normal return from a void check would read as acceptance, so the refusal has to be an
// exception.
void TrustedActivationProductionRunner::revalidateProtectedAdmission(const TrustedProtectedActivationAdmission&,
                                                                     const TrustedActivationAdminPlan&,
                                                                     const std::string&,
                                                                     const TrustedActivationCompatibilityTransition&) {
    refuseDisabledRuntimeActivation();
}
void TrustedActivationProductionRunner::cancelProtectedAdmission(const TrustedProtectedActivationAdmission&) {
    refuseDisabledRuntimeActivation();
}
// Answers neither true nor false; a caller that needs proof of absence gets an exception and
// learns nothing about the admission.
bool TrustedActivationProductionRunner::protectedAdmissionIsAbsent(const TrustedProtectedActivationAdmission&) {
    refuseDisabledRuntimeActivation();
}
// No device probe comes out of this call, so a caller has nothing from it to pass to the mount,
// unmount or detach calls.
TrustedActivationDeviceProbe TrustedActivationProductionRunner::attachReadonlyNoAutoMount(
    const TrustedActivationAdminPlan&) {
    refuseDisabledRuntimeActivation();
}
std::optional<TrustedActivationDeviceProbe> TrustedActivationProductionRunner::discoverAttachedDevice(
    const TrustedActivationAdminPlan&) {
    refuseDisabledRuntimeActivation();
}
void TrustedActivationProductionRunner::validateFSKitMountReadiness(const TrustedActivationAdminPlan&) {
    refuseDisabledRuntimeActivation();
}
void TrustedActivationProductionRunner::mountExactFSKit(const TrustedActivationAdminPlan&,
                                                        const TrustedActivationDeviceProbe&) {
    refuseDisabledRuntimeActivation();
}
// False would claim that the mount was looked for and is missing; the exception makes no such
// claim.
bool TrustedActivationProductionRunner::discoverExactMount(const TrustedActivationAdminPlan&,
                                                           const TrustedActivationDeviceProbe&) {
    refuseDisabledRuntimeActivation();
}
// No receipt is produced, so the caller holds nothing that it would later have to release.
TrustedActivationMountReceipt TrustedActivationProductionRunner::verifyMountAndAcquireProtectedLease(
    const TrustedActivationAdminPlan&, const TrustedProtectedActivationAdmission&, const TrustedActivationDeviceProbe&) {
    refuseDisabledRuntimeActivation();
}
std::optional<TrustedActivationMountReceipt> TrustedActivationProductionRunner::discoverProtectedLease(
    const TrustedActivationAdminPlan&, const TrustedProtectedActivationAdmission&, const TrustedActivationDeviceProbe&) {
    refuseDisabledRuntimeActivation();
}
void TrustedActivationProductionRunner::validateActive(const TrustedActivationAdminPlan&,
                                                       const TrustedProtectedActivationAdmission&,
                                                       const TrustedActivationDeviceProbe&,
                                                       const TrustedActivationMountReceipt&,
                                                       const TrustedActivationCompatibilityTransition&) {
    refuseDisabledRuntimeActivation();
}
void TrustedActivationProductionRunner::releaseProtectedLease(const TrustedActivationMountReceipt&) {
    refuseDisabledRuntimeActivation();
}
bool TrustedActivationProductionRunner::protectedLeaseIsAbsent(const TrustedActivationMountReceipt&) {
    refuseDisabledRuntimeActivation();
}
void TrustedActivationProductionRunner::validateSignedRollbackAuthorization(const TrustedActivationRollbackAuthorization&,
                                                                            const TrustedActivationAdminPlan&,
                                                                            const TrustedActivationAdminJournal&) {
    refuseDisabledRuntimeActivation();
}
// The undoing calls refuse like the others. Code that unwinds a failed activation through this
// runner must expect executorDisabled here and in the detach call too.
void TrustedActivationProductionRunner::unmountExact(const TrustedActivationDeviceProbe&) {
    refuseDisabledRuntimeActivation();
}
void TrustedActivationProductionRunner::detachExact(const TrustedActivationDeviceProbe&) {
    refuseDisabledRuntimeActivation();
}

}  // namespace orvel::sync_model
