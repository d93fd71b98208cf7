#pragma once

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationOSProbing.hpp"

namespace orvel::sync_model {

// The probes of a machine where activation cannot run: never available, every
// attached disk unprovable, and every other question executorDisabled. Reads
// nothing.
class TrustedActivationUnavailableOSProbes final : public TrustedActivationOSProbing {
public:
    bool activationProbesAvailable() const override { return false; }
    std::set<std::string> attachedWholeDisks() override;
    TrustedActivationDeviceClassification classifyDevice(const std::string& bsdWholeDisk,
                                                         const TrustedActivationAdminPlan& plan) noexcept override;
    void validateExactMountTarget() override;
    bool exactMountIsPresent(const TrustedActivationAdminPlan& plan,
                             const TrustedActivationDeviceProbe& device) override;
    void validateExactMountReceipt(const TrustedActivationMountReceipt& receipt, const TrustedActivationAdminPlan& plan,
                                   const TrustedActivationDeviceProbe& device) override;
    void validateFSKitMountReadiness(const TrustedActivationAdminPlan& plan) override;
};

}  // namespace orvel::sync_model
