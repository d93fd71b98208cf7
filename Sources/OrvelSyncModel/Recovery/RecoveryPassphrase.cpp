/*
 * Turns typed phrase text into words or into one normal form, leaving the rules on characters,
 * white space and case to RecoveryText.
 */
#include "OrvelSyncModel/Recovery/RecoveryPassphrase.hpp"

#include <algorithm>

#include "OrvelSyncModel/Recovery/RecoveryText.hpp"

namespace orvel::sync_model {

std::vector<std::string> RecoveryPassphrase::words(std::string_view text) {
    std::vector<std::string> result;
    for (const auto piece : RecoveryText::splitAtWhiteSpace(text)) result.emplace_back(piece);
    return result;
}

std::string RecoveryPassphrase::canonical(std::string_view text) {
    std::string spaced(text);
    // Must come before the split: "ABLE_acid" becomes "ABLE acid" and ends as "Able acid". Both
    // marks are ASCII, so replacing them byte by byte cannot damage a multi-byte character.
    std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
    std::string result;
    for (const auto piece : RecoveryText::splitAtWhiteSpace(spaced)) {
        std::string lowered = RecoveryText::lowercased(piece);
        if (result.empty()) {
            result = RecoveryText::capitalisedFirst(lowered);
        } else {
            result += ' ';
            result += lowered;
        }
    }
    return result;
}

}  // namespace orvel::sync_model
