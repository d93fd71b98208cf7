#pragma once

#include <string_view>

namespace orvel::trusted_core {

// Checks of the values that enter or leave the lifecycle journal. A failed
// check throws TrustedProtectedStoreError.corruptState, without text.
struct TrustedProtectedValidation {
    TrustedProtectedValidation() = delete;

    // The two text forms of the journal, matched over the whole text and
    // nothing else: a trailing line feed (or any other terminator) never
    // passes, so one value has one spelling in identifiers and indexes.
    //
    // "^[A-Za-z0-9][A-Za-z0-9._:@+-]{0,254}$": an ASCII letter or digit, then
    // up to 254 ASCII letters, digits or . _ : @ + -
    static bool identifierExpression(std::string_view text) noexcept;
    // "^[a-f0-9]{64}$": exactly 64 lower-case hexadecimal digits.
    static bool hashExpression(std::string_view text) noexcept;

    // At most 255 UTF-8 bytes, the identifier expression, and no "..".
    static void identifier(std::string_view text);
    // The hash expression.
    static void hash(std::string_view text);
};

}  // namespace orvel::trusted_core
