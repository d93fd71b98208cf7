#pragma once

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// The keyed form of a UUID inside volume values: one text of 36 characters,
// 8-4-4-4-12 hexadecimal groups with hyphens, written in upper case (the
// platform's own UUID coding). The reader accepts either letter case and
// nothing else; any other value throws platform::json::JsonError.
struct TrustedVolumeKeyedUUID {
    TrustedVolumeKeyedUUID() = delete;

    static nlohmann::json encode(const platform::crypto::Uuid& uuid);
    static platform::crypto::Uuid decode(const platform::json::JsonView& view);
};

}  // namespace orvel::trusted_ipc
