#pragma once

#include <stdexcept>

namespace orvel::platform::pdf {

// A PDF that cannot be written as asked.
class PdfError : public std::runtime_error {
public:
    enum class Case {
        cannotCreate, // the in-memory PDF surface could not be set up
        unknownFont,  // a font name outside the font table
        invalidText,  // text that is not well-formed UTF-8
        drawFailed,   // cairo refused a drawing or the closing of the document
        finished,     // drawing into a writer whose document is already closed
    };
    explicit PdfError(Case c);
    Case errorCase() const noexcept { return case_; }
    static const char* text(Case c) noexcept;

private:
    Case case_;
};

}  // namespace orvel::platform::pdf
