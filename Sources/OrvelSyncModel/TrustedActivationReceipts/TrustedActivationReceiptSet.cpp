/*
 * Holds the receipt names in a function-local static, which C++ initialises once even when several
 * threads make the first call together.
 */
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptSet.hpp"

namespace orvel::sync_model {

const std::set<std::string>& TrustedActivationReceiptSet::requiredFiles() {
    static const std::set<std::string> files = {
        std::string(authorityAttestation), std::string(enrollment),     std::string(migration),
        std::string(compatibilityUnmounted), std::string(cartridgeBinding), std::string(mountAdmission),
        std::string(cartridgeDeviceAdmission), std::string(rollbackPlan),
    };
    return files;
}

}  // namespace orvel::sync_model
