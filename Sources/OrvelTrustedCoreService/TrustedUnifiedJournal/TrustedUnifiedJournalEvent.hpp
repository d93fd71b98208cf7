#pragma once

#include <string_view>
#include <utility>
#include <variant>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"

namespace orvel::trusted_core_service {

// What one journal record changes: the enrollment, one decision, or the
// whole recovered state written when the journal is compacted.
//
// JSON form: an object with exactly one member named after the case, whose
// value is an object with the single member "_0" holding the payload.
struct TrustedUnifiedJournalEvent {
    enum class Kind { enroll, decision, checkpoint };

    // Indexed in case order; a default-made event is an empty decision.
    std::variant<TrustedUnifiedEnrollment, TrustedUnifiedDecision, TrustedUnifiedRecoveredState> payload{
        std::in_place_index<1>};

    static TrustedUnifiedJournalEvent enroll(TrustedUnifiedEnrollment enrollment) { return {std::move(enrollment)}; }
    static TrustedUnifiedJournalEvent decision(TrustedUnifiedDecision decision) { return {std::move(decision)}; }
    static TrustedUnifiedJournalEvent checkpoint(TrustedUnifiedRecoveredState state) { return {std::move(state)}; }

    Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }

    // Equal when the same case carries equal payloads.
    friend bool operator==(const TrustedUnifiedJournalEvent&, const TrustedUnifiedJournalEvent&) = default;
};

// The member names of the three cases, in case order.
std::string_view caseKey(TrustedUnifiedJournalEvent::Kind kind) noexcept;

template <>
struct TrustedUnifiedCoding<TrustedUnifiedJournalEvent> {
    // The description of the decoding error for an object with no case
    // member or more than one.
    static constexpr std::string_view invalidCaseCount = "Invalid number of keys found, expected one.";

    static Json encode(const TrustedUnifiedJournalEvent& event);
    // An object with other case members than exactly one fails with wrongType
    // and `invalidCaseCount`; the case's object must hold "_0"; the payload's
    // own decoding failures pass through.
    static TrustedUnifiedJournalEvent decode(const JsonView& view);
};

}  // namespace orvel::trusted_core_service
