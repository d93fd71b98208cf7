/*
 * Builds projection successors, filling in the authoritative view when the caller gives none.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProjectionSuccessor.hpp"

#include <stdexcept>

namespace orvel::trusted_core_service {

TrustedUnifiedProjectionSuccessor TrustedUnifiedProjectionSuccessor::make(
    std::string transactionID, std::string candidateDigest, std::string oldViewHash,
    TrustedUnifiedPublishedView oldView, TrustedUnifiedPublishedView newView,
    std::optional<TrustedUnifiedPublishedView> authoritativeView, Outcome outcome) {
    // Committed without a view falls through to `newView`; aborted without one throws. A supplied
    // view is not compared with the other two views.
    if (!authoritativeView && outcome == Outcome::aborted) {
        throw std::invalid_argument("an aborted projection successor names the view that stays published");
    }
    // `newView` is copied, not moved, because the record below still needs it; this line must stay
    // ahead of that move.
    TrustedUnifiedPublishedView authoritative = authoritativeView ? std::move(*authoritativeView) : newView;
    return TrustedUnifiedProjectionSuccessor{std::move(transactionID), std::move(candidateDigest),
                                             std::move(oldViewHash),   std::move(oldView),
                                             std::move(newView),       std::move(authoritative),
                                             outcome};
}

}  // namespace orvel::trusted_core_service
