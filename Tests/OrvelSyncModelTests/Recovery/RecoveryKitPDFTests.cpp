#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Recovery/RecoveryCopy.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKitPDF.hpp"
#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"
#include "Platform/Pdf/PdfDocument.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

class RecoveryKitPDFTest : public ::testing::Test {
protected:
    using PdfDocument = platform::pdf::PdfDocument;
    using PdfTextRun = platform::pdf::PdfTextRun;
    using Bytes = std::vector<std::uint8_t>;

    static constexpr const char* tenWords = "able acid acorn actor adapt agent agree aisle alarm album";
    // 2026-03-04T23:30:00Z: already 5 March in Tokyo.
    static constexpr std::int64_t lateEveningUtcMillis = 1'772'667'000'000;

    static RecoveryKitDocument document(std::string kit, std::string phrase = tenWords) {
        return RecoveryKitDocument{"Quillbank Kit Title", "ada@example.com",
                                   std::chrono::system_clock::time_point(std::chrono::milliseconds(lateEveningUtcMillis)),
                                   std::move(phrase), std::move(kit)};
    }
    // Kit lines "KITLINE01", "KITLINE02", ...: one word each, so each is one
    // text run of the reader.
    static std::string numberedKit(int count) {
        std::string kit;
        for (int i = 1; i <= count; ++i) {
            char line[32];
            std::snprintf(line, sizeof line, "KITLINE%02d", i);
            if (i > 1) kit += '\n';
            kit += line;
        }
        return kit;
    }
    static PdfDocument open(const Bytes& bytes) {
        std::optional<PdfDocument> pdf = PdfDocument::open(bytes);
        if (!pdf) throw std::runtime_error("the kit PDF does not open");
        return std::move(*pdf);
    }
    static std::optional<PdfTextRun> run(const PdfDocument& pdf, int page, const std::string& text) {
        for (PdfTextRun& found : pdf.textRuns(page))
            if (found.text == text) return found;
        return std::nullopt;
    }
    static bool contains(const std::string& haystack, std::string_view needle) {
        return haystack.find(needle) != std::string::npos;
    }
};

TEST_F(RecoveryKitPDFTest, OnePageKitHoldsEveryBlockAndTheDayOfTheInjectedZone) {
    const std::string kit = "QBK1-recovery-kit\nscope=5f2c7a\nsealed=AAAAbbbbCCCCdddd";
    const Bytes bytes = RecoveryKitPDF::make(document(kit), "Asia/Tokyo");
    const PdfDocument pdf = open(bytes);
    ASSERT_EQ(pdf.pageCount(), 1);
    EXPECT_EQ(pdf.mediaBox(0), (platform::pdf::PdfRect{0, 0, 612, 792}));

    const std::string text = RecoveryKitPDF::text(bytes);
    EXPECT_TRUE(contains(text, "Quillbank Kit Title")) << text;
    EXPECT_TRUE(contains(text, "ada@example.com"));
    EXPECT_TRUE(contains(text, "2026-03-05"));
    EXPECT_FALSE(contains(text, "2026-03-04"));
    EXPECT_TRUE(contains(text, "Recovery key"));
    for (const std::string& line : RecoveryKitPDF::wrappedLines(RecoveryKitPDF::keepKitText, 78))
        EXPECT_TRUE(contains(text, line)) << line;
    EXPECT_TRUE(contains(text, "If the code is damaged, type the kit below."));
    for (const std::string& line : RecoveryKitPDF::wrappedLines(RecoveryCopy::onlyYou, 78))
        EXPECT_TRUE(contains(text, line)) << line;
    EXPECT_TRUE(contains(text, RecoveryCopy::keepSafe()));
    for (const std::string& line : RecoveryKitPDF::kitLines(kit, 72)) EXPECT_TRUE(contains(text, line)) << line;

    // The same point in time is still 4 March in UTC.
    EXPECT_TRUE(contains(RecoveryKitPDF::text(RecoveryKitPDF::make(document(kit), "UTC")), "2026-03-04"));
    // The current zone gives one of the two days.
    const std::string current = RecoveryKitPDF::text(RecoveryKitPDF::make(document(kit)));
    EXPECT_TRUE(contains(current, "2026-03-04") || contains(current, "2026-03-05"));
}

