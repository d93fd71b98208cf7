#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationManifest.hpp"

namespace orvel::sync_model {

// The envelope of a signed activation manifest: the format, the signing
// key's identifier, the manifest and the standard Base64 of the 64-byte
// Ed25519 signature over the manifest's signing payload.
struct TrustedSignedActivationManifest {
    using Json = platform::json::Json;

    std::int64_t schemaVersion = 0;
    std::string authorityKeyID;
    TrustedActivationManifest manifest;
    std::string authoritySignature;

    static constexpr std::array<std::string_view, 4> codingKeys = {"schemaVersion", "authorityKeyID", "manifest",
                                                                   "authoritySignature"};
    static std::optional<std::size_t> codingKeyIndex(std::string_view text);

    static TrustedSignedActivationManifest decode(const platform::json::JsonView& object);
    Json encode() const { return jsonObject(); }

    // The four members, the manifest as its JSON object.
    Json jsonObject() const;
    // The only byte form in which a signed manifest is accepted. Throws
    // OrvelE2EEError.
    platform::crypto::Bytes canonicalData() const;

    friend bool operator==(const TrustedSignedActivationManifest&, const TrustedSignedActivationManifest&) = default;
};

}  // namespace orvel::sync_model
