/*
 * Holds the two re-typed words and compares them with the phrase on demand. Both setters pass
 * through offer, which either replaces the field or counts a refusal, and isComplete works from
 * the stored fields without changing them.
 */
#include "OrvelSyncModel/Recovery/RecoveryConfirmation.hpp"

#include "OrvelSyncModel/Recovery/RecoveryText.hpp"

namespace orvel::sync_model {

RecoveryConfirmation::RecoveryConfirmation(std::vector<std::string> words, std::int64_t firstIndex,
                                           std::int64_t secondIndex)
    : firstIndex(firstIndex), secondIndex(secondIndex), words(std::move(words)) {}

bool RecoveryConfirmation::matches(std::int64_t index, const std::string& typed) const {
    // The index is not checked here; isComplete tests both positions against the phrase before it
    // calls this.
    const auto& word = words[static_cast<std::size_t>(index - 1)];
    return RecoveryText::equivalent(RecoveryText::lowercased(typed), RecoveryText::lowercased(word));
}

bool RecoveryConfirmation::isComplete() const {
    const auto count = static_cast<std::int64_t>(words.size());
    if (count < 2) return false;
    if (firstIndex < 1 || firstIndex > count || secondIndex < 1 || secondIndex > count) return false;
    if (firstIndex == secondIndex) return false;
    return matches(firstIndex, first) && matches(secondIndex, second);
}

void RecoveryConfirmation::offer(std::string& field, std::string_view text, bool pasted) {
    // Only lengths are compared: with "ab" stored, a typed "abc" is kept and "abcd" is refused.
    // Shorter text passes too, so deleting works.
    if (!pasted && RecoveryText::characterCount(text) <= RecoveryText::characterCount(field) + 1) {
        field.assign(text);
        return;
    }
    ++blockedPasteCount;
}

void RecoveryConfirmation::setFirst(std::string_view text, bool pasted) { offer(first, text, pasted); }

void RecoveryConfirmation::setSecond(std::string_view text, bool pasted) { offer(second, text, pasted); }

std::string RecoveryConfirmation::prompt() const {
    return "Enter word " + std::to_string(firstIndex) + " and word " + std::to_string(secondIndex) + ".";
}

}  // namespace orvel::sync_model
