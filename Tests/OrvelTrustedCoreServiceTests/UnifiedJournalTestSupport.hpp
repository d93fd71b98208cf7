#pragma once

#include <string>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalRecords.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"
#include "UnifiedRecordTestSupport.hpp"

// Builders shared by the journal and state-machine suites: the reference
// enrollment, the state it enrolls, and small decisions against it.
namespace orvel::trusted_core_service::unified_journal_test_support {

using unified_record_test_support::repeated;

using unified_record_test_support::referenceEnrollment;

inline TrustedUnifiedPublishedView view(char c) {
    return TrustedUnifiedPublishedView{repeated(c), repeated(c), repeated(c)};
}

// The genesis view of the reference enrollment.
inline TrustedUnifiedPublishedView genesisView() {
    return TrustedUnifiedPublishedView{repeated('d'), repeated('e'), repeated('f')};
}

// A decision that expects `expectedViewHash` and carries nothing else.
inline TrustedUnifiedDecision emptyDecision(std::string decisionID, std::string expectedViewHash = repeated('d')) {
    TrustedUnifiedDecision decision;
    decision.decisionID = std::move(decisionID);
    decision.expectedViewHash = std::move(expectedViewHash);
    return decision;
}

// The state after the reference enrollment.
inline TrustedUnifiedRecoveredState enrolledState() {
    TrustedUnifiedRecoveredState state;
    state.apply(TrustedUnifiedJournalEvent::enroll(referenceEnrollment()), 1);
    return state;
}

// Runs `action` and returns the unified authority error it throws; fails
// the test when it throws nothing.
template <typename Action>
TrustedUnifiedAuthorityError authorityError(Action&& action) {
    try {
        action();
    } catch (const TrustedUnifiedAuthorityError& error) {
        return error;
    }
    ADD_FAILURE() << "no unified authority error";
    return TrustedUnifiedAuthorityError::corruptStore("nothing thrown");
}

inline TrustedUnifiedAuthorityError conflict() {
    return TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::conflict);
}

}  // namespace orvel::trusted_core_service::unified_journal_test_support
