/*
 * Refuses operating system probes without touching a disk or mount. The members share one throwing
 * helper, except classifyDevice, which must give its refusal as a value.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationUnavailableOSProbes.hpp"

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {

namespace {

// Being noreturn lets members with a result type end in this call without a return statement.
[[noreturn]] void refuseUnavailableProbes() { throw TrustedActivationAdminError::executorDisabled(); }

}  // namespace

std::set<std::string> TrustedActivationUnavailableOSProbes::attachedWholeDisks() { refuseUnavailableProbes(); }

TrustedActivationDeviceClassification TrustedActivationUnavailableOSProbes::classifyDevice(
    const std::string&, const TrustedActivationAdminPlan&) noexcept {
    // The member is noexcept, so a throw would end the process through std::terminate. Every disk
    // gets this same classification, whatever its name or the plan, so it says nothing about the
    // disk's real content.
    return TrustedActivationDeviceClassification::corruptedIntendedCartridge();
}

void TrustedActivationUnavailableOSProbes::validateExactMountTarget() { refuseUnavailableProbes(); }

bool TrustedActivationUnavailableOSProbes::exactMountIsPresent(const TrustedActivationAdminPlan&,
                                                               const TrustedActivationDeviceProbe&) {
    refuseUnavailableProbes();
}

void TrustedActivationUnavailableOSProbes::validateExactMountReceipt(const TrustedActivationMountReceipt&,
                                                                     const TrustedActivationAdminPlan&,
                                                                     const TrustedActivationDeviceProbe&) {
    refuseUnavailableProbes();
}

void TrustedActivationUnavailableOSProbes::validateFSKitMountReadiness(const TrustedActivationAdminPlan&) {
    refuseUnavailableProbes();
}

}  // namespace orvel::sync_model
