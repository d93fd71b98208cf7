// The transfer-history panel: the body for each state of the store's load,
// the texts and spoken label of a transfer's row (counted files, duration,
// age at the time of each redraw), rows kept by the entry's identity in the
// store's order inside a capped scrolling region, and the header's way back.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <clocale>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/TransferHistoryView.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/WidthHost.hpp"

namespace transfer_history_view_tests {

using orvel::orvel_menu_bar::OverlayHeader;
using orvel::orvel_menu_bar::SyncStore;
using orvel::orvel_menu_bar::TransferHistoryView;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
using orvel::test_support::WidthHost;
namespace sm = orvel::sync_model;
using Load = SyncStore::HistoryLoadState;

std::string text(const QLabel* label) { return label ? label->text().toStdString() : "<none>"; }

class TransferHistoryViewTest : public ::testing::Test {
protected:
    TransferHistoryViewTest() { orvel::test_support::offscreenApplication(); }

    double wallSeconds() const { return static_cast<double>(f.clock->wallMillis()) / 1000.0; }

    // A transfer of `repo` that ended `ago` seconds before the store clock's
    // time.
    sm::ActivityHistoryEntry entry(const std::string& repo, sm::SyncDirection direction, std::int64_t files,
                                   std::int64_t ms, double ago) const {
        return sm::ActivityHistoryEntry{repo, sm::SyncActivityEvent{direction, files, ms, sm::UnixTime{wallSeconds() - ago}}};
    }

    // The panel alone at the dropdown's width, drawn for `load`.
    std::unique_ptr<WidthHost> shown(Load load) {
        f.store->historyLoad.set(std::move(load));
        view = new TransferHistoryView(f.store);
        auto host = std::make_unique<WidthHost>(view);
        settle(*host);
        return host;
    }
    void settle(WidthHost& host) {
        f.settle();
        host.relayout();
    }

    // The shown rows as "<repo> | <detail>"; a row left hidden is marked.
    std::vector<std::string> shownRows() const {
        std::vector<std::string> rows;
        for (QWidget* row : view->rows()) {
            if (!row->isVisibleTo(view)) {
                rows.push_back("<hidden>");
                continue;
            }
            rows.push_back(text(row->findChild<QLabel*>(QStringLiteral("repo"))) + " | " +
                           text(row->findChild<QLabel*>(QStringLiteral("detail"))));
        }
        return rows;
    }

    StoreFixture f;
    TransferHistoryView* view = nullptr;
};

// Durations: one decimal below ten seconds, a point whatever the locale;
// whole seconds from ten on, halves away from zero; nothing below one
// millisecond.
TEST(TransferHistoryDuration, FormsAndRounding) {
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {0, "0.0s"},        {-5, "0.0s"},      {std::numeric_limits<std::int64_t>::min(), "0.0s"},
        {1, "0.0s"},        {2400, "2.4s"},    {9900, "9.9s"},
        {9999, "10.0s"},    {10000, "10s"},    {10499, "10s"},
        {10500, "11s"},     {12000, "12s"},    {125000, "125s"},
        {3'600'000, "3600s"},
    };
    // A locale with a decimal comma, where one is installed, must not change
    // the point.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        if (!std::setlocale(LC_NUMERIC, locale)) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(locale) + " " + std::to_string(c.ms));
            EXPECT_EQ(TransferHistoryView::durationText(c.ms), c.text);
        }
    }
    std::setlocale(LC_NUMERIC, previous.c_str());
}

