/*
 * Turns a projection receipt and its journal receipt hash into the decision record the projection
 * store applies.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProjectionAuthorityEvidence.hpp"

namespace orvel::trusted_core_service {

namespace {

// Keeps only a view's hash, generation and route hash, the three values a coordinate is built from
// here.
trusted_core::TrustedProjectionViewCoordinate coordinate(const TrustedUnifiedPublishedView& view) {
    return trusted_core::TrustedProjectionViewCoordinate{view.viewHash, view.generationID, view.routeHash};
}

}  // namespace

trusted_core::TrustedProjectionAuthorityDecision TrustedUnifiedProjectionAuthorityEvidence::projectionDecision() const {
    using Outcome = TrustedUnifiedProjectionSuccessor::Outcome;
    // Filled by position: the old view's coordinate goes before the authoritative one, and both
    // have the same type, so a swap would compile.
    return trusted_core::TrustedProjectionAuthorityDecision{
        receipt.decisionID,
        receipt.sequence,
        authorityReceiptHash,
        receipt.transactionID,
        receipt.candidateDigest,
        coordinate(receipt.oldView),
        coordinate(receipt.authoritativeView),
        receipt.outcome == Outcome::committed ? trusted_core::TrustedProjectionAuthorityOutcome::committed
                                              : trusted_core::TrustedProjectionAuthorityOutcome::aborted,
    };
}

}  // namespace orvel::trusted_core_service
