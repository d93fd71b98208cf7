/*
 * Pins the wording of restore questions, success messages and removal notes, and the small rules
 * that decide whether a restore is offered. An intent supplies the selection for the question;
 * once done, a success combines selection, echoed paths, removals and checkpoint label into one
 * message and offers an undo intent. Texts that name the product read it from the scoped main
 * bundle, which the tests concerned install before building their expectations.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::restore_texts_tests {
namespace {

using platform::bundle::BundleInfo;
using platform::bundle::ScopedMainBundle;
using platform::json::Json;

// Holds everything fixed except the parts that change the question. The label "Mar 14" differs on
// purpose from the time "9:26" passed to the copy functions, so using the wrong one would show in
// the text.
RestoreIntent intentFor(RestoreSelection selection, bool willRemove = false,
                        std::optional<std::string> confirmationName = std::nullopt) {
    return RestoreIntent{"r1", "c1", "Mar 14", "before-restore", std::move(selection), willRemove,
                         std::move(confirmationName)};
}

// The selection chooses the wording. Paths are shortened to their last piece, so "docs/guide" is
// asked about as "guide".
TEST(RestoreCopy, ConfirmationTextsFollowTheSelection) {
    struct Case {
        const char* name;
        RestoreIntent intent;
        std::string title;
        std::string body;
    };
    // Shared by the file, folder and deleted-file rows: the promise that other files stay as they
    // are fits a partial restore but not the whole project, which has its own body.
    const std::string keep = "Everything else stays as it is now. Your current work is saved first, so you can undo.";
    // The remove flag changes the question for a file but is ignored for a folder, which still
    // asks to restore. A confirmation name replaces the file name in the title: "notes/a.txt" with
    // "Notes A" asks about Notes A, and the body stays the same.
    const std::vector<Case> cases = {
        {"file that will be removed", intentFor(RestoreSelection::file("notes/a.txt"), true), "Remove a.txt?",
         "It didn't exist at 9:26. Your current work is saved first, so you can undo."},
        {"file", intentFor(RestoreSelection::file("notes/a.txt")), "Restore a.txt to how it was at 9:26?", keep},
        {"file with a confirmation name", intentFor(RestoreSelection::file("notes/a.txt"), false, "Notes A"),
         "Restore Notes A to how it was at 9:26?", keep},
        {"folder ignores willRemove", intentFor(RestoreSelection::folder("docs/guide"), true),
         "Restore guide to how it was at 9:26?", keep},
        {"deleted file", intentFor(RestoreSelection::deletedFile("old/b.md")),
         "Restore b.md as it was before it was deleted?", keep},
        {"project", intentFor(RestoreSelection::project()), "Restore files to 9:26?",
         "Your files will be set to how they were at 9:26. Your current work is saved first as a checkpoint, so you "
         "can undo this."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RestoreCopy::confirmationTitle(c.intent, "9:26"), c.title) << c.name;
        EXPECT_EQ(RestoreCopy::confirmationBody(c.intent, "9:26"), c.body) << c.name;
    }
    EXPECT_EQ(RestoreCopy::undoTitle("cp"), "Undo (back to cp)");
}

// Spells the constants out in full. Tests that build their expectations from these constants would
// still pass after a wording change, so this table is what notices one.
TEST(RestoreCopy, FixedTextsReadExactly) {
    struct Case {
        std::string_view actual;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {RestoreCopy::buttonTitle, "Restore everything to this point"},
        {RestoreCopy::restoreFile, "Restore this file"},
        {RestoreCopy::restoreFolder, "Restore this folder"},
        {RestoreCopy::restoreDeleted, "Restore"},
        {RestoreCopy::notSynced,
         "Restored on this Mac, but it hasn't synced to your other Macs yet. Your files on this Mac are restored; check "
         "sync status in the menu bar."},
        {RestoreCopy::singleFileUnavailable,
         "Restoring a single deleted file isn't available yet. You can restore the whole project to a point before it "
         "was deleted."},
        {RestoreCopy::editedDuringRestore,
         "Your files were edited while the restore ran, so nothing was restored. Try again."},
        {RestoreCopy::filesUnchanged, "Your files were not changed."},
        {RestoreCopy::nothingRestored, "Nothing was restored and your files were not changed."},
        {RestoreCopy::mayAlreadyBeRestored,
         "Files on this Mac may already be restored. If they were, your previous work was saved first, so you can undo "
         "from the timeline."},
        {RestoreCopy::writtenNotPublished,
         "Your files on this Mac are restored, but the restore wasn't published yet. Your previous work was saved first, "
         "so you can undo from the timeline."},
        {RestoreCopy::mergedWithConcurrentChange,
         "Restored, but another Mac changed the project at the same time, so the result includes their change. Check "
         "your files."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Covers the sentences put together from a time, a name and a label.
TEST(RestoreCopy, ComposedTextsWithTheMiddleDot) {
    // Supplies the product name for the whole-project sentences below.
    const ScopedMainBundle bundle{BundleInfo(Json{{"CFBundleDisplayName", "Quillbank"}})};
    // The form without an intent gives the same text as a project selection does above, so the two
    // have to change together.
    EXPECT_EQ(RestoreCopy::confirmationTitle("9:26"), "Restore files to 9:26?");
    EXPECT_EQ(RestoreCopy::confirmationBody("9:26"),
              "Your files will be set to how they were at 9:26. Your current work is saved first as a checkpoint, so "
              "you can undo this.");
    // The two escaped bytes are the middle dot in UTF-8. The space behind them ends the hex
    // escape, which would otherwise take in a following hex digit.
    EXPECT_EQ(RestoreCopy::success("9:26", "L"), "Restored to 9:26 \xC2\xB7 your previous work is saved as L");
    EXPECT_EQ(RestoreCopy::pathSuccess("a.txt", "9:26", "L"), "Restored a.txt to 9:26 \xC2\xB7 previous work saved as L");
    EXPECT_EQ(RestoreCopy::restoredWholeProjectInstead("9:26", "L"),
              "This version of Quillbank restored the whole project to 9:26 \xC2\xB7 previous work saved as L");
    // An empty label drops the dot and the whole saved-as part, and the sentence closes with a
    // period instead.
    EXPECT_EQ(RestoreCopy::restoredWholeProjectInstead("9:26", ""),
              "This version of Quillbank restored the whole project to 9:26.");
    EXPECT_EQ(RestoreCopy::deletedFileSuccess("a.txt", "L"),
              "Restored a.txt as it was before it was deleted \xC2\xB7 previous work saved as L");
    EXPECT_EQ(RestoreCopy::deletedFileSuccess("a.txt", ""), "Restored a.txt as it was before it was deleted.");
    // A missing label and an empty one must read the same, so callers need not convert one into
    // the other.
    EXPECT_EQ(RestoreCopy::deletedFileSuccess("a.txt", std::nullopt), "Restored a.txt as it was before it was deleted.");
}

// The count of paths selects "it" or "they", and the names are joined by commas in the order
// given.
TEST(RestoreCopy, RemovedClauseNamesTheLastPieceOfEachPath) {
    EXPECT_EQ(RestoreCopy::removedClause({"notes/a.txt", "old/"}), "Removed a.txt, old (they didn't exist then)");
    // Empty pieces between and after slashes are skipped: "a//b//" names b, not an empty text
    // after the last slash.
    EXPECT_EQ(RestoreCopy::removedClause({"a//b//"}), "Removed b (it didn't exist then)");
    EXPECT_EQ(RestoreCopy::removedClause({"x", "y", "z"}), "Removed x, y, z (they didn't exist then)");
    EXPECT_EQ(RestoreCopy::removedClause({"/"}), "Removed  (it didn't exist then)");
}

// The reserved name is matched as a whole path piece at the project root, not as a plain text
// prefix.
TEST(RestorePathPolicy, ReservesTheIdentitiesFileAndWhatIsBelowIt) {
    struct Case {
        std::string path;
        bool reserved;
    };
    // A trailing slash or anything below the name is still reserved. Adding ".bak" makes a
    // different name, and the same name under docs is an ordinary file, so neither is held back.
    const std::vector<Case> cases = {
        {".quillbank-identities-v1.json", true},  {".quillbank-identities-v1.json/", true},
        {".quillbank-identities-v1.json/x", true}, {".quillbank-identities-v1.json.bak", false},
        {"docs/.quillbank-identities-v1.json", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(RestorePathPolicy::isReserved(c.path), c.reserved) << c.path;
    EXPECT_EQ(RestorePathPolicy::reservedPaths(), std::vector<std::string>{".quillbank-identities-v1.json"});
}

// All conditions have to hold at once, and each refused row breaks just one of them, so a failure
// points at the rule that changed.
TEST(RestoreAvailability, DeletedFileNeedsAReasonACommitAndAnOrdinaryPath) {
    struct Case {
        const char* name;
        std::string reason;
        std::optional<std::string> commit;
        std::optional<std::string> path;
        bool expected;
    };
    // Being renamed away counts as a deletion here. A missing path is accepted, since there is
    // nothing to find reserved, but a missing commit is not, and an empty commit is treated the
    // same as a missing one.
    const std::vector<Case> cases = {
        {"deleted", "delete", "c1", "a.txt", true},
        {"renamed away, no path", "rename-away", "c1", std::nullopt, true},
        {"empty commit", "delete", "", "a.txt", false},
        {"no commit", "delete", std::nullopt, "a.txt", false},
        {"other reason", "overwrite", "c1", "a.txt", false},
        {"reserved path", "delete", "c1", ".quillbank-identities-v1.json", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RestoreAvailability::canRestoreDeletedFile(c.reason, c.commit, c.path), c.expected) << c.name;
    }
    EXPECT_TRUE(RestoreAvailability::showsPathRestore(true));
    EXPECT_FALSE(RestoreAvailability::showsPathRestore(false));
}

// Sets a fixed repository, commit and time, and leaves open what the message depends on. The
// echoed paths are optional because an absent list and an empty one are separate inputs, even
// though both have to lead to the same message.
RestoreSuccess successOf(RestoreSelection selection, std::optional<std::string> checkpointID,
                         std::optional<std::string> label, std::optional<std::vector<std::string>> echoed,
                         std::vector<std::string> removed = {}) {
    return RestoreSuccess{"r1", "c1", std::nullopt, std::move(checkpointID), std::move(label), "9:26",
                          std::move(selection), std::move(echoed), std::move(removed)};
}

// The message depends on the selection, on whether paths were echoed back, on removals and on the
// label, and the rows combine these.
TEST(RestoreSuccess, MessageByCase) {
    const ScopedMainBundle bundle{BundleInfo(Json{{"CFBundleDisplayName", "Quillbank"}})};
    // A list that is not empty tells the message that the path restore was honoured. Its content
    // doesn't supply the name: the folder rows use this same list and still say "docs".
    const std::vector<std::string> echoed{"notes/a.txt"};
    struct Case {
        const char* name;
        RestoreSuccess success;
        std::string message;
    };
    // A file selection without echoed paths is reported as a whole-project restore, whether the
    // list is empty or absent. Labels are trimmed, so " Before 9:26 \n" reads as "Before 9:26".
    // With no label, a checkpoint id still gives "a checkpoint", but an empty id counts as none
    // and the clause is left out. Removals come before the saved-as part, and the closing period
    // appears only when that part is missing.
    const std::vector<Case> cases = {
        {"project with label", successOf(RestoreSelection::project(), "cp", " Before 9:26 \n", std::nullopt),
         "Restored to 9:26 \u00B7 your previous work is saved as Before 9:26"},
        {"project without label or checkpoint", successOf(RestoreSelection::project(), std::nullopt, "  ", std::nullopt),
         "Restored to 9:26."},
        {"file echoing no paths", successOf(RestoreSelection::file("notes/a.txt"), "cp", "L", std::vector<std::string>{}),
         "This version of Quillbank restored the whole project to 9:26 \u00B7 previous work saved as L"},
        {"file echoing nothing, no label", successOf(RestoreSelection::file("notes/a.txt"), std::nullopt, std::nullopt,
                                                     std::nullopt),
         "This version of Quillbank restored the whole project to 9:26."},
        {"deleted file", successOf(RestoreSelection::deletedFile("notes/a.txt"), "cp", "L", echoed),
         "Restored a.txt as it was before it was deleted \u00B7 previous work saved as L"},
        {"deleted file without label", successOf(RestoreSelection::deletedFile("notes/a.txt"), "", "", echoed),
         "Restored a.txt as it was before it was deleted."},
        {"file, label absent, checkpoint present", successOf(RestoreSelection::file("notes/a.txt"), "cp", std::nullopt,
                                                             echoed),
         "Restored a.txt to 9:26 \u00B7 previous work saved as a checkpoint"},
        {"folder without label", successOf(RestoreSelection::folder("docs"), std::nullopt, std::nullopt, echoed),
         "Restored docs to 9:26."},
        {"folder with removals", successOf(RestoreSelection::folder("docs"), "cp", "L", echoed, {"docs/x.md"}),
         "Restored docs to 9:26. Removed x.md (it didn't exist then) \u00B7 previous work saved as L"},
        {"removals without label", successOf(RestoreSelection::folder("docs"), std::nullopt, std::nullopt, echoed,
                                             {"notes/a.txt", "old/"}),
         "Restored docs to 9:26. Removed a.txt, old (they didn't exist then)."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.success.message(), c.message) << c.name;
}

// An undo needs a checkpoint id; the label affects nothing but the name shown for the target.
TEST(RestoreSuccess, UndoIntentGoesBackToTheCheckpoint) {
    EXPECT_EQ(successOf(RestoreSelection::project(), std::nullopt, "L", std::nullopt).undoIntent(), std::nullopt);
    // An empty id is treated as no id, because a restore aimed at it would have no target.
    EXPECT_EQ(successOf(RestoreSelection::project(), "", "L", std::nullopt).undoIntent(), std::nullopt);

    // Starts from a single file to show that the undo widens to the whole project. It goes to
    // cp-9, the saved state, not to c1, the commit that was restored, and three spaces as a label
    // fall back to "saved checkpoint".
    const auto blank = successOf(RestoreSelection::file("a.txt"), "cp-9", "   ", std::nullopt).undoIntent();
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(*blank, (RestoreIntent{"r1", "cp-9", "saved checkpoint", "Before undo", RestoreSelection::project(),
                                     false, std::nullopt}));

    const auto labelled = successOf(RestoreSelection::project(), "cp-9", "\tMorning\n", std::nullopt).undoIntent();
    // The optional has to be checked before it is dereferenced, so a missing intent ends the test
    // here.
    ASSERT_TRUE(labelled.has_value());
    // Tab and newline are trimmed from the label as well as spaces, leaving the bare word.
    EXPECT_EQ(labelled->targetLabel, "Morning");
}

}  // namespace
}  // namespace orvel::sync_model::restore_texts_tests
