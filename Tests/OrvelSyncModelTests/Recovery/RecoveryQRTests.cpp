#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"
#include "Platform/Qr/QrReader.hpp"

namespace orvel::sync_model {

class RecoveryQRTest : public ::testing::Test {
protected:
    using Bitmap = platform::image::RgbaBitmap;
    using Rgba = platform::image::Rgba;

    // A kit as the worker writes one: a few header lines and a long key block
    // wrapped at 64 characters, about 600 characters in all.
    static std::string kitLikeText() {
        std::string kit = "QUILLBANK RECOVERY KIT v1\nscope: 3f9c2a7e-5b14-4d0e-9a61-0c8e7d2b4f15\nkey:\n";
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 504; ++i) {
            kit += alphabet[static_cast<std::size_t>(i * 37 + i / 7) % alphabet.size()];
            if (i % 64 == 63) kit += '\n';
        }
        kit += "\nchecksum: 7d1e";
        return kit;
    }

    // Copies the source into a white bitmap at (left, top).
    static Bitmap placed(const Bitmap& source, int width, int height, int left, int top) {
        auto target = Bitmap::filled(width, height, Rgba::white());
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); ++x) target.setPixel(left + x, top + y, source.pixel(x, y));
        return target;
    }
};

TEST_F(RecoveryQRTest, ImageReadsBackAsTheSameText) {
    struct Case { std::string name, text; int side; };
    const std::vector<Case> cases = {
        {"ascii", "able acid acorn actor adapt agent agree aisle alarm album", 280},
        {"multiByte", "\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 280},
        {"kit", kitLikeText(), 280},
        {"oneCharacter", "k", 58},
    };
    ASSERT_GE(cases[2].text.size(), 580u);
    for (const Case& c : cases) {
        const auto image = RecoveryQR::image(c.text, c.side);
        ASSERT_TRUE(image.has_value()) << c.name;
        EXPECT_EQ(image->width(), c.side) << c.name;
        EXPECT_EQ(image->height(), c.side) << c.name;
        EXPECT_EQ(RecoveryQR::payload(*image), std::optional<std::string>(c.text)) << c.name;
    }
}

TEST_F(RecoveryQRTest, ImageHasAWhiteQuietZoneOfFourModulesInsideTheSide) {
    // "k" is a version 1 code: 21 modules and 4 on each side, 10 pixels each.
    const auto image = RecoveryQR::image("k", 290);
    ASSERT_TRUE(image.has_value());
    for (int a = 0; a < 290; ++a)
        for (int b = 0; b < 40; ++b) {
            ASSERT_EQ(image->pixel(a, b), Rgba::white()) << a << "," << b;
            ASSERT_EQ(image->pixel(b, a), Rgba::white()) << b << "," << a;
            ASSERT_EQ(image->pixel(a, 289 - b), Rgba::white()) << a << "," << 289 - b;
            ASSERT_EQ(image->pixel(289 - b, a), Rgba::white()) << 289 - b << "," << a;
        }
    // The top left finder pattern starts right after it.
    EXPECT_EQ(image->pixel(40, 40), Rgba::black());
    EXPECT_EQ(image->pixel(39, 40), Rgba::white());
}

TEST_F(RecoveryQRTest, ImageIsExactlySideBySideOpaqueBlackOnWhiteForAnyPositiveSide) {
    // Sides below the module count (29 with the quiet zone) still give an
    // image of that size, if not a readable one.
    for (const int side : {1, 2, 28, 29, 57, 280, 281, 1000}) {
        const auto image = RecoveryQR::image("kit", side);
        ASSERT_TRUE(image.has_value()) << side;
        ASSERT_EQ(image->width(), side);
        ASSERT_EQ(image->height(), side);
        int black = 0;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const Rgba pixel = image->pixel(x, y);
                ASSERT_TRUE(pixel == Rgba::white() || pixel == Rgba::black()) << side << ": " << x << "," << y;
                black += pixel == Rgba::black() ? 1 : 0;
            }
        if (side >= 29) {
            EXPECT_GT(black, 0) << side;
        }
    }
}

TEST_F(RecoveryQRTest, ImageGivesNothingForNoSideOrTextACodeCannotHold) {
    EXPECT_FALSE(RecoveryQR::image("kit", 0).has_value());
    EXPECT_FALSE(RecoveryQR::image("kit", -1).has_value());
    EXPECT_FALSE(RecoveryQR::image("kit", std::numeric_limits<int>::min()).has_value());
    EXPECT_FALSE(RecoveryQR::image("kit", Bitmap::maxSide + 1).has_value());
    EXPECT_FALSE(RecoveryQR::image("", 280).has_value());
    EXPECT_FALSE(RecoveryQR::image(std::string(2332, 'a'), 280).has_value());
    EXPECT_TRUE(RecoveryQR::image(std::string(2331, 'a'), 280).has_value());
}

