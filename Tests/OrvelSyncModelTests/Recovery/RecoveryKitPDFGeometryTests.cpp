#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "OrvelSyncModel/Recovery/RecoveryKitPDF.hpp"
#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Pdf/PdfDocument.hpp"
#include "Platform/Pdf/PdfWriter.hpp"

namespace orvel::sync_model {

// Where every line of the kit lands, checked against baselines worked out by
// hand from the layout rules.
class RecoveryKitPDFGeometryTest : public ::testing::Test {
protected:
    using PdfDocument = platform::pdf::PdfDocument;
    using PdfTextRun = platform::pdf::PdfTextRun;
    using PdfTextStyle = platform::pdf::PdfTextStyle;
    using Bytes = std::vector<std::uint8_t>;

    enum class Font { title, body, phrase, kit };

    // A line as the reader finds it: its words joined by single spaces, the
    // bottom of its boxes and its left edge.
    struct ReadLine {
        std::string text;
        double bottom = 0;
        double left = 0;
    };

    struct Expected {
        std::string text;
        Font font;
        double baseline;
    };

    static constexpr const char* tenWords = "able acid acorn actor adapt agent agree aisle alarm album";
    // 2026-03-04T23:30:00Z: already 5 March in Tokyo.
    static constexpr std::int64_t lateEveningUtcMillis = 1'772'667'000'000;

    static RecoveryKitDocument kitDocument(std::string title, std::string account, std::string phrase,
                                           std::string kit) {
        return RecoveryKitDocument{std::move(title), std::move(account),
                                   std::chrono::system_clock::time_point(std::chrono::milliseconds(lateEveningUtcMillis)),
                                   std::move(phrase), std::move(kit)};
    }

    static PdfTextStyle styleOf(Font font) {
        switch (font) {
        case Font::title: return {"Helvetica-Bold", 22, 0.1};
        case Font::body: return {"Helvetica", 12, 0.1};
        case Font::phrase: return {"Menlo", 18, 0.1};
        case Font::kit: return {"Menlo", 7, 0.1};
        }
        return {};
    }

    // How far below its baseline the reader puts the bottom of a line's box
    // in this font: measured on a line drawn at a known baseline.
    static double descentOf(Font font) {
        static std::map<Font, double> measured;
        if (auto found = measured.find(font); found != measured.end()) return found->second;
        platform::pdf::PdfWriter writer(612, 792);
        writer.drawText("Calibrate", styleOf(font), 54, 400);
        const std::optional<PdfDocument> pdf = PdfDocument::open(writer.finish());
        if (!pdf || pdf->textRuns(0).empty()) throw std::runtime_error("calibration line not read");
        const double descent = 400 - pdf->textRuns(0).front().box.y;
        measured[font] = descent;
        return descent;
    }

    // The lines of a page, top to bottom: runs on the same bottom edge, left
    // to right.
    static std::vector<ReadLine> readLines(const PdfDocument& pdf, int page) {
        std::vector<PdfTextRun> runs = pdf.textRuns(page);
        std::stable_sort(runs.begin(), runs.end(), [](const PdfTextRun& a, const PdfTextRun& b) {
            if (std::abs(a.box.y - b.box.y) > 0.01) return a.box.y > b.box.y;
            return a.box.x < b.box.x;
        });
        std::vector<ReadLine> lines;
        for (const PdfTextRun& run : runs) {
            if (!lines.empty() && std::abs(lines.back().bottom - run.box.y) <= 0.01) {
                lines.back().text += " " + run.text;
                continue;
            }
            lines.push_back({run.text, run.box.y, run.box.x});
        }
        return lines;
    }

    static std::string singleSpaced(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
            out += c;
        }
        return out;
    }

    // Every expected line, in order, is exactly the next line of the page,
    // drawn at the left margin on its baseline; no other line is on the page.
    static void expectPageLines(const PdfDocument& pdf, int page, const std::vector<Expected>& expected) {
        const std::vector<ReadLine> lines = readLines(pdf, page);
        ASSERT_EQ(lines.size(), expected.size()) << "page " << page;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(lines[i].text, singleSpaced(expected[i].text)) << "page " << page << " line " << i;
            EXPECT_NEAR(lines[i].bottom + descentOf(expected[i].font), expected[i].baseline, 0.01)
                << "page " << page << " line " << i << ": " << expected[i].text;
            EXPECT_NEAR(lines[i].left, 54, 0.01) << expected[i].text;
        }
    }

    // The bounds of the dark pixels of a raster of page 0 at 3 pixels per
    // point, over the rows from `topRow` to `bottomRow`.
    struct DarkBounds {
        int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
    };
    static DarkBounds darkBounds(const platform::image::RgbaBitmap& page, int topRow, int bottomRow) {
        DarkBounds bounds;
        for (int y = topRow; y < bottomRow; ++y)
            for (int x = 0; x < page.width(); ++x) {
                if (page.luminanceOverWhite(x, y) >= 128) continue;
                bounds.left = std::min(bounds.left, x);
                bounds.right = std::max(bounds.right, x);
                bounds.top = std::min(bounds.top, y);
                bounds.bottom = std::max(bounds.bottom, y);
            }
        return bounds;
    }

    static std::vector<std::string> phraseLineTexts() { return RecoveryKitPDF::phraseLines(tenWords); }
};

