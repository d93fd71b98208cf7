#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Image/RgbaBitmap.hpp"
#include "Platform/Qr/QrCode.hpp"
#include "Platform/Qr/QrReader.hpp"
#include "Platform/Qr/QrRenderer.hpp"

namespace orvel::platform::qr {

class QrReaderTest : public ::testing::Test {
protected:
    static image::RgbaBitmap codeImage(const std::string& bytes, int side) {
        const auto code = QrCode::encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        return QrRenderer::render(code, side, 4);
    }
};

TEST_F(QrReaderTest, GivesTheCodesBytesUnchanged) {
    // zbar guesses a character set for byte-mode data unless told not to: text
    // that is valid UTF-8, or looks like Shift-JIS or Latin-1, and binary data
    // must all come back byte for byte.
    struct Case { std::string name, bytes; };
    const std::vector<Case> cases = {
        {"ascii", "hello, world"},
        {"utf8", "\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"latin1", "caf\xE9 na\xEFve"},
        {"shiftJis", "\x93\xFA\x96\x7B\x8C\xEA"},
        {"binary", std::string("\x00\x01\xFF\xFE\x80\x7F\x00z", 8)},
        {"emoji", "\xF0\x9F\x94\x91 key"},
        {"long", std::string(600, 'k')},
    };
    for (const Case& c : cases) {
        const auto messages = QrReader::read(codeImage(c.bytes, 600));
        ASSERT_EQ(messages.size(), 1u) << c.name;
        EXPECT_EQ(messages[0], c.bytes) << c.name;
    }
}

TEST_F(QrReaderTest, ReadsTranslucentPixelsAsCompositedOverWhite) {
    // Light modules fully transparent (premultiplied 0,0,0,0): over white they
    // are white. Read as plain grey they would be black and hide the code.
    auto bitmap = codeImage("over white", 290);
    auto bytes = bitmap.mutableBytes();
    for (std::size_t i = 0; i < bytes.size(); i += 4)
        if (bytes[i] == 255) bytes[i] = bytes[i + 1] = bytes[i + 2] = bytes[i + 3] = 0;
    const auto messages = QrReader::read(bitmap);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "over white");
}

TEST_F(QrReaderTest, NoCodeGivesNoMessagesAndSeveralCodesGiveOneEach) {
    EXPECT_TRUE(QrReader::read(image::RgbaBitmap::filled(1, 1, image::Rgba::black())).empty());
    EXPECT_TRUE(QrReader::read(image::RgbaBitmap::filled(300, 200, image::Rgba::white())).empty());
    auto stripes = image::RgbaBitmap::filled(300, 300, image::Rgba::white());
    for (int x = 0; x < 300; x += 7) stripes.fill(x, 0, 3, 300, image::Rgba::black());
    EXPECT_TRUE(QrReader::read(stripes).empty());

    auto pair = image::RgbaBitmap::filled(620, 300, image::Rgba::white());
    const auto left = codeImage("left", 290);
    const auto right = codeImage("right", 290);
    for (int y = 0; y < 290; ++y)
        for (int x = 0; x < 290; ++x) {
            pair.setPixel(x + 5, y + 5, left.pixel(x, y));
            pair.setPixel(x + 325, y + 5, right.pixel(x, y));
        }
    auto messages = QrReader::read(pair);
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"left", "right"}));
}

}  // namespace orvel::platform::qr
