#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"

namespace orvel::trusted_core_service {

// What the recovered-state check reads from the store that runs it: its
// production-root setting, its optional inode high-water verifier, and its
// decision and enrolment checks. Both checks must be set; the verifier may
// be empty (no verifier).
struct TrustedUnifiedRecoveredStateChecks {
    bool requireProductionRoot = false;
    // Throws when the protected view store disagrees with the high water of the view.
    std::function<void(const TrustedUnifiedPublishedView&, std::uint64_t)> allocatedInodeHighWaterVerifier;
    std::function<void(const TrustedUnifiedDecision&)> validateDecision;
    std::function<void(const std::optional<TrustedUnifiedEnrollment>&)> validateEnrollmentIfPresent;
};

// Checks every invariant that ties the tables of a recovered state to each
// other, to its enrolment and to the journal `sequence` it reflects; changes
// nothing. The first violation throws `corruptStore("recovered state " +
// detail)`; only the enrolment check's errors and a replay key's canonical
// encoding errors pass through unchanged. With `requireExactProtectedViews`
// the protected views must be exactly the views the state still needs (the
// form a compacted checkpoint has); without it they need only include them.
void validateRecoveredState(const TrustedUnifiedRecoveredState& state, std::int64_t sequence,
                            bool requireExactProtectedViews, const TrustedUnifiedRecoveredStateChecks& checks);

}  // namespace orvel::trusted_core_service
