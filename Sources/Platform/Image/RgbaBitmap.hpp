#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvel::platform::image {

// One pixel: red, green, blue, alpha, 8 bits each, colour premultiplied by alpha.
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    static constexpr Rgba white() { return {255, 255, 255, 255}; }
    static constexpr Rgba black() { return {0, 0, 0, 255}; }
    bool operator==(const Rgba&) const = default;
};

// A bitmap image: rows from top to bottom, pixels from left to right, four
// bytes per pixel in the order R, G, B, A with premultiplied alpha, rows packed
// without padding. Both sides lie in 1 ... maxSide, so the pixel bytes always
// fit in memory and index arithmetic never overflows.
class RgbaBitmap {
public:
    static constexpr int maxSide = 16384;

    // A bitmap of one colour; throws ImageError(invalidSize).
    static RgbaBitmap filled(int width, int height, Rgba colour);
    // A bitmap over given pixel bytes; throws ImageError(invalidSize) or
    // ImageError(pixelCountMismatch).
    static RgbaBitmap fromPixels(int width, int height, std::vector<std::uint8_t> rgba);

    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    std::span<std::uint8_t> mutableBytes() noexcept { return bytes_; }
    std::size_t stride() const noexcept { return static_cast<std::size_t>(width_) * 4; }

    // Throw ImageError(outOfBounds) outside the bitmap.
    Rgba pixel(int x, int y) const;
    void setPixel(int x, int y, Rgba colour);
    // Fills the rectangle, clipped to the bitmap.
    void fill(int x, int y, int width, int height, Rgba colour);
    // The grey level of the pixel composited over white: 0 black ... 255 white.
    std::uint8_t luminanceOverWhite(int x, int y) const;
    // The grey levels of every pixel, as luminanceOverWhite gives them, row
    // by row: one byte a pixel.
    std::vector<std::uint8_t> luminancesOverWhite() const;

    bool operator==(const RgbaBitmap&) const = default;

private:
    RgbaBitmap(int width, int height, std::vector<std::uint8_t> bytes)
        : width_(width), height_(height), bytes_(std::move(bytes)) {}
    std::size_t offset(int x, int y) const;

    int width_;
    int height_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace orvel::platform::image
