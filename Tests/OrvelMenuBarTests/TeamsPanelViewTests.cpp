// The teams panel's upper half: header, signed-out state, list states, the
// create rows and the folder list; and the panel as the setup window's
// default.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QPalette>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/CappedScrollArea.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsMembersSection.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelRows.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelView.hpp"
#include "OrvelSyncModel/Teams/TeamManagementError.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/MenuBarAppFixture.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/SetupWindowFixture.hpp"
#include "TestSupport/TeamsPanelFixture.hpp"

namespace teams_panel_view_tests {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::TeamsFolderRow;
using orvel::orvel_menu_bar::TeamsPanelView;
using orvel::test_support::AccessibleElement;
using orvel::test_support::TeamsPanelFixture;
namespace sm = orvel::sync_model;
using R = QAccessible::Role;

// Builds the overview the list tests load: two teams and three folders, each folder given as id,
// team id, name, role and member count. "admin" is none of the four known roles, so its row must
// show the word as written, and the counts 1, 0 and 5 cover "1 member" as well as the plural. The
// ampersands would be lost wherever Qt took one for a mnemonic marker, so the expected texts hold
// them too.
sm::TeamsOverview studioOverview() {
    return {{{"t1", "Studio", "owner"}, {"t2", "Field & Co", "member"}},
            {{"f1", "t1", "Plans", "owner", 1},
             {"f2", "t1", "Archive", "viewer", 0},
             {"f3", "t2", "Odd & Ends", "admin", 5}}};
}

const AccessibleElement teamsTitle{R::StaticText, "Teams"};
// Expected in each signed-in state; the signed-out case leaves it out because the refresh button
// is hidden there.
const AccessibleElement refreshElement{R::Button, "Refresh teams"};

// Gives the lines one folder row adds to the panel's widget list, in the order they are reported.
// An unselected row has six lines starting with "row"; a selected one starts with "row selected"
// and gains the chevron as a seventh.
std::vector<std::string> folderRowLines(const std::string& name, const std::string& subtitle, bool selected) {
    std::vector<std::string> lines = {selected ? "row selected" : "row",
                                      "symbol folder accent 18 wide",
                                      "text \u201c" + name + "\u201d body primaryText",
                                      "symbol person.2 secondaryText",
                                      "text \u201cShared\u201d caption2 secondaryText",
                                      "text \u201c" + subtitle + "\u201d caption secondaryText"};
    if (selected) lines.push_back("symbol chevron.right secondaryText");
    return lines;
}

// Flattens the parts in the order given. The result is compared as a whole vector, so the parts
// must be passed in the order the widgets are reported, top to bottom.
std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class TeamsPanelViewTest : public ::testing::Test {
protected:
    // Runs before each test because Qt needs an application object before the first widget is
    // constructed.
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

// Each state of the upper half: the widgets shown (texts exactly, fonts and
// colours by token, enabled states) and the elements assistive tools meet.
TEST_F(TeamsPanelViewTest, EachListStateShowsItsWidgetsAndElements) {
    const std::vector<std::string> header = {"symbol person.2 primaryText 18 wide", "text \u201cTeams\u201d headline primaryText"};
    const std::vector<std::string> refresh = {"tool arrow.clockwise help \u201cRefresh teams and folders\u201d"};
    // The second pair of quotes is the field's text. It is empty, and that is why the button is
    // expected disabled.
    const std::vector<std::string> createTeam = {"field \u201cNew team name\u201d \u201c\u201d",
                                                 "button \u201cCreate Team\u201d disabled"};
    // The brackets hold the picker's items: the placeholder first, then the teams in the
    // overview's order. The text after them is the current item. These lines belong only to a case
    // whose overview has teams.
    const std::vector<std::string> createFolder = {
        "picker \u201cTeam\u201d [Choose team\u2026|Studio|Field & Co] \u201cChoose team\u2026\u201d",
        "field \u201cNew folder name\u201d \u201c\u201d", "button \u201cCreate Folder\u201d disabled"};
    // One state to check. "configured" false makes the signed-out panel, "arrange" brings the
    // fixture into the state before anything is read, and "screenshot" names both the saved image
    // and the trace of a failure.
    struct Case {
        const char* screenshot;
        bool configured;
        std::function<void(TeamsPanelFixture&)> arrange;
        std::vector<std::string> widgets;
        std::vector<AccessibleElement> elements;
    };
    // The before-first-load case arranges nothing and still expects the progress row: a configured
    // panel reads as loading even before the test asks for a load. Only the folders case has the
    // picker and the folder field, since the nothing-yet case loads no teams.
    const std::vector<Case> cases = {
        {"teams-signed-out", false, [](TeamsPanelFixture&) {},
         joined({header,
                 {"text \u201cSign in on this Mac to create and manage shared team folders. They appear in your Drive "
                  "and on every teammate's Mac.\u201d caption secondaryText",
                  "button \u201cSign In\u201d symbol person.crop.circle.badge.checkmark"}}),
         {teamsTitle,
          {R::Grouping, "Teams: sign in on this Mac to create and manage shared team folders."},
          {R::Button, "Sign In"}}},
        {"teams-before-first-load", true, [](TeamsPanelFixture&) {},
         joined({header, refresh,
                 {"progress", "text \u201cLoading your teams and shared folders\u2026\u201d caption secondaryText"}}),
         {teamsTitle, refreshElement, {R::StaticText, "Loading your teams and shared folders\u2026"}}},
        {"teams-load-failed", true,
         [](TeamsPanelFixture& f) {
             // The failure must be in place before the load that is to meet it. The expected
             // message carries the status 502 but not the text "bad gateway", so the server's own
             // words stay out of the panel.
             f.client->listFailure = std::make_exception_ptr(sm::TeamManagementError::httpError(502, "bad gateway"));
             f.loadAndSelect();
         },
         joined({header, refresh,
                 {"symbol exclamationmark.triangle.fill critical",
                  "text \u201cThe server returned an error (status 502). Please try again.\u201d caption critical",
                  "button \u201cRetry\u201d"}}),
         {teamsTitle, refreshElement, {R::Grouping, ""},
          {R::StaticText, "The server returned an error (status 502). Please try again."}, {R::Button, "Retry"}}},
        {"teams-nothing-yet", true, [](TeamsPanelFixture& f) { f.loadAndSelect(); },
         joined({header, refresh, createTeam,
                 {"divider", "text \u201cNo shared folders yet. Create one to share it across your team's Macs.\u201d "
                             "caption secondaryText"}}),
         {teamsTitle, refreshElement, {R::Grouping, ""}, {R::EditableText, "New team name"},
          {R::Button, "Create Team"},
          {R::StaticText, "No shared folders yet. Create one to share it across your team's Macs."}}},
        {"teams-folders", true,
         [](TeamsPanelFixture& f) {
             f.client->overview = studioOverview();
             // Called without a folder id, so nothing is selected and all three rows are expected
             // in their plain form, with no members section below them.
             f.loadAndSelect();
         },
         joined({header, refresh, createTeam, createFolder, {"divider", "scroll"},
                 folderRowLines("Plans", "Owner \u00b7 1 member", false),
                 folderRowLines("Archive", "Viewer \u00b7 0 members", false),
                 folderRowLines("Odd & Ends", "admin \u00b7 5 members", false)}),
         {teamsTitle, refreshElement, {R::Grouping, ""}, {R::EditableText, "New team name"},
          {R::Button, "Create Team"}, {R::ComboBox, "Team"}, {R::EditableText, "New folder name"},
          {R::Button, "Create Folder"}, {R::Client, ""}, {R::Client, ""}, {R::List, ""},
          {R::Button, "Plans, shared folder, you are Owner, 1 member"},
          {R::Button, "Archive, shared folder, you are Viewer, 0 members"},
          {R::Button, "Odd & Ends, shared folder, you are admin, 5 members"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        // Each case gets its own fixture, so a failure or an overview set by one cannot leak into
        // the next.
        TeamsPanelFixture f(c.configured);
        c.arrange(f);
        // Both comparisons are of whole vectors: a widget that is missing, extra or out of order
        // fails the case just as a wrong text does.
        EXPECT_EQ(orvel::test_support::shownWidgets(*f.panel), c.widgets);
        EXPECT_EQ(orvel::test_support::accessibleElements(*f.panel), c.elements);
        orvel::test_support::saveWidgetScreenshot(f.host->widget, c.screenshot);
    }
}

// Signed out, "Sign In" calls the window's sign-in once and asks the model
// for nothing.
TEST_F(TeamsPanelViewTest, SignInCallsTheWindowsSignInOnly) {
    TeamsPanelFixture f(false);
    // isVisibleTo asks whether the widget would show if the panel did, so the answer does not
    // depend on the host window being on screen.
    EXPECT_FALSE(f.panel->refreshButton()->isVisibleTo(f.panel));
    QTest::mouseClick(f.panel->signInButton(), Qt::LeftButton);
    // Queued work is run before the checks; without this, a request that was only waiting in a
    // queue would go unnoticed.
    f.settle();
    EXPECT_EQ(f.reconnects, 1);
    EXPECT_EQ(f.client->calls, std::vector<std::string>{});
    EXPECT_EQ(f.model->listState().value(), sm::TeamManagementViewModel::ListState::idle());
}

// Refresh and the list's Retry each start a load; while a creation runs
// (busy, through the reload that follows it) Refresh, the create buttons and
// Retry are disabled, the folder rows are not.
TEST_F(TeamsPanelViewTest, RefreshAndRetryLoadAndBusyDisablesThemButNotTheRows) {
    TeamsPanelFixture f;
    f.client->overview = studioOverview();
    QTest::mouseClick(f.panel->refreshButton(), Qt::LeftButton);
    f.settle();
    // Exactly one call, so it is the click that loads: building the fixture has sent nothing by
    // itself.
    EXPECT_EQ(f.client->calls, std::vector<std::string>{"listTeams"});

    // Both names and a team are filled in so that the create buttons would be enabled if the model
    // were idle. The two assertions below prove it, which leaves busy as the reason when the same
    // buttons are found disabled later. One Down moves the picker from the placeholder to Studio,
    // "t1".
    f.panel->newTeamField()->setText(QStringLiteral("Lab"));
    f.panel->newFolderField()->setText(QStringLiteral("Notes"));
    QTest::keyClick(f.panel->teamPicker(), Qt::Key_Down);
    ASSERT_TRUE(f.panel->createTeamButton()->isEnabled());
    ASSERT_TRUE(f.panel->createFolderButton()->isEnabled());
    // The creation is started on the model and not through the button, because a click would empty
    // the field and "Lab" could not be followed through the reload.
    f.model->createTeam("Other");
    // Only the main queue is run here. The client's work waits in the separate queue f.calls, so
    // the creation stays unanswered and the busy state can be examined.
    f.main->runAll();  // busy, the creation still with the client
    f.main->runAll();
    ASSERT_TRUE(f.model->busy().value());
    EXPECT_FALSE(f.panel->refreshButton()->isEnabled());
    EXPECT_FALSE(f.panel->createTeamButton()->isEnabled());
    EXPECT_FALSE(f.panel->createFolderButton()->isEnabled());
    for (TeamsFolderRow* row : f.panel->folderRows()) EXPECT_TRUE(row->isEnabled());
    orvel::test_support::saveWidgetScreenshot(f.host->widget, "teams-busy");

    // Running the client's queue once answers the creation; the main queue then lets the model go
    // on to its reload. That reload's own client call is left waiting, so the progress row shows
    // while busy still holds.
    f.calls->runAll();  // created: the model reloads, still busy
    f.main->runAll();
    f.main->runAll();
    EXPECT_TRUE(f.panel->progressRow()->isVisibleTo(f.panel));
    EXPECT_TRUE(f.model->busy().value());
    EXPECT_FALSE(f.panel->refreshButton()->isEnabled());
    f.settle();
    EXPECT_TRUE(f.panel->refreshButton()->isEnabled());
    EXPECT_EQ(f.panel->newTeamField()->text(), QStringLiteral("Lab")) << "typed text survives the reload";
    EXPECT_EQ(f.panel->newFolderField()->text(), QStringLiteral("Notes"));
    EXPECT_EQ(f.panel->newFolderTeamId(), "t1");

    // Cleared so that the two "listTeams" expected further down are just the failing load and the
    // one Retry starts.
    f.client->calls.clear();
    f.client->listFailure = std::make_exception_ptr(sm::TeamManagementError::transport("offline"));
    f.model->load();
    f.settle();
    ASSERT_TRUE(f.panel->failureRow()->isVisibleTo(f.panel));
    EXPECT_FALSE(f.panel->folderList()->isVisibleTo(f.panel)) << "no lists of the last load while failed";
    // The failure stays set until it is taken away, so it has to be lifted before the click or
    // Retry would fail as well.
    f.client->listFailure = nullptr;
    QTest::mouseClick(f.panel->failureRow()->retryButton(), Qt::LeftButton);
    f.settle();
    EXPECT_EQ(f.client->calls, (std::vector<std::string>{"listTeams", "listTeams"}));
    EXPECT_TRUE(f.panel->folderList()->isVisibleTo(f.panel));

    // Fails the list once more, because Retry can only be examined while the failure row is there.
    // The creation is then held with the client, as before, to keep the model busy.
    f.client->listFailure = std::make_exception_ptr(sm::TeamManagementError::transport("offline"));
    f.model->load();
    f.settle();
    f.model->createTeam("Other");
    f.main->runAll();
    f.main->runAll();
    EXPECT_FALSE(f.panel->failureRow()->retryButton()->isEnabled());
    f.client->listFailure = nullptr;
    // Lets the held creation and its reload finish while the fixture still exists.
    f.settle();
}

// "Create Team" counts a name once blanks and tabs are cut, sends it as
// typed and empties the field at once; Return in the field starts nothing.
TEST_F(TeamsPanelViewTest, CreateTeamSendsTheNameAsTypedAndEmptiesTheField) {
    // "enabled" is what the button should be after typing. "calls" and "error" are what a click
    // should lead to, and are not looked at when the button stays disabled.
    struct Case {
        const char* name;
        QString typed;
        bool enabled;
        std::vector<std::string> calls;
        std::optional<std::string> error;
    };
    // The button's rule and the model's rule differ. Two line feeds count as typed text, so the
    // button is enabled, yet the name is refused with an error and the client is never called. "
    // Lab \t" is sent as typed but reaches the client as "Lab", so the outer blanks are cut after
    // the panel has handed the name on, and a reload follows.
    const std::vector<Case> cases = {
        {"empty", QString(), false, {}, std::nullopt},
        {"blanks and tabs", QStringLiteral(" \t \u00a0"), false, {}, std::nullopt},
        {"line breaks", QStringLiteral("\n\n"), true, {}, "Enter a team name."},
        {"between blanks", QStringLiteral("  Lab \t"), true, {"createTeam Lab", "listTeams"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TeamsPanelFixture f;
        f.loadAndSelect();
        f.client->calls.clear();
        f.panel->newTeamField()->setText(c.typed);
        // Makes sure the field holds the tabs and line feeds unchanged; the later checks compare
        // against the typed text and would mean little if the widget had altered it.
        ASSERT_EQ(f.panel->newTeamField()->text(), c.typed);
        // Qt has separate keys for the main Return and the keypad's Enter, so both are tried.
        QTest::keyClick(f.panel->newTeamField(), Qt::Key_Return);
        QTest::keyClick(f.panel->newTeamField(), Qt::Key_Enter);
        f.settle();
        EXPECT_EQ(f.client->calls, std::vector<std::string>{}) << "Return starts nothing";
        EXPECT_EQ(f.panel->newTeamField()->text(), c.typed);
        EXPECT_EQ(f.panel->createTeamButton()->isEnabled(), c.enabled);
        if (!c.enabled) continue;
        QTest::mouseClick(f.panel->createTeamButton(), Qt::LeftButton);
        // Read before the queues are run, so it is the click itself that empties the field. The
        // name is therefore not put back when it is refused, as the line feed case shows.
        EXPECT_EQ(f.panel->newTeamField()->text(), QString()) << "emptied before the outcome";
        f.settle();
        EXPECT_EQ(f.client->calls, c.calls);
        EXPECT_EQ(f.panel->errorLabel()->isVisibleTo(f.panel), c.error.has_value());
        if (c.error) {
            EXPECT_EQ(f.panel->errorLabel()->messageLabel()->text().toStdString(), *c.error);
            EXPECT_EQ(f.panel->errorLabel()->accessibleName().toStdString(), *c.error);
            orvel::test_support::saveWidgetScreenshot(f.host->widget, "teams-create-refused");
        }
    }
}

// "Create Folder" needs a chosen team and a name; it sends both as they are
// and keeps the team chosen. A redrawn picker chooses nothing: a team that
// is no longer listed stays chosen, shown as no item.
TEST_F(TeamsPanelViewTest, CreateFolderNeedsAChosenTeamAndKeepsIt) {
    TeamsPanelFixture f;
    f.client->overview = studioOverview();
    f.loadAndSelect();
    // Drops the first load's "listTeams", so that the lists compared below hold only what the
    // steps of this test cause.
    f.client->calls.clear();
    QComboBox* picker = f.panel->teamPicker();
    EXPECT_EQ(picker->maximumWidth(), 140);
    f.panel->newFolderField()->setText(QStringLiteral(" Plans "));
    EXPECT_EQ(picker->currentText(), QStringLiteral("Choose team\u2026"));
    EXPECT_FALSE(f.panel->createFolderButton()->isEnabled()) << "no team chosen";
    QTest::keyClick(f.panel->newFolderField(), Qt::Key_Return);
    // Two steps down from the placeholder: Studio first, then Field & Co, whose id is "t2".
    QTest::keyClick(picker, Qt::Key_Down);
    QTest::keyClick(picker, Qt::Key_Down);
    EXPECT_EQ(f.panel->newFolderTeamId(), "t2");
    EXPECT_TRUE(f.panel->createFolderButton()->isEnabled());
    f.settle();
    EXPECT_EQ(f.client->calls, std::vector<std::string>{}) << "Return and choosing start nothing";
    QTest::mouseClick(f.panel->createFolderButton(), Qt::LeftButton);
    EXPECT_EQ(f.panel->newFolderField()->text(), QString());
    f.settle();
    // The field held " Plans " and the client receives "Plans": the blanks are gone by the time
    // the call is made, as for team names. The team id goes along unchanged.
    EXPECT_EQ(f.client->calls, (std::vector<std::string>{"createFolder t2 Plans", "listTeams"}));
    EXPECT_EQ(f.panel->newFolderTeamId(), "t2");
    EXPECT_EQ(picker->currentText(), QStringLiteral("Field & Co"));

    // The team goes away in a reload: still chosen, nothing shown for it.
    f.client->overview.teams = {{"t1", "Studio", "owner"}, {"t3", "New", "owner"}};
    f.model->load();
    f.settle();
    // The chosen id is kept apart from the picker's current item. After the reload the picker has
    // three items, the placeholder, Studio and New, and none stands for "t2", so the index is -1.
    // Index 0 would show the placeholder, as if no team had been chosen.
    EXPECT_EQ(f.panel->newFolderTeamId(), "t2");
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(picker->count(), 3);
    // No teams at all: the row goes.
    f.client->overview.teams = {};
    // Only the teams are emptied; the overview still has its folders. The create row thus depends
    // on there being a team, not on there being folders.
    f.model->load();
    f.settle();
    EXPECT_FALSE(picker->isVisibleTo(f.panel));
    EXPECT_FALSE(f.panel->newFolderField()->isVisibleTo(f.panel));
    EXPECT_FALSE(f.panel->createFolderButton()->isVisibleTo(f.panel));
}

// The team picker is as wide as its longest item up to 140 points:
// "Choose team…" and short team names show whole, a longer name makes it
// 140 wide and only that name is cut.
TEST_F(TeamsPanelViewTest, TheTeamPickerShowsItsItemsWholeWithinItsLimit) {
    // Measures the part of the combo box in which the style draws the current text, leaving out
    // the frame and the arrow. The full width of the picker would be too generous a measure for
    // whether a text is cut.
    const auto fieldWidth = [](QComboBox& picker) {
        QStyleOptionComboBox option;
        option.initFrom(&picker);
        option.rect = picker.rect();
        return picker.style()
            ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &picker)
            .width();
    };
    struct Case {
        const char* name;
        std::string team;
        bool atLimit;
    };
    const std::vector<Case> cases = {
        {"short names", "Lab", false},
        {"a long name", "The research and field studies group of the north office", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TeamsPanelFixture f;
        // A team without folders is enough, since the picker is shown as soon as there is a team.
        f.client->overview.teams = {{"t1", c.team, "owner"}};
        f.loadAndSelect();
        QComboBox& picker = *f.panel->teamPicker();
        ASSERT_TRUE(picker.isVisibleTo(f.panel));
        EXPECT_LE(picker.width(), 140);
        // Compares two truths: the long name must bring the picker to exactly 140, and the short
        // one must leave it narrower. A picker fixed at 140 would fail the short case.
        EXPECT_EQ(picker.width() == 140, c.atLimit);
        const QFontMetrics metrics(picker.font());
        // Checked in both cases, so the placeholder must fit even when a long name has driven the
        // picker to its limit. The team's own name is measured only when it is not expected to be
        // cut.
        EXPECT_GE(fieldWidth(picker), metrics.horizontalAdvance(QStringLiteral("Choose team\u2026")))
            << "\u201cChoose team\u2026\u201d shows whole";
        if (!c.atLimit) {
            EXPECT_GE(fieldWidth(picker), metrics.horizontalAdvance(QString::fromStdString(c.team)));
        }
    }
}

// Built with the model and the sign-in action; the view's own state starts
// empty (no team chosen, the invite role Viewer, no removal pending) and
// follows the user's input.
TEST_F(TeamsPanelViewTest, TheViewStateStartsEmptyAndFollowsTheUsersInput) {
    TeamsPanelFixture f;
    f.client->overview = studioOverview();
    f.client->membersByFolder["f1"] = {{"a1", "viewer", "ada@example.com"}};
    TeamsPanelView& panel = *f.panel;
    // The stored action is called directly, without the button, to show that it is the one handed
    // over at construction.
    ASSERT_TRUE(panel.onReconnect());
    panel.onReconnect()();
    EXPECT_EQ(f.reconnects, 1);
    EXPECT_EQ(panel.newTeamName(), "");
    EXPECT_EQ(panel.newFolderName(), "");
    EXPECT_EQ(panel.newFolderTeamId(), "");
    EXPECT_EQ(panel.inviteEmail(), "");
    EXPECT_EQ(panel.inviteRole(), sm::FolderRole::viewer);
    EXPECT_FALSE(panel.pendingRevoke());

    // Loads the list and selects "f1", which brings up the members section with its invite form
    // and the one member's row. The steps below need all of these.
    f.loadAndSelect("f1");
    panel.newTeamField()->setText(QStringLiteral(" Lab"));
    panel.newFolderField()->setText(QStringLiteral("Notes "));
    QTest::keyClick(panel.teamPicker(), Qt::Key_Down);
    auto& section = *panel.membersSection();
    section.inviteField()->setText(QStringLiteral("bo@example.com"));
    // One Down from the starting role Viewer reaches Editor.
    QTest::keyClick(section.invitePicker(), Qt::Key_Down);
    // The click only records the member as pending removal. Nothing is sent for it, as the list of
    // calls at the end of the test confirms.
    section.rows().at(0)->removeButton()->click();
    // The state holds the text exactly as typed, outer blanks included; nothing is trimmed on the
    // way from the field.
    EXPECT_EQ(panel.newTeamName(), " Lab");
    EXPECT_EQ(panel.newFolderName(), "Notes ");
    EXPECT_EQ(panel.newFolderTeamId(), "t1");
    EXPECT_EQ(panel.inviteEmail(), "bo@example.com");
    EXPECT_EQ(panel.inviteRole(), sm::FolderRole::editor);
    ASSERT_TRUE(panel.pendingRevoke());
    EXPECT_EQ(panel.pendingRevoke()->accountId, "a1");
    section.cancelRemoval();
    EXPECT_FALSE(panel.pendingRevoke());
    // Typing, choosing and a cancelled removal leave no trace at the client: only the first load
    // and the reading of the members are there.
    EXPECT_EQ(f.client->calls, (std::vector<std::string>{"listTeams", "members f1"}));
}

// A click on a row selects its folder, also when it is selected already;
// once the model publishes the selection the row is highlighted with its
// chevron and the members section opens below a divider. Rows are kept.
TEST_F(TeamsPanelViewTest, ClickingARowSelectsItsFolder) {
    TeamsPanelFixture f;
    f.client->overview = studioOverview();
    f.client->overview.folders.push_back({"f4", "t1", "Budget", "manager", 2});
    f.loadAndSelect();
    f.client->calls.clear();
    // A copy of the row pointers, kept to show at the end that the same widgets lived through all
    // the selections.
    const auto rows = f.panel->folderRows();
    ASSERT_EQ(rows.size(), 4u);
    // Reads the panel's rows afresh on each call and, on the way, checks that every row's chevron
    // shows exactly when the row is selected.
    const auto selectedNames = [&] {
        std::vector<std::string> names;
        for (TeamsFolderRow* row : f.panel->folderRows()) {
            EXPECT_EQ(row->chevron()->isVisibleTo(f.panel), row->isSelected());
            if (row->isSelected()) names.push_back(row->nameLabel()->text().toStdString());
        }
        return names;
    };
    EXPECT_EQ(selectedNames(), std::vector<std::string>{});
    EXPECT_FALSE(f.panel->membersSection()->isVisibleTo(f.panel));
    EXPECT_FALSE(f.panel->membersDivider()->isVisibleTo(f.panel));

    // Clicks three pixels from the right edge, away from the name, so the row as a whole must take
    // the click.
    QTest::mouseClick(rows[0], Qt::LeftButton, {}, QPoint(rows[0]->width() - 3, rows[0]->height() / 2));
    EXPECT_EQ(selectedNames(), std::vector<std::string>{}) << "highlighted once the model publishes it";
    f.settle();
    EXPECT_EQ(selectedNames(), std::vector<std::string>{"Plans"});
    EXPECT_TRUE(f.panel->membersSection()->isVisibleTo(f.panel));
    EXPECT_TRUE(f.panel->membersDivider()->isVisibleTo(f.panel));
    // The spoken label stays the same when a row is selected. Assistive tools learn of the
    // selection from the element's selected state, which is checked next.
    const auto elements = orvel::test_support::accessibleElements(*f.panel);
    const auto selected = std::find(elements.begin(), elements.end(),
                                    AccessibleElement{R::Button, "Plans, shared folder, you are Owner, 1 member"});
    ASSERT_NE(selected, elements.end());
    QAccessibleInterface* plans = QAccessible::queryAccessibleInterface(rows[0]);
    EXPECT_TRUE(plans->state().selected);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(rows[3])->state().selected);
    orvel::test_support::saveWidgetScreenshot(f.host->widget, "teams-folder-selected");

    QTest::mouseClick(rows[3], Qt::LeftButton);
    f.settle();
    EXPECT_EQ(selectedNames(), std::vector<std::string>{"Budget"});
    QTest::keyClick(rows[3], Qt::Key_Space);
    f.settle();
    // The accessibility press action clicks the row too.
    QAccessibleInterface* budget = QAccessible::queryAccessibleInterface(rows[3]);
    ASSERT_NE(budget->actionInterface(), nullptr);
    budget->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    f.settle();
    // The row of "f4" is used three times, by mouse, by Space and by the press action. Each reads
    // the members again although the folder was already selected after the first.
    EXPECT_EQ(f.client->calls, (std::vector<std::string>{"members f1", "members f4", "members f4", "members f4"}));
    // Four rows for four folders, counted over the whole test: had any selection rebuilt the list,
    // the count would be higher.
    EXPECT_EQ(f.panel->folderRowsMade(), 4) << "rows are updated in place";
    EXPECT_EQ(f.panel->folderRows(), rows);
}

// More folders than fit scroll inside at most 130 points; what follows the
// list keeps its place below it.
TEST_F(TeamsPanelViewTest, ALongFolderListScrollsWithinItsCap) {
    TeamsPanelFixture f;
    f.client->overview = studioOverview();
    // Twelve folders on top of the three make fifteen rows. "f1" is then selected so that there is
    // a members section whose place can be compared with the list's.
    for (int i = 0; i < 12; ++i) {
        f.client->overview.folders.push_back(
            {"g" + std::to_string(i), "t1", "Folder " + std::to_string(i), "owner", i});
    }
    f.loadAndSelect("f1");
    auto* list = f.panel->folderList();
    EXPECT_EQ(list->cap(), 130);
    EXPECT_EQ(list->height(), 130);
    // A scroll range above zero shows that the rows overflow the list. The height alone would also
    // be 130 if they happened to fit exactly.
    EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
    EXPECT_GT(f.panel->membersSection()->y(), list->y() + list->height());
    orvel::test_support::saveWidgetScreenshot(f.host->widget, "teams-many-folders");
}

// The tray application hands the setup window this panel unless a panel
// factory is given; a given one is kept.
TEST_F(TeamsPanelViewTest, TheApplicationsDefaultTeamsPanel) {
    // The reset is a static call, made before the first application object and again at the end,
    // so that what one test leaves in the class does not reach another.
    OrvelMenuBarApp::reset();
    orvel::test_support::MenuBarAppFixture parts;
    TeamsPanelFixture f;
    QWidget parent;
    int reconnected = 0;
    {
        OrvelMenuBarApp app(parts.environment());
        const auto setup = app.setupWindowEnvironment();
        ASSERT_TRUE(setup.panels.teamsPanel);
        // Calls the default factory as the setup window would, with a model, a sign-in action and
        // a parent. The checks that follow show that all three arrive in the panel.
        QWidget* made = setup.panels.teamsPanel(f.model, [&] { ++reconnected; }, &parent);
        auto* panel = dynamic_cast<TeamsPanelView*>(made);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->model, f.model);
        EXPECT_EQ(panel->parent(), &parent);
        panel->signInButton()->click();
        EXPECT_EQ(reconnected, 1);
        // Deleting a child widget also takes it off its parent's list, so "parent" does not delete
        // it a second time when it goes out of scope.
        delete made;
    }
    auto environment = parts.environment();
    int given = 0;
    // Counting the calls is enough to show that the given factory was kept, so it makes no panel.
    // It has to be set before the environment is moved into the application.
    environment.panels.setup.teamsPanel = [&](auto, auto, QWidget*) -> QWidget* {
        ++given;
        return nullptr;
    };
    OrvelMenuBarApp app(std::move(environment));
    app.setupWindowEnvironment().panels.teamsPanel(f.model, {}, &parent);
    EXPECT_EQ(given, 1);
    OrvelMenuBarApp::reset();
}

// In the setup window the panel follows the window's model: signed out
// until the window attaches the teams client, then the loaded lists.
TEST_F(TeamsPanelViewTest, InTheSetupWindowThePanelFollowsTheWindowsModel) {
    OrvelMenuBarApp::reset();
    orvel::test_support::SetupWindowFixture g;
    auto env = g.environment();
    env.panels.teamsPanel = [](auto model, std::function<void()> reconnect, QWidget* parent) -> QWidget* {
        return new TeamsPanelView(std::move(model), std::move(reconnect), parent);
    };
    // Signed out before the window is made, so that the window starts without a teams client and
    // the panel in its signed-out state.
    g.signOut();
    auto view = g.makeView(env);
    view->show();
    g.settle();
    // The panel is looked up by its object name, "teams-panel"; the cast then makes sure it is the
    // real view and not some other widget of that name.
    auto* panel = dynamic_cast<TeamsPanelView*>(view->findChild<QWidget*>(QStringLiteral("teams-panel")));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->model, view->teamsModel);
    EXPECT_TRUE(panel->signedOut()->isVisibleTo(panel));
    // The count is taken first and compared as a difference, so addresses opened earlier do not
    // matter.
    const auto urls = g.signInURLs.size();
    panel->signInButton()->click();
    EXPECT_EQ(g.signInURLs.size(), urls + 1) << "Sign In is the window's web sign-in";

    g.signIn();
    // The window reads the changed sign-in state first and attaches the teams client after that.
    // The panel is the one found earlier and is not made anew, so it must change its state by
    // following the model they share.
    view->readSignInState();
    view->configureTeams();
    g.settle();
    // Delivers Qt's own posted events, which settling the fixture's queues need not cover, before
    // visibility is read and the window is drawn.
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel->signedOut()->isVisibleTo(panel));
    EXPECT_TRUE(panel->noFolders()->isVisibleTo(panel));
    orvel::test_support::saveWidgetScreenshot(*view, "teams-in-setup-window");
    OrvelMenuBarApp::reset();
}

// Colours are tokens: on a dark palette every one takes its dark value, the
// texts, the symbols and the selected row's background alike.
TEST_F(TeamsPanelViewTest, ColoursFollowADarkPalette) {
    // The palette belongs to the whole application, so a guard puts the old one back even when an
    // assertion leaves the test early. It is declared before the fixture and therefore restores
    // the palette after the fixture is gone.
    const QPalette light = QApplication::palette();
    struct Restore {
        QPalette palette;
        ~Restore() { QApplication::setPalette(palette); }
    } restore{light};
    TeamsPanelFixture f;
    f.client->overview = studioOverview();
    f.client->membersByFolder["f1"] = {{"a1", "viewer", "ada@example.com"}};
    f.loadAndSelect("f1");
    f.model->changeRole("a1", sm::FolderRole::owner);  // refused: an error label in each half
    f.settle();

    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::Button, QColor(0x33, 0x33, 0x33));
    // Setting a colour without a group sets it for all groups, the disabled one included. The grey
    // for disabled text must therefore come second, or white would overwrite it.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        dark.setColor(role, Qt::white);
        dark.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    }
    // Changed only after the panel has been built and filled, so the test covers widgets that must
    // recolour themselves, not ones created dark.
    QApplication::setPalette(dark);
    f.settle();
    ASSERT_TRUE(orvel::orvel_design::OrvelColors::isDark(QApplication::palette()));
    const auto widgets = orvel::test_support::shownWidgets(*f.panel);
    for (const auto& line : widgets) EXPECT_EQ(line.find("stale"), std::string::npos) << line;
    const QColor critical = orvel::orvel_design::OrvelColors::critical.resolved(dark);
    // Makes the next check meaningful: if the dark and the light red were equal, a label that had
    // kept its light colour would pass too.
    EXPECT_NE(critical, orvel::orvel_design::OrvelColors::systemRed()) << "the dark red differs from the light one";
    EXPECT_EQ(f.panel->errorLabel()->messageLabel()->palette().color(QPalette::WindowText), critical);
    // The selected row: the dark window under the accent at low opacity.
    const QImage drawn = f.panel->folderRows()[0]->grab().toImage();
    // Takes a pixel from the middle of the row's top edge, clear of the texts. The dark window has
    // 30 for both red and blue, so a plain background would differ by 0 and fail the second check;
    // the accent's tint must lift blue by more than 15. A light window would break the limit of 60
    // for red.
    const QColor background = drawn.pixelColor(drawn.width() / 2, 1);
    EXPECT_LT(background.red(), 60);
    EXPECT_GT(background.blue(), background.red() + 15);
    orvel::test_support::saveWidgetScreenshot(f.host->widget, "teams-dark");
}

}  // namespace teams_panel_view_tests
