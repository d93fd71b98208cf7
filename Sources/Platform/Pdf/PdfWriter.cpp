/*
 * Draws pages, text and bitmaps through cairo onto a PDF surface whose output is appended to a
 * byte vector held in State. The constructor sets up the surface and context, the drawing methods
 * use them, and finish closes both and hands the bytes over, after which requireOpen rejects
 * further drawing. Callers' bottom-left coordinates are turned into cairo's top-left ones. Bad
 * arguments throw at once, while errors cairo meets during drawing stay in its status until finish
 * checks it.
 */
#include "Platform/Pdf/PdfWriter.hpp"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <map>

#include "Platform/Pdf/PdfError.hpp"
#include "Platform/Pdf/PdfFontTable.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::pdf {

namespace {

// cairo calls this from C code, which an exception must not cross, so a failed allocation becomes
// a write error that finish later finds in the surface status.
cairo_status_t appendPdfBytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
    try {
        out->insert(out->end(), data, data + length);
    } catch (...) {
        return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
}

struct FontFaceRelease {
    void operator()(cairo_font_face_t* face) const noexcept { cairo_font_face_destroy(face); }
};
using FontFacePointer = std::unique_ptr<cairo_font_face_t, FontFaceRelease>;

// The cairo face of a font table entry: the best fontconfig match for its
// family and weight.
FontFacePointer fontFaceFor(const PdfFontMapping& mapping) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) throw PdfError(PdfError::Case::drawFailed);
    const std::string family(mapping.family);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, mapping.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // Needs both substitutions above to have run. The match is the nearest font, so a missing
    // family can yield another one.
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) throw PdfError(PdfError::Case::drawFailed);
    // The face keeps its own reference to the pattern.
    FontFacePointer face(cairo_ft_font_face_create_for_pattern(match));
    FcPatternDestroy(match);
    if (cairo_font_face_status(face.get()) != CAIRO_STATUS_SUCCESS) throw PdfError(PdfError::Case::drawFailed);
    return face;
}

}  // namespace

// Lives on the heap behind state_, so the address of bytes that cairo holds as its closure stays
// valid as long as the surface.
struct PdfWriter::State {
    std::vector<std::uint8_t> bytes;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    std::map<std::string, FontFacePointer, std::less<>> faces;
    bool finished = false;

    // Destroying a surface that finish has not closed can still write to bytes, which works
    // because this body runs before the members are destroyed.
    ~State() {
        faces.clear();
        if (cr != nullptr) cairo_destroy(cr);
        if (surface != nullptr) cairo_surface_destroy(surface);
    }
};

PdfWriter::PdfWriter(double pageWidth, double pageHeight)
    : width_(pageWidth), height_(pageHeight), state_(std::make_unique<State>()) {
    if (!std::isfinite(pageWidth) || !std::isfinite(pageHeight) || pageWidth <= 0 || pageHeight <= 0
        || pageWidth > 14400 || pageHeight > 14400)
        throw PdfError(PdfError::Case::cannotCreate);
    // state_ is already built, so its destructor releases these cairo objects when a check below
    // throws.
    state_->surface = cairo_pdf_surface_create_for_stream(appendPdfBytes, &state_->bytes, pageWidth, pageHeight);
    if (cairo_surface_status(state_->surface) != CAIRO_STATUS_SUCCESS) throw PdfError(PdfError::Case::cannotCreate);
    // No creation date: the same drawing gives the same bytes. cairo still
    // names itself as the producer.
    cairo_pdf_surface_set_metadata(state_->surface, CAIRO_PDF_METADATA_CREATE_DATE, nullptr);
    state_->cr = cairo_create(state_->surface);
    if (cairo_status(state_->cr) != CAIRO_STATUS_SUCCESS) throw PdfError(PdfError::Case::cannotCreate);
    fillWhite();
}

PdfWriter::~PdfWriter() = default;

void PdfWriter::requireOpen() const {
    if (state_->finished) throw PdfError(PdfError::Case::finished);
}

void PdfWriter::fillWhite() {
    cairo_save(state_->cr);
    cairo_set_source_rgb(state_->cr, 1, 1, 1);
    cairo_rectangle(state_->cr, 0, 0, width_, height_);
    cairo_fill(state_->cr);
    cairo_restore(state_->cr);
}

// The count starts at 1, so the first call makes it 2. The fill comes after cairo_show_page so
// that it lands on the new page, beneath later drawing.
void PdfWriter::newPage() {
    requireOpen();
    cairo_show_page(state_->cr);
    ++pages_;
    fillWhite();
}

