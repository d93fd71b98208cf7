#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Platform/XPC/XpcDictionary.hpp"
#include "Platform/XPC/XpcError.hpp"

namespace orvel::platform::xpc {

// The one binary form of a message dictionary:
//
//   u32 entry count
//   per entry: u16 key length, key bytes, u8 type (1 uint64, 2 data),
//              then 8 bytes big-endian (uint64) or u32 length + bytes (data)
//
// All integers are big-endian. On a stream each message is preceded by its
// byte count as a u32 (`frameMessage`, `messageLength`).
struct XpcDecodeLimits {
    std::size_t maximumEntries = 64;
    std::size_t maximumBytes = 1u << 20;
};

class XpcMessageCodec {
public:
    static Bytes encode(const XpcDictionary& dictionary);
    // Refuses, with XpcError, truncation, unknown types, duplicate or invalid
    // keys, trailing bytes and anything beyond the limits; no length read from
    // the input allocates more than the bytes actually present.
    static XpcDictionary decode(ByteView bytes, const XpcDecodeLimits& limits = {});
    // Whether `decode` would accept the bytes, found without building the
    // dictionary (nothing is allocated).
    static bool isWellFormed(ByteView bytes, const XpcDecodeLimits& limits = {}) noexcept;

    // The stream form: a u32 big-endian length followed by the encoding.
    static Bytes frameMessage(const XpcDictionary& dictionary);
    // The length announced by the first four bytes of `header`.
    static std::uint32_t messageLength(ByteView header);
};

}  // namespace orvel::platform::xpc
