/*
 * Checks the three functions that split the recovery kit's texts into lines, each through a table
 * of inputs and exact results. They treat whitespace differently: phrase and instruction lines are
 * rebuilt from words, whereas kit lines keep each space and empty line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelSyncModel/Recovery/RecoveryKitPDF.hpp"

namespace orvel::sync_model {

TEST(RecoveryKitPDFLinesTest, PhraseLinesPairWordsThreeSpacesApart) {
    struct Case {
        std::string phrase;
        std::vector<std::string> lines;
    };
    // Any run of whitespace separates words, including the ideographic and no-break spaces in the
    // third case. An odd last word gets its own line, and a phrase without words comes back
    // unchanged as one line.
    const std::vector<Case> cases = {
        {"able acid acorn actor adapt agent agree aisle alarm album",
         {"able   acid", "acorn   actor", "adapt   agent", "agree   aisle", "alarm   album"}},
        {"able acid acorn", {"able   acid", "acorn"}},
        {"  able\n\tacid  \u3000 acorn\u00a0actor ", {"able   acid", "acorn   actor"}},
        {"zoom", {"zoom"}},
        {"", {""}},
        {" \n\t ", {" \n\t "}},
    };
    for (const Case& c : cases) EXPECT_EQ(RecoveryKitPDF::phraseLines(c.phrase), c.lines) << c.phrase;
}

TEST(RecoveryKitPDFLinesTest, WrappedLinesFillGreedilyUpTo78Characters) {
    // One character over the width of 78, so it can never fit on a line.
    const std::string longWord(79, 'w');
    struct Case {
        std::string text;
        int width;
        std::vector<std::string> lines;
    };
    // A word wider than the line is kept whole on a line of its own. The joining space counts:
    // "aaa bbb" is 7 characters, so it fits width 7 but splits at 6. A width of zero or less turns
    // wrapping off.
    const std::vector<Case> cases = {
        // The first line is exactly 78 characters long.
        {std::string(RecoveryKitPDF::keepKitText), 78,
         {"Keep this kit. It will be required for recovery. Recovery isn't available on a", "Mac yet."}},
        {"short " + longWord + " tail", 78, {"short", longWord, "tail"}},
        {longWord, 78, {longWord}},
        {"a  b\n\nc", 78, {"a b c"}},
        {"aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
        {"aaa bbb ccc", 6, {"aaa", "bbb", "ccc"}},
        // Characters are user-perceived: "e" with a combining acute is one.
        {"e\u0301e\u0301e\u0301 x", 5, {"e\u0301e\u0301e\u0301 x"}},
        {"", 78, {""}},
        {"   ", 78, {"   "}},
        {"a b", 0, {"a b"}},
        {"a b", -1, {"a b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RecoveryKitPDF::wrappedLines(c.text, c.width), c.lines) << c.text;
}

TEST(RecoveryKitPDFLinesTest, KitLinesKeepEmptyLinesAndCutAt72Characters) {
    const std::string line72(72, 'k');
    struct Case {
        std::string kit;
        int width;
        std::vector<std::string> lines;
    };
    // A line feed at the end yields a last empty line, so "a\n\nb\n" gives four lines. With a
    // width of zero or less the kit is not even split at its line feeds.
    const std::vector<Case> cases = {
        {line72, 72, {line72}},
        {line72 + "z", 72, {line72, "z"}},
        {line72 + line72 + "z", 72, {line72, line72, "z"}},
        {"a\n\nb\n", 72, {"a", "", "b", ""}},
        {"", 72, {""}},
        {"\n", 72, {"", ""}},
        {"kit  with spaces", 72, {"kit  with spaces"}},
        // Grapheme clusters are never cut: each flag is one character.
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1EE\U0001F1F9", 2,
         {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", "\U0001F1EE\U0001F1F9"}},
        {"abc\ndef", 0, {"abc\ndef"}},
        {"abc", -5, {"abc"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RecoveryKitPDF::kitLines(c.kit, c.width), c.lines) << c.kit;
}

}  // namespace orvel::sync_model
