/*
 * Writes a journal event as an object with one case member wrapping the payload under "_0", and
 * reads it back by finding which case name is present. The position of a name in the table, the
 * Kind value and the variant index are one and the same number, which both directions rely on.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalEvent.hpp"

#include <array>
#include <optional>
#include <string>

namespace orvel::trusted_core_service {

namespace {

// Must keep the order of Kind and of the payload variant; swapping two names would decode a
// payload as the wrong type.
constexpr std::array<std::string_view, 3> caseKeys{"enroll", "decision", "checkpoint"};

}  // namespace

std::string_view caseKey(TrustedUnifiedJournalEvent::Kind kind) noexcept {
    return caseKeys[static_cast<std::size_t>(kind)];
}

Json TrustedUnifiedCoding<TrustedUnifiedJournalEvent>::encode(const TrustedUnifiedJournalEvent& event) {
    Json payload = std::visit(
        [](const auto& value) { return TrustedUnifiedCoding<std::remove_cvref_t<decltype(value)>>::encode(value); },
        event.payload);
    Json nested = Json::object();
    nested["_0"] = std::move(payload);
    Json object = Json::object();
    object[std::string(caseKey(event.kind()))] = std::move(nested);
    return object;
}

TrustedUnifiedJournalEvent TrustedUnifiedCoding<TrustedUnifiedJournalEvent>::decode(const JsonView& view) {
    unified_coding_detail::requireObject(view);
    std::optional<std::size_t> found;
    std::size_t count = 0;
    for (std::size_t i = 0; i < caseKeys.size(); ++i) {
        // A case member counts even when its value is null, while unknown members are ignored.
        // "enroll" beside "decision" gives 2 and is refused.
        if (view.raw().contains(caseKeys[i])) {
            found = i;
            ++count;
        }
    }
    if (count != 1) view.fail(JsonError::Case::wrongType, std::string(invalidCaseCount));
    const JsonView nested = view.at(caseKeys[*found]);
    unified_coding_detail::requireObject(nested);
    const JsonView value = nested.at("_0");
    switch (static_cast<TrustedUnifiedJournalEvent::Kind>(*found)) {
        case TrustedUnifiedJournalEvent::Kind::enroll:
            return TrustedUnifiedJournalEvent::enroll(TrustedUnifiedCoding<TrustedUnifiedEnrollment>::decode(value));
        case TrustedUnifiedJournalEvent::Kind::decision:
            return TrustedUnifiedJournalEvent::decision(TrustedUnifiedCoding<TrustedUnifiedDecision>::decode(value));
        case TrustedUnifiedJournalEvent::Kind::checkpoint:
            // Leaves the switch for the final return, so every path returns a value.
            break;
    }
    return TrustedUnifiedJournalEvent::checkpoint(TrustedUnifiedCoding<TrustedUnifiedRecoveredState>::decode(value));
}

}  // namespace orvel::trusted_core_service
