#pragma once

#include <string>
#include <string_view>

namespace orvel::trusted_core_service {

// Texts of migration records are equal when they are canonically equivalent:
// a precomposed and a decomposed spelling of the same characters are one text.
// Equality, map lookups and set comparisons go through the NFC form; orders of
// paths do not (they compare the spelling's own UTF-8 bytes).
struct TrustedCompatibilityTextEquivalence {
    TrustedCompatibilityTextEquivalence() = delete;

    // The text under which `text` is compared: its NFC form, or its own bytes
    // when it is plain ASCII or not well-formed UTF-8 (which has no
    // equivalent spelling).
    static std::string key(std::string_view text);
    static bool equal(std::string_view a, std::string_view b);

    // An order of texts under which equivalent spellings are one key (by
    // their NFC bytes), for ordered maps keyed by text. Not a path order.
    struct Less {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
};

}  // namespace orvel::trusted_core_service
