#pragma once

#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

using Bytes = platform::crypto::Bytes;
using ByteView = platform::crypto::ByteView;

// SHA-256 rendered as 64 lowercase hexadecimal characters.
struct TrustedIPCSHA256 {
    static std::string hex(ByteView bytes);
    static std::string hex(std::string_view text);
};

}  // namespace orvel::trusted_ipc
