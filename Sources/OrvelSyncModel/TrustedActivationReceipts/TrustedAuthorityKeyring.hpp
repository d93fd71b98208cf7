#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// The authority keyring shared by both receipt verifiers: a canonical JSON
// object from key identifier to the standard Base64 of an Ed25519
// SubjectPublicKeyInfo. Each verifier admits it in its own order.
struct TrustedAuthorityKeyring {
    using Keys = std::map<std::string, std::string>;

    TrustedAuthorityKeyring() = delete;

    static constexpr std::size_t maximumKeys = 32;

    // The object of texts in `data`; none when it is not one.
    static std::optional<Keys> decode(platform::crypto::ByteView data);
    // The canonical rendering of `keys` is exactly `data`.
    static bool isCanonical(const Keys& keys, platform::crypto::ByteView data);
    // `text` is canonical Base64 of a 44-byte Ed25519 SubjectPublicKeyInfo
    // whose raw key is 32 bytes.
    static bool isAdmissibleKey(std::string_view text);
};

}  // namespace orvel::sync_model
