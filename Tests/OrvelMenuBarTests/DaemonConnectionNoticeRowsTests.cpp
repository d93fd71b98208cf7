// The dropdown's two worker notices: the update-restart notice (passive) and
// the background-sync-down row with its "Fix" button.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/RepoListView/DaemonDownRow.hpp"
#include "OrvelMenuBar/RepoListView/UpgradeRestartNoticeRow.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/WidthHost.hpp"

namespace daemon_connection_notice_rows_tests {

using orvel::orvel_design::OrvelColors;
using orvel::orvel_menu_bar::DaemonDownRow;
using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::UpgradeRestartNoticeRow;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
using orvel::test_support::WidthHost;
namespace sm = orvel::sync_model;
using Notice = sm::DaemonConnectionNotice;

sm::RepoStatus project(const std::string& id) {
    return sm::RepoStatus{id, id, "/home/ada/" + id, sm::RepoSyncState::live(), std::nullopt, false, false};
}

QList<QPushButton*> buttonsOf(QWidget& widget) { return widget.findChildren<QPushButton*>(); }

class NoticeRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvel::test_support::offscreenApplication();
        OrvelMenuBarApp::reset();
    }
    void TearDown() override { OrvelMenuBarApp::reset(); }
};

// The update notice: the "info.circle" symbol in blue, title over caption,
// no button, read as one element by its label.
TEST_F(NoticeRowsTest, UpdateNoticeShowsTheInfoSymbolInBlueAndNoButton) {
    auto* row = new UpgradeRestartNoticeRow(Notice::restartToFinishUpdatePresentation());
    WidthHost host(row);
    EXPECT_EQ(row->symbol()->property("symbolName").toString().toStdString(), "info.circle");
    EXPECT_EQ(UpgradeRestartNoticeRow::symbolColor(row->copy), OrvelColors::status(sm::StatusColorHint::info));
    EXPECT_EQ(row->title()->text().toStdString(), "Restart your Mac to finish updating");
    EXPECT_EQ(row->caption()->text().toStdString(),
              "Quillbank was updated. Sync is paused until you restart, and your files are safe.");
    EXPECT_TRUE(buttonsOf(*row).empty());
    EXPECT_EQ(orvel::test_support::accessibleTree(*row),
              (std::vector<AccessibleElement>{
                  {QAccessible::StaticText,
                   "Restart your Mac to finish updating. Quillbank was updated. Sync is paused until you restart, "
                   "and your files are safe."}}));
    orvel::test_support::saveWidgetScreenshot(host.widget, "UpgradeRestartNoticeRow");
}

// The symbol's colour follows the notice's flag; the row never offers a fix,
// whatever the notice says.
TEST_F(NoticeRowsTest, UpdateNoticeColourFollowsTheNoticeAndNeverOffersAFix) {
    struct Case {
        const char* name;
        bool conflictColour;
        bool offersFix;
        QColor expected;
    };
    const std::vector<Case> cases{
        {"informational", false, false, OrvelColors::status(sm::StatusColorHint::info)},
        {"conflict colour, offering a fix", true, true, OrvelColors::conflict()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto copy = Notice::restartToFinishUpdatePresentation();
        copy.usesConflictColor = c.conflictColour;
        copy.offersFix = c.offersFix;
        UpgradeRestartNoticeRow row(copy);
        EXPECT_EQ(UpgradeRestartNoticeRow::symbolColor(row.copy), c.expected);
        EXPECT_TRUE(buttonsOf(row).empty());
    }
}

// The background-sync-down row: the red warning symbol and the "Fix"
// button; a screen reader reads the notice as one sentence and reaches the
// button apart, as "Restart background sync now".
TEST_F(NoticeRowsTest, DaemonDownRowShowsTheWarningAndTheFixButton) {
    StoreFixture f;
    auto* row = new DaemonDownRow(f.store, Notice::daemonDownPresentation());
    WidthHost host(row);
    EXPECT_EQ(row->symbol()->property("symbolName").toString().toStdString(), "exclamationmark.triangle.fill");
    ASSERT_NE(row->fixButton(), nullptr);
    EXPECT_EQ(row->fixButton()->text().toStdString(), "Fix");
    EXPECT_TRUE(row->fixButton()->isVisible());
    EXPECT_EQ(orvel::test_support::accessibleElements(*row),
              (std::vector<AccessibleElement>{
                  {QAccessible::StaticText,
                   "Background sync is not running. The drive may be stale until it restarts."},
                  {QAccessible::Button, "Restart background sync now"}}));
    orvel::test_support::saveWidgetScreenshot(host.widget, "DaemonDownRow");
}

// The row takes neither its symbol nor the fix offer from the notice: the
// warning and "Fix" show for any copy.
TEST_F(NoticeRowsTest, DaemonDownRowIgnoresTheNoticeSymbolAndFixOffer) {
    StoreFixture f;
    auto copy = Notice::restartToFinishUpdatePresentation();  // info symbol, no fix offered
    DaemonDownRow row(f.store, copy);
    EXPECT_EQ(row.symbol()->property("symbolName").toString().toStdString(), "exclamationmark.triangle.fill");
    EXPECT_EQ(buttonsOf(row).size(), 1);
}

// Whether the drawn symbol holds an opaque pixel of `colour`.
bool drawnIn(const QLabel& symbol, const QColor& colour) {
    const QImage image = symbol.pixmap().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 255 && pixel.rgb() == colour.rgb()) return true;
        }
    }
    return false;
}

