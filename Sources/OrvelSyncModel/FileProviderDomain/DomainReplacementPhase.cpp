/*
 * Maps replacement phases to their journalled texts and back. Parsing compares against rawValue
 * for each listed phase, so both directions share one set of spellings, and changing one makes
 * journals already written with it unreadable.
 */
#include "OrvelSyncModel/FileProviderDomain/DomainReplacementPhase.hpp"

namespace orvel::sync_model {

namespace {

// A new phase must be added here too; otherwise it could be written but not parsed back.
constexpr DomainReplacementPhase kPhases[] = {
    DomainReplacementPhase::prepared,
    DomainReplacementPhase::domainAbsent,
    DomainReplacementPhase::domainAddedAwaitingRuntime,
    DomainReplacementPhase::signedOutDomainAbsent,
};

}  // namespace

std::string_view rawValue(DomainReplacementPhase phase) {
    switch (phase) {
        case DomainReplacementPhase::prepared:
            return "prepared";
        case DomainReplacementPhase::domainAbsent:
            return "domainAbsent";
        case DomainReplacementPhase::domainAddedAwaitingRuntime:
            return "domainAddedAwaitingRuntime";
        case DomainReplacementPhase::signedOutDomainAbsent:
            return "signedOutDomainAbsent";
    }
    // Reached only by a value outside the enumerators.
    return "prepared";
}

std::optional<DomainReplacementPhase> domainReplacementPhase(std::string_view text) {
    for (const auto phase : kPhases) {
        if (rawValue(phase) == text) {
            return phase;
        }
    }
    return std::nullopt;
}

}  // namespace orvel::sync_model
