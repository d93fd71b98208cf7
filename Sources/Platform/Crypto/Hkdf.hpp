#pragma once

#include <cstddef>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::platform::crypto {

// HKDF-SHA256 (extract then expand). `length` must be 1 ... 255*32, else
// CryptoError(invalidLength). An empty salt means a salt of 32 zero bytes.
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

}  // namespace orvel::platform::crypto