TEST_F(RecoveryKitPDFGeometryTest, EveryBlockLiesOnItsBaselineWithTheExactTexts) {
    // Block 10 names the installed product, not the document's title, and is
    // not wrapped even when longer than 78 characters.
    const platform::bundle::ScopedMainBundle bundle{
        platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank Drive for Families"}})};
    const std::string kit = "QBK1-recovery-kit\nscope=5f2c7a\n\nsealed=AAAAbbbbCCCCdddd";
    const Bytes bytes =
        RecoveryKitPDF::make(kitDocument("Kit Title Here", "ada@example.com", tenWords, kit), "Asia/Tokyo");
    const std::optional<PdfDocument> pdf = PdfDocument::open(bytes);
    ASSERT_TRUE(pdf);
    ASSERT_EQ(pdf->pageCount(), 1);

    // Baselines: 728 for the title, then down by the font size plus the
    // block's gap; the code's top is 12 under the last phrase line's
    // following baseline (502), the text resumes 244 under that top.
    expectPageLines(*pdf, 0,
                    {
                        {"Kit Title Here", Font::title, 728},
                        {"ada@example.com", Font::body, 690},
                        {"2026-03-05", Font::body, 672},
                        {"Recovery key", Font::body, 642},
                        {"able   acid", Font::phrase, 622},
                        {"acorn   actor", Font::phrase, 598},
                        {"adapt   agent", Font::phrase, 574},
                        {"agree   aisle", Font::phrase, 550},
                        {"alarm   album", Font::phrase, 526},
                        {"Keep this kit. It will be required for recovery. Recovery isn't available on a",
                         Font::body, 246},
                        {"Mac yet.", Font::body, 230},
                        {"If the code is damaged, type the kit below.", Font::body, 214},
                        {"Keep this key. It will be required for recovery. Recovery isn't available on", Font::body,
                         192},
                        {"this Mac yet.", Font::body, 176},
                        {"Keep this somewhere safe; Quillbank Drive for Families can't recover it for you.",
                         Font::body, 160},
                        {"QBK1-recovery-kit", Font::kit, 140},
                        {"scope=5f2c7a", Font::kit, 131},
                        // The empty kit line takes its place at 122.
                        {"sealed=AAAAbbbbCCCCdddd", Font::kit, 113},
                    });
}

TEST_F(RecoveryKitPDFGeometryTest, QrCodeIsCentredInTheSquareFrom54270To274490) {
    const Bytes bytes = RecoveryKitPDF::make(kitDocument("Title", "ada@example.com", tenWords, "QBK1-square"), "UTC");
    const std::optional<PdfDocument> pdf = PdfDocument::open(bytes);
    ASSERT_TRUE(pdf);
    const std::optional<platform::image::RgbaBitmap> page =
        pdf->rasterFirstPage(3, RecoveryQR::maxReadSide, platform::pdf::PdfRasterMode::greyForReading);
    ASSERT_TRUE(page);
    // Between the last phrase line (baseline 526) and the first instruction
    // line (baseline 246) only the code is drawn. Its square is pixels
    // x 162-822, rows 906-1566; the code sits in it with equal white margins
    // (its quiet zone) on all four sides.
    const DarkBounds dark = darkBounds(*page, 3 * (792 - 520), 3 * (792 - 260));
    ASSERT_GE(dark.right, 0) << "no code drawn";
    const int left = dark.left - 162, right = 822 - 1 - dark.right;
    const int top = dark.top - 906, bottom = 1566 - 1 - dark.bottom;
    EXPECT_GT(left, 0);
    EXPECT_NEAR(left, right, 2);
    EXPECT_NEAR(top, bottom, 2);
    EXPECT_NEAR(left, top, 2);
    // Four modules of at least 2.5 pixels each; the code fills the rest.
    EXPECT_GT(left, 10);
    EXPECT_LT(left, 120);
}

TEST_F(RecoveryKitPDFGeometryTest, TextIsDrawnInGreyPointOne) {
    const Bytes bytes = RecoveryKitPDF::make(kitDocument("TITLE", "ada@example.com", tenWords, "QBK1-grey"), "UTC");
    const std::optional<PdfDocument> pdf = PdfDocument::open(bytes);
    ASSERT_TRUE(pdf);
    // Without smoothing every pixel of a glyph has the text's own level:
    // 0.1 of the way from black to white.
    const std::optional<platform::image::RgbaBitmap> page =
        pdf->rasterFirstPage(3, RecoveryQR::maxReadSide, platform::pdf::PdfRasterMode::greyForReading);
    ASSERT_TRUE(page);
    std::map<int, int> levels;
    for (int y = 3 * (792 - 750); y < 3 * (792 - 720); ++y)
        for (int x = 0; x < page->width(); ++x) ++levels[page->luminanceOverWhite(x, y)];
    ASSERT_GE(levels.size(), 2u);
    const int darkest = levels.begin()->first;
    EXPECT_GE(darkest, 25);
    EXPECT_LE(darkest, 26);
    for (const auto& [level, count] : levels) EXPECT_TRUE(level == darkest || level == 255) << level << " x" << count;
}

TEST_F(RecoveryKitPDFGeometryTest, BlocksOneToFiveNeverBreakThePage) {
    // 25 phrase lines: the last at baseline 46 (46 - 18 is below 48) stays on
    // page one, as does every line before it; only the code moves on.
    std::string phrase;
    for (int i = 0; i < 50; ++i) phrase += "w" + std::to_string(i) + " ";
    const Bytes bytes = RecoveryKitPDF::make(kitDocument("Title", "ada@example.com", phrase, "QBK1-low"), "UTC");
    const std::optional<PdfDocument> pdf = PdfDocument::open(bytes);
    ASSERT_TRUE(pdf);
    ASSERT_EQ(pdf->pageCount(), 2);
    const std::vector<ReadLine> first = readLines(*pdf, 0);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().text, "w48 w49");
    EXPECT_NEAR(first.back().bottom + descentOf(Font::phrase), 46, 0.01);
    // Page two: the code at the top (728 down to 508), the text 244 below.
    const std::vector<ReadLine> second = readLines(*pdf, 1);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front().text,
              "Keep this kit. It will be required for recovery. Recovery isn't available on a");
    EXPECT_NEAR(second.front().bottom + descentOf(Font::body), 484, 0.01);
}

