#pragma once

#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedNodeBinding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenMode.hpp"

namespace orvel::trusted_core_service {

// An open-file pin as the store hands it out once it has checked it: the
// protected view it holds, the pinned node and the open mode. Never encoded.
struct TrustedUnifiedValidatedOpenPin {
    std::string openID;
    std::string mountID;
    std::string leaseID;
    TrustedUnifiedPublishedView view;
    TrustedUnifiedNodeBinding node;
    trusted_ipc::TrustedVolumeOpenMode mode = trusted_ipc::TrustedVolumeOpenMode::read;

    friend bool operator==(const TrustedUnifiedValidatedOpenPin&, const TrustedUnifiedValidatedOpenPin&) = default;
};

}  // namespace orvel::trusted_core_service
