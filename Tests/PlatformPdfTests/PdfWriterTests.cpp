/*
 * Draws text, images and pages with PdfWriter, then reads the finished bytes back through
 * PdfDocument to see what really landed in the file. Most tests follow one path: draw, finish(),
 * reopen, then compare text, run boxes or raster pixels. Drawing uses PDF points with the origin
 * at the bottom left, while rasters count pixels from the top left, so positions are converted
 * between the two. The font table and the writer's refusals are checked directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Image/RgbaBitmap.hpp"
#include "Platform/Pdf/PdfDocument.hpp"
#include "Platform/Pdf/PdfError.hpp"
#include "Platform/Pdf/PdfFontTable.hpp"
#include "Platform/Pdf/PdfWriter.hpp"

namespace orvel::platform::pdf {

class PdfWriterTest : public ::testing::Test {
protected:
    static PdfDocument reopen(const std::vector<std::uint8_t>& bytes) {
        std::optional<PdfDocument> document = PdfDocument::open(bytes);
        // The exception fails the calling test, so callers can use the document without a check of
        // their own.
        if (!document) throw std::runtime_error("the written PDF does not open");
        return std::move(*document);
    }
    static bool containsBytes(const std::vector<std::uint8_t>& bytes, const std::string& needle) {
        // Searches the raw file, so it finds names and keys that are stored uncompressed, such as
        // font names.
        return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
    }
};

TEST_F(PdfWriterTest, FontTableMapsTheThreeNamesAndNothingElse) {
    ASSERT_EQ(PdfFontTable::entries().size(), 3u);
    EXPECT_EQ(PdfFontTable::find("Helvetica-Bold")->family, "Liberation Sans");
    EXPECT_TRUE(PdfFontTable::find("Helvetica-Bold")->bold);
    EXPECT_EQ(PdfFontTable::find("Helvetica")->family, "Liberation Sans");
    EXPECT_FALSE(PdfFontTable::find("Helvetica")->bold);
    EXPECT_EQ(PdfFontTable::find("Menlo")->family, "DejaVu Sans Mono");
    // The lookup is case-sensitive: "helvetica" isn't "Helvetica".
    EXPECT_FALSE(PdfFontTable::find("helvetica"));
    EXPECT_FALSE(PdfFontTable::find("Times"));
}

TEST_F(PdfWriterTest, TextIsEmbeddedInTheMappedFontsAndExtractsAtItsPosition) {
    PdfWriter writer(612, 792);
    writer.drawText("Quillbank Title", {"Helvetica-Bold", 22, 0.1}, 54, 728);
    writer.drawText("body words", {"Helvetica", 12, 0.1}, 54, 690);
    writer.drawText("mono-text 0123", {"Menlo", 7, 0.1}, 54, 100);
    const std::vector<std::uint8_t> bytes = writer.finish();

    // The names of the substitute fonts must stand in the file, not the names the caller asked
    // for.
    EXPECT_TRUE(containsBytes(bytes, "LiberationSans-Bold"));
    EXPECT_TRUE(containsBytes(bytes, "LiberationSans"));
    EXPECT_TRUE(containsBytes(bytes, "DejaVuSansMono"));

    const PdfDocument document = reopen(bytes);
    ASSERT_EQ(document.pageCount(), 1);
    const std::string text = document.text();
    EXPECT_NE(text.find("Quillbank Title"), std::string::npos) << text;
    EXPECT_NE(text.find("body words"), std::string::npos) << text;
    EXPECT_NE(text.find("mono-text 0123"), std::string::npos) << text;

    bool sawTitle = false, sawMono = false;
    // A run is a single word here: "Quillbank Title" was drawn in one call, yet its first word is
    // looked for alone.
    for (const PdfTextRun& run : document.textRuns(0)) {
        // The box reaches from below the baseline (descent) to above it.
        if (run.text == "Quillbank") {
            sawTitle = true;
            EXPECT_NEAR(run.box.x, 54, 1.5);
            EXPECT_LT(run.box.y, 728);
            EXPECT_GT(run.box.y + run.box.height, 728 + 10);
        }
        if (run.text == "mono-text") {
            sawMono = true;
            EXPECT_NEAR(run.box.x, 54, 1.5);
            EXPECT_LT(run.box.y, 100);
            // The descent of 7 point text is small, so the box may start below the baseline at 100
            // but not as low as 95.
            EXPECT_GT(run.box.y, 95);
        }
    }
    EXPECT_TRUE(sawTitle);
    EXPECT_TRUE(sawMono);
}

TEST_F(PdfWriterTest, TextWithANulIsDrawnWhole) {
    // A NUL has no glyph; the text after it is still drawn, on the same line.
    PdfWriter writer(612, 792);
    // The length is given because a plain C string would stop at the NUL: 6 letters, the NUL and 5
    // letters make 12.
    writer.drawText(std::string("before\0after", 12), {"Menlo", 12, 0.1}, 54, 700);
    // Leading NULs must not make the text count as empty.
    writer.drawText(std::string("\0\0lead", 6), {"Menlo", 12, 0.1}, 54, 600);
    const PdfDocument document = reopen(writer.finish());
    const std::string text = document.text();
    EXPECT_NE(text.find("before"), std::string::npos) << text;
    EXPECT_NE(text.find("after"), std::string::npos) << text;
    EXPECT_NE(text.find("lead"), std::string::npos) << text;
    for (const PdfTextRun& run : document.textRuns(0)) {
        // The run may be "after" alone or joined with "before", so the test uses the right edge,
        // which is the same for both. Five letters starting at 54 would end well short of 54 + 70
        // = 124.
        if (run.text.find("after") == std::string::npos) continue;
        // After "before": six advances of the monospaced font right of 54.
        EXPECT_GT(run.box.x + run.box.width, 54 + 10 * 7);
        EXPECT_LT(run.box.y, 700);
        EXPECT_GT(run.box.y, 695);
    }
}

TEST_F(PdfWriterTest, SameDrawingGivesSameBytesWithoutCreationDate) {
    const auto draw = [] {
        PdfWriter writer(612, 792);
        writer.drawText("same", {"Helvetica", 12, 0.1}, 54, 700);
        return writer.finish();
    };
    // Two separate writers must agree byte for byte, which a stored creation time would break.
    const std::vector<std::uint8_t> first = draw();
    EXPECT_EQ(first, draw());
    EXPECT_FALSE(containsBytes(first, "/CreationDate"));
    EXPECT_FALSE(containsBytes(first, "/Title"));
}

TEST_F(PdfWriterTest, PagesHaveTheGivenMediaBoxAndStartWhite) {
    PdfWriter writer(612, 792);
    writer.drawText("first", {"Helvetica", 12, 0.1}, 54, 728);
    writer.newPage();
    writer.drawText("second", {"Helvetica", 12, 0.1}, 54, 728);
    // Nothing is drawn after this call, so the third page is empty when the writer finishes.
    writer.newPage();
    EXPECT_EQ(writer.pageCount(), 3);
    const PdfDocument document = reopen(writer.finish());
    ASSERT_EQ(document.pageCount(), 3);
    for (int page = 0; page < 3; ++page) EXPECT_EQ(document.mediaBox(page), (PdfRect{0, 0, 612, 792}));
    // Pages count from 0, so 3 is one past the last and gives an empty optional.
    EXPECT_FALSE(document.mediaBox(3));
    EXPECT_NE(document.pageText(1).find("second"), std::string::npos);
    // Both texts were drawn at the same place; each must stay on its own page.
    EXPECT_EQ(document.pageText(1).find("first"), std::string::npos);
    // An empty last page is kept: the white fill is its content.
    EXPECT_EQ(document.pageText(2).find_first_not_of(" \n\f"), std::string::npos);

    const std::optional<image::RgbaBitmap> raster = document.rasterFirstPage(0.5, 1000);
    ASSERT_TRUE(raster);
    EXPECT_EQ(raster->width(), 306);
    EXPECT_EQ(raster->height(), 396);
    // The raster's last pixel is (305, 395), so this one lies near the bottom right corner, far
    // from the text.
    EXPECT_EQ(raster->pixel(300, 390), image::Rgba::white());
}

TEST_F(PdfWriterTest, ImageIsDrawnIntoItsRectangleWithSharpPixels) {
    // A 4 x 4 checkerboard of black and white squares, top-left black.
    image::RgbaBitmap board = image::RgbaBitmap::filled(4, 4, image::Rgba::white());
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            if ((x + y) % 2 == 0) board.setPixel(x, y, image::Rgba::black());
    PdfWriter writer(200, 100);
    // The rectangle covers y 20 to 60 from the bottom of a page 100 points high, which is 40 to 80
    // from the top and, at scale 2, raster rows 80 to 160.
    writer.drawImage(board, {40, 20, 80, 40}); // each square 20 x 10 points
    const PdfDocument document = reopen(writer.finish());
    const std::optional<image::RgbaBitmap> raster = document.rasterFirstPage(2, 1000);
    ASSERT_TRUE(raster);
    ASSERT_EQ(raster->width(), 400);
    ASSERT_EQ(raster->height(), 200);
    // In raster pixels the image spans x 80..240, y (from the top) 80..160.
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 400; ++x) {
            const std::uint8_t level = raster->luminanceOverWhite(x, y);
            const bool inside = x >= 80 && x < 240 && y >= 80 && y < 160;
            // The image's rectangle widened by one pixel on each side.
            const bool nearEdge = x >= 79 && x <= 240 && y >= 79 && y <= 160;
            if (!inside && nearEdge) continue; // the edge pixels may be blended
            if (!inside) {
                ASSERT_EQ(level, 255) << x << "," << y;
                continue;
            }
            // Away from the square edges every pixel is pure black or white.
            const int col = (x - 80) / 40, row = (y - 80) / 20;
            // Leaves out two pixels at each border of a square, where neighbouring squares may
            // blend: columns 2 to 37 and rows 2 to 17 are compared.
            if ((x - 80) % 40 < 2 || (x - 80) % 40 > 37 || (y - 80) % 20 < 2 || (y - 80) % 20 > 17) continue;
            ASSERT_EQ(level, (col + row) % 2 == 0 ? 0 : 255) << x << "," << y;
        }

    // The grey raster for machine reading: opaque grey levels, same squares.
    const std::optional<image::RgbaBitmap> grey = document.rasterFirstPage(2, 1000, PdfRasterMode::greyForReading);
    ASSERT_TRUE(grey);
    ASSERT_EQ(grey->width(), 400);
    ASSERT_EQ(grey->height(), 200);
    for (int y = 0; y < 200; y += 5)
        for (int x = 0; x < 400; x += 5) {
            const image::Rgba p = grey->pixel(x, y);
            ASSERT_TRUE(p.r == p.g && p.g == p.b && p.a == 255) << x << "," << y;
            // Left of the image or above it the remainder is zero or negative, so those points are
            // checked for being opaque grey and go no further. The others are compared with the
            // colour raster.
            if ((x - 80) % 40 < 2 || (x - 80) % 40 > 37 || (y - 80) % 20 < 2 || (y - 80) % 20 > 17) continue;
            ASSERT_EQ(p.r, raster->pixel(x, y).r) << x << "," << y;
        }
}

TEST_F(PdfWriterTest, RefusesUnknownFontsBadSizesAndDrawingAfterFinish) {
    // A page side must be positive and finite; the constructor itself refuses, so no writer exists
    // with a bad size.
    EXPECT_THROW(PdfWriter(0, 792), PdfError);
    EXPECT_THROW(PdfWriter(612, -1), PdfError);
    EXPECT_THROW(PdfWriter(612, std::numeric_limits<double>::infinity()), PdfError);
    PdfWriter writer(612, 792);
    try {
        writer.drawText("x", {"Times", 12, 0}, 54, 700);
        FAIL() << "an unknown font was accepted";
    } catch (const PdfError& error) {
        EXPECT_EQ(error.errorCase(), PdfError::Case::unknownFont);
        EXPECT_STREQ(error.what(), "The font is not one the PDF writer knows.");
    }
    try {
        // The bytes 0xff and 0xfe can't occur in well-formed UTF-8.
        writer.drawText("bad \xff\xfe bytes", {"Helvetica", 12, 0}, 54, 700);
        FAIL() << "ill-formed UTF-8 was accepted";
    } catch (const PdfError& error) {
        EXPECT_EQ(error.errorCase(), PdfError::Case::invalidText);
    }
    // A refused call must leave the writer usable: this text is drawn after two refusals and has
    // to be in the finished file.
    writer.drawText("still drawn", {"Helvetica", 12, 0}, 54, 680);
    // A rectangle of zero width is refused, although its height is valid.
    EXPECT_THROW(writer.drawImage(image::RgbaBitmap::filled(1, 1, image::Rgba::black()), {0, 0, 0, 10}), PdfError);
    const std::optional<PdfDocument> document = PdfDocument::open(writer.finish());
    ASSERT_TRUE(document);
    EXPECT_NE(document->text().find("still drawn"), std::string::npos);
    try {
        // finish() has closed the writer above, so a new page is refused with its own error case.
        writer.newPage();
        FAIL() << "a closed writer took a page";
    } catch (const PdfError& error) {
        EXPECT_EQ(error.errorCase(), PdfError::Case::finished);
    }
}

}  // namespace orvel::platform::pdf
