/*
 * Checks how a UUID is made from a random source, written as text and parsed back. Constant and
 * seeded sources make the generated values predictable, and the system source covers the form of
 * real ones. Parsing returns an optional: text in lower, upper or mixed case must give the same
 * bytes, and the malformed texts listed must give no value.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Crypto/Uuid.hpp"

namespace orvel::platform::crypto {
namespace {

TEST(Uuid, RandomSetsVersionFourAndVariantOne) {
    // All-ones and all-zero inputs force every version and variant bit to be
    // set or cleared by `random` itself.
    class ConstantSource final : public RandomSource {
    public:
        explicit ConstantSource(std::uint8_t value) : value_(value) {}
        void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), value_); }

    private:
        std::uint8_t value_;
    };
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xff}}) {
        ConstantSource source(value);
        Uuid uuid = Uuid::random(source);
        // The high half of byte 6 holds the version and the low half keeps its random bits: 0xff
        // becomes 0x4f, 0x00 becomes 0x40.
        EXPECT_EQ(uuid.bytes()[6] >> 4, 0x4) << int(value);
        // Only the top two bits of byte 8 are fixed, to binary 10: 0xff becomes 0xbf, 0x00 becomes
        // 0x80.
        EXPECT_EQ(uuid.bytes()[8] >> 6, 0x2) << int(value);
    }
    ConstantSource ones(0xff);
    EXPECT_EQ(Uuid::random(ones).lowercase(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    ConstantSource zeros(0x00);
    EXPECT_EQ(Uuid::random(zeros).lowercase(), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, RandomFromSystemSourceIsWellFormedAndDistinct) {
    SystemRandomSource source;
    Uuid a = Uuid::random(source);
    Uuid b = Uuid::random(source);
    EXPECT_NE(a, b);
    // Index 14 opens the third group, after 8 and 4 digits and two dashes; index 19 opens the
    // fourth, whose first digit can only be 8, 9, a or b.
    EXPECT_EQ(a.lowercase()[14], '4');
    EXPECT_NE(std::string("89ab").find(a.lowercase()[19]), std::string::npos);
}

TEST(Uuid, SeededSourceGivesRepeatableUuids) {
    SeededRandomSource first(5);
    SeededRandomSource second(5);
    EXPECT_EQ(Uuid::random(first), Uuid::random(second));
}

TEST(Uuid, TextFormsOfKnownBytes) {
    Uuid uuid = Uuid::fromBytes({0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17,
                                 0x40, 0xfa});
    EXPECT_EQ(uuid.lowercase(), "123e4567-e89b-42d3-a456-4266141740fa");
    EXPECT_EQ(uuid.uppercase(), "123E4567-E89B-42D3-A456-4266141740FA");
}

TEST(Uuid, ParseRoundTripsBothCases) {
    SeededRandomSource source(11);
    for (int i = 0; i < 8; ++i) {
        Uuid uuid = Uuid::random(source);
        // An empty optional never equals a value, so a refused parse fails here too.
        EXPECT_EQ(Uuid::parse(uuid.lowercase()), uuid);
        EXPECT_EQ(Uuid::parse(uuid.uppercase()), uuid);
    }
    auto parsed = Uuid::parse("123E4567-e89b-42D3-a456-4266141740fa");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->lowercase(), "123e4567-e89b-42d3-a456-4266141740fa");
}

TEST(Uuid, ParseRefusesMalformedText) {
    const char* refused[] = {
        "",
        "123e4567e89b42d3a4564266141740fa",          // no dashes
        "{123e4567-e89b-42d3-a456-4266141740fa}",    // braces
        "123e4567-e89b-42d3-a456-4266141740f",       // one digit short
        "123e4567-e89b-42d3-a456-4266141740fa0",     // one digit long
        "123e4567-e89b-42d3-a456-4266141740fg",      // not a hex digit
        "123e4567-e89b-42d3-a4564-266141740fa",      // dash misplaced
        "123e4567+e89b-42d3-a456-4266141740fa",      // wrong separator
        "123e4567-e89b-42d3-a456-4266141740f ",      // trailing space
        " 123e4567-e89b-42d3-a456-4266141740f",      // leading space
        "urn:uuid:123e4567-e89b-42d3-a456-4266141740fa",
        "123e4567-e89b-42d3-a456-4266141740fa\n",
        "0x3e4567-e89b-42d3-a456-4266141740fa",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(Uuid::parse(text).has_value()) << '"' << text << '"';
    }
    // The explicit length of 36 keeps the NUL, which a plain C string would drop. The text then
    // has the right length, so the bad character itself must be refused.
    EXPECT_FALSE(Uuid::parse(std::string_view("123e4567-e89b-42d3-a456-4266141740f\0", 36)).has_value());
}

}  // namespace
}  // namespace orvel::platform::crypto
