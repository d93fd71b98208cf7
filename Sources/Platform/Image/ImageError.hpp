#pragma once

#include <stdexcept>
#include <string>

namespace orvel::platform::image {

// A bitmap that cannot be made as asked.
class ImageError : public std::runtime_error {
public:
    enum class Case {
        invalidSize,        // a side below 1 or above RgbaBitmap::maxSide
        pixelCountMismatch, // pixel bytes that are not width x height x 4
        outOfBounds,        // a pixel position outside the bitmap
    };
    explicit ImageError(Case c);
    Case errorCase() const noexcept { return case_; }
    static const char* text(Case c) noexcept;

private:
    Case case_;
};

}  // namespace orvel::platform::image
