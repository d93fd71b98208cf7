/*
 * Opens PDF bytes with PdfDocument and checks how it answers input it can't read and raster sizes
 * it must refuse. The first test runs damaged data through open() and text(); the second builds
 * small valid pages with onePage() and asks for a raster under varying scales and caps. In both, a
 * refusal shows as an empty optional and not as an exception.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Pdf/PdfDocument.hpp"
#include "Platform/Pdf/PdfWriter.hpp"

namespace orvel::platform::pdf {

class PdfDocumentTest : public ::testing::Test {
protected:
    // A one-page PDF with the given media box text and no content, with a
    // correct cross-reference table.
    static std::vector<std::uint8_t> onePage(const std::string& mediaBox) {
        // Offsets in the cross-reference table count from the first byte of this header, so
        // everything is appended to one string.
        std::string pdf = "%PDF-1.4\n";
        std::vector<std::size_t> offsets;
        const std::vector<std::string> objects = {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox " + mediaBox + " >>",
        };
        for (std::size_t i = 0; i < objects.size(); ++i) {
            // The offset is taken before the object is appended, so that it points at the object's
            // number.
            offsets.push_back(pdf.size());
            pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        const std::size_t xref = pdf.size();
        // Four entries: the free entry 0 and objects 1 to 3. Each entry has to be exactly 20
        // bytes, which is why a space stands before the newline.
        pdf += "xref\n0 4\n0000000000 65535 f \n";
        for (std::size_t offset : offsets) {
            char line[32];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
            pdf += line;
        }
        pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return {pdf.begin(), pdf.end()};
    }
    static std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }
};

TEST_F(PdfDocumentTest, UnreadableDataGivesNothingAndEmptyTextWithoutPrinting) {
    std::vector<std::uint8_t> written;
    {
        // A valid PDF to be cut to its first third below, giving a file with a good header and no
        // end.
        PdfWriter writer(612, 792);
        writer.drawText("readable", {"Helvetica", 12, 0}, 54, 700);
        written = writer.finish();
    }
    const std::vector<std::vector<std::uint8_t>> cases = {
        {},
        bytesOf("not a pdf at all"),
        bytesOf("%PDF-1.4\n"),
        // A catalog without pages opens as a document of no pages.
        bytesOf("%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF"),
        std::vector<std::uint8_t>(written.begin(), written.begin() + static_cast<long>(written.size() / 3)),
        std::vector<std::uint8_t>(4096, 0xff),
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ::testing::internal::CaptureStderr();
        const std::optional<PdfDocument> document = PdfDocument::open(cases[i]);
        const std::string text = PdfDocument::text(cases[i]);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        if (document) {
            // poppler repairs some damaged files; they still read without failing.
            EXPECT_GE(document->pageCount(), 0) << i;
        }
        // Cases 3 and 4, the catalog without pages and the cut file, may open or not; the other
        // four must be refused.
        if (i < 3 || i == 5) {
            EXPECT_FALSE(document) << i;
        }
        // Holds for the cut file too: even if it opens, its text must not come back.
        EXPECT_EQ(text.find("readable"), std::string::npos) << i;
        if (!document) {
            EXPECT_EQ(text, "") << i;
        }
        EXPECT_EQ(printed, "") << i;
    }
}

TEST_F(PdfDocumentTest, RasterIsCappedPerSideBeforeAnythingIsAllocated) {
    struct Case {
        std::string mediaBox;
        double scale;
        int maxSide;
        bool rendered;
    };
    // At scale 3 the 792 point side becomes 2376 pixels: a cap of 2376 still passes and 2375 does
    // not, whether that side is the height or the width. A 14400 point side would become 43200
    // pixels, over the cap of 16384.
    const std::vector<Case> cases = {
        {"[0 0 612 792]", 3, 2376, true},
        {"[0 0 612 792]", 3, 2375, false},
        {"[0 0 792 612]", 3, 2375, false},
        {"[0 0 612 792]", 0, 4000, false},
        {"[0 0 612 792]", -3, 4000, false},
        {"[0 0 612 792]", std::numeric_limits<double>::quiet_NaN(), 4000, false},
        {"[0 0 612 792]", std::numeric_limits<double>::infinity(), 4000, false},
        {"[0 0 612 792]", 3, 0, false},
        {"[0 0 14400 14400]", 3, 16384, false},
        {"[0 0 1000000 1000000]", 3, 16384, false},
        {"[-99999999999999999999 0 0 10]", 3, 16384, false},
        {"[0 0 99999999999999999999999999999999999999999 10]", 3, 16384, false},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        const std::optional<PdfDocument> document = PdfDocument::open(onePage(c.mediaBox));
        // Even the absurd media boxes must open, so that the refusal is seen to come from
        // rasterFirstPage().
        ASSERT_TRUE(document) << c.mediaBox;
        const std::optional<image::RgbaBitmap> raster = document->rasterFirstPage(c.scale, c.maxSide);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(raster.has_value(), c.rendered) << c.mediaBox << " x" << c.scale << " cap " << c.maxSide;
        if (raster) {
            // One case renders: 612 * 3 = 1836 by 792 * 3 = 2376.
            EXPECT_EQ(raster->width(), 1836);
            EXPECT_EQ(raster->height(), 2376);
            EXPECT_EQ(raster->pixel(0, 0), image::Rgba::white());
        }
    }
}

}  // namespace orvel::platform::pdf
