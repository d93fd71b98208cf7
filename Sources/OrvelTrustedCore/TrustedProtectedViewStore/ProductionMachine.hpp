#pragma once

#include <filesystem>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The machine a production store opens on. Paths of the production
// layout are logical: "/" stands for `systemRoot`.
struct TrustedProtectedViewStore::ProductionMachine {
    std::filesystem::path systemRoot = "/";
    EffectiveUserID effectiveUserID;  // default: geteuid
    TrustedDurabilityBarrier durabilityBarrier = TrustedDurabilityBarrier::system();
};

}  // namespace orvel::trusted_core
