/*
 * Checks the confirmation in which a person types back two words of a key, from the prompt to
 * completion. setFirst and setSecond filter each edit against the text already stored and add
 * refusals to one counter, while isComplete() compares the stored texts with the words at two
 * 1-based positions. The completion table writes the fields directly, and the edit tests go
 * through the setters.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Recovery/RecoveryConfirmation.hpp"

namespace orvel::sync_model::recovery_confirmation_tests {
namespace {

// Built once, on first use. Counting from 1, position 3 is "acorn", 7 is "agree" and 10 is
// "album".
const std::vector<std::string>& recoveryConfirmationTenWords() {
    static const std::vector<std::string> words{"Able", "acid", "acorn", "actor", "adapt",
                                                "agent", "agree", "aisle", "alarm", "album"};
    return words;
}

TEST(RecoveryConfirmation, StartsEmptyAndPromptsForItsPositions) {
    const RecoveryConfirmation confirmation(recoveryConfirmationTenWords(), 3, 7);
    EXPECT_EQ(confirmation.firstIndex, 3);
    EXPECT_EQ(confirmation.secondIndex, 7);
    EXPECT_EQ(confirmation.words, recoveryConfirmationTenWords());
    EXPECT_EQ(confirmation.first, "");
    EXPECT_EQ(confirmation.second, "");
    EXPECT_EQ(confirmation.blockedPasteCount, 0);
    EXPECT_EQ(confirmation.prompt(), "Enter word 3 and word 7.");
    // The prompt keeps the order of the positions as given and doesn't sort them.
    EXPECT_EQ(RecoveryConfirmation(recoveryConfirmationTenWords(), 10, 1).prompt(), "Enter word 10 and word 1.");
    EXPECT_FALSE(confirmation.isComplete());
}

TEST(RecoveryConfirmation, CompletesOnlyWithBothWordsAtValidDistinctPositions) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::int64_t firstIndex;
        std::int64_t secondIndex;
        std::string first;
        std::string second;
        bool complete;
    };
    const auto ten = recoveryConfirmationTenWords();
    // Matching ignores letter case and treats canonically equivalent Unicode spellings as equal,
    // but it doesn't trim spaces. Positions outside the list fail even when the matching field is
    // empty, so a missing word never equals empty text. Equal positions fail although both texts
    // are right.
    const std::vector<Case> cases = {
        {"both words", ten, 3, 7, "acorn", "agree", true},
        {"case differs", ten, 1, 2, "ABLE", "Acid", true},
        {"second before first", ten, 7, 3, "agree", "acorn", true},
        {"trailing space", ten, 3, 7, "acorn ", "agree", false},
        {"leading space", ten, 3, 7, "acorn", " agree", false},
        {"wrong word", ten, 3, 7, "acorn", "agent", false},
        {"words swapped", ten, 3, 7, "agree", "acorn", false},
        {"equal positions", ten, 3, 3, "acorn", "acorn", false},
        {"position zero", ten, 0, 3, "", "acorn", false},
        {"position past the end", ten, 3, 11, "acorn", "", false},
        {"one word", {"able"}, 1, 1, "able", "able", false},
        {"one word, second position outside", {"able"}, 1, 2, "able", "", false},
        {"no words", {}, 1, 2, "", "", false},
        {"canonically equivalent", {"caf\xC3\xA9", "b"}, 1, 2, "CAFE\xCC\x81", "B", true},
        {"\xC3\x89 lower-cases to \xC3\xA9", {"\xC3\xA9t\xC3\xA9", "b"}, 1, 2, "\xC3\x89T\xC3\x89", "b", true},
    };
    for (const auto& c : cases) {
        RecoveryConfirmation confirmation(c.words, c.firstIndex, c.secondIndex);
        // Assigned directly, because setFirst would refuse a whole word offered in one edit.
        confirmation.first = c.first;
        confirmation.second = c.second;
        EXPECT_EQ(confirmation.isComplete(), c.complete) << c.name;
    }
}

TEST(RecoveryConfirmation, RefusesPastesAndMultiCharacterEdits) {
    // One offered text with the state expected after it. Both stored and blocked carry over from
    // the rows before, so moving or removing a row changes what later rows must expect.
    struct Offer {
        const char* text;
        bool pasted;
        std::string stored;
        std::int64_t blocked;
    };
    // One field's edit history: what is stored and counted after each offer.
    const std::vector<Offer> offers = {
        {"ac", false, "", 1},                                  // two characters at once
        {"a", false, "a", 1},
        {"ac", false, "ac", 1},
        {"aco", true, "ac", 2},                                // a paste, though only one more
        {"acorn", false, "ac", 3},
        {"", false, "", 3},                                    // shortening by any amount
        {"a", true, "", 4},                                    // a one-character paste
        {"e\xCC\x81", false, "e\xCC\x81", 4},                  // one character of two code points
        {"e\xCC\x81\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", false, "e\xCC\x81\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 4},
        {"e\xCC\x81\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBDxy", false, "e\xCC\x81\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 5},
        {"q", false, "q", 5},                                  // replacing by one character
    };
    // The rows fit one rule: an edit that isn't a paste is taken if it makes the field at most one
    // character longer. From "ac", "acorn" adds three, so the field stays and the count goes from
    // 2 to 3. Length is counted in visible characters, not bytes or code points. Each field gets a
    // new confirmation, and the other one must stay empty.
    for (const bool second : {false, true}) {
        RecoveryConfirmation confirmation(recoveryConfirmationTenWords(), 3, 7);
        for (const auto& offer : offers) {
            SCOPED_TRACE(::testing::Message() << (second ? "second " : "first ") << ::testing::PrintToString(offer.text));
            if (second) {
                confirmation.setSecond(offer.text, offer.pasted);
            } else {
                confirmation.setFirst(offer.text, offer.pasted);
            }
            EXPECT_EQ(second ? confirmation.second : confirmation.first, offer.stored);
            EXPECT_EQ(second ? confirmation.first : confirmation.second, "");
            EXPECT_EQ(confirmation.blockedPasteCount, offer.blocked);
        }
    }
}

TEST(RecoveryConfirmation, TypedOneCharacterAtATimeCompletes) {
    RecoveryConfirmation confirmation(recoveryConfirmationTenWords(), 3, 7);
    // Each string is the whole content of the field after a keystroke, not the key pressed, so
    // each is one character longer than the last.
    for (const std::string typed : {"a", "ac", "aco", "acor", "acorn"}) confirmation.setFirst(typed, false);
    for (const std::string typed : {"A", "Ag", "Agr", "Agre", "Agree"}) confirmation.setSecond(typed, false);
    EXPECT_TRUE(confirmation.isComplete());
    EXPECT_EQ(confirmation.blockedPasteCount, 0);
}

}  // namespace
}  // namespace orvel::sync_model::recovery_confirmation_tests
