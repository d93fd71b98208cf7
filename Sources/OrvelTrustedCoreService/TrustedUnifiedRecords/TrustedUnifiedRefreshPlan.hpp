#pragma once

#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"

namespace orvel::trusted_core_service {

// What a session refresh decides: the mount's read-only flag, the lease the
// session continues under and the successors the refresh decision carries.
// Never encoded.
struct TrustedUnifiedRefreshPlan {
    bool readOnly = false;
    std::string resultingLeaseID;
    std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles;

    friend bool operator==(const TrustedUnifiedRefreshPlan&, const TrustedUnifiedRefreshPlan&) = default;
};

}  // namespace orvel::trusted_core_service
