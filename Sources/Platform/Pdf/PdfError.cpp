/*
 * Gives each PdfError a fixed message chosen by its case, and keeps the case beside it.
 */
#include "Platform/Pdf/PdfError.hpp"

namespace orvel::platform::pdf {

PdfError::PdfError(Case c) : std::runtime_error(text(c)), case_(c) {}

const char* PdfError::text(Case c) noexcept {
    switch (c) {
    case Case::cannotCreate: return "The PDF could not be set up.";
    case Case::unknownFont: return "The font is not one the PDF writer knows.";
    case Case::invalidText: return "The text is not valid UTF-8.";
    case Case::drawFailed: return "The PDF could not be drawn.";
    case Case::finished: return "The PDF is already closed.";
    }
    // Serves a value no label above matches, so the runtime_error base still gets a valid string.
    return "The PDF could not be written.";
}

}  // namespace orvel::platform::pdf
