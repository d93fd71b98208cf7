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
            const bool dark = code.isDark(x * modules / side - quiet, y * modules / side - quiet);
            ASSERT_EQ(bitmap.pixel(x, y), dark ? image::Rgba::black() : image::Rgba::white()) << x << "," << y;
        }
    // The first dark pixel of the top row of the finder pattern lies after the
    // quiet zone: 4 modules of 100/29 pixels.
    EXPECT_EQ(bitmap.pixel(13, 14), image::Rgba::white());
    EXPECT_EQ(bitmap.pixel(14, 14), image::Rgba::black());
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