TEST_F(RecoveryKitPDFTest, PhraseIsFiveLinesWithWordsThreeSpacesApart) {
    const PdfDocument pdf = open(RecoveryKitPDF::make(document("short kit"), "UTC"));
    // The reader lays gaps out as runs of spaces of its own width, so the
    // spacing is checked on the drawn positions: in the monospaced phrase font
    // the second word of a line starts three character advances after the
    // first word ends.
    const std::vector<std::string> lines = RecoveryKitPDF::phraseLines(tenWords);
    ASSERT_EQ(lines.size(), 5u);
    double previousY = 1000;
    for (const std::string& line : lines) {
        const std::size_t gap = line.find("   ");
        ASSERT_NE(gap, std::string::npos) << line;
        const std::string first = line.substr(0, gap), second = line.substr(gap + 3);
        const std::optional<PdfTextRun> a = run(pdf, 0, first), b = run(pdf, 0, second);
        ASSERT_TRUE(a && b) << line;
        EXPECT_DOUBLE_EQ(a->box.y, b->box.y);
        EXPECT_NEAR(a->box.x, 54, 0.01);
        const double advance = a->box.width / static_cast<double>(first.size());
        EXPECT_NEAR(b->box.x, a->box.x + advance * static_cast<double>(first.size() + 3), 0.01) << line;
        // Baselines 622, 598, 574, 550, 526: 18 points plus a gap of 6.
        if (previousY < 1000) {
            EXPECT_NEAR(previousY - a->box.y, 24, 0.01) << line;
        }
        previousY = a->box.y;
    }
}

TEST_F(RecoveryKitPDFTest, QrCodeLiesInItsSquareAndCarriesTheKit) {
    const std::string kit = "QBK1-recovery-kit\nscope=5f2c7a\nsealed=AAAAbbbbCCCCdddd";
    const Bytes bytes = RecoveryKitPDF::make(document(kit), "UTC");
    EXPECT_EQ(RecoveryKitPDF::qrPayload(bytes), kit);

    // At 3 pixels per point the square x 54-274, y 270-490 (from the bottom)
    // is pixels x 162-822, y 906-1566 (from the top). Between the last phrase
    // line and the first instruction line only the code is drawn.
    const std::optional<platform::image::RgbaBitmap> page = open(bytes).rasterFirstPage(3, RecoveryQR::maxReadSide);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->width(), 1836);
    ASSERT_EQ(page->height(), 2376);
    int darkLeft = page->width(), darkRight = -1, darkTop = page->height(), darkBottom = -1;
    for (int y = 3 * (792 - 502); y < 3 * (792 - 258); ++y)
        for (int x = 0; x < page->width(); ++x) {
            if (page->luminanceOverWhite(x, y) >= 128) continue;
            darkLeft = std::min(darkLeft, x);
            darkRight = std::max(darkRight, x);
            darkTop = std::min(darkTop, y);
            darkBottom = std::max(darkBottom, y);
        }
    ASSERT_GE(darkRight, 0) << "no code drawn";
    EXPECT_GE(darkLeft, 162);
    EXPECT_LE(darkRight, 822);
    EXPECT_GE(darkTop, 906);
    EXPECT_LE(darkBottom, 1566);
    // The code (inside its quiet zone) fills most of the square.
    EXPECT_GT(darkRight - darkLeft, 500);
    EXPECT_GT(darkBottom - darkTop, 500);
}

