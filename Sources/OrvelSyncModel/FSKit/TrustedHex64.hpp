#pragma once

#include <string_view>

namespace orvel::sync_model {

// Whether `text` is exactly 64 bytes, each one of the ASCII characters 0-9
// and a-f. Uppercase letters, other scripts' digits, numerals such as "½" or
// "Ⅻ", fullwidth forms and combining marks all fail, as does the empty text.
bool isTrustedHex64(std::string_view text) noexcept;

}  // namespace orvel::sync_model
