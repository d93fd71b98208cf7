/*
 * Draws by sampling: one table maps pixel positions to module positions, serves both axes, and
 * decides for each pixel whether the white background is painted black.
 */
#include "Platform/Qr/QrRenderer.hpp"

#include <cstdint>
#include <vector>

#include "Platform/Qr/QrError.hpp"

namespace orvel::platform::qr {

image::RgbaBitmap QrRenderer::render(const QrCode& code, int side, int quietZone) {
    if (quietZone < 0 || quietZone > maxQuietZone) throw QrError(QrError::Case::invalidLayout);
    auto bitmap = image::RgbaBitmap::filled(side, side, image::Rgba::white());
    const std::int64_t modules = static_cast<std::int64_t>(code.side()) + 2 * static_cast<std::int64_t>(quietZone);
    // The module under the centre of each pixel column (and row: the square
    // is symmetric): floor((p + 1/2) * modules / side) in whole numbers.
    std::vector<int> moduleAt(static_cast<std::size_t>(side));
    // With 21 modules, a quiet zone of 4 and 58 pixels, modules is 29: pixel 0 gives 29 / 116 = 0,
    // so module -4, and pixel 8 gives 493 / 116 = 4, so module 0, the code's first column.
    for (std::int64_t p = 0; p < side; ++p)
        moduleAt[static_cast<std::size_t>(p)] = static_cast<int>((2 * p + 1) * modules / (2 * side)) - quietZone;
    const auto black = image::Rgba::black();
    auto bytes = bitmap.mutableBytes();
    const std::size_t stride = bitmap.stride();
    for (int y = 0; y < side; ++y) {
        const int row = moduleAt[static_cast<std::size_t>(y)];
        std::uint8_t* line = bytes.data() + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < side; ++x) {
            // Quiet zone positions are negative or beyond the code's side; isDark() answers false
            // for them and the pixel stays white.
            if (!code.isDark(moduleAt[static_cast<std::size_t>(x)], row)) continue;
            std::uint8_t* px = line + static_cast<std::size_t>(x) * 4;
            px[0] = black.r;
            px[1] = black.g;
            px[2] = black.b;
            px[3] = black.a;
        }
    }
    return bitmap;
}

}  // namespace orvel::platform::qr
