#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"

namespace orvel::trusted_core {

// The per-object manifest of chunked content, stored as canonical JSON under
// the SHA-256 of its own bytes.
struct TrustedContentManifest {
    std::int64_t version = 2;
    std::string algorithm = "sha256";
    std::int64_t logicalLength = 0;
    std::int64_t chunkSize = 1048576;
    std::vector<std::string> chunkDigests;
    std::string contentDigest;
    std::string merkleRootDigest;

    Json toJson() const;
    static TrustedContentManifest fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedContentManifest& record);

    friend bool operator==(const TrustedContentManifest&, const TrustedContentManifest&) = default;
};

}  // namespace orvel::trusted_core
