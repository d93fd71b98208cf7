#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Image/RgbaBitmap.hpp"
#include "Platform/Pdf/PdfGeometry.hpp"

namespace orvel::platform::pdf {

// How a line of text is drawn: a font name of PdfFontTable, its size in
// points and its grey level (0 black ... 1 white, opaque).
struct PdfTextStyle {
    std::string fontName;
    double size = 12;
    double gray = 0;
};

// Writes a PDF into memory with cairo. Every page has the size given at
// construction; coordinates are PDF points with the origin at the bottom left
// of the page. Each page, the first included, starts filled with white.
// Text is drawn as glyphs of real fonts (found through fontconfig), so a PDF
// reader extracts it as text. The document carries no information beyond what
// cairo itself writes.
class PdfWriter {
public:
    // Throws PdfError(cannotCreate) when the sides are not finite and positive
    // or cairo cannot set up the surface.
    PdfWriter(double pageWidth, double pageHeight);
    ~PdfWriter();
    PdfWriter(const PdfWriter&) = delete;
    PdfWriter& operator=(const PdfWriter&) = delete;

    double pageWidth() const noexcept { return width_; }
    double pageHeight() const noexcept { return height_; }
    int pageCount() const noexcept { return pages_; }

    // Ends the current page and begins the next one, filled white.
    void newPage();
    // One line of text with its baseline starting at (x, baseline); no
    // wrapping. A NUL in the text draws nothing and ends nothing. Throws PdfError(unknownFont) for a font outside the table and
    // PdfError(invalidText) for ill-formed UTF-8, drawing nothing.
    void drawText(std::string_view text, const PdfTextStyle& style, double x, double baseline);
    // The bitmap scaled into `rect` with nearest-neighbour sampling, so its
    // pixels stay sharp squares.
    void drawImage(const image::RgbaBitmap& bitmap, const PdfRect& rect);
    // Ends the last page, closes the document and gives its bytes. The writer
    // takes no drawing afterwards. Throws PdfError(drawFailed) when cairo
    // reports a failure of any earlier drawing or of the closing.
    std::vector<std::uint8_t> finish();

private:
    struct State;
    void requireOpen() const;
    void fillWhite();

    double width_;
    double height_;
    int pages_ = 1;
    std::unique_ptr<State> state_;
};

}  // namespace orvel::platform::pdf
