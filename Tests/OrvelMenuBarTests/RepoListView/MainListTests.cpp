// The main list's sections as the store sets them: the connection notice
// and the upgrade hook, the demonstration notice, the project and drive rows
// kept in place, the restore section, the ticker while shown, and Quit
// under the bundle's product name.

#include <gtest/gtest.h>

#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/RepoListView/ActivityTicker.hpp"
#include "OrvelMenuBar/RepoListView/AddProjectControls.hpp"
#include "OrvelMenuBar/RepoListView/DaemonDownRow.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBar/RepoListView/UpgradeRestartNoticeRow.hpp"
#include "OrvelMenuBarTests/RepoListView/RepoListViewTesting.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "TestSupport/AccessibleTree.hpp"

namespace repo_list_view_tests {

// Whether `view` holds a widget of type T (the views carry no meta-object of
// their own, so the search goes by the C++ type).
template <class T>
bool holds(QWidget& view) {
    // The search covers the whole subtree but not view itself, and it counts hidden widgets too. A
    // true result says that such a widget exists, not that it can be seen. A class derived from T
    // also matches.
    for (QWidget* child : view.findChildren<QWidget*>()) {
        if (dynamic_cast<T*>(child)) return true;
    }
    return false;
}

// Each case builds its own view over the shared store and checks the notice, whether the hook was
// consulted, and each part of the dropdown that depends on the notice.
TEST_F(RepoListViewTest, ConnectionNoticeFollowsTheWorkerAndTheUpgradeHook) {
    struct Case {
        bool unreachable;
        std::optional<bool> hook;  // none: not installed
        sm::DaemonConnectionNotice notice;
        // Whether the hook must have been called. It is consulted only once the worker is
        // unreachable, so an installed hook that would answer true still leaves a reachable worker
        // healthy.
        bool hookAsked;
    };
    // The last two cases differ only in the hook's answer: false keeps the plain daemon-down
    // notice, true turns it into the restart notice.
    const std::vector<Case> cases = {
        {false, std::nullopt, sm::DaemonConnectionNotice::healthy(), false},
        {false, true, sm::DaemonConnectionNotice::healthy(), false},
        {true, std::nullopt, sm::DaemonConnectionNotice::daemonDown(), false},
        {true, false, sm::DaemonConnectionNotice::daemonDown(), true},
        {true, true, sm::DaemonConnectionNotice::restartToFinishUpdate(), true},
    };
    const std::string product = sm::Brand::productName();
    for (const Case& c : cases) {
        // The booleans print as digits, so an unreachable worker with a hook answering false is
        // traced as "1 0", and one without a hook as "1 absent".
        SCOPED_TRACE(std::to_string(c.unreachable) + " " + (c.hook ? std::to_string(*c.hook) : "absent"));
        bool asked = false;
        // The hook is static and outlives an iteration, while its lambda refers to that
        // iteration's asked. Clearing it first keeps a case without a hook from calling the
        // previous case's lambda.
        OrvelMenuBarApp::upgradeRestartPending = nullptr;
        if (c.hook) {
            OrvelMenuBarApp::upgradeRestartPending = [&asked, answer = *c.hook] {
                asked = true;
                return answer;
            };
        }
        // The store is filled before the view exists. The list is empty and an error is set in
        // every case, so when the empty state or the error is hidden below, it is the notice that
        // hides it and not a lack of content.
        f.store->repos.set({});
        f.store->daemonUnreachable.set(c.unreachable);
        f.store->lastError.set(std::string("The worker did not answer"));
        auto view = std::make_unique<RepoListView>(f.store, environment);
        // The view is not shown and no events are run in this test, so it is rendered by hand
        // before its widgets are read.
        view->render();
        EXPECT_EQ(view->connectionNotice(), c.notice);
        EXPECT_EQ(asked, c.hookAsked);
        const bool restart = c.notice == sm::DaemonConnectionNotice::restartToFinishUpdate();
        const sm::MenuBarAggregate& aggregate = *f.store->aggregate;
        EXPECT_EQ(view->headerLabel()->text().toStdString(),
                  product + " \u2014 " + (restart ? "restart to finish updating" : aggregate.summaryLine()));
        // The two forms differ before the colon as well: the restart label follows the bare
        // product name, the aggregate's label follows the product name and "sync".
        const auto* header = view->findChild<QWidget*>(QStringLiteral("header"));
        EXPECT_EQ(header->accessibleName().toStdString(),
                  restart ? product + ": " + c.notice.presentation()->accessibilityLabel
                          : product + " sync: " + aggregate.presentation().accessibilityLabel);
        // The two notice rows exclude each other, and a healthy connection has neither of them.
        EXPECT_EQ(holds<orvel::orvel_menu_bar::DaemonDownRow>(*view),
                  c.notice == sm::DaemonConnectionNotice::daemonDown());
        EXPECT_EQ(holds<orvel::orvel_menu_bar::UpgradeRestartNoticeRow>(*view), restart);
        // The restart notice takes the place of both the error and the empty state.
        EXPECT_EQ(shown(*view, "last-error"), !restart);
        EXPECT_EQ(shown(*view, "empty-state"), !restart);
    }
}

// One view is taken through a sequence of store changes, so each step starts from what the one
// before it left and the order of the blocks matters.
TEST_F(RepoListViewTest, MainListSectionsFollowTheStore) {
    f.store->demoBadge.set(sm::DemoBadge::demo);
    auto view = shownView();
    EXPECT_TRUE(shown(*view, "demo-notice"));
    const auto* demo = view->findChild<QWidget*>(QStringLiteral("demo-notice"));
    EXPECT_EQ(demo->accessibleName().toStdString(),
              "Demo data. No daemon connected; the repositories shown are not live.");
    // Its text and symbol, below the header.
    const auto* demoText = demo->findChild<QLabel*>(QStringLiteral("text"));
    ASSERT_NE(demoText, nullptr);
    EXPECT_EQ(demoText->text().toStdString(), "Demo data \u2014 no daemon connected");
    // A label carrying the symbolName property is a symbol. Collecting all of them and comparing
    // the whole list also proves that there is just one.
    std::vector<std::string> demoSymbols;
    for (const QLabel* label : demo->findChildren<QLabel*>()) {
        if (label->property("symbolName").isValid()) demoSymbols.push_back(label->property("symbolName").toString().toStdString());
    }
    EXPECT_EQ(demoSymbols, std::vector<std::string>{"wand.and.stars"});
    // y() is relative to a widget's parent, so these two comparisons mean something only while the
    // header, the notice and the scroll area share one parent.
    EXPECT_LT(demo->y(), view->scrollArea()->y());
    EXPECT_GT(demo->y(), view->findChild<QWidget*>(QStringLiteral("header"))->y());
    EXPECT_TRUE(shown(*view, "empty-state"));
    EXPECT_FALSE(shown(*view, "more"));
    EXPECT_FALSE(shown(*view, "drive-rows"));
    // The add controls in their regular form in the empty state, compact
    // below the project rows.
    const auto addControls = [&](const char* section) {
        // One entry for each set of controls in the section, so comparing with a one-element list
        // checks both the form and the count.
        std::vector<bool> compact;
        for (QWidget* child : view->findChild<QWidget*>(QString::fromLatin1(section))->findChildren<QWidget*>()) {
            if (auto* controls = dynamic_cast<orvel::orvel_menu_bar::AddProjectControls*>(child)) {
                compact.push_back(controls->isCompact());
            }
        }
        return compact;
    };
    EXPECT_EQ(addControls("empty-state"), std::vector<bool>{false});
    // The projects section and its compact controls already exist while the list is empty, which
    // is why they can be found here before a project is set.
    EXPECT_EQ(addControls("projects"), std::vector<bool>{true});

    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas"), project("b", "Bern", "/home/ada/bern")});
    // Only b is given a tier. Project a has no entry and its drive row is expected as plaintext
    // below.
    f.store->encryptionTiers.set({{"b", RepoListViewEnvironment::Tier::ciphertext}});
    f.store->demoBadge.set(sm::DemoBadge::connected);
    settle();
    EXPECT_FALSE(shown(*view, "demo-notice"));
    EXPECT_FALSE(shown(*view, "empty-state"));
    EXPECT_TRUE(shown(*view, "more"));
    EXPECT_TRUE(shown(*view, "drive-row a plaintext"));
    EXPECT_TRUE(shown(*view, "drive-row b ciphertext"));

    // Rows are kept by project and updated in place.
    const std::vector<orvel::orvel_menu_bar::RepoRow*> before = view->repoRows();
    // The rows are remembered by address. After the rename the same addresses with the new name
    // show that the widgets were updated, where rebuilt rows would have lost focus and any state
    // of their own.
    ASSERT_EQ(before.size(), 2u);
    auto renamed = project("a", "Atlas 2", "/home/ada/atlas");
    f.store->repos.set({renamed, project("b", "Bern", "/home/ada/bern")});
    settle();
    EXPECT_EQ(view->repoRows(), before);
    EXPECT_EQ(view->repoRows()[0]->repo().name, "Atlas 2");

    // The drive row actions.
    driveActions.at("b").onEncrypt();
    // The actions write the overlay into the store at once, so it is read back without settling.
    // Encrypting passes path and id, adding this Mac passes the id alone, and recovering passes
    // the path alone.
    EXPECT_EQ(*f.store->overlay, Overlay::encryptDrive("/home/ada/bern", "b"));
    driveActions.at("b").onAddMac();
    EXPECT_EQ(*f.store->overlay, Overlay::addThisMac("b"));
    driveActions.at("b").onRecover();
    EXPECT_EQ(*f.store->overlay, Overlay::recoverDriveKey("/home/ada/bern"));
    // Closes the overlay the last action opened, so that the main list is back for the restore
    // checks.
    f.store->overlay.set(std::nullopt);
    settle();

    // Restore feedback: the progress row only while running.
    f.store->restorePhase.set(sm::RestorePhase::failed("disk full"));
    settle();
    EXPECT_TRUE(shown(*view, "restore"));
    EXPECT_FALSE(shown(*view, "restoring"));
    f.store->restorePhase.set(sm::RestorePhase::idle());
    settle();
    EXPECT_FALSE(shown(*view, "restore"));
}

TEST_F(RepoListViewTest, TickerRunsOnlyWhileShown) {
    auto busy = project("a", "Atlas", "/home/ada/atlas");
    busy.state = sm::RepoSyncState::syncing();
    f.store->repos.set({busy});
    auto view = std::make_unique<RepoListView>(f.store, environment);
    // Settled before show(), so a project that is syncing is not by itself enough to start the
    // ticker.
    settle();
    EXPECT_FALSE(view->ticker()->isRunning());
    view->show();
    settle();
    // Running must agree with the ticker's own period in both directions. The check therefore does
    // not presume that the project is still syncing once the view has been shown.
    EXPECT_EQ(view->ticker()->isRunning(), view->ticker()->period().has_value());
    view->hide();
    settle();
    EXPECT_FALSE(view->ticker()->isRunning());
}

// The restore section: the progress row only while running, the banner for
// an outcome, nothing while idle or confirming.
TEST_F(RepoListViewTest, RestoreSectionFollowsThePhase) {
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    auto view = shownView();
    sm::RestoreSuccess success;
    success.repoID = "a";
    success.restored = "s1";
    success.timeLabel = "10:42";
    struct Case {
        const char* name;
        sm::RestorePhase phase;
        bool section;
        bool progress;
    };
    // All phases go through the same view in this order, so the transitions are tested too: going
    // from running to succeeded has to remove the progress row but keep the section.
    const std::vector<Case> cases = {
        {"idle", sm::RestorePhase::idle(), false, false},
        {"confirming", sm::RestorePhase::confirming(sm::RestoreIntent{}, "10:42"), false, false},
        {"running", sm::RestorePhase::running(sm::RestoreIntent{}, "10:42"), true, true},
        {"succeeded", sm::RestorePhase::succeeded(success), true, false},
        {"not synced", sm::RestorePhase::notSynced("Restored on this Mac, but it hasn't synced yet."), true, false},
        {"failed", sm::RestorePhase::failed("disk full"), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.store->restorePhase.set(c.phase);
        settle();
        EXPECT_EQ(shown(*view, "restore"), c.section);
        // The divider goes with the section, so no stray line is left in the list when there is
        // nothing to report.
        EXPECT_EQ(shown(*view, "restore-divider"), c.section);
        EXPECT_EQ(shown(*view, "restoring"), c.progress);
    }
}

// The product name comes from the bundle: an "&" in it is shown as written
// on Quit and marks no shortcut.
TEST_F(RepoListViewTest, QuitShowsAnAmpersandOfTheProductNameAsWritten) {
    // The drive line's text keeps the name it was first built with: built
    // here under the usual name, and no sheet is raised over the list.
    (void)sm::OnboardingChecklist::finderDriveUnavailableMessage();
    f.store->repos.set({project("a", "Atlas", "/home/ada/atlas")});
    // Declared before the view and so destroyed after it, which keeps the name in force for the
    // view's whole life.
    const orvel::platform::bundle::ScopedMainBundle bundle{
        orvel::platform::bundle::BundleInfo(orvel::platform::json::Json{{"CFBundleDisplayName", "R&D Sync"}})};
    auto view = shownView();
    // Qt takes a single "&" in a button's text as the mark of a shortcut and draws "&&" as one
    // "&", so the name has to be doubled for the button.
    EXPECT_EQ(view->quitButton()->text().toStdString(), "Quit R&&D Sync");
    // With a single "&" this would be Alt+D.
    EXPECT_TRUE(QKeySequence::mnemonic(view->quitButton()->text()).isEmpty());
    // The doubling must not leak into what is read aloud: the accessible name has one "&". Quit is
    // also the last element of the dropdown.
    EXPECT_EQ(dropdownElements(*view).back(),
              (orvel::test_support::AccessibleElement{QAccessible::Button, "Quit R&D Sync"}));
}

}  // namespace repo_list_view_tests
