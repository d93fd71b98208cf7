#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// A storage manifest as the sync agent publishes it: a commit, a scope and
// the map of logical identifiers to ciphertext identifiers. The JSON keys are
// the field names, mixed naming style included.
struct TrustedIPCStorageManifest {
    std::string commit_id;
    std::string scopeId;
    std::map<std::string, std::string> entries;

    // {"commit_id": ..., "scopeId": ..., "entries": {...}}, for the canonical
    // writer. The second form moves the texts into the object.
    nlohmann::json jsonObject() const&;
    nlohmann::json jsonObject() &&;

    // Keyed JSON form: sorted keys, slashes unescaped.
    platform::crypto::Bytes encodedJSON() const;
    // Keyed decoding: "commit_id", "scopeId" (texts) and "entries" (an
    // object of texts) are required, other keys are ignored. Throws
    // platform::json::JsonError.
    static TrustedIPCStorageManifest fromJSON(const platform::json::JsonView& object);
    static TrustedIPCStorageManifest decodeJSON(platform::crypto::ByteView json);

    friend bool operator==(const TrustedIPCStorageManifest&, const TrustedIPCStorageManifest&) = default;
};

}  // namespace orvel::trusted_ipc