// The symbols as drawn: the update notice's "info.circle" in the colour of
// the informational hint (blue), the background-sync-down row's warning in
// the conflict colour (red), whatever copy the row is given.
TEST_F(NoticeRowsTest, EachNoticeDrawsItsSymbolInItsColour) {
    StoreFixture f;
    const QColor blue = OrvelColors::status(sm::StatusColorHint::info);
    const QColor red = OrvelColors::conflict();
    ASSERT_NE(blue.rgb(), red.rgb());
    struct Case {
        const char* name;
        std::function<QWidget*()> make;
        std::function<QLabel*(QWidget*)> symbol;
        QColor colour;
        QColor notColour;
    };
    const auto upgradeSymbol = [](QWidget* row) { return static_cast<UpgradeRestartNoticeRow*>(row)->symbol(); };
    const auto downSymbol = [](QWidget* row) { return static_cast<DaemonDownRow*>(row)->symbol(); };
    const std::vector<Case> cases{
        {"update notice", [] { return new UpgradeRestartNoticeRow(Notice::restartToFinishUpdatePresentation()); },
         upgradeSymbol, blue, red},
        {"background sync down", [&] { return new DaemonDownRow(f.store, Notice::daemonDownPresentation()); },
         downSymbol, red, blue},
        {"background sync down, given the update copy",
         [&] { return new DaemonDownRow(f.store, Notice::restartToFinishUpdatePresentation()); }, downSymbol, red,
         blue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* row = c.make();
        WidthHost host(row);
        const QLabel* symbol = c.symbol(row);
        ASSERT_FALSE(symbol->pixmap().isNull());
        EXPECT_TRUE(drawnIn(*symbol, c.colour)) << "no opaque pixel in " << c.colour.name().toStdString();
        EXPECT_FALSE(drawnIn(*symbol, c.notColour)) << "drawn in " << c.notColour.name().toStdString();
        EXPECT_EQ(symbol->width(), 18);
    }
}

// "Fix" runs the installed drive repair at once, before the store's live
// status is touched, then reconnects the store in a later turn; with no
// repair installed (a demonstration runtime) it only reconnects.
TEST_F(NoticeRowsTest, FixRunsTheRepairThenReconnects) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "repair installed" : "no repair installed");
        OrvelMenuBarApp::reset();
        StoreFixture f;
        f.scripted->script("sync.status", std::vector{project("a")});
        f.store->start();
        f.settle();
        const auto live = f.store->token;
        ASSERT_NE(live, nullptr);

        std::vector<std::string> order;
        if (installed) {
            OrvelMenuBarApp::reconcileDrive = [&] {
                order.push_back(live->isCancelled() ? "repair after the reconnect" : "repair");
            };
        }
        DaemonDownRow row(f.store, Notice::daemonDownPresentation());
        f.scripted->script("sync.status", std::vector{project("b")});
        row.fixButton()->click();
        EXPECT_FALSE(live->isCancelled()) << "the click returns before the reconnect";
        f.settle();
        EXPECT_TRUE(live->isCancelled());
        ASSERT_NE(f.store->token, nullptr);
        EXPECT_NE(f.store->token, live);
        ASSERT_EQ(f.store->repos->size(), 1u);
        EXPECT_EQ(f.store->repos->front().repoID, "b");
        EXPECT_EQ(order, installed ? std::vector<std::string>{"repair"} : std::vector<std::string>{});
    }
}

// "Fix" is a push button reached and pressed from the keyboard.
TEST_F(NoticeRowsTest, FixAnswersTheSpaceKey) {
    StoreFixture f;
    int repairs = 0;
    OrvelMenuBarApp::reconcileDrive = [&] { ++repairs; };
    auto* row = new DaemonDownRow(f.store, Notice::daemonDownPresentation());
    WidthHost host(row);
    row->fixButton()->setFocus();
    QTest::keyClick(row->fixButton(), Qt::Key_Space);
    f.settle();
    EXPECT_EQ(repairs, 1);
}

}  // namespace daemon_connection_notice_rows_tests