TEST_F(RecoveryQRTest, PayloadGivesNothingWithoutACode) {
    EXPECT_FALSE(RecoveryQR::payload(Bitmap::filled(280, 280, Rgba::white())).has_value());
    EXPECT_FALSE(RecoveryQR::payload(Bitmap::filled(1, 1, Rgba::black())).has_value());
    EXPECT_FALSE(RecoveryQR::payload(Bitmap::filled(200, 100, Rgba{0, 0, 0, 0})).has_value());
}

TEST_F(RecoveryQRTest, PayloadRefusesImagesBeyondTheReadLimit) {
    static_assert(RecoveryQR::maxReadSide >= 3 * 792, "a US Letter page at 3x must be readable");
    const auto code = RecoveryQR::image("over the limit", 280);
    ASSERT_TRUE(code.has_value());
    constexpr int limit = RecoveryQR::maxReadSide;
    // The same code at the limit is read; one pixel more in either direction is not.
    EXPECT_EQ(RecoveryQR::payload(placed(*code, limit, 300, 10, 10)), std::optional<std::string>("over the limit"));
    EXPECT_EQ(RecoveryQR::payload(placed(*code, 300, limit, 10, 10)), std::optional<std::string>("over the limit"));
    EXPECT_FALSE(RecoveryQR::payload(placed(*code, limit + 1, 300, 10, 10)).has_value());
    EXPECT_FALSE(RecoveryQR::payload(placed(*code, 300, limit + 1, 10, 10)).has_value());
}

TEST_F(RecoveryQRTest, PayloadGivesTheFirstOfSeveralCodesInTheDetectorsOrder) {
    const auto first = RecoveryQR::image("first kit", 280);
    const auto second = RecoveryQR::image("second kit", 280);
    ASSERT_TRUE(first && second);
    // Both arrangements side by side: whichever code the detector lists first
    // is the payload, and the other one is not lost by the detector.
    for (const bool swapped : {false, true}) {
        auto both = placed(swapped ? *second : *first, 600, 300, 10, 10);
        const Bitmap& right = swapped ? *first : *second;
        for (int y = 0; y < 280; ++y)
            for (int x = 0; x < 280; ++x) both.setPixel(310 + x, 10 + y, right.pixel(x, y));
        const auto messages = platform::qr::QrReader::read(both);
        ASSERT_EQ(messages.size(), 2u) << swapped;
        EXPECT_NE(messages[0], messages[1]) << swapped;
        EXPECT_EQ(RecoveryQR::payload(both), std::optional<std::string>(messages[0])) << swapped;
    }
}

TEST_F(RecoveryQRTest, PayloadSkipsCodesWhoseBytesAreNotText) {
    // Codes of bytes that are not well-formed UTF-8 carry no text: alone they
    // give nothing, and beside a kit's code (all version 1 codes), in either
    // arrangement, the kit's text is the payload whichever code the detector
    // lists first.
    struct Case { std::string name, bytes; };
    const std::vector<Case> cases = {
        {"binary", std::string("\x00\x01\xFF\xFE\x80\x7F", 6)},
        {"latin1", "caf\xE9 na\xEFve"},
        {"truncatedSequence", "kit \xE2\x9C"},
        {"surrogate", "\xED\xA0\x80 half"},
    };
    const auto kit = RecoveryQR::image("kit text \xE2\x9C\x93", 280);
    ASSERT_TRUE(kit.has_value());
    for (const Case& c : cases) {
        bool otherListedFirst = false;
        const auto other = RecoveryQR::image(c.bytes, 280);
        ASSERT_TRUE(other.has_value()) << c.name;
        EXPECT_EQ(platform::qr::QrReader::read(*other), std::vector<std::string>{c.bytes}) << c.name;
        EXPECT_FALSE(RecoveryQR::payload(*other).has_value()) << c.name;
        for (const bool kitOnLeft : {false, true}) {
            auto both = placed(kitOnLeft ? *kit : *other, 600, 300, 10, 10);
            const Bitmap& right = kitOnLeft ? *other : *kit;
            for (int y = 0; y < 280; ++y)
                for (int x = 0; x < 280; ++x) both.setPixel(310 + x, 10 + y, right.pixel(x, y));
            const auto messages = platform::qr::QrReader::read(both);
            ASSERT_EQ(messages.size(), 2u) << c.name << kitOnLeft;
            otherListedFirst = otherListedFirst || messages[0] == c.bytes;
            EXPECT_EQ(RecoveryQR::payload(both), std::optional<std::string>("kit text \xE2\x9C\x93"))
                << c.name << kitOnLeft;
        }
        // In one of the two arrangements the detector lists the other code first.
        EXPECT_TRUE(otherListedFirst) << c.name;
    }
}

}  // namespace orvel::sync_model
