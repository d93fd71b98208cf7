#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Qr/QrCode.hpp"
#include "Platform/Qr/QrError.hpp"

namespace orvel::platform::qr {

class QrCodeTest : public ::testing::Test {
protected:
    static QrCode encodeText(const std::string& text) {
        return QrCode::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    static QrError::Case failureOf(std::size_t length) {
        try {
            (void)encodeText(std::string(length, 'a'));
        } catch (const QrError& e) {
            return e.errorCase();
        }
        ADD_FAILURE() << length << " bytes were encoded";
        return QrError::Case::encodingFailed;
    }
};

TEST_F(QrCodeTest, PicksTheSmallestVersionThatHoldsTheBytesAtLevelM) {
    // Byte capacities at level M: version 1 holds 14, version 2 holds 26,
    // version 19 holds 614, version 40 holds 2331.
    struct Case { std::size_t length; int version; };
    for (const Case c : {Case{1, 1}, Case{14, 1}, Case{15, 2}, Case{600, 19}, Case{2331, 40}}) {
        const QrCode code = encodeText(std::string(c.length, 'a'));
        EXPECT_EQ(code.version(), c.version) << c.length;
        EXPECT_EQ(code.side(), 17 + 4 * c.version) << c.length;
    }
}

TEST_F(QrCodeTest, RefusesNoDataAndDataBeyondVersion40) {
    EXPECT_EQ(failureOf(0), QrError::Case::emptyData);
    EXPECT_EQ(failureOf(2332), QrError::Case::dataTooLong);
    EXPECT_EQ(failureOf(100000), QrError::Case::dataTooLong);
    EXPECT_STREQ(QrError(QrError::Case::dataTooLong).what(), "The data is too long for a QR code.");
}

TEST_F(QrCodeTest, MatrixCarriesTheFinderPatternsAndNoQuietZone) {
    const QrCode code = encodeText("finder");
    const int last = code.side() - 1;
    // Each finder pattern: a dark 7 x 7 ring, a light ring, a dark 3 x 3 centre.
    for (const auto& [ox, oy] : std::vector<std::pair<int, int>>{{0, 0}, {last - 6, 0}, {0, last - 6}}) {
        EXPECT_TRUE(code.isDark(ox, oy));
        EXPECT_TRUE(code.isDark(ox + 6, oy + 6));
        EXPECT_FALSE(code.isDark(ox + 1, oy + 1));
        EXPECT_FALSE(code.isDark(ox + 5, oy + 1));
        EXPECT_TRUE(code.isDark(ox + 3, oy + 3));
    }
    EXPECT_FALSE(code.isDark(last - 3, last - 3 + 7));  // outside: light
    EXPECT_FALSE(code.isDark(-1, 0));
    EXPECT_FALSE(code.isDark(0, code.side()));
    // The same bytes give the same code; other bytes another one.
    EXPECT_EQ(encodeText("finder"), code);
    EXPECT_NE(encodeText("findes"), code);
}

}  // namespace orvel::platform::qr
