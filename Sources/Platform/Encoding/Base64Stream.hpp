#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::platform::encoding {

// Base64 of a byte stream given in pieces of any size: the pieces' text
// joined is exactly base64Encode of the bytes joined. Holds at most two bytes
// between pieces.
class Base64StreamEncoder {
public:
    // Appends to `out` the text of every whole three bytes so far.
    void encode(crypto::ByteView bytes, std::string& out);
    // Appends the last, padded quantum; the encoder starts afresh after it.
    void finish(std::string& out);

private:
    std::uint8_t held_[2] = {};
    std::size_t heldCount_ = 0;
};

// The strict reading of base64Decode over a text given in pieces of any
// size: the bytes it appends, joined, are base64Decode of the text joined,
// and it refuses (EncodingError, invalidBase64) exactly the texts that
// base64Decode refuses, at the piece that holds the first offending
// character or at finish(). Holds at most three characters between pieces.
class Base64StreamDecoder {
public:
    // Appends to `out` the bytes of every whole quantum so far.
    void decode(std::string_view text, crypto::Bytes& out);
    // Ends the text: throws when it is cut within a quantum. The decoder
    // starts afresh after it.
    void finish();
    // The characters read so far.
    std::uint64_t characters() const { return characters_; }

private:
    [[noreturn]] void refuse(const std::string& why) const;

    char quantum_[4] = {};
    std::size_t quantumCount_ = 0;
    bool ended_ = false;  // a padded quantum was read: nothing may follow
    std::uint64_t characters_ = 0;
};

}  // namespace orvel::platform::encoding