void PdfWriter::drawText(std::string_view text, const PdfTextStyle& style, double x, double baseline) {
    requireOpen();
    const std::optional<PdfFontMapping> mapping = PdfFontTable::find(style.fontName);
    if (!mapping) throw PdfError(PdfError::Case::unknownFont);
    // cairo would put the whole document into an error state instead.
    if (!unicode::isValidUtf8(text)) throw PdfError(PdfError::Case::invalidText);
    // A face is made once per font name and kept. This precedes the empty-text return, so even an
    // empty line reports a font that cannot be loaded.
    auto face = state_->faces.find(style.fontName);
    if (face == state_->faces.end()) face = state_->faces.emplace(style.fontName, fontFaceFor(*mapping)).first;
    if (text.empty()) return;
    cairo_t* cr = state_->cr;
    cairo_save(cr);
    cairo_set_font_face(cr, face->second.get());
    cairo_set_font_size(cr, style.size);
    cairo_set_source_rgb(cr, style.gray, style.gray, style.gray);
    // cairo's y axis points down from the top edge of the page.
    cairo_move_to(cr, x, height_ - baseline);
    // cairo takes C strings, so a NUL would end the line early: the pieces
    // around each NUL (which has no glyph) are drawn one after the other,
    // each starting where the previous one ended.
    for (std::size_t start = 0;;) {
        // For "ab", a NUL and "cd", the first pass finds 2 and draws "ab"; start becomes 3 and
        // "cd" is the last piece. After a trailing NUL the last piece is empty.
        const std::size_t nul = text.find('\0', start);
        const std::string piece(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (!piece.empty()) cairo_show_text(cr, piece.c_str());
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    cairo_restore(cr);
}

void PdfWriter::drawImage(const image::RgbaBitmap& bitmap, const PdfRect& rect) {
    requireOpen();
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) || !std::isfinite(rect.height)
        || rect.width <= 0 || rect.height <= 0)
        throw PdfError(PdfError::Case::drawFailed);
    const int w = bitmap.width();
    const int h = bitmap.height();
    cairo_surface_t* source = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(source) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(source);
        throw PdfError(PdfError::Case::drawFailed);
    }
    cairo_surface_flush(source);
    unsigned char* pixels = cairo_image_surface_get_data(source);
    const int stride = cairo_image_surface_get_stride(source);
    const std::span<const std::uint8_t> rgba = bitmap.bytes();
    // Each side has its own stride, as cairo may pad rows. The RGBA bytes 11 22 33 FF (hex) become
    // the word FF112233.
    for (int row = 0; row < h; ++row) {
        auto* out = reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride));
        const std::uint8_t* in = rgba.data() + static_cast<std::size_t>(row) * bitmap.stride();
        for (int col = 0; col < w; ++col, in += 4)
            // Both are premultiplied; cairo keeps a native-endian 0xAARRGGBB word.
            out[col] = (std::uint32_t{in[3]} << 24) | (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8)
                       | std::uint32_t{in[2]};
    }
    cairo_surface_mark_dirty(source);

    cairo_t* cr = state_->cr;
    cairo_save(cr);
    // The rectangle's top edge from the page top: height 800, y 100 and rectangle height 50 give
    // 650. After the scaling one unit is one bitmap pixel, so 10 pixels across a width of 50 get
    // the factor 5.
    cairo_translate(cr, rect.x, height_ - rect.y - rect.height);
    cairo_scale(cr, rect.width / w, rect.height / h);
    cairo_set_source_surface(cr, source, 0, 0);
    // The filter belongs to the current source pattern, so it must be set after the source.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(source);
}

std::vector<std::uint8_t> PdfWriter::finish() {
    requireOpen();
    // Set before anything can fail, so a finish that throws leaves the writer closed too.
    state_->finished = true;
    // Errors of earlier drawing are kept in the context, so its status is read before the context
    // is destroyed.
    const cairo_status_t drawn = cairo_status(state_->cr);
    cairo_destroy(state_->cr);
    state_->cr = nullptr;
    // Writes out the remaining output through appendPdfBytes; the surface status is therefore read
    // after this call.
    cairo_surface_finish(state_->surface);
    const cairo_status_t closed = cairo_surface_status(state_->surface);
    cairo_surface_destroy(state_->surface);
    state_->surface = nullptr;
    if (drawn != CAIRO_STATUS_SUCCESS || closed != CAIRO_STATUS_SUCCESS) throw PdfError(PdfError::Case::drawFailed);
    return std::move(state_->bytes);
}

}  // namespace orvel::platform::pdf
