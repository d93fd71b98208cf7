/*
 * Encodes and decodes base64 that arrives in pieces, carrying an incomplete group from one call to
 * the next. The encoder holds leftover bytes until three are there; the decoder holds leftover
 * characters until four are there. Both send whole groups through a bulk path and use the held
 * state only at the seams. The caller must end each text with finish, which deals with what is
 * still held and resets the object for the next text.
 */
#include "Platform/Encoding/Base64Stream.hpp"

#include <array>

#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/EncodingError.hpp"

namespace orvel::platform::encoding {

namespace stream_sextets {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
    std::array<std::int8_t, 256> table{};
    // Real values are 0 to 63, so -1 is the only negative entry, and a sign test is enough to spot
    // a foreign character.
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

// The value of each base64 character, -1 for any other.
constexpr std::array<std::int8_t, 256> table = makeTable();

inline int of(char c) { return table[static_cast<unsigned char>(c)]; }

}  // namespace stream_sextets

// ---- Encoder ----

void Base64StreamEncoder::encode(crypto::ByteView bytes, std::string& out) {
    std::size_t used = 0;
    if (heldCount_ > 0) {
        std::uint8_t first[3] = {held_[0], held_[1], 0};
        while (heldCount_ < 3 && used < bytes.size()) first[heldCount_++] = bytes[used++];
        // The piece was too short to complete the triple, so its bytes go back into held_; the
        // loop has already advanced heldCount_.
        if (heldCount_ < 3) {
            held_[0] = first[0];
            held_[1] = first[1];
            return;
        }
        appendBase64(crypto::ByteView(first, 3), out);
        heldCount_ = 0;
    }
    // With one byte held and six arriving, two complete the triple, three are encoded here and one
    // is held. Passing only multiples of three keeps padding out of the middle of the text.
    const std::size_t whole = (bytes.size() - used) / 3 * 3;
    appendBase64(bytes.subspan(used, whole), out);
    used += whole;
    while (used < bytes.size()) held_[heldCount_++] = bytes[used++];
}

void Base64StreamEncoder::finish(std::string& out) {
    // With nothing held this appends nothing, so input whose length is a multiple of three gets no
    // padding.
    appendBase64(crypto::ByteView(held_, heldCount_), out);
    heldCount_ = 0;
}

// ---- Decoder ----

void Base64StreamDecoder::refuse(const std::string& why) const {
    // The offset is zero-based and counts from the start of the whole text, not of the piece.
    // Callers must have counted the offending character in characters_ already, hence the minus
    // one.
    throw EncodingError(EncodingError::Case::invalidBase64, why + " at offset " + std::to_string(characters_ - 1));
}

// After "TW", the piece "FuTWFu" first completes the held quantum one character at a time, then
// takes "TWFu" in bulk. When a character is refused, bytes decoded before it stay in `out`.
void Base64StreamDecoder::decode(std::string_view text, crypto::Bytes& out) {
    std::size_t at = 0;
    while (at < text.size()) {
        // Whole quanta of data characters straight from the text.
        if (quantumCount_ == 0 && !ended_) {
            const auto* from = reinterpret_cast<const unsigned char*>(text.data() + at);
            const std::size_t quanta = (text.size() - at) / 4;
            std::size_t q = 0;
            const std::size_t start = out.size();
            // Grown once for the most this run can give and cut back below to the quanta really
            // decoded. The write pointer is taken afterwards, as resizing may move the storage.
            out.resize(start + quanta * 3);
            std::uint8_t* to = out.data() + start;
            for (; q < quanta; ++q, from += 4, to += 3) {
                const int a = stream_sextets::table[from[0]];
                const int b = stream_sextets::table[from[1]];
                const int c = stream_sextets::table[from[2]];
                const int d = stream_sextets::table[from[3]];
                // Negative if any of the four is -1. The quantum is left unread, so the slower
                // path below handles its padding or names the exact bad character.
                if ((a | b | c | d) < 0) break;
                const auto group = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                   (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
                to[0] = static_cast<std::uint8_t>(group >> 16);
                to[1] = static_cast<std::uint8_t>(group >> 8);
                to[2] = static_cast<std::uint8_t>(group);
            }
            out.resize(start + q * 3);
            at += q * 4;
            characters_ += q * 4;
            if (at >= text.size()) break;
        }
        // One character at a time: a quantum split between pieces, padding
        // or a character outside the alphabet.
        const char c = text[at++];
        ++characters_;
        if (ended_) refuse("a character after the padding");
        if (c != '=' && stream_sextets::of(c) < 0) refuse("a character outside the standard alphabet");
        // A quantum needs two data characters to make one byte, so "=" may only be its third or
        // fourth.
        if (c == '=' && quantumCount_ < 2) refuse("padding before the end");
        // Once the third character is "=", the fourth must be too: "TQ=x" is refused at the x.
        if (c != '=' && quantumCount_ == 3 && quantum_[2] == '=') refuse("padding before the end");
        quantum_[quantumCount_++] = c;
        if (quantumCount_ < 4) continue;
        quantumCount_ = 0;
        const auto a = static_cast<std::uint32_t>(stream_sextets::of(quantum_[0]));
        const auto b = static_cast<std::uint32_t>(stream_sextets::of(quantum_[1]));
        if (quantum_[2] == '=') {
            // "TQ==" gives 19 and 16, hence the byte 77. "TR==" would give the same byte but has
            // an unused bit set, so it is refused.
            if ((b & 0xf) != 0) refuse("non-zero unused trailing bits");
            out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
            // Also shuts off the bulk path, so a further character, even in a later piece, reaches
            // the refusal above.
            ended_ = true;
            continue;
        }
        const auto third = static_cast<std::uint32_t>(stream_sextets::of(quantum_[2]));
        if (quantum_[3] == '=') {
            if ((third & 0x3) != 0) refuse("non-zero unused trailing bits");
            const std::uint32_t group = (a << 12) | (b << 6) | third;
            out.push_back(static_cast<std::uint8_t>(group >> 10));
            out.push_back(static_cast<std::uint8_t>(group >> 2));
            ended_ = true;
            continue;
        }
        const std::uint32_t group =
            (a << 18) | (b << 12) | (third << 6) | static_cast<std::uint32_t>(stream_sextets::of(quantum_[3]));
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }
}

void Base64StreamDecoder::finish() {
    // State is copied and cleared before the check, so the decoder can be used again even when
    // this throws.
    const std::size_t cut = quantumCount_;
    quantumCount_ = 0;
    ended_ = false;
    const std::uint64_t length = characters_;
    characters_ = 0;
    if (cut != 0) {
        throw EncodingError(EncodingError::Case::invalidBase64,
                            "length " + std::to_string(length) + " is not a multiple of 4");
    }
}

}  // namespace orvel::platform::encoding
