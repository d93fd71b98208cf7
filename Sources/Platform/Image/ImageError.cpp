/*
 * Gives each image failure a fixed sentence, which the constructor passes to the base as the
 * what() text.
 */
#include "Platform/Image/ImageError.hpp"

namespace orvel::platform::image {

ImageError::ImageError(Case c) : std::runtime_error(text(c)), case_(c) {}

const char* ImageError::text(Case c) noexcept {
    switch (c) {
    case Case::invalidSize: return "The image size is out of range.";
    case Case::pixelCountMismatch: return "The pixel data does not match the image size.";
    case Case::outOfBounds: return "The pixel lies outside the image.";
    }
    // Reached only by a value outside the enumerators.
    return "The image could not be made.";
}

}  // namespace orvel::platform::image
