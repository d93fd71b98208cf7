#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// One build of the mount adapter: the code identity it is authenticated by
// and its release sequence (higher is newer). The record accepts any values;
// the adapter-build authority checks them where it consumes them.
// Keys on disk: `codeIdentity`, `releaseSequence`.
struct TrustedAdapterBuildIdentity {
    std::string codeIdentity;
    std::uint64_t releaseSequence = 0;

    static auto unifiedFields() {
        using I = TrustedAdapterBuildIdentity;
        return std::tuple{
            unifiedField("codeIdentity", &I::codeIdentity),
            unifiedField("releaseSequence", &I::releaseSequence),
        };
    }

    friend bool operator==(const TrustedAdapterBuildIdentity&, const TrustedAdapterBuildIdentity&) = default;
};

}  // namespace orvel::trusted_core_service
