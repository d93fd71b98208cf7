#pragma once

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptPattern.hpp"

namespace orvel::sync_model {

// The patterns of the build-transition receipts, each compiled once on first
// use and shared read-only afterwards.
// "^[a-f0-9]{64}$": the code digests of a build identity and every digest of a
// build transition.
const TrustedReceiptPattern& buildTransitionDigestPattern();
// "^[A-Za-z0-9._:+-]{1,160}$": the identity fields of a build identity and
// every authority key identifier of a build transition.
const TrustedReceiptPattern& buildTransitionIdentifierPattern();
// "^[A-Z0-9]{10}$": the signing team of a build-transition manifest.
const TrustedReceiptPattern& buildTransitionTeamIDPattern();

}  // namespace orvel::sync_model
