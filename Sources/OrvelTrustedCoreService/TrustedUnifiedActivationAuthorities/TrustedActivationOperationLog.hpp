#pragma once

#include <map>
#include <optional>
#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"

namespace orvel::trusted_core_service {

// The answer an activation authority's receipt log gives a request: nothing
// for an operation ID it has not recorded, the stored receipt when the ID was
// recorded with the same request digest, and `replayConflict` when it was
// recorded with another (or with none).
template <typename Receipt>
std::optional<Receipt> replayFromOperationLog(const std::map<std::string, Receipt>& operations,
                                              const std::map<std::string, std::string>& digests,
                                              const std::string& operationID, const std::string& digest) {
    const auto recorded = operations.find(operationID);
    if (recorded == operations.end()) return std::nullopt;
    const auto recordedDigest = digests.find(operationID);
    if (recordedDigest == digests.end() || recordedDigest->second != digest) {
        throw TrustedUnifiedActivationError::of(TrustedUnifiedActivationError::Case::replayConflict);
    }
    return recorded->second;
}

}  // namespace orvel::trusted_core_service
