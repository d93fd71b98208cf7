#pragma once

#include <optional>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementRecords.hpp"

// The checks every reply of the replacement authority passes before the
// coordinator acts on it. Pure: no clock, no side effect. Each returns or
// throws one TrustedServiceReplacementError case; the first failing step
// decides which. False or no winner is no failure: observe again.
namespace orvel::sync_model::trusted_service_replacement_checks {

// Two intents have the same identity when all fields but the phase are equal.
bool sameIdentity(const TrustedServiceReplacementIntent& a, const TrustedServiceReplacementIntent& b);

// The prior peer is the baseline's single active peer, or absent when the
// baseline has none or several: else invalidAuthorityReply.
void requirePriorPeerMatchesBaseline(const TrustedServiceReplacementIntent& intent);
// The same identity, any phase: else invalidAuthorityReply.
void requireSameIntent(const TrustedServiceReplacementIntent& returned, const TrustedServiceReplacementIntent& held);
// The same identity in `phase`: else invalidAuthorityReply.
void requireEcho(const TrustedServiceReplacementIntent& returned, const TrustedServiceReplacementIntent& held,
                 TrustedServiceReplacementIntentPhase phase);
// True when the observation proves the held intent's prior process gone.
bool priorPeerGone(const TrustedServiceReplacementIntent& intent,
                   const TrustedServiceReplacementObservation& observation);
// The single exact replacement, when the observation proves one.
std::optional<TrustedServicePeerIncarnation> replacementWinner(const TrustedServiceReplacementIntent& intent,
                                                               const TrustedServiceReplacementObservation& observation);

}  // namespace orvel::sync_model::trusted_service_replacement_checks
