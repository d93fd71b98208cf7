#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireCoding.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_core_service {

// What one reap of expired provisional mounts did: when it ran, which
// provisional mounts it reaped, in reaping order, and whether expired ones
// remain. Never stored; its digest is the reap receipt's hash.
struct TrustedUnifiedProvisionalReapEvidence {
    std::int64_t nowMilliseconds = 0;  // milliseconds since 1970
    std::vector<std::string> reapedProvisionalIDs;
    bool remainingExpired = false;

    // The list's key ends in "Ids".
    static constexpr auto wireFields() {
        using E = TrustedUnifiedProvisionalReapEvidence;
        using trusted_ipc::wireField;
        return std::tuple{
            wireField("nowMilliseconds", &E::nowMilliseconds),
            wireField("reapedProvisionalIds", &E::reapedProvisionalIDs),
            wireField("remainingExpired", &E::remainingExpired),
        };
    }

    // The volume wire codec's bytes of the record: one JSON object, keys
    // sorted, no white space, an empty list as []. Throws what the codec's
    // encoder throws.
    platform::crypto::Bytes encoded() const;
    // The lowercase hexadecimal SHA-256 of `encoded()`: the reap receipt's hash.
    std::string digest() const;
    // The record `bytes` hold; keys the record does not have are ignored. A
    // missing key or one of another type throws the codec's decoding failure.
    static TrustedUnifiedProvisionalReapEvidence decoded(platform::crypto::ByteView bytes);

    friend bool operator==(const TrustedUnifiedProvisionalReapEvidence&,
                           const TrustedUnifiedProvisionalReapEvidence&) = default;
};

}  // namespace orvel::trusted_core_service
