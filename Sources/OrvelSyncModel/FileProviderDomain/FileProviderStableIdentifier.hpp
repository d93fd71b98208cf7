#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// The stable identifiers of drive items, which do not change when an item is
// renamed or moved:
//   item identifier   "item:" and 64 lower-case hexadecimal digits;
//   mount identifier  "mount:" and a "/"-separated path whose first component
//                     (the mount name) is made of ASCII letters, digits, "_",
//                     "." and "-", and whose further components are any
//                     non-empty texts without "\" or NUL; no component is "."
//                     or "..", and there are no empty components.
// Characters are user-perceived characters: a "/" or "\" that a combining
// mark joins is not that separator. Texts that are not well-formed UTF-8 are
// never identifiers. Pure functions, safe on any thread.
struct FileProviderStableIdentifier {
    FileProviderStableIdentifier() = delete;

    static constexpr std::string_view itemPrefix = "item:";
    static constexpr std::string_view mountPrefix = "mount:";
    static constexpr std::size_t itemDigitCount = 64;

    // An item identifier or a mount identifier.
    static bool isValid(std::string_view text);
    static bool isItem(std::string_view text);
};

// Whether `text` is exactly 64 lower-case hexadecimal digits (the form of an
// item's digits and of a revision).
bool isLowerHex64(std::string_view text);

// Whether every byte of `text` is an ASCII hexadecimal digit: 0-9, a-f or
// A-F. True for the empty text. Other scripts' digits and the fullwidth forms
// are not hexadecimal digits here: digests and hashes are ASCII on every wire.
bool isHexDigits(std::string_view text);

// The item identifier a logical identifier carries: the identifier itself when
// it is an item identifier; for "mount:" followed by a mount name and one item
// identifier as the only further component, that item identifier; none
// otherwise.
std::optional<std::string> itemIdentifier(std::string_view logicalID);

}  // namespace orvel::sync_model
