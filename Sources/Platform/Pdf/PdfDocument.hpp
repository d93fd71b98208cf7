#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Image/RgbaBitmap.hpp"
#include "Platform/Pdf/PdfGeometry.hpp"

namespace orvel::platform::pdf {

// How a page raster is drawn: in colour with smoothed edges (as a person
// would see the page), or as opaque grey levels without smoothing, about
// twice as fast, for a machine to read (a code, a barcode).
enum class PdfRasterMode { colour, greyForReading };

// A run of text on a page as the reader finds it: its text (UTF-8) and its
// box in points, origin at the bottom left of the page.
struct PdfTextRun {
    std::string text;
    PdfRect box;
};

// A PDF read with poppler. Opening never throws and never prints: data that is
// not a readable PDF (garbage, truncated, encrypted, empty) gives nothing.
// poppler's own error messages are silenced for the whole process.
class PdfDocument {
public:
    static std::optional<PdfDocument> open(std::span<const std::uint8_t> data);
    // The text of every page, pages joined by a line feed; the empty string
    // when the data is not a readable PDF.
    static std::string text(std::span<const std::uint8_t> data);

    PdfDocument(PdfDocument&&) noexcept;
    PdfDocument& operator=(PdfDocument&&) noexcept;
    ~PdfDocument();

    int pageCount() const;
    // The media box of page `index` (0-based); nothing outside the pages.
    std::optional<PdfRect> mediaBox(int index) const;
    // The text of page `index` laid out as on the page (lines top to bottom,
    // gaps between words as runs of spaces); empty outside the pages.
    std::string pageText(int index) const;
    // The words of page `index` with their boxes; empty outside the pages.
    std::vector<PdfTextRun> textRuns(int index) const;
    // The text of every page, pages joined by a line feed.
    std::string text() const;

    // Page 0 rendered on white at `scale` pixels per point (in grey mode each
    // pixel has equal red, green and blue and full alpha), or nothing when
    // there is no page, the scale or the page size is not finite and positive,
    // or the raster would have a side over `maxSide` pixels. The size is
    // checked before anything is allocated.
    std::optional<image::RgbaBitmap> rasterFirstPage(double scale, int maxSide,
                                                     PdfRasterMode mode = PdfRasterMode::colour) const;

private:
    struct State;
    explicit PdfDocument(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace orvel::platform::pdf
