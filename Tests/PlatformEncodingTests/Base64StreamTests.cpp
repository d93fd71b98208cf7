/*
 * Holds the streaming Base64 coder to the results of the whole-text functions, however the input
 * is cut. Decoding goes through decodedInPieces, which turns a refusal into nullopt so that it
 * compares directly with tryBase64Decode. Encoding is compared with base64Encode, and the last
 * test reuses one coder after finish.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/Base64Stream.hpp"
#include "Platform/Encoding/EncodingError.hpp"

namespace orvel::platform::encoding {
namespace {

// The streaming reading of `text` cut at `cuts` (ascending offsets); nullopt
// when it refused the text.
std::optional<Bytes> decodedInPieces(std::string_view text, const std::vector<std::size_t>& cuts) {
    // Cuts {1, 3} feed "Zg==" as "Z", "g=" and "=". Bytes already written to out before a refusal
    // are dropped, since the caller then gets nullopt.
    Base64StreamDecoder decoder;
    Bytes out;
    try {
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            decoder.decode(text.substr(from, cut - from), out);
            from = cut;
        }
        decoder.decode(text.substr(from), out);
        // Text that stops inside a quantum, such as "Zg", can be refused only here, because until
        // finish more characters might follow.
        decoder.finish();
    } catch (const EncodingError& error) {
        EXPECT_EQ(error.errorCase(), EncodingError::Case::invalidBase64);
        return std::nullopt;
    }
    return out;
}

// Texts the one-piece reading accepts and refuses, at the edges that matter:
// padding, its place, unused bits, alphabet and length.
const char* const kTexts[] = {
    "",         "Zg==",     "Zm8=",     "Zm9v",     "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "+/+/",
    "Zh==",     "Zm9=",     "Z===",     "====",     "Zg=",      "Zg",       "Zm9vY",    "Zg==Zg==",
    "Zm9vYg=x", "Zg=a",     "Zm 9v",    "Zm9v\n",   "Zm-9",     "Zm_9",     "=Zm9",     "Zm9vYmFyZg==",
    "AAAA",     "AA==AAAA", "QUJD\\/",  "Zm9vYmFy=", "Zm9vYmF=", "////",     "A",        "Zm9vYg=",
};

TEST(Base64Stream, ReadsInAnyPiecesExactlyWhatTheWholeReadingReads) {
    for (const char* text : kTexts) {
        const std::string_view whole(text);
        const std::optional<Bytes> expected = tryBase64Decode(whole);
        EXPECT_EQ(decodedInPieces(whole, {}), expected) << "'" << text << "' in one piece";
        // Cuts at 0 and at the full size are included on purpose: they hand the decoder an empty
        // first or last piece, which must change nothing.
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            EXPECT_EQ(decodedInPieces(whole, {cut}), expected) << "'" << text << "' cut at " << cut;
        }
        std::vector<std::size_t> everyCharacter;
        for (std::size_t at = 1; at < whole.size(); ++at) everyCharacter.push_back(at);
        EXPECT_EQ(decodedInPieces(whole, everyCharacter), expected) << "'" << text << "' one character a piece";
    }
}

TEST(Base64Stream, EncodesAndDecodesRandomBytesInRandomPieces) {
    // The fixed seed gives the same bytes and cuts on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 200; ++length) {
        Bytes bytes(length);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        const std::string expected = base64Encode(bytes);

        Base64StreamEncoder encoder;
        std::string text;
        std::size_t at = 0;
        while (at < bytes.size()) {
            // Pieces are 0 to 6 bytes long, so some calls add nothing and others end inside a
            // three-byte group that the encoder must carry over.
            const std::size_t piece = std::min<std::size_t>(bytes.size() - at, random() % 7);
            encoder.encode(crypto::ByteView(bytes.data() + at, piece), text);
            at += piece;
        }
        encoder.finish(text);
        ASSERT_EQ(text, expected) << length << " bytes";

        std::vector<std::size_t> cuts;
        // The first cut falls at 0 to 4 and later ones advance by 1 to 9, which keeps the offsets
        // ascending as decodedInPieces needs.
        for (std::size_t cut = random() % 5; cut < text.size(); cut += 1 + random() % 9) cuts.push_back(cut);
        EXPECT_EQ(decodedInPieces(text, cuts), bytes) << length << " bytes";
    }
}

TEST(Base64Stream, StartsAfreshAfterFinish) {
    Base64StreamDecoder decoder;
    Bytes out;
    decoder.decode("Zg==", out);
    decoder.finish();
    // Decoding appends to out: "f" from the first text and "fo" from this one make "ffo".
    decoder.decode("Zm8=", out);
    decoder.finish();
    EXPECT_EQ(out, crypto::toBytes("ffo"));
    EXPECT_EQ(decoder.characters(), 0u);

    // Three characters without padding are an unfinished quantum, so finish must throw, and none
    // of its bytes may show up in out below.
    decoder.decode("Zm9", out);
    EXPECT_THROW(decoder.finish(), EncodingError);
    decoder.decode("Zm9v", out);  // the cut quantum was dropped with the refusal
    decoder.finish();
    EXPECT_EQ(out, crypto::toBytes("ffofoo"));

    Base64StreamEncoder encoder;
    std::string text;
    encoder.encode(crypto::bytesOf("f"), text);
    encoder.finish(text);
    // The padding after "f" closes the first text; "fo" must then encode as "Zm8=" on its own, not
    // as a continuation.
    encoder.encode(crypto::bytesOf("fo"), text);
    encoder.finish(text);
    EXPECT_EQ(text, "Zg==Zm8=");
}

}  // namespace
}  // namespace orvel::platform::encoding