TEST_F(RecoveryKitPDFTest, TenKitLinesFitOnPageOneAndTheEleventhStartsPageTwo) {
    const Bytes bytes = RecoveryKitPDF::make(document(numberedKit(11)), "UTC");
    const PdfDocument pdf = open(bytes);
    ASSERT_EQ(pdf.pageCount(), 2);
    EXPECT_EQ(pdf.mediaBox(1), (platform::pdf::PdfRect{0, 0, 612, 792}));
    const std::optional<PdfTextRun> first = run(pdf, 0, "KITLINE01");
    ASSERT_TRUE(first);
    // The run's box starts at the font's descent below the baseline.
    const double descent = 140 - first->box.y;
    EXPECT_GT(descent, 0);
    EXPECT_LT(descent, 3);
    int onPageOne = 0;
    for (int i = 1; i <= 11; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "KITLINE%02d", i);
        const std::optional<PdfTextRun> line = run(pdf, 0, name);
        if (!line) continue;
        ++onPageOne;
        // Baselines 140, 131, ... 59: 7 points plus a gap of 2.
        EXPECT_NEAR(line->box.y + descent, 140 - 9 * (i - 1), 0.01) << name;
        EXPECT_NEAR(line->box.x, 54, 0.01);
    }
    EXPECT_EQ(onPageOne, 10);
    const std::optional<PdfTextRun> eleventh = run(pdf, 1, "KITLINE11");
    ASSERT_TRUE(eleventh);
    EXPECT_NEAR(eleventh->box.y + descent, 728, 0.01);
    EXPECT_EQ(RecoveryKitPDF::qrPayload(bytes), numberedKit(11));
}

TEST_F(RecoveryKitPDFTest, LongKitLinesAreCutAt72CharactersOnThePage) {
    std::string line72;
    for (int i = 0; i < 72; ++i) line72 += static_cast<char>('A' + i % 26);
    const std::string kit = line72 + "\n" + line72 + "Z";
    const PdfDocument pdf = open(RecoveryKitPDF::make(document(kit), "UTC"));
    std::vector<PdfTextRun> kitRuns;
    for (PdfTextRun& found : pdf.textRuns(0))
        if (found.text == line72 || found.text == "Z" || found.text == line72 + "Z") kitRuns.push_back(found);
    ASSERT_EQ(kitRuns.size(), 3u);
    EXPECT_EQ(kitRuns[0].text, line72);
    EXPECT_EQ(kitRuns[1].text, line72);
    EXPECT_EQ(kitRuns[2].text, "Z");
    EXPECT_NEAR(kitRuns[0].box.y - kitRuns[1].box.y, 9, 0.01);
    EXPECT_NEAR(kitRuns[1].box.y - kitRuns[2].box.y, 9, 0.01);
}

TEST_F(RecoveryKitPDFTest, QrCodeMovesToANewPageWhenItWouldEndBelowTheMargin) {
    // Fifteen phrase lines leave the baseline at 262: the code would end at 30.
    std::string phrase;
    for (int i = 0; i < 30; ++i) phrase += "word" + std::to_string(i) + " ";
    const Bytes bytes = RecoveryKitPDF::make(document("short kit", phrase), "UTC");
    const PdfDocument pdf = open(bytes);
    ASSERT_EQ(pdf.pageCount(), 2);
    // Page one ends with the phrase; page two starts with the code (top 728)
    // and the instructions 24 points under it.
    EXPECT_TRUE(run(pdf, 0, "word28"));
    EXPECT_FALSE(run(pdf, 0, "Keep"));
    const std::optional<PdfTextRun> keep = run(pdf, 1, "Keep");
    ASSERT_TRUE(keep);
    EXPECT_LT(keep->box.y, 484);
    EXPECT_GT(keep->box.y, 484 - 4);
    // The reader looks for the code on the first page only.
    EXPECT_EQ(RecoveryKitPDF::qrPayload(bytes), std::nullopt);
}

TEST_F(RecoveryKitPDFTest, WordOver78CharactersStandsAloneInTheDrawnInstructions) {
    // The instruction blocks are fixed texts: the rule is that of
    // wrappedLines, drawn line for line.
    const std::string longWord(80, 'x');
    const std::vector<std::string> lines = RecoveryKitPDF::wrappedLines("see " + longWord + " here", 78);
    EXPECT_EQ(lines, (std::vector<std::string>{"see", longWord, "here"}));
}

