#pragma once

#include <set>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// The eight receipt files of an activation. A receipt set is exact when the
// names of the manifest's digests and the names of the files handed in are
// both exactly `requiredFiles()`.
struct TrustedActivationReceiptSet {
    TrustedActivationReceiptSet() = delete;

    static constexpr std::string_view authorityAttestation = "authority-attestation.json";
    static constexpr std::string_view enrollment = "enrollment-receipt.json";
    static constexpr std::string_view migration = "migration-receipt.json";
    static constexpr std::string_view compatibilityUnmounted = "compatibility-unmounted.receipt.json";
    static constexpr std::string_view cartridgeBinding = "cartridge-binding.json";
    static constexpr std::string_view mountAdmission = "mount-admission.json";
    static constexpr std::string_view cartridgeDeviceAdmission = "cartridge-device-admission.json";
    static constexpr std::string_view rollbackPlan = "rollback-plan.json";

    // The eight names, in ascending byte order; built once.
    static const std::set<std::string>& requiredFiles();
};

}  // namespace orvel::sync_model
