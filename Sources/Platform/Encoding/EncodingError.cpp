/*
 * Builds the exception text for encoding failures: a prefix chosen by the case, then the detail
 * after a colon unless it is empty.
 */
#include "Platform/Encoding/EncodingError.hpp"

namespace orvel::platform::encoding {

namespace {

std::string message(EncodingError::Case c, const std::string& detail) {
    std::string text = c == EncodingError::Case::invalidHex ? "invalid-hex" : "invalid-base64";
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return text;
}

}  // namespace

EncodingError::EncodingError(Case c, const std::string& detail) : std::runtime_error(message(c, detail)), case_(c) {}

}  // namespace orvel::platform::encoding
