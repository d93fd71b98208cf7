#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The steps of the projection engine's decisions: a prepared candidate
// admitted by its content delta, and the authority's decision validated,
// applied to its transaction and to the published pointer.
class TrustedProtectedViewStore::ProjectionDecisions {
public:
    explicit ProjectionDecisions(const TrustedProtectedViewStore& store) : store_(store) {}

    // Proves complete only the file contents the new view adds or changes
    // against the expected view (all of them without one).
    TrustedProjectionVerificationReceipt verifyProjectionDeltaLocked(
        const std::optional<TrustedProjectionViewCoordinate>& expectedView,
        const TrustedProjectionViewCoordinate& newView) const;
    // Throws on a malformed decision or one whose views do not verify.
    void validateAuthorityDecision(const TrustedProjectionAuthorityDecision& decision) const;
    // Validates the decision against its transaction and writes its terminal
    // marker, then removes the pending entry; true when this call wrote the
    // marker, false when it was already there.
    bool applyProjectionDecisionLocked(const TrustedProjectionAuthorityDecision& decision) const;
    // Rewrites the published pointer from a decision. The stored pointer is
    // read first: one of a higher sequence is left as it is, one of the same
    // sequence must name the same view (corruptStore "published pointer
    // regression"), so the pointer never goes back.
    void repairDerivedPointer(std::int64_t authoritySequence, const std::optional<std::string>& previousViewHash,
                              const TrustedProjectionViewCoordinate& authoritativeView) const;
    // The steps both decision methods share, for an outcome they require.
    void applyProjectionDecision(const TrustedProjectionAuthorityDecision& decision,
                                 TrustedProjectionAuthorityOutcome requiredOutcome) const;

    // --- Over one verified history ----------------------------------------------
    // The decision steps above, reading and proving every view, route,
    // overlay and generation through the caller's `verified`, so that one
    // locked call proves each of them once; the forms without it start a
    // history of their own.
    TrustedProjectionVerificationReceipt verifyProjectionDeltaLocked(
        const std::optional<TrustedProjectionViewCoordinate>& expectedView,
        const TrustedProjectionViewCoordinate& newView, VerifiedHistory& verified) const;
    void validateAuthorityDecision(const TrustedProjectionAuthorityDecision& decision,
                                   VerifiedHistory& verified) const;
    bool applyProjectionDecisionLocked(const TrustedProjectionAuthorityDecision& decision,
                                       VerifiedHistory& verified) const;
    void repairDerivedPointer(std::int64_t authoritySequence, const std::optional<std::string>& previousViewHash,
                              const TrustedProjectionViewCoordinate& authoritativeView,
                              VerifiedHistory& verified) const;
    void applyProjectionDecision(const TrustedProjectionAuthorityDecision& decision,
                                 TrustedProjectionAuthorityOutcome requiredOutcome, VerifiedHistory& verified) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
