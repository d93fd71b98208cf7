#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::platform::encoding {

using crypto::Bytes;
using crypto::ByteView;

// Standard alphabet (RFC 4648 section 4) with "=" padding.
std::string base64Encode(ByteView bytes);
// The same text appended to `text`: a long content encoded in pieces whose
// sizes, all but the last, are multiples of three gives base64Encode of the
// whole.
void appendBase64(ByteView bytes, std::string& text);

// Strict: length a multiple of 4, only the standard alphabet, padding only at
// the end and only as much as needed, unused trailing bits zero, no white
// space. Anything that would not re-encode to the same text is refused with
// EncodingError(invalidBase64).
Bytes base64Decode(std::string_view text);
std::optional<Bytes> tryBase64Decode(std::string_view text);

}  // namespace orvel::platform::encoding
