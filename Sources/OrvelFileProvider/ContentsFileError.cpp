/*
 * Composes the size refusal's text once, at construction, and keeps the raw numbers beside it for
 * comparison.
 */
#include "OrvelFileProvider/ContentsFileError.hpp"

namespace orvel::file_provider {

namespace {

// The case is left unnamed because the text does not depend on it; a new case would get this
// wording too.
std::string textOf(ContentsFileError::Case, std::uint64_t size, std::uint64_t maximum) {
    return "The file is too large to sync: " + std::to_string(size) + " bytes, more than the maximum of " +
           std::to_string(maximum) + " bytes";
}

}  // namespace

ContentsFileError::ContentsFileError(Case c, std::uint64_t size, std::uint64_t maximum)
    : std::runtime_error(textOf(c, size, maximum)), case_(c), size_(size), maximum_(maximum) {}

const char* ContentsFileError::caseName(Case c) noexcept {
    switch (c) {
        case Case::tooLarge: return "tooLarge";
    }
    return "unknown";
}

}  // namespace orvel::file_provider
