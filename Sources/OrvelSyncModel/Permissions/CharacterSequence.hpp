#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::sync_model {

// A text as its user-perceived characters (extended grapheme clusters), each
// in canonical (NFC) form, lower-cased first when asked. Prefix and substring
// tests over it compare whole characters under canonical equivalence, so "d"
// does not match the start of "d" + a combining accent, and precomposed and
// decomposed spellings match each other. Ill-formed UTF-8 is read with each
// bad sequence as U+FFFD.
class CharacterSequence {
public:
    static CharacterSequence lowercased(std::string_view text);

    bool empty() const noexcept { return characters_.empty(); }
    bool hasPrefix(const CharacterSequence& prefix) const;
    bool contains(const CharacterSequence& part) const;

    friend bool operator==(const CharacterSequence&, const CharacterSequence&) = default;

private:
    std::vector<std::string> characters_;
};

}  // namespace orvel::sync_model
