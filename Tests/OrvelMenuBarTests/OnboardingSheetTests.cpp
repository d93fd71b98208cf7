/*
 * Drives the onboarding sheet through the store and reads back what it draws, first over a bare
 * panel and then inside the real dropdown. A test sets a checklist and the presentation flag on
 * the store, settles, and inspects the sheet's rows, footer, drive line or accessibility tree;
 * dismissing goes the other way, from a click or key to the store's flag. The drive line depends
 * on a folder under a temporary home directory, so the tests create and remove that folder instead
 * of relying on the machine. Without settling between a change and a check, the widgets may still
 * show the earlier state.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/AddProjectControls.hpp"
#include "OrvelMenuBar/RepoListView/OnboardingSheet.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace onboarding_sheet_tests {

using orvel::orvel_menu_bar::OnboardingSheet;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
using orvel::test_support::TemporaryRoots;
namespace sm = orvel::sync_model;

constexpr int dropdownWidth = 360;
constexpr int dropdownHeight = 720;

const std::string available = "Virtual Finder drive is available.";

// Built on each call, so the product name is read while a test runs and not during static
// initialization, where the order between source files is not fixed.
std::string unavailable() {
    return "The Finder drive isn't mounted yet. Your synced folder and menu bar still work. If it doesn't appear, "
           "check Drive in Finder in " +
           sm::Brand::productName() + " Setup.";
}

// A screenshot's file name for a case: letters and digits kept, the rest
// turned into "-".
std::string shotName(const std::string& prefix, std::string name) {
    for (char& ch : name) {
        // Each replaced character yields its own dash, so "stored available, no folder" becomes
        // "stored-available--no-folder". The cast is needed because isalnum has undefined behavior
        // for negative values, which a plain char can hold.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    }
    return prefix + name;
}

// Goes through the facts instead of setting steps by hand, so the step states come from the same
// derivation the model offers. For example, checklist(1, false, false) has the add step done and
// the other two open.
sm::OnboardingChecklist checklist(std::int64_t repos, bool edit, bool run, bool driveFlag = false) {
    return sm::OnboardingChecklist::from(sm::OnboardingFacts{repos, edit, run, driveFlag});
}

// A step row as drawn: identifier, title, detail, symbol, semibold title,
// accessibility name.
struct ShownStep {
    std::string id;
    std::string title;
    std::string detail;
    std::string symbol;
    bool semibold;
    std::string name;
    // Compares all six members, so a vector of rows matches only when order, texts, symbol, weight
    // and accessibility name agree.
    bool operator==(const ShownStep&) const = default;
};

// Lets GoogleTest print rows readably on a mismatch. The detail has no field of its own here, but
// the expected accessibility names end with it.
std::ostream& operator<<(std::ostream& out, const ShownStep& s) {
    return out << "{" << s.id << ", " << s.title << ", " << s.symbol << ", " << s.semibold << ", " << s.name << "}";
}

// A panel of the dropdown with something of its own behind the sheet.
class SheetTest : public ::testing::Test {
protected:
    // Puts two buttons behind the sheet, one of them already disabled, so a test can tell controls
    // the sheet disabled from those that were disabled before. The sheet is a child of the panel
    // but is not added to its layout, as it has to cover the panel rather than take a place in it.
    void SetUp() override {
        auto* layout = new QVBoxLayout(&panel);
        behind = new QPushButton(QStringLiteral("Behind"), &panel);
        disabledBehind = new QPushButton(QStringLiteral("Disabled behind"), &panel);
        disabledBehind->setEnabled(false);
        layout->addWidget(behind);
        layout->addWidget(disabledBehind);
        layout->addStretch(1);
        panel.setFixedSize(dropdownWidth, dropdownHeight);
        OnboardingSheet::Environment environment;
        // Points the drive lookup at the temporary home, the same place where mountDrive creates
        // its folder.
        environment.home = roots.home();
        // The control is parented to the widget the sheet passes in, which then owns it. Its
        // accessibility name is what the accessibility test expects to find among the add
        // controls.
        environment.encryptNewDrive = [](std::shared_ptr<SyncStore>, QWidget* parent) {
            auto* control = new QPushButton(QStringLiteral("Encrypt a new Drive\u2026"), parent);
            control->setAccessibleName(QStringLiteral("Encrypt a new Drive before adding files"));
            return static_cast<QWidget*>(control);
        };
        // Draws nothing in this build.
        environment.recoverDrive = [](std::shared_ptr<SyncStore>, QWidget*) { return static_cast<QWidget*>(nullptr); };
        sheet = new OnboardingSheet(f.store, environment, &panel);
        // A child widget counts as visible only when its window is shown too, so without this the
        // isVisible checks on the sheet would fail whatever the store says.
        panel.show();
        f.settle();
    }

    // Sets the checklist before the flag, so the sheet has its steps when it is presented. Calling
    // it again while the sheet is up replaces the checklist of the same sheet, which the table
    // tests rely on.
    void show(const sm::OnboardingChecklist& list) {
        f.store->onboarding.set(list);
        f.store->showOnboarding.set(true);
        settle();
    }
    // Lets the fixture finish first and then runs Qt's pending events, so that layout and geometry
    // changes caused by the store are in place before a check.
    void settle() {
        f.settle();
        QApplication::processEvents();
    }
    // Creates just an empty folder; the sheet's drive line needs nothing more to report the drive
    // as available.
    void mountDrive() { std::filesystem::create_directories(roots.home() / "Library/CloudStorage/Quillbank-Drive"); }

    std::vector<ShownStep> shownSteps() const {
        std::vector<ShownStep> steps;
        for (const auto& row : sheet->stepRows()) {
            // Reads the texts and font from the live widgets, not from the checklist, so the
            // result reflects what is drawn. Weights from DemiBold upward count as semibold.
            steps.push_back({row.id, row.title->text().toStdString(), row.detail->text().toStdString(),
                             row.symbolName, row.title->font().weight() >= QFont::DemiBold,
                             row.widget->accessibleName().toStdString()});
        }
        return steps;
    }

    TemporaryRoots roots{"orvel-onboarding"};
    // The application exists before any widget.
    QApplication& application = orvel::test_support::offscreenApplication();
    StoreFixture f;
    // Members are destroyed in reverse order, so the panel and its child sheet go before the store
    // fixture and the temporary directories they were built on.
    QWidget panel;
    // The panel owns these three widgets as their parent. The pointers are null until SetUp has
    // run and must not be deleted by a test.
    QPushButton* behind = nullptr;
    QPushButton* disabledBehind = nullptr;
    OnboardingSheet* sheet = nullptr;
};

TEST_F(SheetTest, PresentedWhileTheStoreShowsOnboardingAndModalForItsPanel) {
    EXPECT_FALSE(sheet->isPresented());
    EXPECT_FALSE(sheet->isVisible());
    // The starting state is checked first, so the later disabled state can only come from
    // presenting the sheet.
    EXPECT_TRUE(behind->isEnabled());

    show(checklist(0, false, false));
    EXPECT_TRUE(sheet->isPresented());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->geometry(), panel.rect()) << "covers the whole panel";
    EXPECT_FALSE(behind->isEnabled()) << "what is behind takes neither clicks nor focus";
    // The panel has no parent and is a window itself, so this condition rests on the sheet alone
    // not being one.
    EXPECT_FALSE(panel.isWindow() && sheet->isWindow()) << "a page inside the popup, not a window";

    panel.setFixedSize(dropdownWidth, dropdownHeight + 40);
    QApplication::processEvents();
    EXPECT_EQ(sheet->geometry(), panel.rect()) << "follows the panel's size";

    // Hidden by the store's own logic, not the button.
    f.store->showOnboarding.set(false);
    settle();
    EXPECT_FALSE(sheet->isPresented());
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(behind->isEnabled());
    EXPECT_FALSE(disabledBehind->isEnabled()) << "a control disabled on purpose stays disabled";
}

TEST_F(SheetTest, TheButtonAndEscapeDismissTheSheetInBothFooters) {
    // Escape is also sent to the add control, because a key press reaches the focused child before
    // the sheet. That case needs open steps, as the add controls are hidden once the first step is
    // done.
    struct Case {
        const char* name;
        sm::OnboardingChecklist list;
        bool escape;
        bool fromAddControl;
    };
    const Case cases[] = {
        {"open steps, button", checklist(0, false, false), false, false},
        {"open steps, Escape on the button", checklist(0, false, false), true, false},
        {"open steps, Escape on the add control", checklist(0, false, false), true, true},
        {"complete, button", checklist(1, true, true), false, false},
        {"complete, Escape", checklist(1, true, true), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One sheet serves all the cases, so from the second case on this also proves that a
        // dismissed sheet can be presented again.
        show(c.list);
        ASSERT_TRUE(sheet->isPresented());
        if (c.escape) {
            QWidget* target = c.fromAddControl ? static_cast<QWidget*>(sheet->addControls()->addButton())
                                               : static_cast<QWidget*>(sheet->button());
            QTest::keyClick(target, Qt::Key_Escape);
        } else {
            QTest::mouseClick(sheet->button(), Qt::LeftButton);
        }
        // Read before settling: the click or key must change the store's flag at once, while the
        // sheet's own hiding is checked after the redraw.
        EXPECT_FALSE(*f.store->showOnboarding);
        settle();
        EXPECT_FALSE(sheet->isPresented());
        EXPECT_TRUE(behind->isEnabled());
        EXPECT_TRUE(f.desktop->folderRequests().empty()) << "Escape never presses the add control";
    }
}

TEST_F(SheetTest, FooterFollowsWhetherEveryStepIsDone) {
    struct Case {
        const char* name;
        sm::OnboardingChecklist list;
        bool allSet;
        std::string title;
        std::string a11y;
    };
    // The footer turns to "Done" only when no step is open, so one open step out of three keeps
    // "Maybe later". A checklist without steps has nothing open and therefore counts as complete.
    const Case cases[] = {
        {"nothing done", checklist(0, false, false), false, "Maybe later", "Dismiss onboarding for now"},
        {"one step open", checklist(1, true, false), false, "Maybe later", "Dismiss onboarding for now"},
        {"all done", checklist(1, true, true), true, "Done", "Finish onboarding"},
        {"no steps", sm::OnboardingChecklist{}, true, "Done", "Finish onboarding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.list);
        EXPECT_EQ(sheet->completeStatus()->isVisible(), c.allSet);
        EXPECT_EQ(sheet->button()->text().toStdString(), c.title);
        EXPECT_EQ(sheet->button()->accessibleName().toStdString(), c.a11y);
    }
}

TEST_F(SheetTest, StepsShowTheirStateAndTheAddControlsOnlyWhileTheFirstStepIsOpen) {
    const std::string addDetail =
        "Pick a folder on your Mac (or clone from Quillbank). Orvel starts versioning it instantly.";
    const std::string editDetail =
        "Change a file in the project. Orvel snapshots it automatically \xE2\x80\x94 no commit, no stage.";
    const std::string runDetail = "Open the timeline. Your edits show up as a milestone you can travel back to.";
    // Gives the expected row for a step: an open one has the plain circle and a semibold title, a
    // done one the filled check mark and a lighter title. The accessibility name joins title,
    // state and detail, as in "Make an edit: not yet. " followed by the detail.
    auto step = [](const std::string& id, const std::string& title, const std::string& detail, bool done) {
        return ShownStep{id,
                         title,
                         detail,
                         done ? "checkmark.circle.fill" : "circle",
                         !done,
                         title + ": " + (done ? "done" : "not yet") + ". " + detail};
    };
    struct Case {
        const char* name;
        sm::OnboardingChecklist list;
        std::vector<bool> done;
        bool addShown;
    };
    // The same identifiers in another order: the current step is "edit".
    sm::OnboardingChecklist reordered = checklist(0, false, false);
    // Puts "edit" first while "add" is still open in second place. The add controls must then stay
    // hidden, which shows that being open is not enough: the step must also be the current one.
    std::swap(reordered.steps[0], reordered.steps[1]);
    const Case cases[] = {
        {"nothing done", checklist(0, false, false), {false, false, false}, true},
        {"project added, later steps open", checklist(1, false, false), {true, false, false}, false},
        {"edit seen", checklist(1, true, false), {true, true, false}, false},
        {"all done", checklist(1, true, true), {true, true, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases run in order of progress on one presented sheet, so rows drawn for an earlier
        // case have to take on the new state.
        show(c.list);
        orvel::test_support::saveWidgetScreenshot(panel, shotName("onboarding-sheet-steps-", c.name));
        EXPECT_EQ(shownSteps(), (std::vector<ShownStep>{
                                    step("add", "Add a project", addDetail, c.done[0]),
                                    step("edit", "Make an edit", editDetail, c.done[1]),
                                    step("run", "See your first run", runDetail, c.done[2]),
                                }));
        EXPECT_EQ(sheet->addSection()->isVisible(), c.addShown);
    }

    show(reordered);
    ASSERT_EQ(sheet->stepRows().size(), 3u);
    EXPECT_EQ(sheet->stepRows()[0].id, "edit") << "the checklist's order";
    EXPECT_FALSE(sheet->addSection()->isVisible()) << "only an open \"add\" step shows the controls";
}

TEST_F(SheetTest, RowsAreKeyedByStepAndUpdatedInPlace) {
    show(checklist(0, false, false));
    // Keeps the widget addresses of the first drawing. Rows that were torn down and rebuilt would
    // be other widgets, while equal addresses in equal order mean the existing ones were updated.
    std::vector<QWidget*> before;
    for (const auto& row : sheet->stepRows()) before.push_back(row.widget);

    show(checklist(1, true, false));
    std::vector<QWidget*> after;
    for (const auto& row : sheet->stepRows()) after.push_back(row.widget);
    EXPECT_EQ(after, before);
    // Equal widgets alone could also mean that nothing was redrawn, so the changed symbol confirms
    // that the update arrived.
    EXPECT_EQ(sheet->stepRows()[0].symbolName, "checkmark.circle.fill");
}

TEST_F(SheetTest, DriveLineFollowsTheDriveFolderNotTheStoredFlag) {
    struct Case {
        const char* name;
        bool storedFlag;
        bool folderThere;
        std::string text;
        std::string symbol;
    };
    // The first two cases decide the matter, because there the stored flag and the folder disagree
    // and the folder must win. In the last two they agree.
    const Case cases[] = {
        {"stored available, no folder", true, false, unavailable(), "externaldrive.badge.questionmark"},
        {"stored unavailable, folder there", false, true, available, "externaldrive.fill.badge.checkmark"},
        {"both available", true, true, available, "externaldrive.fill.badge.checkmark"},
        {"neither", false, false, unavailable(), "externaldrive.badge.questionmark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the folder a previous case may have made, so every case starts without a drive.
        // remove_all on a path that does not exist is not an error.
        std::filesystem::remove_all(roots.home() / "Library");
        if (c.folderThere) mountDrive();
        show(checklist(0, false, false, c.storedFlag));
        orvel::test_support::saveWidgetScreenshot(panel, shotName("onboarding-sheet-drive-", c.name));
        EXPECT_EQ(sheet->driveLabel()->text().toStdString(), c.text);
        EXPECT_EQ(sheet->driveSymbolName(), c.symbol);
    }
}

TEST_F(SheetTest, DriveLineIsLookedForAgainAtEveryRedraw) {
    show(checklist(0, false, false));
    EXPECT_EQ(sheet->driveLabel()->text().toStdString(), unavailable());

    // Creating the folder changes nothing in the store, so the sheet gets no notice of it by
    // itself. The unrelated store change below is what makes it look again.
    mountDrive();
    // Any change of the store redraws the sheet.
    f.store->lastError.set(std::string("unrelated"));
    settle();
    EXPECT_EQ(sheet->driveLabel()->text().toStdString(), available);
    EXPECT_EQ(sheet->driveSymbolName(), "externaldrive.fill.badge.checkmark");
}

TEST_F(SheetTest, AccessibilityAndScreenshotsOfBothFooters) {
    const std::string product = sm::Brand::productName();
    struct Case {
        const char* name;
        sm::OnboardingChecklist list;
        std::vector<AccessibleElement> elements;
    };
    const std::string header = "Get started with " + product;
    const std::string intro = "Three steps. " + product +
                              " watches your project and versions every change automatically \xE2\x80\x94 no "
                              "commits, no staging.";
    // Expected list items follow the checklist's own order and join each step's label and detail,
    // so they match the accessibility names of the drawn rows.
    auto rows = [](const sm::OnboardingChecklist& list) {
        std::vector<AccessibleElement> out;
        for (const auto& s : list.steps) {
            out.push_back({QAccessible::ListItem, s.accessibilityLabel() + ". " + s.detail});
        }
        return out;
    };
    // The scrolling region's frame, viewport and content hold the sheet's
    // elements.
    const AccessibleElement frame{QAccessible::Client, ""};
    // Lists the elements in the order in which the tree is walked, so moving a widget within the
    // sheet changes the result. The drive line is the unavailable one because each test gets a new
    // temporary home and no folder is made here.
    auto elements = [&](const sm::OnboardingChecklist& list, bool complete) {
        std::vector<AccessibleElement> out = {frame,
                                              frame,
                                              frame,
                                              {QAccessible::StaticText, header},
                                              {QAccessible::StaticText, intro},
                                              {QAccessible::StaticText, unavailable()},
                                              {QAccessible::List, ""}};
        for (auto& row : rows(list)) out.push_back(row);
        // An open checklist adds the encrypt and add controls. Recovering a drive adds no element,
        // since its factory returns no widget. A complete checklist shows the closing message in
        // their place.
        if (!complete) {
            out.push_back({QAccessible::Grouping, ""});
            out.push_back({QAccessible::Button, "Encrypt a new Drive before adding files"});
            out.push_back({QAccessible::Grouping, ""});
            out.push_back({QAccessible::Button, "Add a project from a folder on this Mac"});
            out.push_back({QAccessible::Button, "Clone a project from Quillbank into a folder on this Mac"});
        } else {
            out.push_back({QAccessible::StaticText, "You're all set"});
        }
        out.push_back(
            {QAccessible::Button, complete ? "Finish onboarding" : "Dismiss onboarding for now"});
        return out;
    };
    const Case cases[] = {
        {"onboarding-sheet-maybe-later", checklist(0, false, false), elements(checklist(0, false, false), false)},
        {"onboarding-sheet-done", checklist(1, true, true), elements(checklist(1, true, true), true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.list);
        orvel::test_support::saveWidgetScreenshot(panel, c.name);
        EXPECT_EQ(orvel::test_support::accessibleElements(*sheet), c.elements);
        // The sheet's own name is checked separately, because the expected elements begin with
        // what lies inside it.
        EXPECT_EQ(sheet->accessibleName().toStdString(), header);
    }
}

// The sheet as the dropdown presents it at first run (no projects): the
// dropdown makes room for the whole sheet, every text on all its lines,
// within the screen's available height; on a screen too short for that the
// sheet's content scrolls and its button can still be reached. Dismissed,
// the dropdown goes back to the height of its list; presented again, it makes
// room again.
TEST(SheetInDropdown, TheDropdownMakesRoomForTheWholeSheetWithinTheScreen) {
    using orvel::orvel_menu_bar::RepoListView;
    struct Case {
        const char* name;
        int screen;
        bool scrolls;
    };
    // The heights are chosen against the sheet's ideal height: 900 leaves room for all of it, 300
    // does not and forces scrolling.
    const Case cases[] = {
        {"dropdown-onboarding-first-run", 900, false},
        {"dropdown-onboarding-short-screen", 300, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // There is no fixture class here to create the application, and Qt needs one before the
        // first widget is constructed.
        orvel::test_support::offscreenApplication();
        TemporaryRoots roots{"orvel-onboarding-dropdown"};
        StoreFixture f;
        orvel::orvel_menu_bar::RepoListViewEnvironment environment;
        environment.encryptNewDrive = [](std::shared_ptr<SyncStore>, QWidget* parent) {
            auto* control = new QPushButton(QStringLiteral("Encrypt a new Drive\u2026"), parent);
            control->setAccessibleName(QStringLiteral("Encrypt a new Drive before adding files"));
            return static_cast<QWidget*>(control);
        };
        environment.onboarding.home = roots.home();
        environment.onboarding.encryptNewDrive = environment.encryptNewDrive;
        // The reference stays valid because the cases array outlives the view, which is created
        // and destroyed within one pass of the loop.
        environment.availableHeight = [&c] { return c.screen; };
        const auto settle = [&f] {
            // Handling layout events can post further ones, and the dropdown's height follows from
            // the sheet's layout, so several rounds run before heights are read.
            for (int i = 0; i < 3; ++i) {
                f.settle();
                QApplication::processEvents();
            }
        };
        RepoListView view(f.store, environment);
        view.show();
        // The first project list is empty: the store opens the sheet.
        f.store->receiveRepoSnapshot({});
        settle();
        OnboardingSheet* sheet = view.onboardingSheet();
        ASSERT_TRUE(sheet->isPresented());
        orvel::test_support::saveWidgetScreenshot(view, c.name);
        const int presented = view.height();
        // The height the sheet would need at the dropdown's width to show everything. It is the
        // yardstick for both cases: the dropdown must reach it when the screen allows, and stay
        // below it otherwise.
        const int ideal = sheet->idealHeight(RepoListView::dropdownWidth);
        EXPECT_EQ(sheet->geometry(), view.rect()) << "the sheet covers the dropdown";
        EXPECT_LE(presented, c.screen) << "within the screen";
        if (c.scrolls) {
            EXPECT_LT(presented, ideal);
        } else {
            EXPECT_GE(presented, ideal) << "room for the whole sheet";
        }
        auto* scroll = sheet->findChild<QScrollArea*>(QStringLiteral("onboarding-scroll"));
        ASSERT_NE(scroll, nullptr);
        // A scroll bar's maximum is above zero exactly when the content is taller than the
        // viewport, so this tells whether scrolling is needed, not whether a bar is drawn.
        EXPECT_EQ(scroll->verticalScrollBar()->maximum() > 0, c.scrolls);
        for (const auto& row : sheet->stepRows()) {
            SCOPED_TRACE(row.id);
            // A wrapped label needs more height the narrower it is, so the height is compared with
            // what its text takes at the actual width. A smaller height would cut off lines.
            EXPECT_GE(row.detail->height(), row.detail->heightForWidth(row.detail->width())) << "all its lines";
            EXPECT_GE(row.widget->height(), row.widget->minimumSizeHint().height()) << "rows are not squeezed";
        }
        // The button lies inside the sheet once scrolled into view.
        scroll->ensureWidgetVisible(sheet->button());
        QApplication::processEvents();
        // Maps the button from its place in the scrolled content to the sheet's coordinates. The
        // check comes after scrolling and event handling, since on the short screen the button may
        // lie outside the visible part before that.
        const QRect button(sheet->button()->mapTo(sheet, QPoint(0, 0)), sheet->button()->size());
        EXPECT_TRUE(sheet->rect().contains(button)) << "the button can be reached";

        QTest::mouseClick(sheet->button(), Qt::LeftButton);
        settle();
        EXPECT_FALSE(sheet->isPresented());
        const int listOnly = view.height();
        // Left out for the short screen, where the presented height is capped and need not exceed
        // that of the list.
        if (!c.scrolls) {
            EXPECT_LT(listOnly, presented) << "the empty list is shorter than the sheet";
        }

        // Opened again after the dropdown was drawn, and dismissed by Escape.
        f.store->showOnboarding.set(true);
        settle();
        ASSERT_TRUE(sheet->isPresented());
        EXPECT_EQ(view.height(), presented);
        QTest::keyClick(sheet->button(), Qt::Key_Escape);
        settle();
        EXPECT_FALSE(sheet->isPresented());
        EXPECT_EQ(view.height(), listOnly);
    }
}

}  // namespace onboarding_sheet_tests
