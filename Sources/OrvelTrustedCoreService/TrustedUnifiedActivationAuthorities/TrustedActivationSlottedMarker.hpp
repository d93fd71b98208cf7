#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// "SLOTTED": written once per root, mode 0400, at most 16384 bytes, when the
// first slot envelope is published into a root that held no envelope or only
// a legacy "STATE". The anchor is that first slot envelope; the legacy hash
// binds the exact "STATE" bytes it supersedes, and is absent when there were
// none. Keys on disk: `anchorEnvelopeHash`, `anchorGeneration`,
// `anchorSlotName`, `legacyEnvelopeHash`, `schemaVersion`.
struct TrustedActivationSlottedMarker {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::string anchorEnvelopeHash;
    std::uint64_t anchorGeneration = 0;
    std::string anchorSlotName;
    std::optional<std::string> legacyEnvelopeHash;
    std::int64_t schemaVersion = currentSchemaVersion;

    static auto unifiedFields() {
        return std::tuple{
            unifiedField("anchorEnvelopeHash", &TrustedActivationSlottedMarker::anchorEnvelopeHash),
            unifiedField("anchorGeneration", &TrustedActivationSlottedMarker::anchorGeneration),
            unifiedField("anchorSlotName", &TrustedActivationSlottedMarker::anchorSlotName),
            unifiedField("legacyEnvelopeHash", &TrustedActivationSlottedMarker::legacyEnvelopeHash),
            unifiedField("schemaVersion", &TrustedActivationSlottedMarker::schemaVersion),
        };
    }

    // Schema 1; the anchor slot is "STATE-A" or "STATE-B" and matches the
    // anchor generation's parity; both hashes (the legacy one when present)
    // are 64 lowercase hexadecimal characters.
    bool hasValidContents() const;

    friend bool operator==(const TrustedActivationSlottedMarker&, const TrustedActivationSlottedMarker&) = default;
};

// 64 characters, each 0-9 or a-f.
bool isLowercaseHexDigest(std::string_view text) noexcept;

}  // namespace orvel::trusted_core_service
