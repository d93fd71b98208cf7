#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::platform::encoding {

using crypto::Bytes;
using crypto::ByteView;

enum class HexCase { lowerOnly, upperOnly, either };

std::string hexLower(ByteView bytes);
std::string hexUpper(ByteView bytes);

// Strict: even length, only the accepted digits, no prefix, no spaces.
// Throws EncodingError(invalidHex).
Bytes hexDecode(std::string_view text, HexCase accepted = HexCase::lowerOnly);
std::optional<Bytes> tryHexDecode(std::string_view text, HexCase accepted = HexCase::lowerOnly);

// True when `text` is exactly `length` lowercase hexadecimal characters.
bool isLowerHex(std::string_view text, std::size_t length);

}  // namespace orvel::platform::encoding
