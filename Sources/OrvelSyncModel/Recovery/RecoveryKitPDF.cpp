/*
 * Lays a recovery kit out as a PDF, and reads the text and the QR code back out of one. make
 * formats the day, builds the QR image and then drives one RecoveryKitLayout, whose writer and
 * baseline are shared by all drawing steps. Each drawn block moves the baseline down, so the order
 * of calls is the order on the page. Writer errors leave the layout as RecoveryKitPDFError, except
 * for a line with invalid text, which is skipped.
 */
#include "OrvelSyncModel/Recovery/RecoveryKitPDF.hpp"

#include <chrono>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Recovery/RecoveryCopy.hpp"
#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"
#include "Platform/Pdf/PdfDocument.hpp"
#include "Platform/Pdf/PdfError.hpp"
#include "Platform/Pdf/PdfWriter.hpp"
#include "Platform/Unicode/DateFormat.hpp"

namespace orvel::sync_model {

namespace pdf = platform::pdf;

namespace {

constexpr double kitTextGray = 0.1;

// Each style is built on first use and then shared, so the returned reference stays valid between
// calls.
const pdf::PdfTextStyle& titleStyle() {
    static const pdf::PdfTextStyle style{"Helvetica-Bold", 22, kitTextGray};
    return style;
}
const pdf::PdfTextStyle& bodyStyle() {
    static const pdf::PdfTextStyle style{"Helvetica", 12, kitTextGray};
    return style;
}
const pdf::PdfTextStyle& phraseStyle() {
    static const pdf::PdfTextStyle style{"Menlo", 18, kitTextGray};
    return style;
}
const pdf::PdfTextStyle& kitTextStyle() {
    static const pdf::PdfTextStyle style{"Menlo", 7, kitTextGray};
    return style;
}

// Lays the kit out top to bottom: each line at the left margin on the current
// baseline, which then moves down by the font size plus the block's gap.
class RecoveryKitLayout {
public:
    RecoveryKitLayout() : writer_(makeWriter()) {}

    double baseline() const { return baseline_; }

    void line(std::string_view text, const pdf::PdfTextStyle& style, double gap, bool mayBreakPage) {
        // The test reserves one font size below the baseline: 12-point text at baseline 60 reaches
        // 48 and stays, while at 59 it starts a new page.
        if (mayBreakPage && baseline_ - style.size < RecoveryKitPDF::bottomMargin) newPage();
        try {
            writer_.drawText(text, style, RecoveryKitPDF::leftMargin, baseline_);
        } catch (const pdf::PdfError& error) {
            // A line that cannot be drawn is left out without moving the
            // baseline; anything else means the document is broken.
            if (error.errorCase() != pdf::PdfError::Case::invalidText) throw RecoveryKitPDFError::unreadable();
            return;
        }
        // The 22-point title with gap 16 moves the baseline from 728 to 690.
        baseline_ -= style.size + gap;
    }

    void lines(const std::vector<std::string>& texts, const pdf::PdfTextStyle& style, double gap, bool mayBreakPage) {
        for (const std::string& text : texts) line(text, style, gap, mayBreakPage);
    }

    void qrCode(const platform::image::RgbaBitmap& image) {
        double top = baseline_ - 12;
        // The square cannot be split, so it moves to a new page as a whole when its lower edge
        // would cross the bottom margin. There it starts at the top baseline, without the 12-point
        // gap.
        if (top - RecoveryKitPDF::qrDrawSide < RecoveryKitPDF::bottomMargin) {
            newPage();
            top = RecoveryKitPDF::topBaseline;
        }
        try {
            writer_.drawImage(image, {RecoveryKitPDF::leftMargin, top - RecoveryKitPDF::qrDrawSide,
                                      RecoveryKitPDF::qrDrawSide, RecoveryKitPDF::qrDrawSide});
        } catch (const pdf::PdfError&) {
            throw RecoveryKitPDFError::unreadable();
        }
        // The gap leaves room for the next line, whose letters rise above its baseline.
        baseline_ = top - RecoveryKitPDF::qrDrawSide - 24;
    }

