#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "OrvelTrustedCore/TrustedCanonical.hpp"

namespace orvel::trusted_core {

// Names one stored object of chunked content. Built memberwise without checks;
// the chunked content store validates a reference before every use.
struct TrustedContentReference {
    static constexpr std::int64_t schemaVersion = 2;
    // The one accepted `format`. The constant cannot share the name of the
    // field it is the value of, so it is named like `schemaVersion`.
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
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedContentReference& reference);

    friend bool operator==(const TrustedContentReference&, const TrustedContentReference&) = default;
};

}  // namespace orvel::trusted_core

// Hashes all seven fields, so references that compare equal hash equal.
template <>
struct std::hash<orvel::trusted_core::TrustedContentReference> {
    std::size_t operator()(const orvel::trusted_core::TrustedContentReference& reference) const noexcept;
};
