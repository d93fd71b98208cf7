/*
 * Pins down how an RGBA bitmap is built, addressed and turned into grey levels. Building from a
 * colour or from bytes refuses sides outside 1 to maxSide, and the bytes must number exactly four
 * per pixel. Access to a single pixel outside the bitmap throws, while fill clips to it. Luminance
 * is taken over a white background, for one pixel or for the whole plane, and the two must agree.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Platform/Image/ImageError.hpp"
#include "Platform/Image/RgbaBitmap.hpp"

namespace orvel::platform::image {

TEST(RgbaBitmapTest, RefusesSidesOutOfRange) {
    struct Case { int width, height; };
    for (const Case c : {Case{0, 1}, Case{1, 0}, Case{-1, 5}, Case{RgbaBitmap::maxSide + 1, 1},
                         Case{1, RgbaBitmap::maxSide + 1}}) {
        try {
            (void)RgbaBitmap::filled(c.width, c.height, Rgba::white());
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << c.width << "x" << c.height;
        } catch (const ImageError& e) {
            EXPECT_EQ(e.errorCase(), ImageError::Case::invalidSize);
        }
    }
}

TEST(RgbaBitmapTest, PixelBytesMustMatchTheSize) {
    // 2 x 3 pixels of 4 bytes need 24; 23 and 25 are one byte off on either side.
    EXPECT_NO_THROW((void)RgbaBitmap::fromPixels(2, 3, std::vector<std::uint8_t>(24)));
    for (std::size_t n : {0u, 23u, 25u}) {
        try {
            (void)RgbaBitmap::fromPixels(2, 3, std::vector<std::uint8_t>(n));
            ADD_FAILURE() << n;
        } catch (const ImageError& e) {
            EXPECT_EQ(e.errorCase(), ImageError::Case::pixelCountMismatch);
        }
    }
}

TEST(RgbaBitmapTest, PixelBytesCannotMakeUpForBadSides) {
    // Bad sides are refused even when the bytes match their product (zero, or
    // -2 x -3 x 4 = 24 in unsigned arithmetic) or the sides beyond maxSide.
    struct Case { int width, height; std::size_t bytes; };
    for (const Case c : {Case{0, 0, 0}, Case{0, 5, 0}, Case{5, 0, 0}, Case{-2, -3, 24}, Case{-1, -1, 4},
                         Case{RgbaBitmap::maxSide + 1, 1, (RgbaBitmap::maxSide + 1) * 4u},
                         Case{1, RgbaBitmap::maxSide + 1, (RgbaBitmap::maxSide + 1) * 4u}}) {
        try {
            (void)RgbaBitmap::fromPixels(c.width, c.height, std::vector<std::uint8_t>(c.bytes));
            ADD_FAILURE() << c.width << "x" << c.height;
        } catch (const ImageError& e) {
            EXPECT_EQ(e.errorCase(), ImageError::Case::invalidSize) << c.width << "x" << c.height;
        }
    }
    // The limit is inclusive: a side of exactly maxSide is accepted.
    const auto widest = RgbaBitmap::fromPixels(RgbaBitmap::maxSide, 1, std::vector<std::uint8_t>(RgbaBitmap::maxSide * 4u));
    EXPECT_EQ(widest.width(), RgbaBitmap::maxSide);
    EXPECT_EQ(widest.height(), 1);
}

TEST(RgbaBitmapTest, RowsRunTopToBottomAndFillClips) {
    auto bitmap = RgbaBitmap::filled(3, 2, Rgba::white());
    bitmap.setPixel(2, 1, Rgba::black());
    // A pixel starts at (y * width + x) * 4, here 20, and its alpha is 3 bytes further on, at 23,
    // the last of the 24 bytes.
    EXPECT_EQ(bitmap.bytes()[(1 * 3 + 2) * 4 + 3], 255);
    EXPECT_EQ(bitmap.bytes()[(1 * 3 + 2) * 4], 0);
    // Six columns from -5 are -5 to 0, and the rows run the same way.
    bitmap.fill(-5, -5, 6, 6, Rgba::black());  // only (0, 0) lies inside
    EXPECT_EQ(bitmap.pixel(0, 0), Rgba::black());
    EXPECT_EQ(bitmap.pixel(1, 0), Rgba::white());
    EXPECT_THROW((void)bitmap.pixel(3, 0), ImageError);
    EXPECT_THROW(bitmap.setPixel(0, -1, Rgba::black()), ImageError);
}

TEST(RgbaBitmapTest, LuminanceCompositesOverWhite) {
    auto bitmap = RgbaBitmap::filled(2, 1, Rgba{0, 0, 0, 0});  // fully transparent reads as white
    bitmap.setPixel(1, 0, Rgba::black());
    EXPECT_EQ(bitmap.luminanceOverWhite(0, 0), 255);
    EXPECT_EQ(bitmap.luminanceOverWhite(1, 0), 0);
}

// The whole plane matches the pixel-by-pixel levels, in row order, for
// opaque, translucent, transparent and malformed (colour above alpha) pixels.
TEST(RgbaBitmapTest, LuminancePlaneMatchesEachPixel) {
    const std::vector<Rgba> pixels = {Rgba::white(),     Rgba::black(),      Rgba{255, 0, 0, 255},
                                      Rgba{0, 128, 0, 128}, Rgba{0, 0, 0, 0}, Rgba{200, 200, 200, 10},
                                      Rgba{30, 60, 90, 255}, Rgba{0, 0, 255, 255}, Rgba{1, 2, 3, 4}};
    auto bitmap = RgbaBitmap::filled(3, 3, Rgba::white());
    // Column i % 3 and row i / 3 put pixels[i] at plane[i], which the fixed indices below rely on.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        bitmap.setPixel(static_cast<int>(i % 3), static_cast<int>(i / 3), pixels[i]);
    const std::vector<std::uint8_t> plane = bitmap.luminancesOverWhite();
    ASSERT_EQ(plane.size(), 9U);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(plane[static_cast<std::size_t>(y * 3 + x)], bitmap.luminanceOverWhite(x, y)) << x << "," << y;
    EXPECT_EQ(plane[2], 76);   // red: 0.299 of white
    // White adds 255 - 128 = 127 to each channel, giving 127, 255 and 127, and 0.299 x 127 + 0.587
    // x 255 + 0.114 x 127 is about 202.1.
    EXPECT_EQ(plane[3], 202);  // half-transparent green: only green reaches white
    // 200 + (255 - 10) = 445, cut to 255.
    EXPECT_EQ(plane[5], 255);  // colour above alpha: every channel stops at white
    // White adds 251, giving 252, 253 and 254, which weigh about 252.8 and round up.
    EXPECT_EQ(plane[8], 253);  // nearly transparent, just under white
}

}  // namespace orvel::platform::image
