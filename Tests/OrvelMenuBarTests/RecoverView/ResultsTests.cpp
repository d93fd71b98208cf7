// The result area: deletion times as the locale and zone write them, the
// prompt, the no-records text or one row per hit, the reason line, results
// that the store keeps across a rebuilt panel and for another project, and
// rows kept by hit and updated in place.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QTest>
#include <QTimeZone>
#include <QWidget>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "OrvelMenuBarTests/RecoverView/RecoverViewTesting.hpp"

namespace recover_view_tests {

TEST(RecoverView, DeletionTimesUseTheMediumDateAndShortTimeOfTheLocaleAndZone) {
    struct Case {
        const char* name;
        RecoverView::TimeFormat format;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"US English, UTC", utcEnglish(), "Nov 14, 2023, "},
        {"British English, UTC", {QLocale(QLocale::English, QLocale::UnitedKingdom), QTimeZone::utc()},
         "14 Nov 2023, 22:13"},
        {"German, an hour east of UTC", {QLocale(QLocale::German, QLocale::Germany), QTimeZone(3600)},
         "14. Nov. 2023, 23:13"},
        {"the day after in a zone further east", {QLocale(QLocale::English, QLocale::UnitedKingdom), QTimeZone(7200)},
         "15 Nov 2023, 00:13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = qtText(c.format.mediumDateShortTime(deletedAt));
        EXPECT_EQ(written.substr(0, c.written.size()), c.written) << written;
        EXPECT_EQ(written.find("Tuesday"), std::string::npos);
        EXPECT_EQ(written.find("Dienstag"), std::string::npos);
    }
    // The short time of US English: hours on the 12-hour clock.
    const std::string us = qtText(utcEnglish().mediumDateShortTime(deletedAt));
    EXPECT_NE(us.find("10:13"), std::string::npos) << us;
    EXPECT_NE(us.find("PM"), std::string::npos) << us;
    // A time no date can hold writes nothing rather than a wrong date.
    EXPECT_EQ(qtText(utcEnglish().mediumDateShortTime(sm::UnixTime{1e300})), "");
}

// The result area in each state the store can be in, with a screenshot of
// each.
TEST(RecoverView, ResultAreaShowsPromptNoRecordsOrOneRowPerHitInTheStoreOrder) {
    struct Case {
        const char* name;
        std::string query;
        std::vector<sm::GhostHit> hits;
        std::optional<std::string> message;  // none: the hit rows show
    };
    const std::vector<Case> cases = {
        {"recover-no-search", "", {}, "Enter a filename to search."},
        {"recover-no-records", "zebra", {}, "No historical deletion records for \u201czebra\u201d."},
        {"recover-no-records-spaces", "  ", {}, "No historical deletion records for \u201c  \u201d."},
        {"recover-hits",
         "read",
         {ghost("docs/readme.md"), ghost("src/reader.c", "rename-away", std::string("live2"), "kill2"),
          ghost("notes/read.txt", "delete", std::nullopt, "kill3")},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.showHits(c.hits, c.query);
        EXPECT_EQ(p.view->findChild<orvel::orvel_menu_bar::OverlayHeader*>()->title(),
                  "Deleted-file history \u2014 Atlas");
        EXPECT_EQ(qtText(p.field()->placeholderText()), "Filename or fragment");
        EXPECT_EQ(qtText(p.child<QLabel>("explanation")->text()),
                  sm::Brand::productName() +
                      " keeps deleted and refactored records queryable (Spectrel, GC-proof). Search a filename to "
                      "inspect its history, or restore one file as it was before it was deleted. Everything else "
                      "stays as it is now.");
        EXPECT_EQ(p.visible("message"), c.message.has_value());
        if (c.message) {
            EXPECT_EQ(p.message(), *c.message);
        }
        const auto rows = p.rows();
        ASSERT_EQ(rows.size(), c.message ? 0u : c.hits.size());
        for (std::size_t index = 0; index < rows.size(); ++index) {
            EXPECT_EQ(Panel::rowText(rows[index], "hitPath"), c.hits[index].path);
        }
        orvel::test_support::saveWidgetScreenshot(*p.view, c.name);
    }
}

TEST(RecoverView, ReasonLineNamesRenamesAndShowsOtherReasonsAsSent) {
    const std::string time = qtText(utcEnglish().mediumDateShortTime(deletedAt));
    struct Case {
        std::string reason;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"rename-away", "Moved or renamed"},
        {"delete", "delete"},
        {"gc-sweep", "gc-sweep"},
        {"<b>Rename-away</b> & more", "<b>Rename-away</b> & more"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(RecoverView::reasonLabel(c.reason), c.label);
        Panel p;
        p.showHits({ghost("a.txt", c.reason)});
        const auto rows = p.rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(Panel::rowText(rows[0], "hitDetail"), c.label + " \u00b7 " + time);
        EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("hitDetail"))->textFormat(), Qt::PlainText);
    }
}

