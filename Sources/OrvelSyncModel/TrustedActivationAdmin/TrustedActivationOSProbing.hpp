#pragma once

#include <set>
#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDeviceClassification.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDeviceProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountReceipt.hpp"

namespace orvel::sync_model {

// Everything the activation administrator needs to know about the machine:
// whether activation can run at all, which disk images are attached, whether
// an attached whole disk is the admitted cartridge, whether the mount target
// is ready, whether the trusted mount exists and matches a receipt, and
// whether the trusted file-system module is installed and enabled. Failures
// are TrustedActivationAdminError, or a collaborator's error unchanged.
class TrustedActivationOSProbing {
public:
    virtual ~TrustedActivationOSProbing() = default;

    virtual bool activationProbesAvailable() const = 0;
    virtual std::set<std::string> attachedWholeDisks() = 0;
    // Never throws: anything that cannot be proven is a verdict.
    virtual TrustedActivationDeviceClassification classifyDevice(const std::string& bsdWholeDisk,
                                                                 const TrustedActivationAdminPlan& plan) noexcept = 0;
    virtual void validateExactMountTarget() = 0;
    virtual bool exactMountIsPresent(const TrustedActivationAdminPlan& plan,
                                     const TrustedActivationDeviceProbe& device) = 0;
    virtual void validateExactMountReceipt(const TrustedActivationMountReceipt& receipt,
                                           const TrustedActivationAdminPlan& plan,
                                           const TrustedActivationDeviceProbe& device) = 0;
    virtual void validateFSKitMountReadiness(const TrustedActivationAdminPlan& plan) = 0;
};

}  // namespace orvel::sync_model