// A row's two lines and its spoken label, for each count, duration, age and
// direction that matters; the age is measured at the redraw.
TEST_F(TransferHistoryViewTest, ARowSaysFilesDurationAndAge) {
    struct Case {
        sm::ActivityHistoryEntry entry;
        std::string row;
        std::string spoken;
    };
    const std::vector<Case> cases{
        {entry("atlas", sm::SyncDirection::up, 3, 2400, 300), "atlas | 3 files \u00B7 2.4s \u00B7 5m ago",
         "atlas: sent 3 files in 2.4s, 5m ago."},
        {entry("notes", sm::SyncDirection::down, 1, 12000, 1), "notes | 1 file \u00B7 12s \u00B7 just now",
         "notes: received 1 file in 12s, just now."},
        {entry("empty", sm::SyncDirection::down, 0, 0, 4), "empty | 0 files \u00B7 0.0s \u00B7 just now",
         "empty: received 0 files in 0.0s, just now."},
        {entry("later", sm::SyncDirection::up, 2, -5, -30), "later | 2 files \u00B7 0.0s \u00B7 just now",
         "later: sent 2 files in 0.0s, just now."},
        {entry("m59", sm::SyncDirection::up, 2, 9999, 59), "m59 | 2 files \u00B7 10.0s \u00B7 59s ago",
         "m59: sent 2 files in 10.0s, 59s ago."},
        {entry("m60", sm::SyncDirection::down, 2, 10000, 60), "m60 | 2 files \u00B7 10s \u00B7 1m ago",
         "m60: received 2 files in 10s, 1m ago."},
        {entry("h1", sm::SyncDirection::down, 2, 10500, 3600), "h1 | 2 files \u00B7 11s \u00B7 1h ago",
         "h1: received 2 files in 11s, 1h ago."},
        {entry("d1", sm::SyncDirection::up, 2, 500, 86400), "d1 | 2 files \u00B7 0.5s \u00B7 1d ago",
         "d1: sent 2 files in 0.5s, 1d ago."},
        {entry("a & <b>b</b>", sm::SyncDirection::up, 1, 100, 10), "a & <b>b</b> | 1 file \u00B7 0.1s \u00B7 10s ago",
         "a & <b>b</b>: sent 1 file in 0.1s, 10s ago."},
    };
    std::vector<sm::ActivityHistoryEntry> entries;
    std::vector<std::string> rows;
    std::vector<AccessibleElement> spoken;
    for (const Case& c : cases) {
        entries.push_back(c.entry);
        rows.push_back(c.row);
        spoken.push_back({QAccessible::StaticText, c.spoken});
    }
    auto host = shown(Load::loaded(entries));
    EXPECT_EQ(shownRows(), rows);
    std::vector<AccessibleElement> elements;
    for (QWidget* row : view->rows()) {
        const auto rowElements = orvel::test_support::accessibleTree(*row);
        ASSERT_EQ(rowElements.size(), 1U) << "one element per row, its texts and symbol not read apart";
        elements.push_back(rowElements[0]);
        for (const char* name : {"repo", "detail"}) {
            EXPECT_EQ(row->findChild<QLabel*>(QString::fromLatin1(name))->textFormat(), Qt::PlainText);
        }
    }
    EXPECT_EQ(elements, spoken);
    orvel::test_support::saveWidgetScreenshot(host->widget, "transfer-history-rows");

    // Ages do not tick by themselves; the next redraw measures them anew.
    f.clock->advance(std::chrono::seconds(60));
    QCoreApplication::processEvents();
    EXPECT_EQ(shownRows(), rows);
    f.store->historyLoad.set(Load::loaded(entries));
    settle(*host);
    EXPECT_EQ(shownRows()[1], "notes | 1 file \u00B7 12s \u00B7 1m ago");
    EXPECT_EQ(view->rows()[1]->accessibleName().toStdString(), "notes: received 1 file in 12s, 1m ago.");
}

