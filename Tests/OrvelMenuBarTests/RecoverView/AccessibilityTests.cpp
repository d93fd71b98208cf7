// What assistive technologies read: the rows as containers with their
// buttons, and a restore's confirmation after the panel.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>

#include <cstddef>
#include <string>
#include <vector>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "OrvelMenuBarTests/RecoverView/RecoverViewTesting.hpp"

namespace recover_view_tests {

// Compares the panel's accessible elements, as role and name in reading order, with literal lists,
// so a changed text, an extra element or a swapped pair fails the test. Each case expects the
// shared head followed by its own rest, on a fresh panel. The last part opens a restore's
// confirmation and checks just the end of the list.
TEST(RecoverView, AccessibilityTreeReadsTheRowsAsContainersWithTheirButtons) {
    using R = QAccessible::Role;
    const std::vector<AccessibleElement> head = {
        {R::Client, ""},
        {R::Button, "Back to repo list"},
        {R::StaticText, "Deleted-file history \u2014 Atlas"},
        {R::StaticText, sm::Brand::productName() +
                            " keeps deleted and refactored records queryable (Spectrel, GC-proof). Search a filename "
                            "to inspect its history, or restore one file as it was before it was deleted. Everything "
                            "else stays as it is now."},
        {R::EditableText, "Search historical deletion records for Atlas"},
        {R::Button, "Find"},
    };
    // Formatted with the same locale and zone that Panel hands the view, so the expected text does
    // not depend on the machine's settings.
    const std::string time = qtText(utcEnglish().mediumDateShortTime(deletedAt));
    struct Case {
        const char* name;
        std::vector<sm::GhostHit> hits;
        std::vector<AccessibleElement> rest;
    };
    // The first record has a last live commit by default, so its button is read between path and
    // reason line; the second passes nullopt and reads the notice instead.
    const std::vector<Case> cases = {
        {"prompt", {}, {{R::StaticText, "Enter a filename to search."}}},
        {"hits",
         {ghost("src/old.c", "rename-away"), ghost("gone.txt", "delete", std::nullopt, "k2")},
         {{R::List, ""},
          {R::Grouping, ""},
          {R::StaticText, "src/old.c"},
          {R::Button, "Restore old.c as it was before it was deleted"},
          {R::StaticText, "Moved or renamed \u00b7 " + time},
          {R::Grouping, ""},
          {R::StaticText, "gone.txt"},
          {R::StaticText, "delete \u00b7 " + time},
          {R::StaticText, std::string(sm::RestoreCopy::singleFileUnavailable)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        // No hits with an empty query gives the prompt; with "q" it would give the no-records
        // text.
        p.showHits(c.hits, c.hits.empty() ? "" : "q");
        auto expected = head;
        expected.insert(expected.end(), c.rest.begin(), c.rest.end());
        EXPECT_EQ(orvel::test_support::accessibleElements(*p.view), expected);
    }

    // While a restore is being confirmed, the confirmation is read after the
    // panel: a dialog named by its question, with its texts and buttons.
    Panel p;
    p.showHits({ghost("src/old.c")});
    QTest::mouseClick(Panel::restoreButton(p.rows()[0]), Qt::LeftButton);
    // The click sets the store's phase, but the dialog is presented by a posted redraw that has to
    // run first.
    p.f.settle();
    const std::string question = "Restore old.c as it was before it was deleted?";
    const std::vector<AccessibleElement> dialog = {
        {R::Pane, ""},
        {R::Dialog, question},
        {R::StaticText, question},
        {R::StaticText, "Everything else stays as it is now. Your current work is saved first, so you can undo."},
        {R::Button, "Restore"},
        {R::Button, "Cancel"},
    };
    const auto elements = orvel::test_support::accessibleElements(*p.view);
    // Stops here when fewer than six elements are read, as the subtraction below would step before
    // the first.
    ASSERT_GE(elements.size(), dialog.size());
    const auto dialogStart = elements.end() - static_cast<std::ptrdiff_t>(dialog.size());
    EXPECT_EQ(std::vector<AccessibleElement>(dialogStart, elements.end()), dialog);
}

}  // namespace recover_view_tests
