#include "Platform/Pdf/PdfFontTable.hpp"

#include <array>

namespace orvel::platform::pdf {

namespace {

// Liberation Sans has Helvetica's metrics; DejaVu Sans Mono stands in for
// Menlo (which derives from it).
constexpr std::array<PdfFontMapping, 3> pdfFontMappings{{
    {"Helvetica-Bold", "Liberation Sans", true},
    {"Helvetica", "Liberation Sans", false},
    {"Menlo", "DejaVu Sans Mono", false},
}};

}  // namespace

std::span<const PdfFontMapping> PdfFontTable::entries() noexcept { return pdfFontMappings; }

std::optional<PdfFontMapping> PdfFontTable::find(std::string_view name) noexcept {
    for (const PdfFontMapping& mapping : pdfFontMappings)
        if (mapping.name == name) return mapping;
    return std::nullopt;
}

}  // namespace orvel::platform::pdf
