#pragma once

#include <string>

#include "OrvelSyncModel/TrustedAuthority/TrustedNodeHandle.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewReceipt.hpp"

namespace orvel::sync_model {

// A node handle together with the mount it belongs to.
struct TrustedBoundNode {
    std::string mountID;
    TrustedNodeHandle handle;

    // Throws TrustedModeError::invalidBinding unless, in this order, the
    // handle names the receipt's view hash and generation, carries a lease ID,
    // and its handle ID, node ID and item version are each 64 lowercase hex
    // characters. The mount ID is not looked at.
    void validate(const TrustedViewReceipt& receipt) const;

    friend bool operator==(const TrustedBoundNode&, const TrustedBoundNode&) = default;
};

}  // namespace orvel::sync_model
