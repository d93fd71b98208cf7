#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProjectionSuccessor.hpp"

namespace orvel::trusted_core_service {

// What applying a decision with a projection successor leaves pending in the
// recovered state, keyed by `transactionID`, until a later decision records
// that the projection store finalised the transaction: the successor's seven
// fields, the decision's identifier and the journal sequence that carried it.
struct TrustedUnifiedProjectionCommitReceipt {
    using Outcome = TrustedUnifiedProjectionSuccessor::Outcome;

    std::string transactionID;
    std::string candidateDigest;
    std::string oldViewHash;
    TrustedUnifiedPublishedView oldView;
    TrustedUnifiedPublishedView newView;
    TrustedUnifiedPublishedView authoritativeView;
    Outcome outcome = Outcome::committed;
    std::string decisionID;
    std::int64_t sequence = 0;

    static TrustedUnifiedProjectionCommitReceipt of(const TrustedUnifiedProjectionSuccessor& successor,
                                                    std::string decisionID, std::int64_t sequence) {
        return TrustedUnifiedProjectionCommitReceipt{successor.transactionID, successor.candidateDigest,
                                                     successor.oldViewHash,   successor.oldView,
                                                     successor.newView,       successor.authoritativeView,
                                                     successor.outcome,       std::move(decisionID),
                                                     sequence};
    }
    // The seven fields it shares with the successor that made it.
    TrustedUnifiedProjectionSuccessor successor() const {
        return TrustedUnifiedProjectionSuccessor{transactionID, candidateDigest,   oldViewHash, oldView,
                                                 newView,       authoritativeView, outcome};
    }

    static constexpr auto unifiedFields() {
        using R = TrustedUnifiedProjectionCommitReceipt;
        return std::tuple{
            unifiedField("transactionID", &R::transactionID),
            unifiedField("candidateDigest", &R::candidateDigest),
            unifiedField("oldViewHash", &R::oldViewHash),
            unifiedField("oldView", &R::oldView),
            unifiedField("newView", &R::newView),
            unifiedField("authoritativeView", &R::authoritativeView),
            unifiedField("outcome", &R::outcome),
            unifiedField("decisionID", &R::decisionID),
            unifiedField("sequence", &R::sequence),
        };
    }
    friend bool operator==(const TrustedUnifiedProjectionCommitReceipt&,
                           const TrustedUnifiedProjectionCommitReceipt&) = default;
};

}  // namespace orvel::trusted_core_service
