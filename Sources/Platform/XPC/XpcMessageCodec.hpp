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
    // The same encoding written over `into`, which keeps its capacity: a
    // connection that encodes every reply into one buffer allocates only
    // when a reply outgrows all earlier ones.
    static void encode(const XpcDictionary& dictionary, Bytes& into);
    // Refuses, with XpcError, truncation, unknown types, duplicate or invalid
    // keys, trailing bytes and anything beyond the limits; no length read from
    // the input allocates more than the bytes actually present.
    static XpcDictionary decode(ByteView bytes, const XpcDecodeLimits& limits = {});
    // The same decoding into a dictionary that is used again: when `into`
    // already holds the message's keys in the same order with the same
    // types (as every frame of one connection does), each value is
    // overwritten in place and a data value keeps its storage; otherwise
    // `into` is replaced. Refusals are those of `decode`, and leave `into`
    // as it was. `bytes` must not lie inside `into`.
    static void decode(ByteView bytes, XpcDictionary& into, const XpcDecodeLimits& limits = {});
    // The same for bytes the caller has already found well formed
    // (`isWellFormed`) under `checked`: when no bound of `checked` is looser
    // than that of `limits`, the bytes are not checked a second time;
    // otherwise this is the call above.
    static void decode(ByteView bytes, XpcDictionary& into, const XpcDecodeLimits& limits,
                       const XpcDecodeLimits& checked);
    // Whether `decode` would accept the bytes, found without building the
    // dictionary (nothing is allocated).
    static bool isWellFormed(ByteView bytes, const XpcDecodeLimits& limits = {}) noexcept;

    // The stream form: a u32 big-endian length followed by the encoding.
    static Bytes frameMessage(const XpcDictionary& dictionary);
    // The length announced by the first four bytes of `header`.
    static std::uint32_t messageLength(ByteView header);

private:
    // `decode` into `into` of bytes known to be well formed under `limits`.
    static void decodeWellFormed(ByteView bytes, XpcDictionary& into, const XpcDecodeLimits& limits);
};

}  // namespace orvel::platform::xpc
