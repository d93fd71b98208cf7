#pragma once

#include <cstdint>
#include <string>

#include "OrvelTrustedCore/TrustedCanonical.hpp"

namespace orvel::trusted_core {

// Names one stored object of chunked content. Built memberwise without checks;
// the chunked content store validates a reference before every use.
struct TrustedContentReference {
    static constexpr std::int64_t schemaVersion = 2;
    static constexpr const char* schemaFormat = "fixed-chunk-merkle-sha256";

    std::int64_t version = schemaVersion;
    std::string format = schemaFormat;
    std::string manifestDigest;
    std::string contentDigest;
    std::string merkleRootDigest;
    std::int64_t logicalLength = 0;
    std::int64_t chunkSize = 1048576;

    Json toJson() const;
    static TrustedContentReference fromJson(const JsonView& view);

    friend bool operator==(const TrustedContentReference&, const TrustedContentReference&) = default;
};

}  // namespace orvel::trusted_core
