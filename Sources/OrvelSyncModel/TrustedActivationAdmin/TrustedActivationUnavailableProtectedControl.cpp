/*
 * Refuses the operations of the protected control through one helper that throws executorDisabled.
 * Arguments are left unnamed because none is examined: valid and invalid input fail alike. No
 * state is kept, so calls may come in any order and repeating one changes nothing.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationUnavailableProtectedControl.hpp"

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {

namespace {

// One place for the refusal keeps the error identical across members. Since it never returns,
// members with a result type need no return statement.
[[noreturn]] void refuseUnavailableControl() { throw TrustedActivationAdminError::executorDisabled(); }

}  // namespace

// A normal return from a void check would read as success, so refusing has to be a throw.
void TrustedActivationUnavailableProtectedControl::rederiveAuthorizedCallerBinding(const TrustedActivationAdminPlan&) {
    refuseUnavailableControl();
}
TrustedActivationCompatibilityTransition TrustedActivationUnavailableProtectedControl::compatibilityTransition(
    const TrustedActivationAdminPlan&) {
    refuseUnavailableControl();
}
// No admission object is ever made here, so there is nothing to cancel after this fails.
TrustedProtectedActivationAdmission TrustedActivationUnavailableProtectedControl::requestAdmission(
    const TrustedActivationAdminPlan&, const std::string&, const std::string&,
    const TrustedActivationCompatibilityTransition&) {
    refuseUnavailableControl();
}
// Throws instead of returning an empty optional, which would be an answer about whether an
// admission exists.
std::optional<TrustedProtectedActivationAdmission> TrustedActivationUnavailableProtectedControl::discoverAdmission(
    const TrustedActivationAdminPlan&, const std::string&, const std::string&,
    const TrustedActivationCompatibilityTransition&) {
    refuseUnavailableControl();
}
void TrustedActivationUnavailableProtectedControl::revalidateAdmission(const TrustedProtectedActivationAdmission&,
                                                                       const TrustedActivationAdminPlan&,
                                                                       const std::string&,
                                                                       const TrustedActivationCompatibilityTransition&) {
    refuseUnavailableControl();
}
// Clean-up throws too. A caller running it from a destructor or a noexcept function has to catch
// the error, or the process ends.
void TrustedActivationUnavailableProtectedControl::cancelAdmission(const TrustedProtectedActivationAdmission&) {
    refuseUnavailableControl();
}
// Neither true nor false would be honest without an authority to ask: true would state that the
// admission is gone.
bool TrustedActivationUnavailableProtectedControl::admissionIsAbsent(const TrustedProtectedActivationAdmission&) {
    refuseUnavailableControl();
}
TrustedActivationMountReceipt TrustedActivationUnavailableProtectedControl::acquireLease(
    const TrustedActivationAdminPlan&, const TrustedProtectedActivationAdmission&, const TrustedActivationDeviceProbe&) {
    refuseUnavailableControl();
}
// As with admissions, an empty result would claim that a search took place and found no lease.
std::optional<TrustedActivationMountReceipt> TrustedActivationUnavailableProtectedControl::discoverLease(
    const TrustedActivationAdminPlan&, const TrustedProtectedActivationAdmission&, const TrustedActivationDeviceProbe&) {
    refuseUnavailableControl();
}
void TrustedActivationUnavailableProtectedControl::validateActive(const TrustedActivationAdminPlan&,
                                                                  const TrustedProtectedActivationAdmission&,
                                                                  const TrustedActivationDeviceProbe&,
                                                                  const TrustedActivationMountReceipt&,
                                                                  const TrustedActivationCompatibilityTransition&) {
    refuseUnavailableControl();
}
// The receipt's lease is left as it was; returning quietly would let a caller believe it had been
// given up.
void TrustedActivationUnavailableProtectedControl::releaseLease(const TrustedActivationMountReceipt&) {
    refuseUnavailableControl();
}
bool TrustedActivationUnavailableProtectedControl::leaseIsAbsent(const TrustedActivationMountReceipt&) {
    refuseUnavailableControl();
}
// The journal is neither read nor changed, so a refused rollback leaves the caller's record as it
// stood.
void TrustedActivationUnavailableProtectedControl::validateRollbackAuthorization(
    const TrustedActivationRollbackAuthorization&, const TrustedActivationAdminPlan&,
    const TrustedActivationAdminJournal&) {
    refuseUnavailableControl();
}

}  // namespace orvel::sync_model
