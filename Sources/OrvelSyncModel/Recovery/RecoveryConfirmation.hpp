#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::sync_model {

// The user's re-typing of two words of a recovery phrase. Typing is offered
// one edit at a time; pastes, and edits that add two or more characters at
// once, are refused and counted. Characters are user-perceived characters.
struct RecoveryConfirmation {
    std::int64_t firstIndex = 1;   // 1-based position of the first word to re-type
    std::int64_t secondIndex = 1;  // 1-based position of the second word
    std::vector<std::string> words;
    std::string first;   // typed for the first word
    std::string second;  // typed for the second word
    std::int64_t blockedPasteCount = 0;

    RecoveryConfirmation(std::vector<std::string> words, std::int64_t firstIndex, std::int64_t secondIndex);

    // Both typed words equal their phrase words after lower-casing (as typed,
    // not trimmed), the two positions differ and lie within a phrase of at
    // least two words.
    bool isComplete() const;

    // Stores `text` unless it was pasted or adds more than one character to
    // what is stored; a refused offer grows `blockedPasteCount` instead.
    void setFirst(std::string_view text, bool pasted);
    void setSecond(std::string_view text, bool pasted);

    // "Enter word <firstIndex> and word <secondIndex>."
    std::string prompt() const;

    bool operator==(const RecoveryConfirmation&) const = default;

private:
    void offer(std::string& field, std::string_view text, bool pasted);
    bool matches(std::int64_t index, const std::string& typed) const;
};

}  // namespace orvel::sync_model
