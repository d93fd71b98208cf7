#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// "BOOTSTRAP": written once per root, mode 0400, at most 16384 bytes. It
// binds the root to the authority that owns it and to the hash of the state
// the root was bootstrapped with. Keys on disk: `authorityIdentity`,
// `initialStateHash`, `schemaVersion`.
struct TrustedActivationBootstrapMarker {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::string authorityIdentity;
    std::string initialStateHash;
    std::int64_t schemaVersion = currentSchemaVersion;

    static auto unifiedFields() {
        return std::tuple{
            unifiedField("authorityIdentity", &TrustedActivationBootstrapMarker::authorityIdentity),
            unifiedField("initialStateHash", &TrustedActivationBootstrapMarker::initialStateHash),
            unifiedField("schemaVersion", &TrustedActivationBootstrapMarker::schemaVersion),
        };
    }

    // Schema 1 and a 64-character hash (of any characters). The identity
    // rule is checked separately, after these.
    bool hasValidContents() const { return schemaVersion == currentSchemaVersion && initialStateHash.size() == 64; }

    friend bool operator==(const TrustedActivationBootstrapMarker&, const TrustedActivationBootstrapMarker&) = default;
};

}  // namespace orvel::trusted_core_service
