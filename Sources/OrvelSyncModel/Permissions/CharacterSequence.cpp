/*
 * Builds and compares lower-cased text one grapheme cluster at a time, so a match can't end inside
 * a user-perceived character.
 */
#include "OrvelSyncModel/Permissions/CharacterSequence.hpp"

#include <algorithm>

#include "OrvelSyncModel/Utf8Repair.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

CharacterSequence CharacterSequence::lowercased(std::string_view text) {
    // Repair runs first so the Unicode calls get well-formed UTF-8; NFC follows lower-casing,
    // which can leave text unnormalised.
    const auto canonical = platform::unicode::toNFC(platform::unicode::toLowercase(repairUtf8(std::string(text))));
    CharacterSequence sequence;
    for (const auto cluster : platform::unicode::graphemeClusters(canonical))
        sequence.characters_.push_back(platform::unicode::toNFC(cluster));
    return sequence;
}

bool CharacterSequence::hasPrefix(const CharacterSequence& prefix) const {
    // The size test must come first, because std::equal reads as many elements from this sequence
    // as the prefix has.
    return prefix.characters_.size() <= characters_.size() &&
           std::equal(prefix.characters_.begin(), prefix.characters_.end(), characters_.begin());
}

bool CharacterSequence::contains(const CharacterSequence& part) const {
    // For two empty sequences std::search returns the end iterator, which looks like no match; the
    // second test makes an empty part match there too.
    return std::search(characters_.begin(), characters_.end(), part.characters_.begin(), part.characters_.end()) !=
           characters_.end() || part.characters_.empty();
}

}  // namespace orvel::sync_model
