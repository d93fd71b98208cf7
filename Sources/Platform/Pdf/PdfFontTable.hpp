#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvel::platform::pdf {

// How a font name of the documents maps to an installed font: a fontconfig
// family and weight.
struct PdfFontMapping {
    std::string_view name;          // the name documents use, e.g. "Helvetica-Bold"
    std::string_view family;        // the fontconfig family drawn instead
    bool bold = false;
};

// The one table of font names the PDF writer draws with.
struct PdfFontTable {
    PdfFontTable() = delete;
    static std::span<const PdfFontMapping> entries() noexcept;
    // The mapping of `name`, exactly as written; nothing for other names.
    static std::optional<PdfFontMapping> find(std::string_view name) noexcept;
};

}  // namespace orvel::platform::pdf
