#pragma once

#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The pending index of the projection engine's transactions under
// "transactions/pending", and the removal of a transaction that never
// reached "PREPARED".
class TrustedProtectedViewStore::PendingTransactions {
public:
    explicit PendingTransactions(const TrustedProtectedViewStore& store) : store_(store) {}

    // A pending entry must be named by a hash-shaped ID and hold exactly it.
    void verifyPendingTransaction(const std::string& transactionID) const;
    // Removes a transaction that never reached "PREPARED": its pending
    // entry, temporaries and record, then its directory.
    void cleanupUnpreparedTransaction(const std::string& transactionID) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
