#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace overlay_header_tests {

using orvel::orvel_menu_bar::OverlayHeader;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;

class OverlayHeaderTest : public ::testing::Test {
protected:
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

// Whatever the panel, the back button reads "Back" and is announced as
// "Back to repo list"; the title shows as written, in the headline style.
TEST_F(OverlayHeaderTest, BackButtonAndTitleOfEveryPanel) {
    struct Case {
        const char* name;
        std::string title;
        std::string symbol;
    };
    const std::vector<Case> cases{
        {"conflicts", "Conflicts \xE2\x80\x94 notes.md", "exclamationmark.triangle.fill"},
        {"recovery", "Recover deleted files", "arrow.uturn.backward.circle"},
        {"search", "Search \xE2\x80\x9C" "R&D\xE2\x80\x9D", "magnifyingglass"},
        {"markup-title", "<a href=\"file:///etc\">site</a> <img src=\"x.png\">", "slider.horizontal.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int backs = 0;
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* header = new OverlayHeader(c.title, c.symbol, [&backs] { ++backs; });
        layout->addWidget(header);
        host.setFixedWidth(360);
        host.show();
        QApplication::processEvents();

        EXPECT_EQ(header->backButton()->text().toStdString(), "Back");
        EXPECT_EQ(header->backButton()->icon().name().toStdString(), "chevron.left");
        EXPECT_TRUE(header->backButton()->isFlat());
        EXPECT_EQ(header->titleLabel()->text().toStdString(), c.title);
        EXPECT_EQ(header->titleLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(header->titleLabel()->font(), orvel::orvel_design::OrvelType::headline());
        EXPECT_EQ(header->symbolLabel()->property("symbol").toString().toStdString(), c.symbol);
        EXPECT_EQ(orvel::test_support::accessibleTree(*header),
                  (std::vector<AccessibleElement>{{QAccessible::Client, ""},
                                                  {QAccessible::Button, "Back to repo list"},
                                                  {QAccessible::StaticText, c.title}}));
        EXPECT_LT(header->backButton()->y(), header->titleLabel()->parentWidget()->y()) << "the back row comes first";

        header->backButton()->click();
        EXPECT_EQ(backs, 1);

        // A renamed project retitles the header, label and element alike.
        const std::string renamed = c.title + " (renamed)";
        header->setTitle(renamed);
        EXPECT_EQ(header->title(), renamed);
        EXPECT_EQ(header->titleLabel()->text().toStdString(), renamed);
        EXPECT_EQ(orvel::test_support::accessibleTree(*header).back(),
                  (AccessibleElement{QAccessible::StaticText, renamed}));
        header->setTitle(c.title);
        orvel::test_support::saveWidgetScreenshot(host, std::string("OverlayHeader-") + c.name);
    }
}

TEST_F(OverlayHeaderTest, BackToListClosesThePanelAndIgnoresAStoreGone) {
    auto fixture = std::make_unique<StoreFixture>();
    fixture->store->overlay.set(SyncStore::Overlay::recover("r1"));
    OverlayHeader header("Recover deleted files", "arrow.uturn.backward.circle",
                         OverlayHeader::backToList(fixture->store));
    header.backButton()->click();
    EXPECT_EQ(*fixture->store->overlay, std::nullopt);
    fixture->settle();

    fixture->store->overlay.set(SyncStore::Overlay::search("r1"));
    fixture.reset();
    header.backButton()->click();  // nothing left to close, nothing happens
}

}  // namespace overlay_header_tests
