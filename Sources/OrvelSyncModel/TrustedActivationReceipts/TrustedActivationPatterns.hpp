#pragma once

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptPattern.hpp"

namespace orvel::sync_model {

// The patterns of the activation receipts, each compiled once on first use
// and shared read-only afterwards.
// "^[a-f0-9]{64}$": every digest of an activation.
const TrustedReceiptPattern& activationDigestPattern();
// "^[A-Za-z0-9._:+-]{1,128}$": builds, generation, authority and checkout
// identifiers, and the identity fields of the artefact identity.
const TrustedReceiptPattern& activationIdentifierPattern();
// "^[A-Za-z0-9._-]{1,128}$": authority key identifiers (no ":" and no "+").
const TrustedReceiptPattern& activationKeyIdentifierPattern();
// "^[A-Z0-9]{10}$": the signing team of an activation manifest.
const TrustedReceiptPattern& activationTeamIDPattern();

}  // namespace orvel::sync_model
