#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::sync_model {

// Character-level text operations shared by the recovery phrase types. A
// character is a user-perceived character (an extended grapheme cluster);
// bytes that are not well-formed UTF-8 are kept as they are, each one a
// character of its own that is not white space and has no case.
struct RecoveryText {
    RecoveryText() = delete;

    // The characters of `text`, in order, as views into it.
    static std::vector<std::string_view> characters(std::string_view text);
    static std::size_t characterCount(std::string_view text);
    // Whether the character's first code point has the Unicode White_Space
    // property (so a line break CR LF, or a blank carrying a combining mark,
    // is white space as a whole).
    static bool isWhiteSpace(std::string_view character);
    // The pieces of `text` between its white space characters; empty pieces
    // are dropped.
    static std::vector<std::string_view> splitAtWhiteSpace(std::string_view text);
    // The full lower-case mapping of each code point on its own.
    static std::string lowercased(std::string_view text);
    // The first character upper-cased (full mapping of each of its code
    // points), the rest unchanged.
    static std::string capitalisedFirst(std::string_view text);
    // Whether the two texts are canonically equivalent (byte equality when
    // either is not well-formed UTF-8).
    static bool equivalent(std::string_view a, std::string_view b);
};

}  // namespace orvel::sync_model