TEST_F(RecoveryKitPDFTest, KitWithoutAQrCodeFailsWithQrFailed) {
    for (const std::string& kit : {std::string(), std::string(8000, 'k')}) {
        try {
            (void)RecoveryKitPDF::make(document(kit), "UTC");
            FAIL() << "a kit without a QR code was made";
        } catch (const RecoveryKitPDFError& error) {
            EXPECT_EQ(error, RecoveryKitPDFError::qrFailed());
            EXPECT_STREQ(error.what(), "The recovery kit's QR code could not be made.");
        }
    }
    EXPECT_STREQ(RecoveryKitPDFError::unreadable().what(), "The recovery kit PDF could not be set up.");
    EXPECT_FALSE(RecoveryKitPDFError::unreadable() == RecoveryKitPDFError::qrFailed());
    EXPECT_THROW((void)RecoveryKitPDF::make(document("kit"), "Mars/Olympus"), platform::unicode::UnicodeError);
}

TEST_F(RecoveryKitPDFTest, LineThatCannotBeDrawnIsLeftOutWithoutMovingTheBaseline) {
    RecoveryKitDocument doc = document("short kit");
    doc.account = "bad \xff account";
    const PdfDocument pdf = open(RecoveryKitPDF::make(doc, "UTC"));
    EXPECT_FALSE(contains(pdf.text(), "account"));
    // The date takes the account's place: baseline 690 instead of 672.
    const std::optional<PdfTextRun> date = run(pdf, 0, "2026-03-04");
    ASSERT_TRUE(date);
    EXPECT_LT(date->box.y, 690);
    EXPECT_GT(date->box.y, 690 - 4);
}

TEST_F(RecoveryKitPDFTest, ReadersGiveNothingForDataThatIsNotAPdf) {
    const std::vector<Bytes> cases = {{}, {'n', 'o', 't'}, Bytes(1000, 0), Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '4'}};
    for (const Bytes& data : cases) {
        EXPECT_EQ(RecoveryKitPDF::text(data), "");
        EXPECT_EQ(RecoveryKitPDF::qrPayload(data), std::nullopt);
    }
}

TEST_F(RecoveryKitPDFTest, QrPayloadRefusesAPageWhoseRasterWouldExceedTheCap) {
    const std::string kit = "QBK1-capped";
    const Bytes bytes = RecoveryKitPDF::make(document(kit), "UTC");
    const std::string original = "/MediaBox [ 0 0 612 792 ]";
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_NE(text.find(original), std::string::npos);
    const auto withMediaBox = [&](const std::string& box) {
        std::string changed = text;
        for (std::size_t at = changed.find(original); at != std::string::npos; at = changed.find(original, at + 1))
            changed.replace(at, original.size(), box);
        return Bytes(changed.begin(), changed.end());
    };
    // 3 x 1365 = 4095 pixels fits the cap; 3 x 1366 = 4098 does not, though
    // the same code is on the page. (The cross-reference offsets no longer
    // match: the reader repairs them.)
    const int cap = RecoveryQR::maxReadSide;
    ASSERT_EQ(cap, 4096);
    EXPECT_EQ(RecoveryKitPDF::qrPayload(withMediaBox("/MediaBox [ 0 0 612 1365 ]")), kit);
    EXPECT_EQ(RecoveryKitPDF::qrPayload(withMediaBox("/MediaBox [ 0 0 612 1366 ]")), std::nullopt);
    EXPECT_EQ(RecoveryKitPDF::qrPayload(withMediaBox("/MediaBox [ 0 0 1366 792 ]")), std::nullopt);
    EXPECT_EQ(RecoveryKitPDF::qrPayload(withMediaBox("/MediaBox [ 0 0 100000000 100000000 ]")), std::nullopt);
}

}  // namespace orvel::sync_model
