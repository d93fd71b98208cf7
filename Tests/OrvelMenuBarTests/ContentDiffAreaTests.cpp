/*
 * Drives the content diff area of the timeline scrubber through a real view and store, and checks
 * what it draws, what it exposes to accessibility tools and how its rows fold. Diffing builds a
 * window of two milestones with m0 selected, and present() puts a line-diff presentation into the
 * store and lets the view catch up. Most expectations come from one sample, diffOf(), whose 13
 * rows the folding tests address by index. Those indexes count the rows shown at that moment, so
 * each fold shifts the ones below it. Changing the sample therefore means recounting the expected
 * rows and indexes in the tests that use it.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <set>
#include <string>
#include <vector>

#include "OrvelMenuBar/TimelineScrubberView/ContentDiffArea.hpp"
#include "OrvelMenuBar/TimelineScrubberView/DeletedFileSearch.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"
#include "OrvelSyncModel/Presentation/MilestoneLineDiff.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TimelineScrubberFixture.hpp"

namespace content_diff_area_tests {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::ContentDiffArea;
using orvel::orvel_menu_bar::DiffListView;
using orvel::orvel_menu_bar::DiffRowDelegate;
using orvel::test_support::TimelineScrubberFixture;
using orvel::test_support::scrubberProject;
using orvel::test_support::visibleParts;
using Presentation = sm::TimelineLineDiffPresentation;
using Parts = std::vector<std::string>;

// A milestone with (or without) whole-file content.
sm::TimelineMilestone milestone(const std::string& id, std::optional<std::string> content, bool truncated = false) {
    // Both milestones get the same timestamp and fidelity, so the id and the content are what tell
    // them apart in these tests.
    sm::TimelineMilestone::Fields fields;
    fields.snapshotID = id;
    fields.label = "Milestone " + id;
    fields.timestamp = sm::UnixTime{1'699'990'000};
    fields.fidelity = sm::RecallFidelity::exact;
    // A missing content and an empty one are different inputs. With std::nullopt the three content
    // fields stay unset and the legacy render says the diff is unavailable; with an empty string
    // they are set and it says that no changes were measured.
    if (content) {
        fields.contentDiff = std::move(content);
        fields.contentDiffTruncated = truncated;
        fields.contentDiffKind = sm::TimelineMilestoneContentDiffKind::wholeFileReplacement;
    }
    return sm::TimelineMilestone(std::move(fields));
}

// A side on which the line does not exist gets std::nullopt as its number: a removed line has no
// new number, an added one no old number, and the list draws "-" there. With noNewline set, the
// line is followed by a row of its own, "No newline at end of file".
sm::LineDiffLine line(sm::LineDiffLineKind kind, std::string text, std::optional<std::int64_t> oldNumber,
                      std::optional<std::int64_t> newNumber, bool noNewline = false) {
    return sm::LineDiffLine{kind, std::move(text), oldNumber, newNumber, noNewline};
}

// Two files with lines, a binary one and two omitted ones.
sm::MilestoneLineDiff diffOf(const std::string& snapshotID) {
    using K = sm::LineDiffLineKind;
    // The result is 13 rows when everything is open: 0 to 7 for src/main.c, 8 for logo.png, 9 to
    // 11 for README.md and 12 for the omitted files. The folding and accessibility tests rely on
    // this layout.
    sm::MilestoneLineDiff diff;
    diff.snapshotID = snapshotID;
    sm::LineDiffFile text;
    text.path = "src/main.c";
    text.added = 2;
    text.removed = 1;
    // The four numbers are old start, old count, new start and new count. They agree with the
    // lines: one context and one removed line make 2 old ones, one context and two added lines
    // make 3 new ones, shown as "@@ -1,2 +1,3 @@".
    text.hunks.push_back(sm::LineDiffHunk{1, 2, 1, 3,
                                          {line(K::context, "int main() {", 1, 1), line(K::remove, "  return 1;", 2, std::nullopt),
                                           line(K::add, "  puts(\"hi\");", std::nullopt, 2),
                                           line(K::add, "}", std::nullopt, 3, true)}});
    // Adds one note row at the end of this file's rows, "4 more lines hidden". It belongs to the
    // file, so it disappears when the file is folded.
    text.hiddenLines = 4;
    diff.files.push_back(text);
    sm::LineDiffFile binary;
    binary.path = "logo.png";
    // With a skip reason and no hunks the file is a header alone, reading "Binary file" in place
    // of the counts, and it cannot be folded.
    binary.reason = sm::LineDiffSkipReason::binary;
    diff.files.push_back(binary);
    sm::LineDiffFile readme;
    readme.path = "README.md";
    readme.added = 1;
    readme.removed = 0;
    readme.hunks.push_back(sm::LineDiffHunk{3, 0, 4, 1, {line(K::add, "More.", std::nullopt, 4)}});
    diff.files.push_back(readme);
    // Belongs to the whole diff, not to a file: its note is the last row and stays visible
    // whichever files are folded.
    diff.omittedFiles = 2;
    return diff;
}

// A project without line diffs on a window of two milestones, m0 selected.
struct Diffing {
    explicit Diffing(std::optional<std::string> content = std::nullopt, bool truncated = false) {
        // The project is put into the store before the window and the view refer to it by its id,
        // "atlas".
        t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
        t.showWindow("atlas", {milestone("m0", std::move(content), truncated), milestone("m1", std::nullopt)}, 2,
                     std::nullopt, 0);
        t.open("atlas");
    }
    // Settles after the change so that callers read the redrawn widgets, not those of the previous
    // presentation.
    void present(Presentation presentation) {
        t.f.store->timelineLineDiff.set(std::move(presentation));
        t.settle();
    }
    // Both accessors dereference the view's current widget without a check, so call list() only
    // once a diff with rows has been presented.
    ContentDiffArea& area() { return *t.view->contentDiff(); }
    DiffListView& list() { return *area().diffList(); }

    // Each Diffing owns its fixture, so a selection, a fold or a memo count does not carry over
    // from one instance to the next.
    TimelineScrubberFixture t;
};

TEST(ContentDiffArea, EachRenderShowsItsStatusLineWholeFileOrDocument) {
    // The parts are what is drawn, top to bottom, and spoken holds the accessible names in the
    // same order. The two are kept apart because they differ: symbols have no spoken entry, and
    // some labels are worded differently for speech.
    struct Case {
        const char* name;
        std::optional<std::string> content;
        bool truncated;
        Presentation presentation;
        Parts parts;
        std::vector<std::string> spoken;
    };
    const std::string loading = "label \"Loading line diff\u2026\" caption secondary";
    // The cases fix the order of choice. Failed and legacy presentations fall back to whole-file
    // content if the milestone has it. A ready diff counts only when its snapshotID is the
    // selected milestone's: the one for m1 shows the loading line while m0 is selected, even
    // though m0 has the content "alpha".
    const std::vector<Case> cases = {
        {"diff-loading", std::nullopt, false, Presentation::loading(),
         {"symbol arrow.triangle.2.circlepath secondary", loading}, {"Loading line diff."}},
        {"diff-waiting", std::nullopt, false, Presentation::waiting(),
         {"symbol hand.draw secondary", "label \"Line diff loads when the scrub stops.\" caption secondary"},
         {"Line diff loads when the scrub stops."}},
        {"diff-failed-without-content", std::nullopt, false, Presentation::failed(),
         {"symbol questionmark.text.page secondary",
          "label \"Line diff unavailable for this milestone.\" caption secondary"},
         {"Line diff unavailable for this milestone."}},
        {"diff-legacy-without-content", std::nullopt, false, Presentation::legacy(),
         {"symbol questionmark.text.page secondary",
          "label \"Content diff unavailable. This daemon supplied no measured content for the selected "
          "milestone.\" caption secondary"},
         {"Content diff unavailable because the daemon supplied no measured content."}},
        {"diff-legacy-empty", std::string(), false, Presentation::legacy(),
         {"symbol checkmark.circle secondary",
          "label \"No content changes were measured for this milestone.\" caption secondary"},
         {"No content changes were measured for this milestone."}},
        {"diff-legacy-whole-file", std::string("alpha\nbeta"), false, Presentation::legacy(),
         {"label \"Whole-file content at this milestone; not a minimal line diff.\" caption secondary",
          "text box \"alpha\nbeta\" monoCaption"},
         {"Whole-file content at this milestone, not a minimal line diff.",
          "Measured whole-file content for the selected milestone."}},
        {"diff-failed-whole-file-truncated", std::string("alpha"), true, Presentation::failed(),
         {"label \"Whole-file content at this milestone; not a minimal line diff.\" caption secondary",
          "text box \"alpha\" monoCaption", "label \"Content preview is truncated.\" caption2 secondary"},
         {"Whole-file content at this milestone, not a minimal line diff.",
          "Measured whole-file content for the selected milestone.", "Content preview is truncated."}},
        {"diff-of-another-milestone", std::string("alpha"), false, Presentation::ready(diffOf("m1")),
         {"symbol arrow.triangle.2.circlepath secondary", loading}, {"Loading line diff."}},
        {"diff-without-files", std::nullopt, false, Presentation::ready(sm::MilestoneLineDiff{"m0", {}, {}, 0, false, {}}),
         {"symbol checkmark.circle secondary",
          "label \"No content changes were measured for this milestone.\" caption secondary"},
         {"No content changes were measured for this milestone."}},
        {"diff-document", std::nullopt, false, Presentation::ready(diffOf("m0")),
         {"diff list", "  header \"src/main.c\" \"2 added, 1 removed\" open", "  separator \"@@ -1,2 +1,3 @@\"",
          "  line 1 1 \" \" \"int main() {\" primaryText", "  line 2 - \"-\" \"  return 1;\" critical",
          "  line - 2 \"+\" \"  puts(\"hi\");\" success", "  line - 3 \"+\" \"}\" success",
          "  note \"No newline at end of file\"", "  note \"4 more lines hidden\"",
          "  header \"logo.png\" \"Binary file\" plain", "  header \"README.md\" \"1 added, 0 removed\" open",
          "  separator \"@@ -3,0 +4,1 @@\"", "  line - 4 \"+\" \"More.\" success", "  note \"2 more files hidden\""},
         {"src/main.c, 2 added, 1 removed", "Hunk starting at old line 1, new line 1", "context line", "removed line",
          "added line", "added line", "No newline at end of file", "4 more lines hidden", "logo.png, Binary file",
          "README.md, 1 added, 0 removed", "Hunk, 1 lines added at line 4", "added line", "2 more files hidden"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Diffing d(c.content, c.truncated);
        d.present(c.presentation);
        EXPECT_EQ(visibleParts(d.area()), c.parts);
        std::vector<std::string> spoken;
        for (const auto& element : orvel::test_support::accessibleElements(d.area())) {
            // Elements without a name are left out, so the comparison covers only what has a name
            // to read. A diff line contributes just its kind, such as "added line"; its text is
            // the element's value, which the disclosure test checks.
            if (!element.name.empty()) spoken.push_back(element.name);
        }
        EXPECT_EQ(spoken, c.spoken);
        orvel::test_support::saveWidgetScreenshot(d.area(), std::string("scrubber-") + c.name);
    }
}

TEST(ContentDiffArea, BoxesStayWithinTheirMaximumHeights) {
    std::string tall;
    // 400 lines are meant to exceed the maximum, so the box must stop exactly there, while the
    // one-line content below must give a smaller box and not a fixed height.
    for (int i = 0; i < 400; ++i) tall += "line " + std::to_string(i) + "\n";
    Diffing whole(tall);
    EXPECT_EQ(whole.area().wholeFileText()->height(), ContentDiffArea::maximumWholeFileHeight);
    Diffing small(std::string("one line"));
    EXPECT_LT(small.area().wholeFileText()->height(), ContentDiffArea::maximumWholeFileHeight);

    sm::MilestoneLineDiff diff = diffOf("m0");
    for (int i = 0; i < 500; ++i) {
        // Grows the first hunk by 500 rows, from 13 to 513 in the whole list, which forces the
        // height limit. The same diff without them must stay below it.
        diff.files[0].hunks[0].lines.push_back(line(sm::LineDiffLineKind::add, "added " + std::to_string(i),
                                                    std::nullopt, 10 + i));
    }
    Diffing lines;
    lines.present(Presentation::ready(diff));
    EXPECT_EQ(lines.list().height(), DiffListView::maximumBoxHeight);
    Diffing few;
    few.present(Presentation::ready(diffOf("m0")));
    EXPECT_LT(few.list().height(), DiffListView::maximumBoxHeight);
    // The number columns keep their width on every line: an added line's
    // empty old number too.
    EXPECT_EQ(DiffRowDelegate::numberWidth, 36);
}

// A short diff with a line wider than the box shows every row: the box
// takes the horizontal scroll bar's height as well, so the bar covers none.
TEST(ContentDiffArea, AShortDiffWithAWideLineShowsEveryRowAboveTheScrollBar) {
    using K = sm::LineDiffLineKind;
    sm::MilestoneLineDiff diff;
    diff.snapshotID = "m0";
    sm::LineDiffFile file;
    file.path = "wide.txt";
    file.added = 1;
    file.removed = 1;
    // The context line of 400 characters is what makes the list overflow sideways; the two short
    // lines after it are the rows a scroll bar could cover.
    file.hunks.push_back(sm::LineDiffHunk{1, 2, 1, 2,
                                          {line(K::context, std::string(400, 'w'), 1, 1),
                                           line(K::remove, "old", 2, std::nullopt), line(K::add, "new", std::nullopt, 2)}});
    diff.files.push_back(file);
    Diffing d;
    d.present(Presentation::ready(diff));
    DiffListView& list = d.list();
    // Guards the test's premise: without sideways overflow there would be no horizontal bar, and
    // the checks below would pass without proving anything.
    ASSERT_GT(list.horizontalScrollBar()->maximum(), 0);
    EXPECT_LT(list.height(), DiffListView::maximumBoxHeight);
    // A maximum of 0 means there is nothing to scroll to vertically, so all rows fit into the
    // viewport.
    EXPECT_EQ(list.verticalScrollBar()->maximum(), 0);
    const QModelIndex last = list.model()->index(list.model()->rowCount() - 1, 0);
    // QRect::bottom() is the last pixel row inside the rectangle, so the lowest permitted value is
    // the viewport height minus one.
    EXPECT_LE(list.visualRect(last).bottom(), list.viewport()->height() - 1);
}

// Presses a key on the diff list with the row at `row` current.
void keyOn(DiffListView& list, int row, int key) {
    // The index counts the rows shown now. README.md, for example, is row 9 with everything open
    // but row 2 once src/main.c is folded.
    list.setCurrentIndex(list.model()->index(row, 0));
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&list, &event);
}

void clickOn(DiffListView& list, int row) {
    // visualRect() answers in viewport coordinates, which is why both mouse events go to the
    // viewport, whereas the key event above goes to the list itself.
    const QPoint at = list.visualRect(list.model()->index(row, 0)).center();
    QMouseEvent down(QEvent::MouseButtonPress, at, list.viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &down);
    // On release the left button is the one that changed but is no longer held, hence Qt::NoButton
    // as the pressed state.
    QMouseEvent up(QEvent::MouseButtonRelease, at, list.viewport()->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                   Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &up);
}

// Gives one string per file header in list order: the path followed by "open" or "folded", or by
// "plain" when the header cannot be folded.
std::vector<std::string> headers(DiffListView& list) {
    std::vector<std::string> shown;
    for (const auto& row : list.rows().rows()) {
        if (row.kind == orvel::orvel_menu_bar::DiffListRow::Kind::fileHeader) {
            shown.push_back(row.path + (row.disclosable ? (row.expanded ? " open" : " folded") : " plain"));
        }
    }
    return shown;
}

TEST(ContentDiffArea, FoldingByClickOrKeyChangesTheCollapsedSetAndAnotherMilestoneForgetsIt) {
    Diffing d;
    d.present(Presentation::ready(diffOf("m0")));
    // Asks the view again at each call, so every check sees the set as it is after the latest
    // fold. The explicit return type keeps it a reference instead of a copy.
    const auto& collapsed = [&]() -> const std::set<std::string>& { return d.t.view->collapsedDiffPaths(); };
    const std::size_t rows = d.list().rows().rowCount();

    clickOn(d.list(), 0);
    d.t.settle();
    EXPECT_EQ(collapsed(), std::set<std::string>{"src/main.c"});
    EXPECT_EQ(headers(d.list()), (std::vector<std::string>{"src/main.c folded", "logo.png plain", "README.md open"}));
    // Folding src/main.c hides its separator, four lines and two notes, 7 rows in all: 13 become
    // 6.
    EXPECT_EQ(d.list().rows().rowCount(), static_cast<int>(rows) - 7);

    // The binary file has nothing to fold: no key folds it.
    keyOn(d.list(), 1, Qt::Key_Space);
    d.t.settle();
    EXPECT_EQ(collapsed(), std::set<std::string>{"src/main.c"});
    // README.md is at row 2 now, after the folded src/main.c and logo.png.
    keyOn(d.list(), 2, Qt::Key_Left);
    d.t.settle();
    EXPECT_EQ(collapsed(), (std::set<std::string>{"README.md", "src/main.c"}));
    // Left on a folded header must change nothing. If it toggled, README.md would drop out of the
    // set here.
    keyOn(d.list(), 2, Qt::Key_Left);
    d.t.settle();
    EXPECT_EQ(collapsed(), (std::set<std::string>{"README.md", "src/main.c"}));
    keyOn(d.list(), 0, Qt::Key_Right);
    d.t.settle();
    EXPECT_EQ(collapsed(), std::set<std::string>{"README.md"});
    // Opening src/main.c brought its 7 rows back, so README.md is at row 9 again. Return toggles,
    // and here opens it.
    keyOn(d.list(), 9, Qt::Key_Return);
    d.t.settle();
    EXPECT_TRUE(collapsed().empty());
    EXPECT_EQ(d.list().rows().rowCount(), static_cast<int>(rows));

    // Another milestone forgets what was folded, even one changing the same
    // file.
    keyOn(d.list(), 0, Qt::Key_Space);
    d.t.settle();
    ASSERT_EQ(collapsed(), std::set<std::string>{"src/main.c"});
    // Moves the selection from m0 to m1. The set must already be empty before a diff for m1
    // arrives, so forgetting depends on the selection and not on the new diff.
    d.t.f.store->stepTimeline(1);
    d.t.settle();
    EXPECT_TRUE(collapsed().empty());
    d.present(Presentation::ready(diffOf("m1")));
    EXPECT_EQ(headers(d.list()), (std::vector<std::string>{"src/main.c open", "logo.png plain", "README.md open"}));
}

TEST(ContentDiffArea, RedrawsWithTheSameDiffSelectionAndFoldsRenderOnce) {
    Diffing d;
    d.present(Presentation::ready(diffOf("m0")));
    // The count after the first render is the baseline; the test compares differences, so it does
    // not depend on how many renders the setup took.
    const auto misses = d.t.view->diffMemo().misses();
    // Store changes that keep what the diff depends on: typing in the search,
    // the restore phase, the loading flag.
    d.t.f.store->lastError.set(std::string("unrelated"));
    d.t.f.store->timelineLoading.set(true);
    d.t.f.store->ghostQuery.set(std::string("notes"));
    d.t.view->deletedFileSearch()->field()->setText(QStringLiteral("no"));
    d.t.settle();
    EXPECT_EQ(d.t.view->diffMemo().misses(), misses);
    clickOn(d.list(), 0);
    d.t.settle();
    // The folded paths are part of what the rendered diff depends on, so one fold costs exactly
    // one new render.
    EXPECT_EQ(d.t.view->diffMemo().misses(), misses + 1);
}

TEST(ContentDiffArea, FoldableHeadersAreDisclosuresAndEveryOtherRowOneText) {
    Diffing d;
    d.present(Presentation::ready(diffOf("m0")));
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&d.list());
    ASSERT_NE(list, nullptr);
    struct Expected {
        QAccessible::Role role;
        std::string name;
        std::string value;
        bool disclosure;
    };
    constexpr auto Static = QAccessible::StaticText;
    const std::vector<Expected> expected = {
        {QAccessible::Button, "src/main.c, 2 added, 1 removed", "", true},
        {Static, "Hunk starting at old line 1, new line 1", "", false},
        {Static, "context line", "int main() {", false},
        {Static, "removed line", "  return 1;", false},
        {Static, "added line", "  puts(\"hi\");", false},
        {Static, "added line", "}", false},
        {Static, "No newline at end of file", "", false},
        {Static, "4 more lines hidden", "", false},
        {Static, "logo.png, Binary file", "", false},
        {QAccessible::Button, "README.md, 1 added, 0 removed", "", true},
        {Static, "Hunk, 1 lines added at line 4", "", false},
        {Static, "added line", "More.", false},
        {Static, "2 more files hidden", "", false},
    };
    // An assertion and not an expectation, because the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(list->childCount(), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        QAccessibleInterface* row = list->child(static_cast<int>(i));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->role(), expected[i].role);
        EXPECT_EQ(row->text(QAccessible::Name).toStdString(), expected[i].name);
        EXPECT_EQ(row->text(QAccessible::Value).toStdString(), expected[i].value);
        EXPECT_EQ(row->state().expandable, expected[i].disclosure);
        // Nothing is folded yet, so every row that can expand is also expanded and one flag serves
        // both checks.
        EXPECT_EQ(row->state().expanded, expected[i].disclosure);
        ASSERT_NE(row->actionInterface(), nullptr);
        // Rows that cannot be folded still have an action interface, but with an empty list of
        // actions.
        EXPECT_EQ(row->actionInterface()->actionNames().size(), expected[i].disclosure ? 1 : 0);
    }

    // Settles after the press so that the set, the child count and the states are read after the
    // list has taken up the fold.
    const auto press = [&](QAccessibleInterface* row) {
        row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        d.t.settle();
    };
    const auto& collapsed = [&]() -> const std::set<std::string>& { return d.t.view->collapsedDiffPaths(); };
    // These pointers are kept across the folds on purpose: an element must go on standing for its
    // row when the row's index changes.
    QAccessibleInterface* main = list->child(0);
    QAccessibleInterface* readme = list->child(9);
    QAccessibleInterface* omitted = list->child(12);
    // A plain header offers nothing to press; pressing it anyway folds nothing.
    press(list->child(8));
    EXPECT_TRUE(collapsed().empty());
    press(readme);
    EXPECT_EQ(collapsed(), std::set<std::string>{"README.md"});
    // Folding README.md hides its separator and its one line, so 13 children become 11 and the
    // last note moves from index 12 to 10.
    ASSERT_EQ(list->childCount(), 11);
    EXPECT_TRUE(readme->isValid());
    EXPECT_TRUE(readme->state().collapsed);
    EXPECT_FALSE(readme->state().expanded);
    EXPECT_EQ(list->indexOfChild(omitted), 10);
    // Folding the first file moves the others up; each element stays with
    // its row.
    press(main);
    EXPECT_EQ(collapsed(), (std::set<std::string>{"README.md", "src/main.c"}));
    // The 7 rows under src/main.c go as well, leaving 4: src/main.c, logo.png, README.md and the
    // note on omitted files.
    ASSERT_EQ(list->childCount(), 4);
    EXPECT_EQ(list->indexOfChild(readme), 2);
    EXPECT_EQ(list->child(2), readme);
    EXPECT_EQ(list->child(3), omitted);
    EXPECT_EQ(omitted->text(QAccessible::Name).toStdString(), "2 more files hidden");
    press(readme);
    EXPECT_EQ(collapsed(), std::set<std::string>{"src/main.c"});
    EXPECT_TRUE(readme->state().expanded);
    // README.md's two rows are back between its header and the note, which moves from index 3 to 5
    // and is still the same element.
    EXPECT_EQ(list->child(5), omitted);
}

}  // namespace content_diff_area_tests
