#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"

namespace orvel::trusted_ipc {

// Builds a digest preimage piece by piece: raw bytes, big-endian 64-bit
// words and length-prefixed fields (the byte count as an unsigned 64-bit
// big-endian integer, then the bytes).
class TrustedDigestPreimage {
public:
    TrustedDigestPreimage& raw(ByteView bytes);
    TrustedDigestPreimage& raw(std::string_view text);
    // The purpose text followed by one zero byte.
    TrustedDigestPreimage& purpose(std::string_view text);
    TrustedDigestPreimage& word(std::uint64_t value);
    TrustedDigestPreimage& lengthPrefixed(ByteView bytes);
    TrustedDigestPreimage& lengthPrefixed(std::string_view text);

    const Bytes& bytes() const noexcept { return bytes_; }
    std::array<std::uint8_t, 32> digest() const;
    std::string hex() const;

    static void appendWord(Bytes& buffer, std::uint64_t value);
    static void appendLengthPrefixed(Bytes& buffer, ByteView bytes);

private:
    Bytes bytes_;
};

}  // namespace orvel::trusted_ipc
