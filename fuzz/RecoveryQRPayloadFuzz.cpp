// RecoveryQR.payload(in:) on small bitmaps built from the input. The first
// byte chooses how the rest is read:
//   even: pixels. Width 1 + byte 1 % 96, height 1 + byte 2 % 96, then RGBA
//         bytes row by row (missing bytes are 0xFF: opaque white).
//   odd:  modules. A square of 21 + 4 * (byte 1 % 6) modules (versions 1 to 6),
//         byte 2 picks 1 to 4 pixels per module, then one bit per module row
//         by row, most significant bit first, 1 dark (missing bits light),
//         drawn black on white with a four-module white border. This reaches
//         the code decoder far more often than random pixels do.
// A payload that is found must survive a round trip: re-encoded with
// RecoveryQR.image(for:side:) it reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"
#include "Platform/Image/RgbaBitmap.hpp"

namespace {

using orvel::platform::image::RgbaBitmap;

RgbaBitmap pixelBitmap(const std::uint8_t* data, std::size_t size) {
    const int width = 1 + (size > 1 ? data[1] % 96 : 0);
    const int height = 1 + (size > 2 ? data[2] % 96 : 0);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0xFF);
    for (std::size_t i = 3; i < size && i - 3 < rgba.size(); ++i) rgba[i - 3] = data[i];
    return RgbaBitmap::fromPixels(width, height, std::move(rgba));
}

// The pixel bytes are written directly (opaque white, a dark module's
// pixels opaque black), as filling each module through the bitmap would
// draw them.
RgbaBitmap moduleBitmap(const std::uint8_t* data, std::size_t size) {
    const int modules = 21 + 4 * (size > 1 ? data[1] % 6 : 0);
    const int scale = 1 + (size > 2 ? data[2] % 4 : 0);
    constexpr int border = 4;
    const int side = (modules + 2 * border) * scale;
    const auto stride = static_cast<std::size_t>(side) * 4;
    std::vector<std::uint8_t> rgba(stride * static_cast<std::size_t>(side), 0xFF);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x) {
            const std::size_t bit = static_cast<std::size_t>(y) * static_cast<std::size_t>(modules) +
                                    static_cast<std::size_t>(x);
            const std::size_t at = 3 + bit / 8;
            if (at >= size || ((data[at] >> (7 - bit % 8)) & 1) == 0) continue;
            for (int row = 0; row < scale; ++row) {
                std::uint8_t* pixel = rgba.data() + static_cast<std::size_t>((border + y) * scale + row) * stride +
                                      static_cast<std::size_t>((border + x) * scale) * 4;
                for (int column = 0; column < scale; ++column, pixel += 4) pixel[0] = pixel[1] = pixel[2] = 0;
            }
        }
    return RgbaBitmap::fromPixels(side, side, std::move(rgba));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const RgbaBitmap bitmap = (data[0] & 1) ? moduleBitmap(data, size) : pixelBitmap(data, size);
    const std::optional<std::string> payload = orvel::sync_model::RecoveryQR::payload(bitmap);
    if (!payload || payload->empty() || payload->size() > 2331) return 0;
    // Four pixels per module for the largest code, quiet zone included.
    const auto again = orvel::sync_model::RecoveryQR::image(*payload, 185 * 4);
    if (!again || orvel::sync_model::RecoveryQR::payload(*again) != payload) std::abort();
    return 0;
}
