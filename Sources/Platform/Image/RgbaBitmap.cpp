/*
 * Builds bitmaps and reads, paints and converts their pixels to grey. Both factories check the
 * sides before they reach the private constructor, and the byte count is then width x height x 4,
 * which the index arithmetic relies on. Single-pixel access goes through offset, which does the
 * bounds check, while the whole-image conversion walks the bytes directly.
 */
#include "Platform/Image/RgbaBitmap.hpp"

#include <algorithm>

#include "Platform/Image/ImageError.hpp"

namespace orvel::platform::image {

namespace {

void checkSides(int width, int height) {
    if (width < 1 || height < 1 || width > RgbaBitmap::maxSide || height > RgbaBitmap::maxSide)
        throw ImageError(ImageError::Case::invalidSize);
}

// min(255, value) for a value in 0 ... 510, without a comparison: this runs
// for every pixel of a page raster. (255 - value) >> 31 is all ones exactly
// when value passes 255.
constexpr int atMostWhite(int value) { return (value | ((255 - value) >> 31)) & 0xFF; }
static_assert(atMostWhite(0) == 0 && atMostWhite(255) == 255 && atMostWhite(256) == 255 && atMostWhite(510) == 255);

// Premultiplied colour over white: c + (255 - a), at most white (a colour
// above its alpha is malformed), then the luminance.
std::uint8_t levelOverWhite(const std::uint8_t* rgba) {
    // A well-formed colour is at most its alpha, so each sum stays within 255; a malformed one
    // reaches at most 255 + 255 = 510, the top of the range atMostWhite takes.
    const int background = 255 - rgba[3];
    const int r = atMostWhite(rgba[0] + background);
    const int g = atMostWhite(rgba[1] + background);
    const int b = atMostWhite(rgba[2] + background);
    // The weights add up to 1000 and the 500 rounds to nearest. For (128, 0, 0, 128) the
    // background is 127, the channels become 255, 127, 127, and the level is 165772 / 1000 = 165.
    return static_cast<std::uint8_t>((r * 299 + g * 587 + b * 114 + 500) / 1000);
}

}  // namespace

RgbaBitmap RgbaBitmap::filled(int width, int height, Rgba colour) {
    // Must come first: a negative side cast to size_t would ask for an enormous buffer.
    checkSides(width, height);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i] = colour.r;
        bytes[i + 1] = colour.g;
        bytes[i + 2] = colour.b;
        bytes[i + 3] = colour.a;
    }
    return RgbaBitmap(width, height, std::move(bytes));
}

RgbaBitmap RgbaBitmap::fromPixels(int width, int height, std::vector<std::uint8_t> rgba) {
    checkSides(width, height);
    if (rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
        throw ImageError(ImageError::Case::pixelCountMismatch);
    return RgbaBitmap(width, height, std::move(rgba));
}

std::size_t RgbaBitmap::offset(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) throw ImageError(ImageError::Case::outOfBounds);
    // In a bitmap 10 wide, pixel (3, 2) starts at 2 * 40 + 3 * 4 = 92.
    return static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * 4;
}

Rgba RgbaBitmap::pixel(int x, int y) const {
    const std::size_t at = offset(x, y);
    return {bytes_[at], bytes_[at + 1], bytes_[at + 2], bytes_[at + 3]};
}

void RgbaBitmap::setPixel(int x, int y, Rgba colour) {
    const std::size_t at = offset(x, y);
    bytes_[at] = colour.r;
    bytes_[at + 1] = colour.g;
    bytes_[at + 2] = colour.b;
    bytes_[at + 3] = colour.a;
}

void RgbaBitmap::fill(int x, int y, int width, int height, Rgba colour) {
    // Clipping keeps setPixel from throwing: x = -2 with width 5 paints columns 0 to 2. A zero or
    // negative width or height leaves the loops empty.
    const long left = std::max<long>(x, 0);
    const long top = std::max<long>(y, 0);
    const long right = std::min<long>(static_cast<long>(x) + width, width_);
    const long bottom = std::min<long>(static_cast<long>(y) + height, height_);
    for (long row = top; row < bottom; ++row)
        for (long col = left; col < right; ++col) setPixel(static_cast<int>(col), static_cast<int>(row), colour);
}

std::uint8_t RgbaBitmap::luminanceOverWhite(int x, int y) const { return levelOverWhite(bytes_.data() + offset(x, y)); }

std::vector<std::uint8_t> RgbaBitmap::luminancesOverWhite() const {
    std::vector<std::uint8_t> levels(bytes_.size() / 4);
    const std::uint8_t* pixel = bytes_.data();
    for (std::uint8_t& level : levels) {
        level = levelOverWhite(pixel);
        pixel += 4;
    }
    return levels;
}

}  // namespace orvel::platform::image