    std::vector<std::uint8_t> finish() {
        try {
            return writer_.finish();
        } catch (const pdf::PdfError&) {
            throw RecoveryKitPDFError::unreadable();
        }
    }

private:
    // Static because it runs while writer_ is still being initialised. It also turns a failed
    // set-up into the kit's own error before make sees it.
    static pdf::PdfWriter makeWriter() {
        try {
            return pdf::PdfWriter(RecoveryKitPDF::pageWidth, RecoveryKitPDF::pageHeight);
        } catch (const pdf::PdfError&) {
            throw RecoveryKitPDFError::unreadable();
        }
    }

    void newPage() {
        try {
            writer_.newPage();
        } catch (const pdf::PdfError&) {
            throw RecoveryKitPDFError::unreadable();
        }
        // Without this reset the next line would be drawn at the old page's low position.
        baseline_ = RecoveryKitPDF::topBaseline;
    }

    pdf::PdfWriter writer_;
    double baseline_ = RecoveryKitPDF::topBaseline;
};

std::int64_t kitMillisSince1970(std::chrono::system_clock::time_point date) {
    // floor rounds towards the past also before 1970: half a millisecond before the epoch gives
    // -1, where a plain cast would give 0.
    return std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

}  // namespace

std::vector<std::uint8_t> RecoveryKitPDF::make(const RecoveryKitDocument& document) {
    return make(document, std::string_view());
}

std::vector<std::uint8_t> RecoveryKitPDF::make(const RecoveryKitDocument& document, std::string_view timeZoneId) {
    // Formatted before the layout exists, so an unknown time zone ends the call before anything is
    // drawn. The fixed locale keeps the day's form independent of the user's settings.
    const std::string day =
        platform::unicode::formatDate(kitMillisSince1970(document.date), "yyyy-MM-dd", timeZoneId, "en_US_POSIX");
    const std::optional<platform::image::RgbaBitmap> qr = RecoveryQR::image(document.kit, qrImageSide);

    RecoveryKitLayout layout;
    layout.line(document.productName, titleStyle(), 16, false);
    layout.line(document.account, bodyStyle(), 6, false);
    layout.line(day, bodyStyle(), 18, false);
    layout.line(recoveryKeyHeading, bodyStyle(), 8, false);
    // The heading above leaves the baseline at 622 when every line was drawn. A 12-word phrase
    // then takes 6 lines of 24 points and ends at 478, so the code spans 466 to 246 and the text
    // resumes at 222.
    layout.lines(phraseLines(document.phrase), phraseStyle(), 6, false);
    // A missing image is raised only here, so a writer that cannot be set up is reported first, as
    // unreadable.
    if (!qr) throw RecoveryKitPDFError::qrFailed();
    layout.qrCode(*qr);
    layout.lines(wrappedLines(keepKitText, 78), bodyStyle(), 4, true);
    layout.line(damagedCodeText, bodyStyle(), 10, true);
    layout.lines(wrappedLines(RecoveryCopy::onlyYou, 78), bodyStyle(), 4, true);
    layout.line(RecoveryCopy::keepSafe(), bodyStyle(), 8, true);
    // The kit text comes last because its length varies, and it may run on to further pages. Each
    // line takes 9 points, and a 150-character piece gives lines of 72, 72 and 6.
    layout.lines(kitLines(document.kit, 72), kitTextStyle(), 2, true);
    return layout.finish();
}

std::string RecoveryKitPDF::text(std::span<const std::uint8_t> pdf) { return pdf::PdfDocument::text(pdf); }

std::optional<std::string> RecoveryKitPDF::qrPayload(std::span<const std::uint8_t> pdf) {
    // A page made by make is rastered at 612 x 3 = 1836 by 792 x 3 = 2376 pixels.
    const std::optional<pdf::PdfDocument> document = pdf::PdfDocument::open(pdf);
    if (!document) return std::nullopt;
    // The raster is checked against the reader's cap before it is made: a
    // page that claims a huge media box gives nothing instead of gigabytes.
    const std::optional<platform::image::RgbaBitmap> page =
        document->rasterFirstPage(qrReadScale, RecoveryQR::maxReadSide, pdf::PdfRasterMode::greyForReading);
    if (!page) return std::nullopt;
    return RecoveryQR::payload(*page);
}

}  // namespace orvel::sync_model
