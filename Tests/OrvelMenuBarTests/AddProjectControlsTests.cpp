/*
 * Checks the add and clone controls against a scripted store and a recording desktop. The look and
 * layout tests place the controls in a WidthHost through shown(); the tests of adding mostly make
 * them bare and follow one path: a press asks the desktop for a folder, a chosen folder starts a
 * task, the task calls repo.add and the store's list and addingRepo change. Work started by a
 * press is finished by settle(), so checks made before it see what was merely queued, and checks
 * after it see the result.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPoint>
#include <QPointer>
#include <QProgressBar>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/RepoListView/AddProjectControls.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/WidthHost.hpp"

namespace add_project_controls_tests {

using orvel::orvel_menu_bar::AddProjectButton;
using orvel::orvel_menu_bar::AddProjectControls;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
using orvel::test_support::WidthHost;
using FolderRequest = orvel::platform::workspace::RecordingDesktopWorkspace::FolderRequest;
namespace sm = orvel::sync_model;

sm::RepoStatus project(const std::string& id, const std::string& path) {
    return sm::RepoStatus{id, id, path, sm::RepoSyncState::live(), std::nullopt, false, false};
}

class AddProjectControlsTest : public ::testing::Test {
protected:
    // Widgets can be made only once the application object exists, so this comes before the test
    // bodies that build them.
    void SetUp() override { orvel::test_support::offscreenApplication(); }

    // The controls alone at the dropdown's width, drawn.
    AddProjectControls* shown(bool compact) {
        // A second call replaces the host of the first, so a test that compares two forms has to
        // read its numbers out before calling again.
        auto* controls = new AddProjectControls(f.store, compact);
        host = std::make_unique<WidthHost>(controls);
        // The store's pending changes come first, so that the layout is computed for the state
        // they leave.
        f.settle();
        host->relayout();
        return controls;
    }

    // Declared before the host and therefore destroyed after it: the hosted controls still have
    // their store while they go.
    StoreFixture f;
    std::unique_ptr<WidthHost> host;
};

TEST_F(AddProjectControlsTest, ShowsBothControlsWithTheirTextsSymbolsAndAccessibilityLabels) {
    AddProjectControls* controls = shown(false);
    struct Expected {
        AddProjectButton* button;
        std::string title;
        std::string symbol;
    };
    const std::vector<Expected> expected = {
        {controls->addButton(), "Add a project\xE2\x80\xA6", "folder.badge.plus"},
        {controls->cloneButton(), "Clone from Quillbank\xE2\x80\xA6", "square.and.arrow.down.on.square"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.title);
        EXPECT_EQ(e.button->titleLabel()->text().toStdString(), e.title);
        EXPECT_EQ(e.button->symbol().toStdString(), e.symbol);
        EXPECT_EQ(e.button->titleLabel()->font(), orvel::orvel_design::OrvelType::body());
    }
    // The list is compared whole, so a title or symbol exposed as an element of its own would be
    // one entry too many.
    EXPECT_EQ(orvel::test_support::accessibleElements(*controls),
              (std::vector<AccessibleElement>{
                  {QAccessible::Button, "Add a project from a folder on this Mac"},
                  {QAccessible::Button, "Clone a project from Quillbank into a folder on this Mac"},
              }))
        << "one button each, symbols and titles not read apart";
    EXPECT_EQ(AddProjectControls::addMessage(),
              "Choose a project folder to version with " + sm::Brand::productName() + ".");
}

TEST_F(AddProjectControlsTest, AnAddInProgressDisablesBothAndShowsTheIndicatorOnTheAddControlOnly) {
    struct Case {
        const char* name;
        bool adding;
        bool addEnabled;
        bool progressShown;
    };
    const Case cases[] = {
        {"idle", false, true, false},
        {"adding", true, false, true},
    };
    AddProjectControls* controls = shown(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set by hand, without an add behind it: the controls have to follow the store's flag,
        // whoever raised it. The same controls go through both cases, so the second one also
        // checks the change from idle to adding.
        f.store->addingRepo.set(c.adding);
        f.settle();
        host->relayout();
        EXPECT_EQ(controls->addButton()->isEnabled(), c.addEnabled);
        EXPECT_FALSE(controls->cloneButton()->isEnabled()) << "the clone control is never offered";
        // The indicator exists in the idle state too and is only hidden; the clone control has
        // none, so its progress() is null.
        ASSERT_NE(controls->addButton()->progress(), nullptr);
        EXPECT_EQ(controls->addButton()->progress()->isVisible(), c.progressShown);
        EXPECT_EQ(controls->cloneButton()->progress(), nullptr) << "the clone control has no indicator";
        orvel::test_support::saveWidgetScreenshot(host->widget, std::string("add-project-controls-") + c.name);
    }
}

TEST_F(AddProjectControlsTest, CompactAndRegularFormsDifferOnlyInTheSpaceBetweenTheControls) {
    struct Measure {
        int gap;
        int addHeight;
        int cloneHeight;
        int width;
    };
    // Returns plain numbers and no pointers, because the next call to shown() replaces the widgets
    // measured here.
    auto measure = [&](bool compact) {
        AddProjectControls* controls = shown(compact);
        orvel::test_support::saveWidgetScreenshot(host->widget,
                                                  compact ? "add-project-controls-compact" : "add-project-controls-regular");
        const QRect add = controls->addButton()->geometry();
        const QRect clone = controls->cloneButton()->geometry();
        // QRect::bottom() is one less than top plus height. With the add control at top 0 and
        // height 28, bottom is 27, and a clone control at top 30 gives a gap of 30 - 27 - 1 = 2.
        return Measure{clone.top() - add.bottom() - 1, add.height(), clone.height(), add.width()};
    };
    const Measure compact = measure(true);
    const Measure regular = measure(false);
    EXPECT_EQ(compact.gap, AddProjectControls::compactSpacing);
    EXPECT_EQ(regular.gap, AddProjectControls::regularSpacing);
    // The checks above tie the layout to the constants; these two pin the constants themselves, so
    // a changed value does not pass unnoticed.
    EXPECT_EQ(AddProjectControls::compactSpacing, 2);
    EXPECT_EQ(AddProjectControls::regularSpacing, 6);
    EXPECT_EQ(compact.addHeight, regular.addHeight);
    EXPECT_EQ(compact.cloneHeight, regular.cloneHeight);
    EXPECT_EQ(compact.width, regular.width);
}

TEST_F(AddProjectControlsTest, TheWholeRowTakesTheClick) {
    AddProjectControls* controls = shown(true);
    AddProjectButton* add = controls->addButton();
    const QRect row = add->rect();
    // Near the left edge, over the title and near the right edge. childAt() passes over children
    // that are transparent for the mouse, so null over the title means the label lets the click
    // through to the button.
    for (const QPoint point : {QPoint(row.left() + 9, row.center().y()), add->titleLabel()->geometry().center(),
                               QPoint(row.right() - 2, row.center().y())}) {
        SCOPED_TRACE(point.x());
        EXPECT_EQ(add->childAt(point), nullptr) << "no child takes the mouse in the row";
    }
}

TEST_F(AddProjectControlsTest, PressingAddAsksForAFolderAndAddsOnlyAChosenOne) {
    struct Case {
        const char* name;
        // What the folder chooser returns; nullopt stands for a cancelled dialog.
        std::optional<std::string> chosen;
        bool adds;
        bool byKeyboard;
    };
    const Case cases[] = {
        {"cancelled", std::nullopt, false, false},
        {"no path", std::string(), false, false},
        {"chosen", std::string("/home/me/project"), true, false},
        {"chosen, Space on the focused control", std::string("/home/me/project"), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store and desktop for each case, so that recorded requests and calls from one
        // case do not count in the next.
        StoreFixture g;
        // Scripted for the cancelled case as well: an add started by mistake would succeed and
        // show up in the project list.
        g.scripted->script("repo.add", project("p", "/home/me/project"));
        g.desktop->setChosenFolder(c.chosen);
        AddProjectControls controls(g.store, false);
        g.settle();
        std::vector<bool> flags;
        // Collects changes only: the expected lists hold no entry for the value at the time of
        // subscribing, so a finished add reads true, false.
        const auto watch = g.store->addingRepo.subscribe([&](bool adding) { flags.push_back(adding); });

        if (c.byKeyboard) {
            QTest::keyClick(controls.addButton(), Qt::Key_Space);
        } else {
            QTest::mouseClick(controls.addButton(), Qt::LeftButton);
        }

        // The chooser is asked in every case, cancelled or not, and exactly once.
        EXPECT_EQ(g.desktop->folderRequests(),
                  (std::vector<FolderRequest>{{"Add", AddProjectControls::addMessage()}}))
            << "one modal folder chooser";
        if (!c.adds) {
            // Has to be read before settle(), which would run a wrongly started task and leave
            // nothing pending to see.
            EXPECT_EQ(g.main->pendingCount(), 0u) << "no task started";
            EXPECT_TRUE(flags.empty()) << "addingRepo untouched";
        }
        g.settle();
        const auto adds = g.scripted->calls("repo.add");
        if (c.adds) {
            ASSERT_EQ(adds.size(), 1u);
            // The path goes out as chosen, and repoID is sent as an explicit null, not left out.
            EXPECT_EQ(adds[0].arguments, (nlohmann::json{{"path", "/home/me/project"}, {"repoID", nullptr}}));
            EXPECT_EQ(flags, (std::vector<bool>{true, false}));
            ASSERT_EQ(g.store->repos->size(), 1u);
            EXPECT_EQ(g.store->repos->front().repoID, "p");
        } else {
            EXPECT_TRUE(adds.empty());
            EXPECT_TRUE(g.store->repos->empty());
            EXPECT_FALSE(*g.store->addingRepo);
            EXPECT_EQ(*g.store->lastError, std::nullopt) << "a cancel reports nothing";
        }
    }
}

// The folder dialog runs an event loop of its own: the dropdown may close
// (and its controls go) while it is open. The chosen folder is still added,
// and nothing of the controls is touched after the dialog returns.
TEST_F(AddProjectControlsTest, AChosenFolderIsAddedEvenWhenTheControlsWentWhileChoosing) {
    // The reply is scripted before the click, because the add runs only in the later settle(),
    // when the controls are gone.
    f.scripted->script("repo.add", project("p", "/home/me/project"));
    f.desktop->setChosenFolder(std::string("/home/me/project"));
    // Made without a parent, so the callback below is what deletes it; the QPointer turns null at
    // that moment.
    QPointer<AddProjectControls> controls = new AddProjectControls(f.store, false);
    f.settle();
    // Runs while the folder request is still open, which destroys the button in the middle of its
    // own click. Code after the request may use only what it holds itself, not members of the
    // controls.
    f.desktop->setWhileChoosing([&controls] { delete controls.data(); });
    controls->addButton()->click();
    // Also proves that the callback ran; otherwise the rest would test an ordinary add.
    EXPECT_TRUE(controls.isNull());
    f.settle();
    const auto adds = f.scripted->calls("repo.add");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].arguments, (nlohmann::json{{"path", "/home/me/project"}, {"repoID", nullptr}}));
}

TEST_F(AddProjectControlsTest, CloneNeverAddsTheChosenFolder) {
    // Handing the folder chosen "to clone into" to the add would version that
    // folder itself, perhaps the whole home.
    AddProjectControls* controls = shown(false);
    // A folder is ready, so if the clone control did ask and pass the answer on, the add would get
    // a real path and be recorded.
    f.desktop->setChosenFolder(std::string("/home/me"));
    AddProjectButton* clone = controls->cloneButton();

    // The control is disabled at this point, so Qt itself drops the mouse click, the key and
    // click().
    QTest::mouseClick(clone, Qt::LeftButton);
    clone->setFocus();
    QTest::keyClick(clone, Qt::Key_Space);
    clone->click();
    // Even offered by mistake, the control has nothing to run.
    clone->setEnabled(true);
    // Now enabled, the button does emit its click; that nothing follows can no longer be owed to
    // the disabled state.
    clone->click();
    QTest::mouseClick(clone, Qt::LeftButton);
    f.settle();

    EXPECT_TRUE(f.desktop->folderRequests().empty());
    EXPECT_EQ(f.scripted->callCount("repo.add"), 0u);
    EXPECT_FALSE(*f.store->addingRepo);
    EXPECT_TRUE(f.store->repos->empty());
}

TEST_F(AddProjectControlsTest, NoSecondAddWhileOneRuns) {
    AddProjectControls* controls = shown(false);
    f.desktop->setChosenFolder(std::string("/home/me/second"));
    // Raised directly in place of a running add; after settle() the add control is disabled.
    f.store->addingRepo.set(true);
    f.settle();

    QTest::mouseClick(controls->addButton(), Qt::LeftButton);
    controls->addButton()->click();
    f.settle();

    // The refusal comes before the chooser: nobody is asked for a folder that could not be added.
    EXPECT_TRUE(f.desktop->folderRequests().empty());
    EXPECT_EQ(f.scripted->callCount("repo.add"), 0u);
}

}  // namespace add_project_controls_tests
