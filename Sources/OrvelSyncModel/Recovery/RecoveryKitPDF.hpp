#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Recovery/RecoveryKitDocument.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKitPDFError.hpp"

namespace orvel::sync_model {

// The printable recovery kit: a US Letter PDF (one page, two when the kit text
// is long) with the title, account, date, the phrase in large type, a QR code
// of the kit text, the instructions and the kit text in small type; and the
// readers that take the text and the QR code back out of such a PDF.
// Stateless; the readers never throw.
struct RecoveryKitPDF {
    RecoveryKitPDF() = delete;

    // Page geometry, in points from the bottom left of the page.
    static constexpr double pageWidth = 612;
    static constexpr double pageHeight = 792;
    static constexpr double leftMargin = 54;
    static constexpr double topBaseline = 728;   // 792 - 64
    static constexpr double bottomMargin = 48;
    static constexpr int qrImageSide = 280;      // pixels of the QR image drawn
    static constexpr double qrDrawSide = 220;    // points it is drawn into
    // Pixels per point of the page raster that qrPayload reads.
    static constexpr double qrReadScale = 3;

    static constexpr std::string_view keepKitText =
        "Keep this kit. It will be required for recovery. Recovery isn't available on a Mac yet.";
    static constexpr std::string_view damagedCodeText = "If the code is damaged, type the kit below.";
    static constexpr std::string_view recoveryKeyHeading = "Recovery key";

    // The kit PDF of the document, its date written as "yyyy-MM-dd" (locale
    // en_US_POSIX) in the time zone `timeZoneId` (an IANA name; empty, or
    // the overload without it: the current zone). Throws RecoveryKitPDFError: unreadable when the PDF
    // cannot be set up, qrFailed when the QR image of the kit cannot be made.
    // An unknown time zone throws platform::unicode::UnicodeError.
    static std::vector<std::uint8_t> make(const RecoveryKitDocument& document, std::string_view timeZoneId);
    static std::vector<std::uint8_t> make(const RecoveryKitDocument& document);

    // The whole text of a PDF; empty when the data is not a readable PDF or
    // holds no text.
    static std::string text(std::span<const std::uint8_t> pdf);

    // The text of the first QR code on the first page, read from a raster of
    // the page at 3 pixels per point. Nothing when the data is not a readable
    // PDF, has no page or no code, or when the raster would be wider or taller
    // than RecoveryQR::maxReadSide pixels (nothing is allocated then).
    static std::optional<std::string> qrPayload(std::span<const std::uint8_t> pdf);

    // The phrase's words two to a line, three spaces between them (the last
    // line holds one word when the count is odd); a phrase without words gives
    // one line holding it as it is.
    static std::vector<std::string> phraseLines(std::string_view phrase);
    // The words of `text` filled greedily into lines of at most `width`
    // characters, single spaces between them; a longer word stands alone,
    // uncut. A text without words, or a width below 1, gives the text as its
    // one line.
    static std::vector<std::string> wrappedLines(std::string_view text, int width);
    // The kit split at line feeds (empty pieces kept as empty lines), each
    // piece cut into lines of exactly `width` characters with a shorter last
    // one. A width below 1 gives the kit as its one line.
    static std::vector<std::string> kitLines(std::string_view kit, int width);
};

}  // namespace orvel::sync_model
