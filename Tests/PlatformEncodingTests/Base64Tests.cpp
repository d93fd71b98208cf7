#include <gtest/gtest.h>

#include <string>

#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/EncodingError.hpp"

namespace orvel::platform::encoding {
namespace {

struct Base64Vector {
    const char* data;
    const char* encoded;
};

// RFC 4648 section 10, BASE64.
const Base64Vector kBase64RfcVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesRfcVectors) {
    for (const Base64Vector& v : kBase64RfcVectors) {
        EXPECT_EQ(base64Encode(crypto::bytesOf(v.data)), v.encoded) << v.data;
    }
}

TEST(Base64, DecodesRfcVectors) {
    for (const Base64Vector& v : kBase64RfcVectors) {
        EXPECT_EQ(base64Decode(v.encoded), crypto::toBytes(v.data)) << v.encoded;
        EXPECT_EQ(tryBase64Decode(v.encoded), crypto::toBytes(v.data)) << v.encoded;
    }
}

TEST(Base64, UsesTheStandardAlphabetForHighSextets) {
    // 0xfb 0xff 0xbf encodes to sextets 62 and 63 in every position.
    const Bytes bytes{0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64Encode(bytes), "+/+/");
    EXPECT_EQ(base64Decode("+/+/"), bytes);
}

TEST(Base64, EveryLengthAndByteRoundTrips) {
    Bytes data;
    for (std::size_t length = 0; length <= 260; ++length) {
        std::string text = base64Encode(data);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(base64Decode(text), data) << length;
        data.push_back(static_cast<std::uint8_t>(length * 151 + 7));
    }
}

TEST(Base64, RefusesNonCanonicalText) {
    const char* refused[] = {
        "Zg",         // padding missing
        "Zm8",        // padding missing
        "Zg=",        // padding short
        "Zg===",      // padding long
        "Z===",       // a single sextet cannot hold a byte
        "====",       // padding only
        "=Zg=",       // padding at the start
        "Zh==",       // non-zero unused bits after one byte
        "Zm9=",       // non-zero unused bits after two bytes
        "Zg==Zg==",   // padding in the middle
        "Zm=v",       // padding inside a quantum
        "Zm9v Zg==",  // space
        "Zm9v\nZg==", // line break
        " Zm9v",      // leading space
        "Zm9v\r\n",   // trailing line break
        "-_-_",       // URL-safe alphabet
        "Zm9v-A==",   // URL-safe character among standard ones
        "Zm9*",       // outside any alphabet
        "Z",          // wrong length
        "Zm9vY",      // wrong length
        "Zm9vYmFy=",  // padding after a full quantum
        "\xc3\xa9Zm",  // non-ASCII
    };
    for (const char* text : refused) {
        EXPECT_FALSE(tryBase64Decode(text).has_value()) << '"' << text << '"';
        try {
            (void)base64Decode(text);
            ADD_FAILURE() << "decoded \"" << text << '"';
        } catch (const EncodingError& error) {
            EXPECT_EQ(error.errorCase(), EncodingError::Case::invalidBase64) << text;
        }
    }
    EXPECT_FALSE(tryBase64Decode(std::string_view("Zg=\0", 4)).has_value());
    EXPECT_FALSE(tryBase64Decode(std::string_view("Z\0==", 4)).has_value());
}

}  // namespace
TEST(Base64, NamesTheFirstBadCharacterOfALongText) {
    // Whole quanta are decoded four characters at a time; a refusal still
    // names the first offending character.
    const std::string good(4000, 'Q');
    const struct {
        std::string text;
        const char* detail;
    } cases[] = {
        {good + "QU*D" + "QUJD", "character outside the standard alphabet at offset 4002"},
        {good + "QU=D" + "Q*JD", "padding before the end at offset 4002"},
        {good + "QUJD" + "Q*==", "character outside the standard alphabet at offset 4005"},
        {"*" + good.substr(1), "character outside the standard alphabet at offset 0"},
    };
    for (const auto& c : cases) {
        try {
            (void)base64Decode(c.text);
            ADD_FAILURE() << c.detail;
        } catch (const EncodingError& error) {
            EXPECT_NE(std::string(error.what()).find(c.detail), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(base64Decode(good + "QUI=").size(), 3002u);
}

}  // namespace orvel::platform::encoding
