/*
 * Carries the hashes, count and nested overlay checkpoint of an attested view as one plain value.
 * codingFields() pairs the members with their JSON keys, and codingWriteOrder lists those same
 * keys in a second sequence. A new member therefore needs an entry in both.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedOverlayCheckpoint.hpp"

namespace orvel::sync_model {

// The authority's attestation of one view's content.
struct TrustedIntegrityAttestation {
    std::int64_t version;
    std::string checkoutID;
    std::string viewHash;
    std::string generationID;
    TrustedOverlayCheckpoint overlay;
    std::int64_t inventoryCount;
    std::string inventoryDigest;
    std::string attestationHash;

    bool operator==(const TrustedIntegrityAttestation&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedIntegrityAttestation;
        return std::make_tuple(field("version", &R::version), field("checkoutId", &R::checkoutID),
                               field("viewHash", &R::viewHash), field("generationId", &R::generationID),
                               field("overlay", &R::overlay), field("inventoryCount", &R::inventoryCount),
                               field("inventoryDigest", &R::inventoryDigest),
                               field("attestationHash", &R::attestationHash));
    }
    // The array size is fixed at eight: a ninth key without raising it fails to compile, while a
    // key removed without lowering it leaves an empty string_view at the end.
    static constexpr std::array<std::string_view, 8> codingWriteOrder = {
        "version", "viewHash", "overlay", "inventoryCount", "inventoryDigest", "attestationHash", "checkoutId",
        "generationId"};
};

}  // namespace orvel::sync_model
