#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The name of one idempotent request: the recovery identity it runs under,
// the operation, the requester's stable identifier and the chunk of a
// chunked request (0 otherwise). Its digest, the key hash, indexes the
// replay and tombstone tables.
struct TrustedUnifiedReplayKey {
    std::string recoveryIdentityHash;
    std::string operation;
    std::string stableID;
    std::int64_t chunkIndex = 0;

    // The key hash: the digest of the key's canonical JSON.
    std::string keyHash() const;

    static constexpr auto unifiedFields() {
        using K = TrustedUnifiedReplayKey;
        return std::tuple{
            unifiedField("recoveryIdentityHash", &K::recoveryIdentityHash),
            unifiedField("operation", &K::operation),
            unifiedField("stableID", &K::stableID),
            unifiedField("chunkIndex", &K::chunkIndex),
        };
    }
    friend bool operator==(const TrustedUnifiedReplayKey&, const TrustedUnifiedReplayKey&) = default;
};

}  // namespace orvel::trusted_core_service

// Over the four fields.
template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedReplayKey> {
    std::size_t operator()(const orvel::trusted_core_service::TrustedUnifiedReplayKey& key) const noexcept;
};
