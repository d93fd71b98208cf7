#pragma once

#include <string>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCStorageManifest.hpp"

namespace orvel::trusted_ipc {

// A storage manifest with its Ed25519 signature (standard Base64 text) and
// the identifier of the key that signed it.
struct TrustedIPCSignedStorageManifest {
    TrustedIPCStorageManifest manifest;
    std::string sig;
    std::string signer_key_id;

    // {"manifest": manifest.jsonObject(), "sig": ..., "signer_key_id": ...}
    // The second form moves the texts into the object.
    nlohmann::json jsonObject() const&;
    nlohmann::json jsonObject() &&;

    // Keyed JSON form: sorted keys, slashes unescaped.
    platform::crypto::Bytes encodedJSON() const;
    // Keyed decoding: "manifest" (an object decoded as a manifest), "sig" and
    // "signer_key_id" (texts) are required, other keys are ignored. Throws
    // platform::json::JsonError.
    static TrustedIPCSignedStorageManifest fromJSON(const platform::json::JsonView& object);
    static TrustedIPCSignedStorageManifest decodeJSON(platform::crypto::ByteView json);

    friend bool operator==(const TrustedIPCSignedStorageManifest&, const TrustedIPCSignedStorageManifest&) = default;
};

}  // namespace orvel::trusted_ipc
