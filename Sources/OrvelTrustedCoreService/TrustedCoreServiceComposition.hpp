#pragma once

#include <string_view>

namespace orvel::trusted_core_service {

// What the daemon's service composition reads of its environment.
struct TrustedCoreServiceComposition {
    TrustedCoreServiceComposition() = delete;

    // The enrolled checkout the daemon serves.
    static constexpr std::string_view checkoutEnvironmentKey = "ORVEL_TRUSTED_CHECKOUT_ID";
};

}  // namespace orvel::trusted_core_service
