#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// Fixed names and bounds of an activation root's state files.
struct TrustedActivationStateFiles {
    TrustedActivationStateFiles() = delete;

    static constexpr std::string_view lockName = "LOCK";
    static constexpr std::string_view legacyStateName = "STATE";
    static constexpr std::string_view slotAName = "STATE-A";
    static constexpr std::string_view slotBName = "STATE-B";
    static constexpr std::string_view slottedName = "SLOTTED";
    static constexpr std::string_view bootstrapName = "BOOTSTRAP";
    static constexpr std::string_view authoritiesName = "authorities";
    static constexpr std::string_view pendingPrefix = ".pending-";

    // Every state file, pending leaf and canonical envelope: inclusive.
    static constexpr std::int64_t maximumStateBytes = 4194304;
    // "SLOTTED", "BOOTSTRAP" and "LOCK".
    static constexpr std::int64_t maximumMarkerBytes = 16384;

    static constexpr std::uint16_t statePermissions = 0600;
    static constexpr std::uint16_t markerPermissions = 0400;

    // "STATE-A" for an even generation, "STATE-B" for an odd one.
    static std::string_view slotName(std::uint64_t generation) {
        return generation % 2 == 0 ? slotAName : slotBName;
    }
    // ".pending-" followed by a canonical lowercase UUID.
    static bool isPendingLeafName(std::string_view name);
    static bool hasPendingPrefix(std::string_view name) { return name.starts_with(pendingPrefix); }
};

// The state envelope of "STATE-A", "STATE-B" and the legacy "STATE". On disk
// its keys are `generation`, `previousEnvelopeHash`, `schemaVersion`,
// `state`, `stateHash`; an absent optional key is left out, never null.
//
// Schema 2 is every envelope this store writes and must carry a generation
// whose parity names its slot; schema 1 is accepted only from "STATE", whose
// generation and predecessor hash are not checked. `stateHash` is the digest
// of the canonical bytes of `state`; the envelope hash (an envelope's
// identity) is the digest of the file's exact bytes.
template <typename State>
struct TrustedActivationEnvelope {
    static constexpr std::int64_t slottedSchemaVersion = 2;
    static constexpr std::int64_t legacySchemaVersion = 1;

    std::optional<std::uint64_t> generation;
    std::optional<std::string> previousEnvelopeHash;
    std::int64_t schemaVersion = slottedSchemaVersion;
    State state{};
    std::string stateHash;

    static auto unifiedFields() {
        return std::tuple{
            unifiedField("generation", &TrustedActivationEnvelope::generation),
            unifiedField("previousEnvelopeHash", &TrustedActivationEnvelope::previousEnvelopeHash),
            unifiedField("schemaVersion", &TrustedActivationEnvelope::schemaVersion),
            unifiedField("state", &TrustedActivationEnvelope::state),
            unifiedField("stateHash", &TrustedActivationEnvelope::stateHash),
        };
    }

    // The shape rules a reader checks after decoding. With the legacy schema
    // permitted, schema 1 passes without further checks; schema 2 needs a
    // generation and a predecessor hash that is absent or 64 characters.
    bool hasValidShape(bool permitsLegacySchema) const {
        if (permitsLegacySchema && schemaVersion == legacySchemaVersion) return true;
        return schemaVersion == slottedSchemaVersion && generation.has_value() &&
               (!previousEnvelopeHash || previousEnvelopeHash->size() == 64);
    }

    friend bool operator==(const TrustedActivationEnvelope&, const TrustedActivationEnvelope&) = default;
};

// The envelope as the type-erased store core holds it.
using TrustedActivationDocumentEnvelope = TrustedActivationEnvelope<TrustedActivationStateDocument>;

}  // namespace orvel::trusted_core_service
