#pragma once

#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The preparation of projection candidates and what names and counts them.
class TrustedProtectedViewStore::ProjectionCandidates {
public:
    explicit ProjectionCandidates(const TrustedProtectedViewStore& store) : store_(store) {}

    // The preparation itself, without the genesis check; the genesis
    // variant shares it.
    TrustedPreparedProjectionCandidate prepareProjectionCandidateLocked(
        const std::string& requestID, const std::optional<TrustedProjectionViewCoordinate>& authoritativeBase,
        const std::string& targetGenerationID) const;
    // Refuses a preparation when it would leave no room for its own
    // transaction: limitExceeded "pending transactions" at
    // `maximumRecoveryTransactions` pending entries, "projection transaction
    // inventory" at as many unresolved transaction directories (lower-case
    // temporaries and decided transactions not counted; any other name is).
    void ensureProjectionPreparationCapacity() const;
    // The candidate digest of a transaction, its new view and route read and
    // verified here.
    std::string projectionCandidateDigest(const TrustedTransactionRecord& record) const;
    std::string projectionCandidateDigest(const TrustedTransactionRecord& record, VerifiedHistory& verified) const;
    // The undecided candidates of the pending index in ascending order, with
    // their candidate digests when `withDigests`; a decision or reclaim that
    // stopped before removing the entry is skipped.
    std::vector<TrustedProjectionCandidateInventoryRecord> undecidedProjectionCandidatesLocked(
        bool withDigests) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
