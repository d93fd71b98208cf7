#pragma once

#include <optional>
#include <string_view>

namespace orvel::sync_model {

// How far a replacement of the drive domain has come, as journalled.
enum class DomainReplacementPhase { prepared, domainAbsent, domainAddedAwaitingRuntime, signedOutDomainAbsent };

std::string_view rawValue(DomainReplacementPhase phase);
// The phase whose raw value is exactly `text`, or none.
std::optional<DomainReplacementPhase> domainReplacementPhase(std::string_view text);

// What the legacy control upgrade allows now.
enum class LegacyUpgradeReadiness { ready, readyAfterReboot, rebootRequired };

}  // namespace orvel::sync_model
