/*
 * Shows the dropdown's search section over a real store and checks its rows, texts, colours,
 * accessibility and reactions to input. Tests about typing go through the field and the store's
 * hand-stepped timer; most others set the store's published values directly and let the section
 * redraw from them. Clicking a hit leads back out, to the file manager for a drive path or to a
 * store overlay and a new worker request for a deleted file. The steps repeat throughout: change
 * something, settle or advance the clock, then look at the widgets.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QColor>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelMenuBar/RepoListView/DropdownSearchSection.hpp"
#include "OrvelMenuBar/RepoListView/SearchHitRow.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/WidthHost.hpp"

namespace dropdown_search_section_tests {

using orvel::orvel_menu_bar::DropdownSearchSection;
using orvel::orvel_menu_bar::SearchHitRow;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;
using Hit = sm::DropdownSearchHit;
using namespace std::chrono_literals;

// Taken from the shared wording so that the expected sentences follow it; the tests check when
// this ending is used, not how it reads.
const std::string unavailableTail(sm::RestoreCopy::singleFileUnavailable);

// Without a last live commit the file counts as not restorable, which changes the sentence its row
// gives to a screen reader.
sm::GhostHit deletedFile(const std::string& path, std::optional<std::string> lastLive = "c0") {
    sm::GhostHit hit;
    hit.path = path;
    hit.contentHash = "h-" + path;
    hit.killedByCommit = "k1";
    hit.reason = "delete";
    hit.lastLiveCommit = std::move(lastLive);
    return hit;
}

// The pathRestore flag is the project's half of what makes a deleted file restorable; the hit's
// last live commit is the other half.
sm::RepoStatus project(const std::string& id, bool pathRestore) {
    sm::RepoStatus repo;
    repo.repoID = id;
    repo.name = "Project " + id;
    repo.localPath = "/home/u/" + id;
    repo.pathRestore = pathRestore;
    return repo;
}

std::vector<Hit> driveHits(int count) {
    std::vector<Hit> hits;
    for (int index = 0; index < count; ++index) hits.push_back(Hit::drivePath("docs/file-" + std::to_string(index)));
    return hits;
}

std::string qtText(const QString& value) { return value.toStdString(); }

// The section over a store with hand-stepped executors and timer, hosted
// alone at the dropdown's width; worker calls without a scripted reply fail
// at once. The drive folder is whatever `driveFolder` holds at a click.
struct Section {
    // With a parent, the section goes into a new layout on it and host stays null; without one, a
    // WidthHost holds it. The application object must exist before the first widget is made, so
    // that call comes first.
    explicit Section(QWidget* parent = nullptr) {
        orvel::test_support::offscreenApplication();
        f.scripted->holdUnscriptedCalls(false);
        // The callback keeps a pointer to this Section, so the object must stay where it was
        // built. It reads driveFolder when called, which lets a test set the folder after
        // construction.
        view = new DropdownSearchSection(f.store, [this] { return driveFolder; });
        if (parent) {
            (new QVBoxLayout(parent))->addWidget(view);
        } else {
            host = std::make_unique<orvel::test_support::WidthHost>(view);
        }
        f.settle();
    }

    // Puts a search result into the store without running a search. The four values are set one
    // after another, and the widgets are examined only after settle, when the section has seen
    // them all. The host is laid out again because the section's height changes with its content.
    void publish(const std::string& query, std::vector<Hit> hits, bool searching = false,
                 std::optional<std::string> notice = std::nullopt) {
        f.store->dropdownQuery.set(query);
        f.store->dropdownHits.set(std::move(hits));
        f.store->dropdownSearching.set(searching);
        f.store->dropdownNotice.set(std::move(notice));
        f.settle();
        if (host) host->relayout();
    }

    QLineEdit* field() const { return view->findChild<QLineEdit*>(QStringLiteral("query")); }
    // Visibility is asked relative to the section, so the answer does not depend on whether the
    // host window is on screen. The name must belong to an existing child, since the pointer is
    // used directly.
    bool visible(const char* name) const {
        auto* widget = view->findChild<QWidget*>(QString::fromLatin1(name));
        return widget->isVisibleTo(view);
    }
    std::string text(const char* name) const {
        return qtText(view->findChild<QLabel*>(QString::fromLatin1(name))->text());
    }

    // Members are destroyed in reverse order, so host goes first and takes the section with it
    // while the store fixture still exists. The view pointer does not own the section: the host or
    // the given parent does, and it must not be used after that owner is gone.
    StoreFixture f;
    std::optional<std::filesystem::path> driveFolder;
    DropdownSearchSection* view = nullptr;
    std::unique_ptr<orvel::test_support::WidthHost> host;
};

// Typing is debounced on the store's timer: a search goes out only once the
// text has stayed the same for 250 milliseconds, with the whole text exactly
// as typed; Return changes nothing.
TEST(DropdownSearchSection, TypingSearchesTheWholeTextOnce250MillisecondsAfterTheLastChange) {
    // Steps of a case share one section and one clock, so waits add up and the search counts are
    // running totals, not counts for a single step.
    struct Step {
        std::function<void(QLineEdit&)> act;
        std::chrono::nanoseconds wait;
        std::int64_t searches;   // the store's search count after the wait
        std::string storeQuery;  // the store's query after the wait
    };
    const auto type = [](const char* text) { return [text](QLineEdit& field) { QTest::keyClicks(&field, text); }; };
    const auto clear = [](QLineEdit& field) { field.clear(); };
    const auto pressReturn = [](QLineEdit& field) { QTest::keyClick(&field, Qt::Key_Return); };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the first case the last key comes at 200 ms. The search goes out 250 ms after that, at
    // 450 ms, and not 250 ms after the first key. The further second shows that it goes out only
    // once. In the last case the text is "a" again after a detour, and it is still searched a
    // second time: the section does not compare it with the last query.
    const std::vector<Case> cases = {
        {"five keystrokes within 250 ms",
         {{type("h"), 50ms, 0, ""},
          {type("e"), 50ms, 0, ""},
          {type("l"), 50ms, 0, ""},
          {type("l"), 50ms, 0, ""},
          {type("o"), 249ms, 0, ""},
          {[](QLineEdit&) {}, 1ms, 1, "hello"},
          {[](QLineEdit&) {}, 1000ms, 1, "hello"}}},
        {"a pause between keystrokes",
         {{type("ab"), 250ms, 1, "ab"}, {type("c"), 250ms, 2, "abc"}}},
        {"the emptied field is searched too",
         {{type("ab"), 250ms, 1, "ab"}, {clear, 250ms, 2, ""}}},
        {"blanks are kept", {{type("  x "), 250ms, 1, "  x "}}},
        {"Return does not search before the pause",
         {{type("ab"), 100ms, 0, ""}, {pressReturn, 149ms, 0, ""}, {pressReturn, 1ms, 1, "ab"}}},
        {"a text typed back before the pause",
         {{type("a"), 250ms, 1, "a"}, {type("b"), 100ms, 1, "a"}, {[](QLineEdit& field) {
               QTest::keyClick(&field, Qt::Key_Backspace);
           }, 250ms, 2, "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Section s;
        for (std::size_t index = 0; index < c.steps.size(); ++index) {
            SCOPED_TRACE(index);
            const auto& step = c.steps[index];
            step.act(*s.field());
            s.f.advance(step.wait);
            // The generation rises with every search the store is asked for, blank ones included,
            // which is why emptying the field moves it from 1 to 2.
            EXPECT_EQ(s.f.store->dropdownGeneration, step.searches);
            EXPECT_EQ(*s.f.store->dropdownQuery, step.storeQuery);
        }
    }
}

// A search already waiting for its pause still goes out when the section
// closes meanwhile: it holds nothing of the section.
TEST(DropdownSearchSection, APendingSearchOutlivesTheSection) {
    Section s;
    QTest::keyClicks(s.field(), "notes");
    s.f.advance(100ms);
    // Destroys the section 100 ms into the pause; the remaining 150 ms complete the 250. From here
    // on only the store may be looked at, as the view pointer no longer leads anywhere.
    s.host.reset();
    s.f.advance(150ms);
    EXPECT_EQ(s.f.store->dropdownGeneration, 1);
    EXPECT_EQ(*s.f.store->dropdownQuery, "notes");
}

// Return in the field reaches no default button of whatever hosts the
// section.
TEST(DropdownSearchSection, ReturnInTheFieldReachesNoDefaultButton) {
    // Needed here although Section makes the same call, because the dialog is a widget and is
    // built before the Section.
    orvel::test_support::offscreenApplication();
    QDialog dialog;
    int clicks = 0;
    auto* button = new QPushButton(QStringLiteral("Default"), &dialog);
    // Return in a dialog normally clicks its default button, so without the field holding the key
    // back the counter would rise.
    button->setDefault(true);
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    Section s(&dialog);
    // The layout is the one the Section constructor put on the dialog, so the section has to be
    // built before this line.
    dialog.layout()->addWidget(button);
    dialog.show();
    QTest::keyClicks(s.field(), "notes");
    // Key_Return is the main key and Key_Enter the one on the keypad; Qt reports them as different
    // keys, and dialogs react to both.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(s.field(), key);
    EXPECT_EQ(clicks, 0);
    EXPECT_TRUE(dialog.isVisible());
    // The clock has not moved since the text was typed, so any search at this point could only
    // have come from Return.
    EXPECT_EQ(s.f.store->dropdownGeneration, 0);
}

// The whole way through the store: a blank query is kept as the store's
// query without a search, so the section says nothing matched the blanks;
// clearing the field takes the results area away.
TEST(DropdownSearchSection, BlanksShowNoMatchesAndAnEmptiedFieldHidesTheResults) {
    Section s;
    QTest::keyClicks(s.field(), "   ");
    s.f.advance(250ms);
    EXPECT_TRUE(s.visible("results"));
    EXPECT_TRUE(s.visible("noMatches"));
    // The blanks appear in the quotes unshortened, because the store keeps the query as typed even
    // when it treats it as blank.
    EXPECT_EQ(s.text("noMatches"), "No matches for \u201c   \u201d.");
    EXPECT_FALSE(s.visible("progress"));
    orvel::test_support::saveWidgetScreenshot(s.host->widget, "dropdown-search-blank-query");

    // Clearing the field goes through the same pause as typing, so the results stay until the
    // clock has moved on.
    s.field()->clear();
    s.f.advance(250ms);
    EXPECT_EQ(*s.f.store->dropdownQuery, "");
    EXPECT_FALSE(s.visible("results"));
    EXPECT_TRUE(s.view->rows().empty());
}

// What the store publishes, as the section draws it, with a screenshot of
// each state.
TEST(DropdownSearchSection, DrawsWhatTheStoresLatestSearchPublished) {
    const std::string longNotice =
        "Drive search failed: the worker closed the connection while the drive was being walked, so only deleted "
        "files and the timeline were searched.";
    // The results field says whether the results area shows at all. The texts inside it are
    // checked only when it does.
    struct Case {
        const char* name;
        std::string query;
        std::vector<Hit> hits;
        bool searching;
        std::optional<std::string> notice;
        bool results;
        std::size_t rows;
        std::optional<std::string> noMatches;
    };
    // An empty query hides everything, even with three hits and a notice still published. While a
    // search is running, an empty hit list does not yet count as no matches. Twelve hits give
    // eight rows, the first eight in order. The markup case expects tags to be shown literally.
    const std::vector<Case> cases = {
        {"dropdown-search-empty", "", driveHits(3), false, "left over", false, 0, std::nullopt},
        {"dropdown-search-searching", "notes", {}, true, std::nullopt, true, 0, std::nullopt},
        {"dropdown-search-searching-with-hits", "notes", driveHits(2), true, std::nullopt, true, 2, std::nullopt},
        {"dropdown-search-no-matches", "zzz", {}, false, std::nullopt, true, 0, "No matches for \u201czzz\u201d."},
        {"dropdown-search-12-hits", "file", driveHits(12), false, std::nullopt, true, 8, std::nullopt},
        {"dropdown-search-notice", "file", driveHits(1), false, longNotice, true, 1, std::nullopt},
        {"dropdown-search-no-matches-notice", "q", {}, false, longNotice, true, 0, "No matches for \u201cq\u201d."},
        {"dropdown-search-markup", "<b>R&D</b>", {}, false, "<a href=\"file:///\">link</a>", true, 0,
         "No matches for \u201c<b>R&D</b>\u201d."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Section s;
        s.publish(c.query, c.hits, c.searching, c.notice);
        EXPECT_EQ(s.visible("progress"), c.searching);
        EXPECT_EQ(s.visible("results"), c.results);
        const auto rows = s.view->rows();
        // Stops this test when the number differs, because the loop below uses the row index to
        // reach into the published hits.
        ASSERT_EQ(rows.size(), c.rows);
        for (std::size_t index = 0; index < rows.size(); ++index) {
            EXPECT_EQ(rows[index]->hit(), c.hits[index]);
            EXPECT_TRUE(rows[index]->isVisibleTo(s.view));
        }
        if (c.results) {
            EXPECT_EQ(s.visible("noMatches"), c.noMatches.has_value());
            if (c.noMatches) {
                EXPECT_EQ(s.text("noMatches"), *c.noMatches);
            }
            EXPECT_EQ(s.view->findChild<QLabel*>(QStringLiteral("noMatches"))->textFormat(), Qt::PlainText);
            EXPECT_EQ(s.view->findChild<QLabel*>(QStringLiteral("notice"))->textFormat(), Qt::PlainText);
            EXPECT_EQ(s.visible("notice"), c.notice.has_value());
            if (c.notice) {
                // The label must be at least as tall as its wrapped text needs at its current
                // width, so no line of a long notice is cut off, and it may not be wider than the
                // 360-pixel dropdown.
                auto* notice = s.view->findChild<QLabel*>(QStringLiteral("notice"));
                EXPECT_EQ(qtText(notice->text()), *c.notice);
                EXPECT_TRUE(notice->wordWrap());
                EXPECT_GE(notice->height(), notice->heightForWidth(notice->width()));
                EXPECT_LE(notice->width(), 360);
            }
        }
        orvel::test_support::saveWidgetScreenshot(s.host->widget, c.name);
    }
}

// A hit still published keeps its row; only new hits get new rows, and the
// rows follow the store's order.
TEST(DropdownSearchSection, RowsAreKeyedByTheHitsIdentity) {
    Section s;
    s.publish("file", driveHits(3));
    const auto before = s.view->rows();
    auto hits = driveHits(3);
    hits.insert(hits.begin(), Hit::drivePath("new.txt"));
    // The list was new, 0, 1, 2 and becomes new, 2, 1, 0. The checks below compare widget
    // pointers, so they ask for the same row objects in the new order and not just for equal
    // texts.
    std::swap(hits[1], hits[3]);
    s.publish("file", hits);
    const auto after = s.view->rows();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[1], before[2]);
    EXPECT_EQ(after[2], before[1]);
    EXPECT_EQ(after[3], before[0]);
    for (std::size_t index = 0; index < after.size(); ++index) EXPECT_EQ(after[index]->hit(), hits[index]);
}

// Each kind of hit: its symbol, texts (shown as plain text) and its one
// accessibility sentence.
TEST(DropdownSearchSection, HitRowsShowTheirKindAndSaySoToAssistiveTechnologies) {
    // The title contains tags on purpose: both the label and the spoken sentence must carry them
    // unchanged.
    const sm::OmniHit verified{"o1", "<b>main.cpp</b>", "int main()", true};
    const sm::OmniHit unverified{"o2", "notes.md", "draft", false};
    // An empty detail means the row has no second label at all, as for a drive path, and not a
    // label with empty text.
    struct Case {
        const char* name;
        std::vector<sm::RepoStatus> projects;
        Hit hit;
        std::string symbol;
        std::string title;
        std::optional<std::string> detail;
        std::string label;
        bool actionable;
    };
    // A deleted file is offered for restoring only if its project is listed, has pathRestore set,
    // and the hit has a last live commit. The three cases after the restorable one each drop one
    // of these. All four stay clickable: only the sentence changes, since the click opens the
    // history panel in any case.
    const std::vector<Case> cases = {
        {"drive path", {}, Hit::drivePath("docs/R&D <i>plan</i>.md"), "folder", "docs/R&D <i>plan</i>.md",
         std::nullopt, "Open docs/R&D <i>plan</i>.md in Finder", true},
        {"restorable deleted file", {project("p", true)}, Hit::ghost("p", deletedFile("src/a.txt")),
         "arrow.uturn.backward.circle", "src/a.txt", "Historical deletion record",
         "src/a.txt, historical deletion record. Open deleted-file history to restore it.", true},
        {"project without path restore", {project("p", false)}, Hit::ghost("p", deletedFile("src/a.txt")),
         "arrow.uturn.backward.circle", "src/a.txt", "Historical deletion record",
         "src/a.txt, historical deletion record. " + unavailableTail, true},
        {"no last live commit", {project("p", true)}, Hit::ghost("p", deletedFile("src/a.txt", std::nullopt)),
         "arrow.uturn.backward.circle", "src/a.txt", "Historical deletion record",
         "src/a.txt, historical deletion record. " + unavailableTail, true},
        {"project not listed", {project("p", true)}, Hit::ghost("gone", deletedFile("src/a.txt")),
         "arrow.uturn.backward.circle", "src/a.txt", "Historical deletion record",
         "src/a.txt, historical deletion record. " + unavailableTail, true},
        {"verified content", {}, Hit::omni("p", verified), "checkmark.seal.fill", "<b>main.cpp</b>",
         "int main() \u00b7 verified", "<b>main.cpp</b>: int main(). Provenance verified.", false},
        {"unverified content", {}, Hit::omni("p", unverified), "questionmark.diamond", "notes.md",
         "draft \u00b7 UNVERIFIED", "notes.md: draft. Unverified \u2014 verify before trust.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Section s;
        // Projects are set before the hit is published, because the sentence for a deleted file
        // depends on what the store knows about its project.
        s.f.store->repos.set(c.projects);
        s.publish("q", {c.hit});
        const auto rows = s.view->rows();
        ASSERT_EQ(rows.size(), 1u);
        SearchHitRow& row = *rows[0];
        auto* symbol = row.findChild<QLabel*>(QStringLiteral("symbol"));
        EXPECT_EQ(qtText(symbol->property("symbolName").toString()), c.symbol);
        EXPECT_EQ(symbol->width(), 18);
        auto* title = row.findChild<QLabel*>(QStringLiteral("hitTitle"));
        EXPECT_EQ(title->textFormat(), Qt::PlainText);
        // A label that may shorten its text keeps the whole text in the fullText property. Reading
        // that first makes the check independent of how much fits; a label without the property
        // shows its text unshortened.
        const QVariant full = title->property("fullText");
        EXPECT_EQ(qtText(full.isValid() ? full.toString() : title->text()), c.title);
        auto* detail = row.findChild<QLabel*>(QStringLiteral("hitDetail"));
        EXPECT_EQ(detail != nullptr, c.detail.has_value());
        if (detail && c.detail) {
            const QVariant fullDetail = detail->property("fullText");
            EXPECT_EQ(qtText(fullDetail.isValid() ? fullDetail.toString() : detail->text()), *c.detail);
            EXPECT_EQ(detail->textFormat(), Qt::PlainText);
        }
        EXPECT_EQ(qtText(row.accessibleName()), c.label);
        // The static function and the row built from the same hit must give the same sentence, so
        // neither can drift from the other.
        EXPECT_EQ(SearchHitRow::accessibleLabel(*s.f.store, c.hit), c.label);
        EXPECT_EQ(row.isActionable(), c.actionable);
        // A row that does nothing takes no keyboard focus, so Tab passes over content hits.
        EXPECT_EQ(row.focusPolicy() == Qt::StrongFocus, c.actionable);
    }
}

// The darkest pixel drawn inside `part`, as `host` shows it.
QColor darkestPixel(QWidget& host, QWidget& part) {
    const QImage image = host.grab().toImage();
    const QRect area(part.mapTo(&host, QPoint(0, 0)), part.size());
    QColor darkest = Qt::white;
    // QRect's bottom and right are the last row and column inside the rectangle, hence the
    // inclusive comparisons.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.lightness() < darkest.lightness()) darkest = pixel;
        }
    }
    return darkest;
}

// The second line of a deleted file and of a content hit is drawn in the
// secondary colour, though it sits inside a clickable row, while the first
// line keeps the primary one.
TEST(DropdownSearchSection, SecondLinesOfHitsAreDrawnInTheSecondaryColour) {
    struct Case {
        const char* name;
        Hit hit;
    };
    const std::vector<Case> cases = {
        {"deleted file", Hit::ghost("p", deletedFile("src/a.txt"))},
        {"verified content", Hit::omni("p", sm::OmniHit{"o1", "main.cpp", "int main()", true})},
        {"unverified content", Hit::omni("p", sm::OmniHit{"o2", "notes.md", "draft", false})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Section s;
        s.publish("q", {c.hit});
        QWidget& host = s.host->widget;
        SearchHitRow& row = *s.view->rows().at(0);
        auto* title = row.findChild<QLabel*>(QStringLiteral("hitTitle"));
        auto* detail = row.findChild<QLabel*>(QStringLiteral("hitDetail"));
        ASSERT_NE(detail, nullptr);
        // The secondary colour over the dropdown's background.
        const QColor background = host.grab().toImage().pixelColor(host.width() - 1, host.height() - 1);
        const QColor secondary = orvel::orvel_design::OrvelColors::secondaryLabel();
        const double alpha = secondary.alphaF();
        // Mixes the colours as the painter does for a translucent one, on the red channel alone.
        // With an alpha of 0.5, a red of 0 over a background of 240 would give 120.
        const int expected = static_cast<int>(alpha * secondary.red() + (1 - alpha) * background.red());
        const QColor drawn = darkestPixel(host, *detail);
        // The margin of 24 allows for thin strokes that never reach the full colour. The title
        // must then be more than 40 darker than the expected value, which keeps the two lines
        // clearly apart.
        EXPECT_NEAR(drawn.red(), expected, 24) << "drawn " << drawn.name().toStdString();
        EXPECT_LT(drawn.lightness(), background.lightness()) << "the line is drawn";
        EXPECT_LT(darkestPixel(host, *title).lightness(), expected - 40) << "the first line stays primary";
    }
}

// Texts far longer than the dropdown stay on one line inside its width:
// paths are cut in the middle, content titles and summaries at the end. The
// row's sentence keeps the whole text.
TEST(DropdownSearchSection, LongHitTextsAreCutToOneLineInsideTheDropdown) {
    const std::string longPath = "projects/atlas/" + std::string(120, 'x') + "/final-report.pdf";
    const std::string longTitle = "Quarterly " + std::string(120, 'y') + " review";
    const std::string longSummary = "Summary " + std::string(120, 'z') + " end";
    // The label field is the object name of the label under test, and start and end are what must
    // remain visible at either side of the cut.
    struct Case {
        const char* name;
        Hit hit;
        const char* label;
        std::string full;
        std::string start;
        std::string end;
    };
    const std::string ellipsis = "\u2026";
    // A path keeps its beginning and its file name, so its end is "final-report.pdf". Titles and
    // summaries are cut at the end, so there the ellipsis itself comes last. The summary's
    // verified mark is cut away with the rest and survives only in fullText.
    const std::vector<Case> cases = {
        {"drive path", Hit::drivePath(longPath), "hitTitle", longPath, "projects/", "final-report.pdf"},
        {"deleted file", Hit::ghost("p", deletedFile(longPath)), "hitTitle", longPath, "projects/",
         "final-report.pdf"},
        {"content title", Hit::omni("p", sm::OmniHit{"o", longTitle, longSummary, true}), "hitTitle", longTitle,
         "Quarterly ", ellipsis},
        {"content summary", Hit::omni("p", sm::OmniHit{"o", longTitle, longSummary, true}), "hitDetail",
         longSummary + " \u00b7 verified", "Summary ", ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Section s;
        s.publish("report", {c.hit});
        auto* label = s.view->rows().at(0)->findChild<QLabel*>(QString::fromLatin1(c.label));
        const std::string shown = qtText(label->text());
        EXPECT_LT(shown.size(), c.full.size());
        // Searching backwards from position 0 can match only there, so this tests that the text
        // begins with the expected start.
        EXPECT_EQ(shown.rfind(c.start, 0), 0u) << shown;
        EXPECT_TRUE(shown.ends_with(c.end)) << shown;
        EXPECT_NE(shown.find(ellipsis), std::string::npos);
        EXPECT_EQ(qtText(label->property("fullText").toString()), c.full);
        EXPECT_FALSE(label->wordWrap());
        EXPECT_EQ(s.host->widget.width(), 360);
        // The label's right edge is converted to the host's coordinates, because a label can be
        // narrow and still stick out if it begins too far right.
        EXPECT_LE(label->mapTo(&s.host->widget, QPoint(label->width(), 0)).x(), 360);
        // The first 40 characters reach well into the run of repeated letters. The whole text
        // cannot be asked for, since the summary's mark is worded differently in the sentence.
        EXPECT_NE(qtText(s.view->rows().at(0)->accessibleName()).find(c.full.substr(0, 40)), std::string::npos);
    }
    Section s;
    s.publish("report", {Hit::drivePath(longPath), Hit::omni("p", sm::OmniHit{"o", longTitle, longSummary, false})});
    orvel::test_support::saveWidgetScreenshot(s.host->widget, "dropdown-search-long-texts");
}

// A drive path is shown selected in the file manager below the drive folder,
// never opened; a path written to lead elsewhere, or no drive folder at all,
// does nothing.
TEST(DropdownSearchSection, ADrivePathIsRevealedOnlyInsideTheDriveFolder) {
    const std::filesystem::path folder = "/home/u/Library/CloudStorage/Quillbank-Drive";
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> driveFolder;
        std::string path;
        std::optional<std::filesystem::path> revealed;
    };
    // The path is judged name by name: "..x" and ".hidden" are ordinary names, while "..", "." and
    // empty names are refused wherever they stand. Even "./a.txt" and "docs//a.txt" do nothing,
    // although they would lead to a place below the folder. An absolute path matters because
    // joining it with std::filesystem would drop the folder altogether and give "/etc/passwd".
    const std::vector<Case> cases = {
        {"a file in a folder", folder, "docs/a.txt", folder / "docs/a.txt"},
        {"a name with blanks and dots", folder, "a b/..x/.hidden", folder / "a b/..x/.hidden"},
        {"no drive folder", std::nullopt, "docs/a.txt", std::nullopt},
        {"parent name", folder, "..", std::nullopt},
        {"climbing out", folder, "../../.ssh/id_ed25519", std::nullopt},
        {"climbing out further in", folder, "docs/../../x", std::nullopt},
        {"absolute", folder, "/etc/passwd", std::nullopt},
        {"current name", folder, "./a.txt", std::nullopt},
        {"empty name", folder, "docs//a.txt", std::nullopt},
        {"trailing slash", folder, "docs/", std::nullopt},
        {"empty path", folder, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Section s;
        // Set after the section is built, which works because the folder is read at the click.
        s.driveFolder = c.driveFolder;
        s.publish("q", {Hit::drivePath(c.path)});
        QTest::mouseClick(s.view->rows().at(0), Qt::LeftButton);
        s.f.settle();
        const auto revealed = s.f.desktop->revealed();
        if (c.revealed) {
            ASSERT_EQ(revealed.size(), 1u);
            // Each request to the file manager is recorded as a list of paths; there must be one
            // request holding one path.
            EXPECT_EQ(revealed[0], std::vector<std::filesystem::path>{*c.revealed});
        } else {
            EXPECT_TRUE(revealed.empty());
        }
        EXPECT_TRUE(s.f.desktop->openedURLs().empty());
        EXPECT_EQ(*s.f.store->overlay, std::nullopt);
    }
}

// A deleted file opens its project's deleted-file panel, replacing whatever
// was open, and searches for its path there, listed project or not; a content
// hit does nothing, by click or key.
TEST(DropdownSearchSection, ADeletedFileOpensItsRecoveryPanelAndContentHitsDoNothing) {
    // The overlay field is what must be open after the activation. For a content hit that is the
    // settings panel opened beforehand, which shows that nothing was replaced.
    struct Case {
        const char* name;
        Hit hit;
        std::function<void(SearchHitRow&)> activate;
        std::optional<SyncStore::Overlay> overlay;
        std::vector<std::pair<std::string, std::string>> searches;  // (project, query)
    };
    const auto click = [](SearchHitRow& row) { QTest::mouseClick(&row, Qt::LeftButton); };
    // The row needs the focus before Space is sent, as a user would have to reach it first. A
    // content row gets the same treatment and must still not react.
    const auto space = [](SearchHitRow& row) {
        row.setFocus();
        QTest::keyClick(&row, Qt::Key_Space);
    };
    const sm::OmniHit content{"o1", "main.cpp", "int main()", true};
    const std::vector<Case> cases = {
        {"click on a listed project's file", Hit::ghost("p", deletedFile("src/a.txt")), click,
         SyncStore::Overlay::recover("p"), {{"p", "src/a.txt"}}},
        {"Space on a listed project's file", Hit::ghost("p", deletedFile("src/a.txt")), space,
         SyncStore::Overlay::recover("p"), {{"p", "src/a.txt"}}},
        {"an unlisted project's file", Hit::ghost("gone", deletedFile("b.md")), click,
         SyncStore::Overlay::recover("gone"), {{"gone", "b.md"}}},
        {"click on content", Hit::omni("p", content), click, SyncStore::Overlay::settings("p"), {}},
        {"Space on content", Hit::omni("p", content), space, SyncStore::Overlay::settings("p"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Section s;
        // A drive folder is present, so the absence of any reveal below cannot be put down to a
        // missing folder.
        s.driveFolder = "/home/u/Library/CloudStorage/Quillbank";
        s.f.store->repos.set({project("p", true)});
        s.f.store->overlay.set(SyncStore::Overlay::settings("p"));
        s.publish("q", {c.hit});
        // Calls made while the section was set up are left out by remembering how many there were;
        // only later ones are put down to the activation.
        const auto before = s.f.scripted->calls().size();
        c.activate(*s.view->rows().at(0));
        s.f.settle();
        EXPECT_EQ(*s.f.store->overlay, c.overlay);
        const auto calls = s.f.scripted->calls();
        std::vector<std::pair<std::string, std::string>> searches;
        for (std::size_t index = before; index < calls.size(); ++index) {
            // Opening the panel may cause other requests as well, so only the history searches are
            // compared. For content hits the check below is stricter: no request of any kind may
            // follow.
            if (calls[index].method != "ghost.find") continue;
            searches.emplace_back(calls[index].arguments.at("repoID").get<std::string>(),
                                  calls[index].arguments.at("query").get<std::string>());
        }
        EXPECT_EQ(searches, c.searches);
        if (c.searches.empty()) {
            EXPECT_EQ(calls.size(), before);
        }
        EXPECT_TRUE(s.f.desktop->revealed().empty());
    }
}

// The section as a screen reader walks it, in each state worth a screenshot.
TEST(DropdownSearchSection, AccessibilityTreeReadsTheFieldHitsAndNotes) {
    using R = QAccessible::Role;
    // The field comes first in every state, and its name states everything it searches.
    const AccessibleElement field{R::EditableText,
                                  "Search the drive, historical deletion records, and the timeline"};
    struct Case {
        const char* name;
        std::string query;
        std::vector<Hit> hits;
        bool searching;
        std::optional<std::string> notice;
        std::vector<AccessibleElement> expected;
    };
    // The lists are complete and in reading order, so an extra or hidden element that leaks into
    // the tree fails the case. Hits that can be activated are read as buttons and content hits as
    // plain text. The progress bar comes before the results area, and the notice after the last
    // hit.
    const std::vector<Case> cases = {
        {"dropdown-search-a11y-empty", "", {}, false, std::nullopt, {field}},
        {"dropdown-search-a11y-searching",
         "notes",
         {},
         true,
         std::nullopt,
         {field, {R::ProgressBar, ""}, {R::Client, ""}}},
        {"dropdown-search-a11y-hits",
         "a",
         {Hit::drivePath("docs/a.txt"), Hit::ghost("gone", deletedFile("b/a.md")),
          Hit::omni("p", sm::OmniHit{"o", "a.cpp", "int a", false})},
         false,
         "Drive search unavailable.",
         {field,
          {R::Client, ""},
          {R::List, ""},
          {R::Button, "Open docs/a.txt in Finder"},
          {R::Button, "b/a.md, historical deletion record. " + unavailableTail},
          {R::StaticText, "a.cpp: int a. Unverified \u2014 verify before trust."},
          {R::StaticText, "Drive search unavailable."}}},
        {"dropdown-search-a11y-no-matches",
         "zzz",
         {},
         false,
         std::nullopt,
         {field, {R::Client, ""}, {R::StaticText, "No matches for \u201czzz\u201d."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Section s;
        s.publish(c.query, c.hits, c.searching, c.notice);
        EXPECT_EQ(orvel::test_support::accessibleElements(*s.view), c.expected);
        orvel::test_support::saveWidgetScreenshot(s.host->widget, c.name);
    }
}

}  // namespace dropdown_search_section_tests
