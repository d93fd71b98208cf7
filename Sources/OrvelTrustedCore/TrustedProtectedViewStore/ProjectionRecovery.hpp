#pragma once

#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The checks and listings the projection recovery runs under the
// exclusive store lock.
class TrustedProtectedViewStore::ProjectionRecovery {
public:
    explicit ProjectionRecovery(const TrustedProtectedViewStore& store) : store_(store) {}

    // Checks a head under the caller's lock: sequence at least 1, a
    // hash-shaped receipt, a view whose structure verifies.
    TrustedProjectionVerificationReceipt validateAuthorityHead(const TrustedProjectionAuthorityHead& head) const;
    // The sorted IDs of every transaction on disk: those of the pending index
    // and of the transaction directories (lower-case temporaries aside).
    std::vector<std::string> projectionRecoveryCandidateIDs() const;
    // Whether "transactions" or its pending index holds a name of a
    // temporary: what another process's interrupted write leaves there.
    bool transactionListingsHoldATemporary() const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