// The results belong to the store: a panel built again shows them, and so
// does the text of a search that found nothing; the field starts empty.
TEST(RecoverView, ResultsPersistAcrossARebuiltPanel) {
    Panel p;
    p.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{ghost("docs/old.txt"), ghost("x/y.c")});
    QTest::keyClicks(p.field(), "o");
    QTest::keyClick(p.field(), Qt::Key_Return);
    p.f.settle();
    ASSERT_EQ(p.rows().size(), 2u);
    p.view.reset();
    p.f.store->closeOverlay();
    p.f.store->openRecover("a");
    p.build();
    EXPECT_EQ(qtText(p.field()->text()), "");
    const auto rows = p.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Panel::rowText(rows[0], "hitPath"), "docs/old.txt");
    EXPECT_EQ(Panel::rowText(rows[1], "hitPath"), "x/y.c");

    p.view.reset();
    p.f.store->ghostHits.set({});
    p.build();
    EXPECT_EQ(p.message(), "No historical deletion records for \u201co\u201d.");
}

// The store keeps the records of the last search, whichever project it was
// made for (the timeline's deleted-file search shares them): another
// project's records are neither listed nor restorable here.
TEST(RecoverView, RecordsFoundForAnotherProjectAreNotListedHere) {
    Panel p;
    p.f.store->repos.set({listed("Atlas"), [] {
                              sm::RepoStatus other = listed("Borealis");
                              other.repoID = "b";
                              return other;
                          }()});
    p.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{ghost("docs/old.txt")});
    p.f.store->searchGhosts("b", "old");
    p.f.settle();
    ASSERT_EQ(p.f.store->ghostHits->size(), 1u);
    EXPECT_TRUE(p.rows().empty());
    EXPECT_EQ(p.message(), "Enter a filename to search.");
    p.view->restore(p.f.store->ghostHits->front());
    p.f.settle();
    EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::idle());

    // A search here replaces them with this project's own.
    p.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{ghost("src/main.c")});
    QTest::keyClicks(p.field(), "main");
    QTest::keyClick(p.field(), Qt::Key_Return);
    p.f.settle();
    const auto rows = p.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Panel::rowText(rows[0], "hitPath"), "src/main.c");
}

// Rows are kept by hit: a hit still listed keeps its row, moved and told
// its new state; a dropped hit's row goes; many writes redraw once.
TEST(RecoverView, RowsAreKeyedByHitAndUpdatedInPlace) {
    Panel p;
    const sm::GhostHit first = ghost("one/readme.md", "delete", std::string("l1"), "k1");
    const sm::GhostHit second = ghost("two.txt", "delete", std::string("l2"), "k2");
    const sm::GhostHit third = ghost("three.txt", "delete", std::string("l3"), "k3");
    p.showHits({first, second, third});
    const auto before = p.rows();
    ASSERT_EQ(before.size(), 3u);
    const QPointer<QWidget> firstRow = before[0], secondRow = before[1], droppedRow = before[2];
    EXPECT_EQ(qtText(Panel::restoreButton(firstRow)->accessibleName()),
              "Restore readme.md as it was before it was deleted");

    const sm::GhostHit sameName = ghost("other/readme.md", "delete", std::string("l4"), "k4");
    p.f.store->ghostQuery.set("r");
    p.f.store->ghostHits.set({second, first, sameName});
    p.f.store->repos.set({listed("Atlas")});
    // One redraw of the panel and one of its restore confirmation.
    EXPECT_EQ(p.f.main->pendingCount(), 2u);
    p.f.settle();

    const auto after = p.rows();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], secondRow.data());
    EXPECT_EQ(after[1], firstRow.data());
    EXPECT_TRUE(droppedRow.isNull());
    // The kept row names its file by its whole path now that another listed
    // path ends in the same name.
    EXPECT_EQ(qtText(Panel::restoreButton(after[1])->accessibleName()),
              "Restore one/readme.md as it was before it was deleted");
    // Tab and assistive technologies follow the shown order.
    QWidget* find = p.child<QWidget>("find");
    EXPECT_EQ(find->nextInFocusChain(), Panel::restoreButton(after[0]));
}

}  // namespace recover_view_tests
