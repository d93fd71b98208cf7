#pragma once

namespace orvel::platform::pdf {

// A rectangle in PDF points, origin at the bottom left of the page, y upwards.
struct PdfRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const PdfRect&) const = default;
};

}  // namespace orvel::platform::pdf
