#pragma once

#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedOpenPinChange.hpp"

namespace orvel::trusted_core_service {

// What ending a session decides: the mount's close (or revoke) successor and
// one unpin change for every open pin of the mount, in ascending `openID`
// order. Never encoded.
struct TrustedUnifiedTerminationPlan {
    TrustedUnifiedLifecycleSuccessor lifecycle;
    std::vector<TrustedUnifiedOpenPinChange> openPinChanges;

    friend bool operator==(const TrustedUnifiedTerminationPlan&, const TrustedUnifiedTerminationPlan&) = default;
};

}  // namespace orvel::trusted_core_service
