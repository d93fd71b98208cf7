#pragma once

#include <string>
#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_core_service::native_authority_internal {

// A decision against the published view `viewHash` that journals `result` as
// the replayable answer to `request` under `key`, with `retention`; every
// other field is empty or absent, for the caller to fill.
inline TrustedUnifiedDecision replayableDecision(std::string decisionID, const std::string& viewHash,
                                                 const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                                                 const TrustedUnifiedReplayKey& key, TrustedUnifiedReplayResult result,
                                                 TrustedUnifiedReplayRetention retention) {
    TrustedUnifiedDecision decision;
    decision.decisionID = std::move(decisionID);
    decision.expectedViewHash = viewHash;
    decision.replayKey = key;
    decision.replayCursorRequestID = request.requestID();
    decision.replayDigest = request.replayDigest();
    decision.replayResult = std::move(result);
    decision.replayRetention = retention;
    return decision;
}

}  // namespace orvel::trusted_core_service::native_authority_internal
