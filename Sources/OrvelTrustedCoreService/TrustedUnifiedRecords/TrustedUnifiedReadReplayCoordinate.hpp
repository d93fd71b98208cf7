#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The payload of a successful read's stored answer: where the read was
// served from and the digest of the reply it returned. A replay reads the
// same range again and hands the reply back only when its digest matches.
struct TrustedUnifiedReadReplayCoordinate {
    std::string viewHash;
    std::string generationID;
    std::string logicalID;
    std::string handleID;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
    std::int64_t length = 0;
    std::string resultDigest;

    static constexpr auto unifiedFields() {
        using C = TrustedUnifiedReadReplayCoordinate;
        return std::tuple{
            unifiedField("viewHash", &C::viewHash),
            unifiedField("generationID", &C::generationID),
            unifiedField("logicalID", &C::logicalID),
            unifiedField("handleID", &C::handleID),
            unifiedField("inode", &C::inode),
            unifiedField("offset", &C::offset),
            unifiedField("length", &C::length),
            unifiedField("resultDigest", &C::resultDigest),
        };
    }
    friend bool operator==(const TrustedUnifiedReadReplayCoordinate&,
                           const TrustedUnifiedReadReplayCoordinate&) = default;
};

}  // namespace orvel::trusted_core_service
