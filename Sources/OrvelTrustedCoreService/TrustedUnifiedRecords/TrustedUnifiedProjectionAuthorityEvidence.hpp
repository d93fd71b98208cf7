#pragma once

#include <string>

#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProjectionCommitReceipt.hpp"

namespace orvel::trusted_core_service {

// A pending projection receipt with the receipt hash of the journal record
// that carried its decision. Computed on demand, never stored.
struct TrustedUnifiedProjectionAuthorityEvidence {
    TrustedUnifiedProjectionCommitReceipt receipt;
    std::string authorityReceiptHash;

    // The decision the projection store applies for this evidence: the
    // receipt's old view is the expected view; its new view is not passed on.
    trusted_core::TrustedProjectionAuthorityDecision projectionDecision() const;

    friend bool operator==(const TrustedUnifiedProjectionAuthorityEvidence&,
                           const TrustedUnifiedProjectionAuthorityEvidence&) = default;
};

}  // namespace orvel::trusted_core_service