TEST_F(RecoveryKitPDFGeometryTest, QrCodeEndingExactlyAt48StaysOnThePage) {
    // An account line that cannot be drawn is left out without moving the
    // baseline, so 15 phrase lines start at 640 and end at 304: the code's
    // top is 268 and its bottom exactly 48, which is not below the margin.
    std::string phrase;
    for (int i = 0; i < 30; ++i) phrase += "word" + std::to_string(i) + " ";
    const std::string kit = "QBK1-bottom-48";
    const Bytes bytes = RecoveryKitPDF::make(kitDocument("Title", "bad \xff account", phrase, kit), "UTC");
    const std::optional<PdfDocument> pdf = PdfDocument::open(bytes);
    ASSERT_TRUE(pdf);
    ASSERT_EQ(pdf->pageCount(), 2);
    EXPECT_EQ(RecoveryKitPDF::qrPayload(bytes), kit);
    const std::vector<ReadLine> first = readLines(*pdf, 0);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().text, "word28 word29");
    EXPECT_NEAR(first.back().bottom + descentOf(Font::phrase), 304, 0.01);
    // The text would follow at 24 (under the margin): it starts page two.
    const std::vector<ReadLine> second = readLines(*pdf, 1);
    ASSERT_FALSE(second.empty());
    EXPECT_NEAR(second.front().bottom + descentOf(Font::body), 728, 0.01);
}

TEST_F(RecoveryKitPDFGeometryTest, QrCodeOfTheKitReadsBackToTheSameBytes) {
    std::string longKit;
    for (int i = 0; i < 1200; ++i) longKit += (i % 73 == 72) ? '\n' : static_cast<char>('A' + (i * 7) % 26);
    struct Case {
        const char* name;
        std::string kit;
    };
    const std::vector<Case> cases = {
        {"one line", "QBK1-one-line"},
        {"empty lines and a trailing line feed", "QBK1\n\nscope=5f2c7a\n\n\nsealed=AAAA\n"},
        {"multi-byte", "QBK1 Schl\u00fcssel \u043a\u043b\u044e\u0447 \u9375 \U0001F511\nzweite Zeile"},
        {"carriage returns", "QBK1\r\nscope\r\n"},
        {"long, kit text over two pages", longKit},
    };
    for (const Case& c : cases) {
        const Bytes bytes = RecoveryKitPDF::make(kitDocument("Title", "ada@example.com", tenWords, c.kit), "UTC");
        EXPECT_EQ(RecoveryKitPDF::qrPayload(bytes), c.kit) << c.name;
    }
    // The long kit's lines run onto page two; the code stays on page one.
    const std::optional<PdfDocument> pdf =
        PdfDocument::open(RecoveryKitPDF::make(kitDocument("Title", "a", tenWords, longKit), "UTC"));
    ASSERT_TRUE(pdf);
    EXPECT_EQ(pdf->pageCount(), 2);
}

}  // namespace orvel::sync_model
