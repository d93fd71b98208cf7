#pragma once

#include <string>

namespace orvel::trusted_ipc_client {

// What a successor-lease acquisition returns: the lease kept on the old view
// and the lease just granted on the successor view.
struct TrustedXPCSuccessorAccess {
    std::string mountID;
    std::string retainedLeaseID;
    std::string retainedViewHash;
    std::string successorLeaseID;
    std::string successorViewHash;

    friend bool operator==(const TrustedXPCSuccessorAccess&, const TrustedXPCSuccessorAccess&) = default;
};

}  // namespace orvel::trusted_ipc_client
