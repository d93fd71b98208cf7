#pragma once

#include <optional>
#include <utility>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDeviceProbe.hpp"

namespace orvel::sync_model {

// The verdict of the operating-system probes on an attached whole disk.
struct TrustedActivationDeviceClassification {
    enum class Case {
        // The admitted cartridge; `probe` holds its identity.
        exact,
        // Not the admitted cartridge.
        unrelated,
        // The cartridge image, but its identity cannot be proven.
        corruptedIntendedCartridge,
    };

    Case classificationCase = Case::corruptedIntendedCartridge;
    std::optional<TrustedActivationDeviceProbe> probe;

    static TrustedActivationDeviceClassification exact(TrustedActivationDeviceProbe probe) {
        return {Case::exact, std::move(probe)};
    }
    static TrustedActivationDeviceClassification unrelated() { return {Case::unrelated, std::nullopt}; }
    static TrustedActivationDeviceClassification corruptedIntendedCartridge() {
        return {Case::corruptedIntendedCartridge, std::nullopt};
    }

    friend bool operator==(const TrustedActivationDeviceClassification&,
                           const TrustedActivationDeviceClassification&) = default;
};

}  // namespace orvel::sync_model
