/*
 * Drives the encryption rows, the new-drive control and the recovery control with real widgets and
 * simulated clicks, then reads back what they show, expose to accessibility and write to the
 * store. The row tests pass counting callbacks, so a click is judged by which counter moved. The
 * store-backed tests put projects, tiers or a chosen folder into a StoreFixture first, let pending
 * work run, click, and compare the store's overlay, which is the shared state a click changes.
 * Widgets are looked up again by C++ type after the view may have changed.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/EncryptNewDriveControl.hpp"
#include "OrvelMenuBar/EncryptDriveView/EncryptionDriveRow.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoverDriveControl.hpp"
#include "OrvelMenuBar/RepoListView/AddProjectControls.hpp"
#include "OrvelMenuBar/RepoListView/ApplicationDropdown.hpp"
#include "OrvelMenuBar/RepoListView/OnboardingSheet.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/MenuBarAppFixture.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/WidthHost.hpp"

namespace encryption_drive_row_tests {

using orvel::orvel_menu_bar::EncryptNewDriveControl;
using orvel::orvel_menu_bar::EncryptionDriveRow;
using orvel::orvel_menu_bar::RecoverDriveControl;
using orvel::orvel_menu_bar::RepoListView;
using orvel::orvel_menu_bar::RepoListViewEnvironment;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
using orvel::test_support::WidthHost;
namespace sm = orvel::sync_model;
using Tier = EncryptionDriveRow::Tier;

// Only id, name and path vary between projects; the other fields are pinned to a live, otherwise
// plain state, so a difference between two rows comes from the name or the tier.
sm::RepoStatus driveProject(const std::string& id, const std::string& name, const std::string& path) {
    return sm::RepoStatus{id, name, path, sm::RepoSyncState::live(), std::nullopt, false, false};
}

// A property that was never set reads as an invalid QVariant and ends up as an empty string, so a
// missing token fails against the expected non-empty text instead of crashing.
std::string prop(const QObject& object, const char* name) { return object.property(name).toString().toStdString(); }

// The view types carry no meta-object of their own: found by C++ type.
template <class View>
std::vector<View*> viewsOf(QWidget& parent) {
    // The search is recursive and leaves out the parent itself. Results follow the order of the
    // child lists, which the tests rely on when they index into them. The pointers are borrowed
    // from the widget tree and are valid only as long as it keeps those children.
    std::vector<View*> views;
    for (QWidget* child : parent.findChildren<QWidget*>()) {
        if (auto* view = dynamic_cast<View*>(child)) views.push_back(view);
    }
    return views;
}

std::vector<EncryptionDriveRow*> driveRowsOf(QWidget& view) { return viewsOf<EncryptionDriveRow>(view); }

class EncryptionDriveRowTest : public ::testing::Test {
protected:
    // A QWidget can't be constructed before a QApplication exists, so this has to come ahead of
    // any widget a test body builds.
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

// Both tiers, by name too: a name with an ampersand and a long one without
// spaces are shown and spoken as written, and neither widens the row.
TEST_F(EncryptionDriveRowTest, EachTierShowsItsSymbolTitleSubtitleAndOneActionAsTheTableSays) {
    // The artifact string does double duty: it labels a failure and completes the screenshot name,
    // so it must stay unique among the cases. The button and spoken fields are separate because
    // the visible text, such as "Start", leaves out the project that the accessible name includes.
    struct Case {
        const char* artifact;
        Tier tier;
        std::string name;
        std::string symbol;
        std::string title;
        std::string subtitle;
        std::string button;
        std::string spoken;
    };
    // With no space to break at, ordinary word wrapping can't shorten these 90 characters, which
    // makes this the hard case for the width limit below.
    const std::string longName(90, 'x');
    // The escapes are the UTF-8 bytes of a middle dot. The space right after them matters: a hex
    // digit in that position would be read as part of the escape.
    const Case cases[] = {
        {"plaintext", Tier::plaintext, "Atlas", "lock.open", "Encrypt this Drive", "Atlas", "Start", "Encrypt Atlas"},
        {"ciphertext", Tier::ciphertext, "Atlas", "lock.fill", "Encrypted \xC2\xB7 end-to-end",
         "Atlas unlocks automatically on this Mac", "Add another Mac", "Add another Mac to Atlas"},
        {"plaintext-ampersand", Tier::plaintext, "R&D <b>", "lock.open", "Encrypt this Drive", "R&D <b>", "Start",
         "Encrypt R&D <b>"},
        {"ciphertext-long-name", Tier::ciphertext, longName, "lock.fill", "Encrypted \xC2\xB7 end-to-end",
         longName + " unlocks automatically on this Mac", "Add another Mac", "Add another Mac to " + longName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.artifact);
        // Captured by reference in the row's callback, so it has to be declared before the row and
        // outlive the click.
        int recovers = 0;
        auto* row = new EncryptionDriveRow(driveProject("p", c.name, "/home/ada/p"), c.tier, [] {}, [] {},
                                           [&recovers] { ++recovers; });
        WidthHost host(row);
        EXPECT_EQ(prop(*row->symbol(), "symbolName"), c.symbol);
        EXPECT_EQ(row->symbol()->width(), 18) << "the row icon column";
        EXPECT_FALSE(row->symbol()->pixmap().isNull());
        EXPECT_EQ(row->titleLabel()->text().toStdString(), c.title);
        EXPECT_EQ(prop(*row->titleLabel(), "fontToken"), "body");
        // Under QLabel's default automatic format, a name like "R&D <b>" could be taken for markup
        // and lose its tag; plain text keeps it literal. The subtitle needs the same, since it is
        // where the project name appears.
        EXPECT_EQ(row->titleLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(row->subtitleLabel()->text().toStdString(), c.subtitle);
        EXPECT_EQ(prop(*row->subtitleLabel(), "fontToken"), "caption2");
        EXPECT_EQ(prop(*row->subtitleLabel(), "colorToken"), "secondary");
        EXPECT_EQ(row->subtitleLabel()->textFormat(), Qt::PlainText);
        ASSERT_NE(row->actionButton(), nullptr);
        EXPECT_EQ(row->actionButton()->text().toStdString(), c.button);
        EXPECT_TRUE(row->actionButton()->isFlat()) << "borderless";
        EXPECT_TRUE(row->actionButton()->isEnabled());
        // The recover callback passed above is non-empty, so the count of one shows that supplying
        // it adds no second button.
        const auto buttons = row->findChildren<QPushButton*>();
        EXPECT_EQ(buttons.size(), 1) << "one action; no recovery control whatever onRecover holds";
        EXPECT_LE(row->width(), 360) << "a long name wraps";
        // The whole tree is compared in order, so an extra element, such as a spoken lock icon,
        // fails as surely as a missing one. The unnamed grouping is the row itself.
        EXPECT_EQ(orvel::test_support::accessibleTree(*row),
                  (std::vector<AccessibleElement>{
                      {QAccessible::Grouping, ""},
                      {QAccessible::StaticText, c.title},
                      {QAccessible::StaticText, c.subtitle},
                      {QAccessible::Button, c.spoken},
                  }))
            << "the lock symbol is not read";
        orvel::test_support::saveWidgetScreenshot(host.widget, std::string("encryption-drive-row-") + c.artifact);
        QTest::mouseClick(row->actionButton(), Qt::LeftButton);
        EXPECT_EQ(recovers, 0);
    }
}

TEST_F(EncryptionDriveRowTest, TheButtonRunsTheActionOfItsTierOnly) {
    // The two counts are the expected calls after a single click. For the ciphertext case,
    // encrypts must stay 0 while addMacs goes to 1, which catches swapped callbacks as well as a
    // button that runs both.
    struct Case {
        const char* name;
        Tier tier;
        int encrypts;
        int addMacs;
    };
    const Case cases[] = {
        {"plaintext: Start", Tier::plaintext, 1, 0},
        {"ciphertext: Add another Mac", Tier::ciphertext, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int encrypts = 0;
        int addMacs = 0;
        int recovers = 0;
        // The callbacks hold references to the three counters, which are declared earlier in the
        // same scope and so are destroyed after the row.
        EncryptionDriveRow row(driveProject("p", "Atlas", "/a"), c.tier, [&] { ++encrypts; }, [&] { ++addMacs; },
                               [&] { ++recovers; });
        row.show();
        QTest::mouseClick(row.actionButton(), Qt::LeftButton);
        EXPECT_EQ(encrypts, c.encrypts);
        EXPECT_EQ(addMacs, c.addMacs);
        EXPECT_EQ(recovers, 0);
    }
}

TEST_F(EncryptionDriveRowTest, ARecoverDriveControlInAStackAddsNoElementNoSpaceAndNoFocus) {
    StoreFixture f;
    // Builds the same stack with or without the control, so that the control is the only
    // difference between the two results. Events are processed before returning, because the
    // geometry compared later is settled only once the layout has run.
    const auto stackOf = [&](bool withControl) {
        auto box = std::make_unique<QWidget>();
        auto* stack = new QVBoxLayout(box.get());
        // The spacing is deliberately non-zero: a control that took part in the layout with no
        // height would still push the lower label down by 8 pixels.
        stack->setSpacing(8);
        auto* above = new QLabel(QStringLiteral("above"), box.get());
        stack->addWidget(above);
        if (withControl) stack->addWidget(new RecoverDriveControl(f.store, box.get()));
        stack->addWidget(new QLabel(QStringLiteral("below"), box.get()));
        // The stretch soaks up the spare height of the 200 pixel box, so the labels keep to their
        // own heights and a shift can't hide in redistributed space.
        stack->addStretch(1);
        box->resize(360, 200);
        box->show();
        QApplication::processEvents();
        return box;
    };
    const auto without = stackOf(false);
    const auto with = stackOf(true);
    const auto labelsOf = [](QWidget& box) { return box.findChildren<QLabel*>(); };
    // Index 1 is the "below" label only if there are exactly two labels. A label inside the
    // control would shift the index, so the count is asserted first.
    ASSERT_EQ(labelsOf(*with).size(), 2);
    EXPECT_EQ(labelsOf(*with)[1]->geometry(), labelsOf(*without)[1]->geometry()) << "no room taken, no spacing";
    EXPECT_EQ(orvel::test_support::accessibleElements(*with), orvel::test_support::accessibleElements(*without));
    RecoverDriveControl* control = nullptr;
    for (QWidget* child : with->findChildren<QWidget*>()) {
        if (auto* found = dynamic_cast<RecoverDriveControl*>(child)) control = found;
    }
    ASSERT_NE(control, nullptr);
    // A hidden widget is skipped by the box layout, spacing included, which is what keeps the
    // geometry equal above.
    EXPECT_FALSE(control->isVisible());
    EXPECT_EQ(control->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(control->store, f.store);
}

// The rows as the dropdown lists them: one per project, its tier from the
// store, and its button opening the project's panel.
TEST_F(EncryptionDriveRowTest, TheDropdownListsOneRowPerProjectWhoseButtonsOpenThePanels) {
    StoreFixture f;
    RepoListViewEnvironment environment;
    // The environment is filled before the view is constructed from it.
    orvel::orvel_menu_bar::installEncryptionDriveRow(environment);
    f.store->repos.set({driveProject("a", "Atlas", "/home/ada/atlas"), driveProject("b", "Borg", "/home/ada/borg")});
    // Only "b" gets an entry. Project "a" is left out on purpose to exercise the fallback for a
    // project whose tier isn't in the map.
    f.store->encryptionTiers.set({{"b", Tier::ciphertext}});
    RepoListView view(f.store, environment);
    view.show();
    f.settle();
    QApplication::processEvents();

    const auto rows = driveRowsOf(view);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->repo.repoID, "a");
    EXPECT_EQ(rows[0]->tier, Tier::plaintext) << "no known tier reads as plaintext";
    EXPECT_EQ(rows[1]->repo.repoID, "b");
    EXPECT_EQ(rows[1]->tier, Tier::ciphertext);

    QTest::mouseClick(rows[0]->actionButton(), Qt::LeftButton);
    // Encrypting carries both the folder path and the project id, whereas adding a Mac below needs
    // the id alone.
    EXPECT_EQ(*f.store->overlay, SyncStore::Overlay::encryptDrive("/home/ada/atlas", std::string("a")));
    // Cleared so that the second click starts with no panel open and its result can't be a
    // leftover of the first.
    f.store->overlay.set(std::nullopt);
    f.settle();
    QApplication::processEvents();
    // The overlay changes may have rebuilt the list, so the rows are fetched again instead of
    // trusting the earlier pointers.
    const auto again = driveRowsOf(view);
    ASSERT_EQ(again.size(), 2u);
    QTest::mouseClick(again[1]->actionButton(), Qt::LeftButton);
    EXPECT_EQ(*f.store->overlay, SyncStore::Overlay::addThisMac("b"));
}

TEST_F(EncryptionDriveRowTest, EncryptNewDriveIsOneBorderlessRowButtonWithItsSymbolTitleAndLabel) {
    StoreFixture f;
    auto* control = new EncryptNewDriveControl(f.store);
    WidthHost host(control);
    EXPECT_EQ(control->button()->titleLabel()->text().toStdString(), "Encrypt a new Drive\xE2\x80\xA6");
    EXPECT_EQ(control->button()->titleLabel()->font(), orvel::orvel_design::OrvelType::body());
    EXPECT_EQ(control->button()->symbol().toStdString(), "lock.badge.plus");
    EXPECT_EQ(control->button()->width(), 360) << "the whole row takes the click";
    // The spoken label differs from the visible title, and as the sole element it also shows that
    // the title and symbol aren't announced separately.
    EXPECT_EQ(orvel::test_support::accessibleElements(*control),
              (std::vector<AccessibleElement>{{QAccessible::Button, "Encrypt a new Drive before adding files"}}));
    EXPECT_EQ(EncryptNewDriveControl::message(),
              "Choose an empty Drive folder to encrypt before " + sm::Brand::productName() + " watches it.");
    orvel::test_support::saveWidgetScreenshot(host.widget, "encrypt-new-drive-control");
}

// A chosen folder opens the encrypt-drive panel for it, without a project,
// whatever it holds; a cancelled chooser (or one giving no path) leaves the
// panel as it was.
TEST_F(EncryptionDriveRowTest, EncryptNewDriveOpensTheEncryptPanelForAChosenFolderOnly) {
    using FolderRequest = orvel::platform::workspace::RecordingDesktopWorkspace::FolderRequest;
    // Each case gives the chooser's answer and the overlay before and after the click. An absent
    // chosen value is a cancelled chooser; an empty string is an answer without a path. Both must
    // leave the overlay alone.
    struct Case {
        const char* name;
        std::optional<std::string> chosen;
        std::optional<SyncStore::Overlay> before;
        std::optional<SyncStore::Overlay> after;
        bool byKeyboard;
    };
    // Used as both the before and after value of the "cancelled over a panel" case: a handler that
    // cleared the overlay on cancel would pass the plain cancelled case, where it is empty anyway,
    // but fail this one.
    const auto shown = SyncStore::Overlay::transferHistory();
    const Case cases[] = {
        {"cancelled", std::nullopt, std::nullopt, std::nullopt, false},
        {"cancelled over a panel", std::nullopt, shown, shown, false},
        {"no path", std::string(), std::nullopt, std::nullopt, false},
        {"chosen", std::string("/home/ada/Vault"), std::nullopt,
         SyncStore::Overlay::encryptDrive("/home/ada/Vault", std::nullopt), false},
        {"chosen, Space on the control", std::string("/home/ada/Vault"), std::nullopt,
         SyncStore::Overlay::encryptDrive("/home/ada/Vault", std::nullopt), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case keeps the recorded folder requests from adding up, so exactly
        // one is expected each time.
        StoreFixture f;
        // The answer is set before the click because the overlay is checked straight after it,
        // with no waiting in between.
        f.desktop->setChosenFolder(c.chosen);
        f.store->overlay.set(c.before);
        EncryptNewDriveControl control(f.store);
        if (c.byKeyboard) {
            QTest::keyClick(control.button(), Qt::Key_Space);
        } else {
            QTest::mouseClick(control.button(), Qt::LeftButton);
        }
        // The request is expected in the cancelled cases too: the chooser is asked once, with this
        // button text and message, whatever it answers.
        EXPECT_EQ(f.desktop->folderRequests(),
                  (std::vector<FolderRequest>{{"Encrypt", EncryptNewDriveControl::message()}}));
        EXPECT_EQ(*f.store->overlay, c.after);
        // Pending work gets its chance to run first; otherwise an empty call list could merely
        // mean that a call hadn't happened yet.
        f.settle();
        EXPECT_TRUE(f.scripted->calls().empty()) << "the folder is not looked at here";
    }
}

// The application's dropdown offers "Encrypt a new Drive…" in both places
// that hold the add controls: its empty list and the onboarding sheet that
// covers it on the first run, there above the drive-recovery place and the
// add controls; the sheet's control opens the encrypt panel too.
TEST_F(EncryptionDriveRowTest, TheApplicationsEmptyListAndOnboardingSheetBothOfferEncryptANewDrive) {
    // Declared first, so it is destroyed last, after the view and the environment derived from it.
    orvel::test_support::MenuBarAppFixture parts;
    StoreFixture f;
    const RepoListViewEnvironment environment =
        orvel::orvel_menu_bar::applicationDropdownEnvironment(parts.environment(), {});
    // The empty list and the onboarding sheet have separate entries for this control, so filling
    // one doesn't provide the other.
    ASSERT_TRUE(environment.encryptNewDrive);
    ASSERT_TRUE(environment.onboarding.encryptNewDrive);
    RepoListView view(f.store, environment);
    view.show();
    // The first project list is empty: the store opens the sheet.
    f.store->receiveRepoSnapshot({});
    f.settle();
    QApplication::processEvents();
    orvel::orvel_menu_bar::OnboardingSheet* sheet = view.onboardingSheet();
    // Asserted rather than expected, since the pointer is dereferenced from here on.
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->isPresented());

    const auto inSheet = viewsOf<EncryptNewDriveControl>(*sheet->addSection());
    ASSERT_EQ(inSheet.size(), 1u) << "the onboarding sheet's add step";
    // The sheet lies within the view and the search is recursive, so the two are the sheet's
    // control found above plus one in the empty list.
    EXPECT_EQ(viewsOf<EncryptNewDriveControl>(view).size(), 2u) << "and the empty list";
    const auto recover = viewsOf<RecoverDriveControl>(*sheet->addSection());
    const auto add = viewsOf<orvel::orvel_menu_bar::AddProjectControls>(*sheet->addSection());
    ASSERT_EQ(recover.size(), 1u);
    ASSERT_EQ(add.size(), 1u);
    QLayout* order = sheet->addSection()->layout();
    // Position in the section's layout gives the order on screen, so the two comparisons together
    // fix new drive, then recovery, then add controls.
    EXPECT_LT(order->indexOf(inSheet[0]), order->indexOf(recover[0]));
    EXPECT_LT(order->indexOf(recover[0]), order->indexOf(add[0]));
    // Asks whether the control would show whenever the sheet does, so the result doesn't hang on
    // the state of the windows around the sheet.
    EXPECT_TRUE(inSheet[0]->isVisibleTo(sheet));
    // Sharing the store is what lets a click inside the sheet appear in the overlay checked at the
    // end.
    EXPECT_EQ(inSheet[0]->store, f.store);
    orvel::test_support::saveWidgetScreenshot(view, "encrypt-new-drive-onboarding");

    f.desktop->setChosenFolder(std::string("/home/ada/Vault"));
    QTest::mouseClick(inSheet[0]->button(), Qt::LeftButton);
    EXPECT_EQ(*f.store->overlay, SyncStore::Overlay::encryptDrive("/home/ada/Vault", std::nullopt));
}

}  // namespace encryption_drive_row_tests
