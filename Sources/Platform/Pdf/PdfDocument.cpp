/*
 * Opens PDF bytes with poppler and reads page boxes, text, word boxes and a raster of the first
 * page from them. Opening copies the bytes into a heap-held State, which the document then reads
 * for its whole life. The per-page methods fetch their page through State::page(), and a null page
 * becomes an empty result. A moved-from PdfDocument has no State, so it may only be assigned to or
 * destroyed.
 */
#include "Platform/Pdf/PdfDocument.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

namespace orvel::platform::pdf {

namespace {

void ignorePopplerMessage(const std::string&, void*) {}

// poppler reports every syntax error of a damaged file on standard error
// unless a handler is set; the reader reports failures as results instead.
void silencePoppler() {
    // The handler belongs to the whole process, so it is set once, even when several threads open
    // documents together.
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(ignorePopplerMessage, nullptr); });
}

std::string utf8Of(const poppler::ustring& text) {
    const poppler::byte_array bytes = text.to_utf8();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

struct PdfDocument::State {
    // poppler reads the bytes in place: they live as long as the document.
    std::vector<char> bytes;
    // Declared after `bytes` so that it is destroyed first; in the other order poppler's document
    // would outlive the buffer it reads.
    std::unique_ptr<poppler::document> document;

    std::unique_ptr<poppler::page> page(int index) const {
        if (index < 0 || index >= document->pages()) return nullptr;
        return std::unique_ptr<poppler::page>(document->create_page(index));
    }
};

PdfDocument::PdfDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

std::optional<PdfDocument> PdfDocument::open(std::span<const std::uint8_t> data) {
    silencePoppler();
    // poppler takes the length as an int, so a size above INT_MAX is refused before the cast below
    // could change it.
    if (data.empty() || data.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    try {
        auto state = std::make_unique<State>();
        state->bytes.assign(data.begin(), data.end());
        // The load must follow the copy, since poppler keeps the buffer's address. Moving the
        // PdfDocument later moves only the State pointer, so that address stays valid.
        state->document.reset(
            poppler::document::load_from_raw_data(state->bytes.data(), static_cast<int>(state->bytes.size())));
        // A document still locked needs a password, and counts as unreadable.
        if (!state->document || state->document->is_locked()) return std::nullopt;
        return PdfDocument(std::move(state));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string PdfDocument::text(std::span<const std::uint8_t> data) {
    const std::optional<PdfDocument> document = open(data);
    return document ? document->text() : std::string();
}

int PdfDocument::pageCount() const { return state_->document->pages(); }

std::optional<PdfRect> PdfDocument::mediaBox(int index) const {
    const std::unique_ptr<poppler::page> page = state_->page(index);
    if (!page) return std::nullopt;
    const poppler::rectf box = page->page_rect(poppler::media_box);
    return PdfRect{box.x(), box.y(), box.width(), box.height()};
}

std::string PdfDocument::pageText(int index) const {
    const std::unique_ptr<poppler::page> page = state_->page(index);
    if (!page) return {};
    std::string text = utf8Of(page->text());
    // poppler ends each page with a form feed; pages are joined by line feeds.
    if (!text.empty() && text.back() == '\f') text.pop_back();
    return text;
}

std::vector<PdfTextRun> PdfDocument::textRuns(int index) const {
    std::vector<PdfTextRun> runs;
    const std::unique_ptr<poppler::page> page = state_->page(index);
    if (!page) return runs;
    // The height turns poppler's top-based boxes into bottom-based ones: on a page 792 points
    // high, a word at y 100 with height 12 gets its lower edge at 792 - 100 - 12 = 680.
    const double height = page->page_rect(poppler::media_box).height();
    for (const poppler::text_box& box : page->text_list()) {
        const poppler::rectf r = box.bbox();
        // poppler measures from the top edge of the page.
        runs.push_back({utf8Of(box.text()), PdfRect{r.x(), height - r.y() - r.height(), r.width(), r.height()}});
    }
    return runs;
}

std::string PdfDocument::text() const {
    std::string all;
    const int pages = pageCount();
    for (int index = 0; index < pages; ++index) {
        // The line feed goes before every page but the first, so none trails, and an empty page
        // keeps its place: "a", "" and "b" give "a\n\nb".
        if (index > 0) all += '\n';
        all += pageText(index);
    }
    return all;
}

std::optional<image::RgbaBitmap> PdfDocument::rasterFirstPage(double scale, int maxSide, PdfRasterMode mode) const {
    // NaN compares false with everything and would slip past `scale <= 0`, hence the separate
    // finite test.
    if (!std::isfinite(scale) || scale <= 0 || maxSide < 1) return std::nullopt;
    const std::unique_ptr<poppler::page> page = state_->page(0);
    if (!page) return std::nullopt;
    // poppler renders the crop box, which lies inside the media box; a
    // rotated page swaps the sides, so both sides must fit the cap.
    const poppler::rectf box = page->page_rect(poppler::media_box);
    // A 612 by 792 page at scale 2 comes to 1224 by 1584 pixels; with `maxSide` 1500 the height is
    // over the limit and nothing is rendered.
    const double width = std::floor(std::abs(box.width()) * scale);
    const double height = std::floor(std::abs(box.height()) * scale);
    const double limit = std::min<double>(maxSide, image::RgbaBitmap::maxSide);
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width > limit
        || height > limit)
        return std::nullopt;

    const bool grey = mode == PdfRasterMode::greyForReading;
    const poppler::image::format_enum format = grey ? poppler::image::format_gray8 : poppler::image::format_argb32;
    poppler::page_renderer renderer;
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(format);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, !grey);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, !grey);
    // A point is 1/72 inch, so 72 * scale dots per inch gives `scale` pixels per point: scale 2
    // renders at 144.
    const poppler::image rendered = renderer.render_page(page.get(), 72.0 * scale, 72.0 * scale);
    if (!rendered.is_valid() || rendered.format() != format) return std::nullopt;
    const int w = rendered.width();
    const int h = rendered.height();
    // poppler picks the final size itself, from the crop box and with its own rounding, so it is
    // checked again before the buffer is sized from it.
    if (w < 1 || h < 1 || w > limit || h > limit) return std::nullopt;

    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    const char* data = rendered.const_data();
    // Source rows are stepped by poppler's stride, which may exceed the pixels' own bytes, while
    // `out` runs on without a gap from row to row.
    const auto rowBytes = static_cast<std::size_t>(rendered.bytes_per_row());
    std::uint8_t* out = rgba.data();
    for (int row = 0; row < h; ++row) {
        const auto* in = reinterpret_cast<const unsigned char*>(data + static_cast<std::size_t>(row) * rowBytes);
        if (grey) {
            for (int col = 0; col < w; ++col, out += 4) {
                out[0] = out[1] = out[2] = in[col];
                out[3] = 255;
            }
            continue;
        }
        for (int col = 0; col < w; ++col, in += 4, out += 4) {
            // Native-endian 0xAARRGGBB words, premultiplied.
            std::uint32_t word = 0;
            // Copying into a word avoids alignment trouble and lets the shifts work on either byte
            // order: 0x80402010 gives red 0x40, green 0x20, blue 0x10, alpha 0x80.
            std::memcpy(&word, in, 4);
            out[0] = static_cast<std::uint8_t>(word >> 16);
            out[1] = static_cast<std::uint8_t>(word >> 8);
            out[2] = static_cast<std::uint8_t>(word);
            out[3] = static_cast<std::uint8_t>(word >> 24);
        }
    }
    return image::RgbaBitmap::fromPixels(w, h, std::move(rgba));
}

}  // namespace orvel::platform::pdf
