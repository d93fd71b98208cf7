/*
 * Gives a replay key two unrelated hashes: the canonical digest, which the stored tables use as
 * their key, and a `std::hash` value that folds the four fields in a fixed order and serves only
 * in-memory containers, as it need not agree between builds.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayKey.hpp"

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"

namespace orvel::trusted_core_service {

std::string TrustedUnifiedReplayKey::keyHash() const { return TrustedUnifiedCanonical::hash(*this); }

}  // namespace orvel::trusted_core_service

std::size_t std::hash<orvel::trusted_core_service::TrustedUnifiedReplayKey>::operator()(
    const orvel::trusted_core_service::TrustedUnifiedReplayKey& key) const noexcept {
    std::size_t seed = 0;
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(key.recoveryIdentityHash));
    mix(std::hash<std::string>{}(key.operation));
    mix(std::hash<std::string>{}(key.stableID));
    mix(std::hash<std::int64_t>{}(key.chunkIndex));
    return seed;
}
