/*
 * Pins the rules for handling a set of changes: its combined count of updates and deletions and
 * its reset flag pick the decision. A folder's epoch comes from the first item on its page, and
 * the texts made for anchors and logs must come out as valid UTF-8. Each test builds its input in
 * memory and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelFileProvider/ChangeSetDecision.hpp"

namespace orvel::file_provider::change_set_decision_tests {
namespace {

using sync_model::ContentChanges;
using sync_model::ContentItem;
using sync_model::ContentPage;

// The identifiers are numbered (u0, u1, d0) so that no item repeats another, and the epoch is
// fixed, so cases differ only in their counts and the reset flag.
ContentChanges changesOf(std::size_t updated, std::size_t deleted, bool reset) {
    ContentChanges changes;
    for (std::size_t i = 0; i < updated; ++i) {
        ContentItem item;
        item.identifier = "u" + std::to_string(i);
        changes.updated.push_back(item);
    }
    for (std::size_t i = 0; i < deleted; ++i) changes.deleted.push_back("d" + std::to_string(i));
    changes.newEpoch = "epoch";
    changes.reset = reset;
    return changes;
}

struct DecisionCase {
    std::size_t updated;
    std::size_t deleted;
    bool reset;
    ChangeSetDecision expected;
};

TEST(ChangeSetDecisionTest, AnswersOfUpToEightHundredItemsAreForwardedAndLargerOnesOrResetsForceAReprojection) {
    // The limit applies to the sum: 400 + 400 = 800 is still forwarded, while 400 + 401 = 801 is
    // not, though neither list alone passes 800. A reset wins over the counts, even with nothing
    // changed.
    const std::vector<DecisionCase> cases = {
        {0, 0, false, ChangeSetDecision::finishUnchanged},
        {0, 0, true, ChangeSetDecision::forceReprojection},
        {1, 0, false, ChangeSetDecision::forward},
        {0, 1, false, ChangeSetDecision::forward},
        {1, 1, true, ChangeSetDecision::forceReprojection},
        {800, 0, false, ChangeSetDecision::forward},
        {0, 800, false, ChangeSetDecision::forward},
        {400, 400, false, ChangeSetDecision::forward},
        {400, 401, false, ChangeSetDecision::forceReprojection},
        {801, 0, false, ChangeSetDecision::forceReprojection},
        {0, 801, false, ChangeSetDecision::forceReprojection},
    };
    for (const DecisionCase& c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so the streamed counts tell which row
        // failed.
        EXPECT_EQ(decideChangeSet(changesOf(c.updated, c.deleted, c.reset)), c.expected)
            << c.updated << " updated, " << c.deleted << " deleted, reset " << c.reset;
    }
}

TEST(ChangeSetDecisionTest, AFoldersEpochIsItsFirstListedVersionOrTheAnchorWhenEmpty) {
    ContentPage page;
    EXPECT_EQ(directoryEpoch(page, "anchor-1"), "anchor-1");
    page.items = {ContentItem{"folder", "", "", std::nullopt, 0, "v-folder", false, true},
                  ContentItem{"a", "folder", "a", "c-a", 1, "v-a", false, false}};
    EXPECT_EQ(directoryEpoch(page, "anchor-1"), "v-folder");
    // The anchor stands in only for a page without items; a first item with an empty version still
    // decides, giving an empty epoch.
    page.items.front().version.clear();
    EXPECT_EQ(directoryEpoch(page, "anchor-1"), "");
}

TEST(ChangeSetDecisionTest, AnchorTextsAndLogPrefixesAreRepairedUtf8) {
    EXPECT_EQ(anchorText("e-17"), "e-17");
    // The byte 0xFF never occurs in UTF-8, so it becomes U+FFFD, three bytes long.
    EXPECT_EQ(anchorText("e\xff"), "e\xEF\xBF\xBD");
    EXPECT_EQ(leadingCharacters("0123456789"), "01234567");
    EXPECT_EQ(leadingCharacters("short"), "short");
    EXPECT_EQ(leadingCharacters(""), "");
    // Eight user-perceived characters, not eight bytes.
    EXPECT_EQ(leadingCharacters("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
              "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    // Repair happens even when the text is too short to be cut.
    EXPECT_EQ(leadingCharacters("ab\xff"), "ab\xEF\xBF\xBD");
}

}  // namespace
}  // namespace orvel::file_provider::change_set_decision_tests