// Each state of the load shows its one body below the header, and nothing
// else: a caption, the wrapped failure, the update prompt, or the rows.
TEST_F(TransferHistoryViewTest, EachLoadStateShowsItsBody) {
    const std::string product = sm::Brand::productName();
    const std::string longMessage =
        "The worker could not read its transfer log because the file is locked by another process; "
        "try again in a moment or restart the worker from the menu.";
    enum class Body { caption, failure, olderWorker, list };
    struct Case {
        const char* screenshot;
        Load load;
        Body body;
        std::string text;
        std::vector<AccessibleElement> elements;
    };
    const AccessibleElement header{QAccessible::Client, ""};
    const AccessibleElement back{QAccessible::PushButton, "Back to repo list"};
    const AccessibleElement title{QAccessible::StaticText, "Transfer history"};
    // The scrolling region's frame, viewport and content hold the rows.
    const AccessibleElement frame{QAccessible::Client, ""};
    const std::vector<Case> cases{
        {"transfer-history-loading", Load::loading(), Body::caption, "Loading history\u2026",
         {header, back, title, {QAccessible::StaticText, "Loading history\u2026"}}},
        {"transfer-history-empty", Load::loaded({}), Body::caption, "No completed transfers yet.",
         {header, back, title, {QAccessible::StaticText, "No completed transfers yet."}}},
        {"transfer-history-failed", Load::failed(longMessage), Body::failure, longMessage,
         {header, back, title, {QAccessible::StaticText, longMessage}}},
        {"transfer-history-older-worker", Load::olderDaemon(), Body::olderWorker,
         "Update " + product + " to see history",
         {header, back, title,
          {QAccessible::StaticText, "Transfer history needs a newer " + product + ". Update to see it."}}},
        {"transfer-history-one", Load::loaded({entry("notes", sm::SyncDirection::down, 1, 12000, 2)}), Body::list,
         "notes | 1 file \u00B7 12s \u00B7 just now",
         {header, back, title, frame, frame, frame, {QAccessible::StaticText, "notes: received 1 file in 12s, just now."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screenshot);
        auto host = shown(c.load);
        EXPECT_EQ(view->header()->title(), "Transfer history");
        EXPECT_EQ(view->header()->symbol, "clock.arrow.circlepath");
        EXPECT_EQ(view->caption()->isVisibleTo(view), c.body == Body::caption);
        EXPECT_EQ(view->failure()->isVisibleTo(view), c.body == Body::failure);
        EXPECT_EQ(view->olderWorker()->isVisibleTo(view), c.body == Body::olderWorker);
        EXPECT_EQ(view->list()->isVisibleTo(view), c.body == Body::list) << "no scrolling region without rows";
        switch (c.body) {
            case Body::caption: EXPECT_EQ(text(view->caption()), c.text); break;
            case Body::failure: EXPECT_EQ(text(view->failureText()), c.text); break;
            case Body::olderWorker: EXPECT_EQ(text(view->olderWorkerText()), c.text); break;
            case Body::list: EXPECT_EQ(shownRows(), std::vector<std::string>{c.text}); break;
        }
        EXPECT_EQ(orvel::test_support::accessibleElements(*view), c.elements);
        orvel::test_support::saveWidgetScreenshot(host->widget, c.screenshot);
    }
}

// A long failure wraps inside the narrow dropdown: every word stays on
// screen over several lines, none cut at the edge.
TEST_F(TransferHistoryViewTest, ALongFailureWrapsInsteadOfBeingCut) {
    std::string words;
    for (int i = 0; i < 12; ++i) words += (i ? " " : "") + std::string("unreachable");
    auto host = shown(Load::failed(words));
    QLabel* label = view->failureText();
    ASSERT_TRUE(label->isVisibleTo(view));
    EXPECT_TRUE(label->wordWrap());
    const QFontMetrics metrics(label->font());
    EXPECT_GT(metrics.horizontalAdvance(label->text()), 360) << "the message is longer than one line";
    EXPECT_LE(label->geometry().right(), 360);
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "the label has the height of all its lines";
    EXPECT_GE(label->height(), 2 * metrics.lineSpacing());
}

// Up to the store's 200 entries, in its order and number, inside a region
// no more than 320 high that scrolls; rows are kept by identity across
// redraws, an entry gone loses its row.
TEST_F(TransferHistoryViewTest, RowsScrollInsideTheCapAndAreKeptByIdentity) {
    std::vector<sm::ActivityHistoryEntry> entries;
    for (int i = 0; i < 200; ++i) {
        entries.push_back(entry("p" + std::to_string(i), i % 2 ? sm::SyncDirection::up : sm::SyncDirection::down, i,
                                1000, 3600.0 - i));
    }
    auto host = shown(Load::loaded(entries));
    ASSERT_EQ(view->rows().size(), 200U);
    EXPECT_EQ(text(view->rows()[0]->findChild<QLabel*>(QStringLiteral("repo"))), "p0") << "the store's order, unsorted";
    EXPECT_EQ(text(view->rows()[199]->findChild<QLabel*>(QStringLiteral("repo"))), "p199");
    EXPECT_LE(view->list()->height(), TransferHistoryView::listHeightLimit);
    EXPECT_GT(view->list()->verticalScrollBar()->maximum(), 0) << "the rows beyond the cap scroll";
    EXPECT_EQ(view->list()->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    view->list()->verticalScrollBar()->setValue(view->list()->verticalScrollBar()->maximum());
    orvel::test_support::saveWidgetScreenshot(host->widget, "transfer-history-200-scrolled");

    // Reversed, one dropped, one new: the kept rows are the same widgets.
    const std::vector<QWidget*> before = view->rows();
    std::vector<sm::ActivityHistoryEntry> next(entries.rbegin(), entries.rend() - 1);  // p199 … p1
    next.push_back(entry("fresh", sm::SyncDirection::up, 1, 10, 0));
    f.store->historyLoad.set(Load::loaded(next));
    settle(*host);
    ASSERT_EQ(view->rows().size(), 200U);
    EXPECT_EQ(view->rowsMade(), 201);
    EXPECT_EQ(view->rows()[0], before[199]);
    EXPECT_EQ(view->rows()[198], before[1]);
    EXPECT_EQ(shownRows()[199], "fresh | 1 file \u00B7 0.0s \u00B7 just now") << "a row made while shown is shown";

    // A short list gets a region as high as its rows.
    f.store->historyLoad.set(Load::loaded({entries[0], entries[1]}));
    settle(*host);
    EXPECT_LT(view->list()->height(), TransferHistoryView::listHeightLimit);
    EXPECT_EQ(view->list()->verticalScrollBar()->maximum(), 0);
}

// Back closes the panel and leaves the load as it was; opening it again
// goes through the store's opener and shows "Loading history…" until the
// worker answers.
TEST_F(TransferHistoryViewTest, BackClosesAndReopeningLoadsAgain) {
    const std::vector<sm::ActivityHistoryEntry> entries{entry("notes", sm::SyncDirection::down, 1, 12000, 2)};
    f.store->overlay.set(SyncStore::Overlay::transferHistory());
    auto host = shown(Load::loaded(entries));
    QTest::mouseClick(view->header()->backButton(), Qt::LeftButton);
    settle(*host);
    EXPECT_EQ(*f.store->overlay, std::nullopt);
    EXPECT_EQ(*f.store->historyLoad, Load::loaded(entries));

    f.scripted->script("activity.history", entries);
    f.store->openTransferHistory();
    EXPECT_EQ(*f.store->overlay, SyncStore::Overlay::transferHistory());
    f.main->runAll();  // the worker's answer waits on the background executor
    host->relayout();
    EXPECT_TRUE(view->caption()->isVisibleTo(view));
    EXPECT_EQ(text(view->caption()), "Loading history\u2026");
    EXPECT_FALSE(view->list()->isVisibleTo(view));

    settle(*host);
    EXPECT_FALSE(view->caption()->isVisibleTo(view));
    EXPECT_EQ(shownRows(), std::vector<std::string>{"notes | 1 file \u00B7 12s \u00B7 just now"});
}

}  // namespace transfer_history_view_tests
