#include <gtest/gtest.h>

#include <string>

#include "Platform/Image/ImageError.hpp"
#include "Platform/Qr/QrCode.hpp"
#include "Platform/Qr/QrError.hpp"
#include "Platform/Qr/QrRenderer.hpp"

namespace orvel::platform::qr {

class QrRendererTest : public ::testing::Test {
protected:
    static QrCode sample() {
        const std::string text = "render me";
        return QrCode::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
};

TEST_F(QrRendererTest, WholeModulesScaleToSquaresOfPixels) {
    const QrCode code = sample();  // version 1: 21 modules
    constexpr int scale = 3, quiet = 4;
    const int side = (code.side() + 2 * quiet) * scale;
    const auto bitmap = QrRenderer::render(code, side, quiet);
    ASSERT_EQ(bitmap.width(), side);
    ASSERT_EQ(bitmap.height(), side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const bool dark = code.isDark(x / scale - quiet, y / scale - quiet);
            ASSERT_EQ(bitmap.pixel(x, y), dark ? image::Rgba::black() : image::Rgba::white()) << x << "," << y;
        }
}

TEST_F(QrRendererTest, UnevenScalingTakesTheNearestModuleAndKeepsTheQuietZoneWhite) {
    const QrCode code = sample();
    constexpr int side = 100, quiet = 4;
    const int modules = code.side() + 2 * quiet;  // 29 modules in 100 pixels
    const auto bitmap = QrRenderer::render(code, side, quiet);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // The module under the pixel's centre: floor((p + 1/2) * modules / side).
            const bool dark = code.isDark((2 * x + 1) * modules / (2 * side) - quiet,
                                          (2 * y + 1) * modules / (2 * side) - quiet);
            ASSERT_EQ(bitmap.pixel(x, y), dark ? image::Rgba::black() : image::Rgba::white()) << x << "," << y;
        }
    // The first dark pixel of the top row of the finder pattern lies after the
    // quiet zone: 4 modules of 100/29 pixels.
    EXPECT_EQ(bitmap.pixel(13, 14), image::Rgba::white());
    EXPECT_EQ(bitmap.pixel(14, 14), image::Rgba::black());
}

TEST_F(QrRendererTest, QuietZoneIsEquallyWideOnEverySideAtAnyScale) {
    // Sampling at pixel centres maps pixel p and pixel side - 1 - p to mirrored
    // modules, so the white margin before the first finder pattern on the left
    // and top equals the margin after the last one on the right and bottom.
    const std::string kitText(600, 'k');  // version 19: 93 modules
    const QrCode kitCode = QrCode::encode({reinterpret_cast<const std::uint8_t*>(kitText.data()), kitText.size()});
    struct Case { const QrCode* code; int side; };
    const QrCode small = sample();
    for (const Case c : {Case{&small, 100}, Case{&small, 101}, Case{&small, 57}, Case{&small, 280},
                         Case{&kitCode, 280}, Case{&kitCode, 333}, Case{&kitCode, 1000}}) {
        const auto bitmap = QrRenderer::render(*c.code, c.side, 4);
        // The pixel row through the middle of the finder patterns' top module
        // row (module 4), and the column through their left module column.
        const int line = 9 * c.side / (2 * (c.code->side() + 8));
        auto whiteRun = [&](int start, int step, bool horizontal) {
            int run = 0;
            for (int p = start; p >= 0 && p < c.side; p += step, ++run)
                if ((horizontal ? bitmap.pixel(p, line) : bitmap.pixel(line, p)) != image::Rgba::white()) break;
            return run;
        };
        const int left = whiteRun(0, 1, true);
        EXPECT_GT(left, 0) << c.side;
        EXPECT_EQ(whiteRun(c.side - 1, -1, true), left) << c.code->side() << " modules in " << c.side;
        EXPECT_EQ(whiteRun(0, 1, false), left) << c.code->side() << " modules in " << c.side;
        EXPECT_EQ(whiteRun(c.side - 1, -1, false), left) << c.code->side() << " modules in " << c.side;
    }
}

TEST_F(QrRendererTest, RefusesBadSidesAndQuietZones) {
    const QrCode code = sample();
    for (int quiet : {-1, QrRenderer::maxQuietZone + 1}) {
        try {
            (void)QrRenderer::render(code, 100, quiet);
            ADD_FAILURE() << quiet;
        } catch (const QrError& e) {
            EXPECT_EQ(e.errorCase(), QrError::Case::invalidLayout);
        }
    }
    for (int side : {0, -1, image::RgbaBitmap::maxSide + 1})
        EXPECT_THROW((void)QrRenderer::render(code, side, 0), image::ImageError) << side;
    EXPECT_EQ(QrRenderer::render(code, 1, 0).width(), 1);  // drawable, if useless
}

}  // namespace orvel::platform::qr
