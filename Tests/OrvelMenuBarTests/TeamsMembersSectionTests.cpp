// The teams panel's members section: the restricted notice, the member
// list's states, role pickers and remove buttons per rank, the removal
// dialog, invitations and the invite role's correction.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/CappedScrollArea.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsMembersSection.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelCopy.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelRows.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelView.hpp"
#include "OrvelSyncModel/Teams/TeamManagementError.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TeamsPanelFixture.hpp"

namespace teams_members_section_tests {

using orvel::orvel_menu_bar::TeamsMemberRow;
using orvel::orvel_menu_bar::TeamsMembersSection;
using orvel::test_support::AccessibleElement;
using orvel::test_support::TeamsPanelFixture;
namespace sm = orvel::sync_model;
using R = QAccessible::Role;
using Role = sm::FolderRole;

// f1 owned, f2 managed, f3 viewed, f4 edited, f5 with a role the panel does
// not know.
sm::TeamsOverview folders() {
    // A folder lists its id, its team's id, its name, the user's role on it and its member count.
    // The counts 6 and 4 of f1 and f2 agree with the member lists below; tests that replace a list
    // leave the count as it is here.
    return {{{"t1", "Studio", "owner"}},
            {{"f1", "t1", "Plans", "owner", 6},
             {"f2", "t1", "Research", "manager", 4},
             {"f3", "t1", "Archive", "viewer", 2},
             {"f4", "t1", "Drafts", "editor", 3},
             {"f5", "t1", "Odd", "guest", 1}}};
}

std::vector<sm::FolderMember> ownedMembers() {
    // The entry "me" is the user. a5 has no address and a6 an empty one, and both are shown by
    // account id; a5 also has an unknown role, so its row has a remove button but no picker.
    return {{"a1", "viewer", "ada@example.com"}, {"a2", "editor", "bo@example.com"},
            {"a3", "manager", "cy@example.com"}, {"me", "owner", "me@example.com"},
            {"a5", "guest", std::nullopt},       {"a6", "viewer", ""}};
}

std::vector<sm::FolderMember> managedMembers() {
    // Seen by a manager, this covers two members below the user, the user's own entry and one
    // above, so the first two rows have controls and the last two have none.
    return {{"b1", "viewer", "vi@example.com"},
            {"b2", "editor", "ed@example.com"},
            {"me", "manager", "me@example.com"},
            {"b4", "owner", "ow@example.com"}};
}

// A panel over the folders above, their members scripted.
struct Panel {
    // The client is filled before the first load, because the model reads from it then. f3, f4 and
    // f5 get no member list: the user's role there shows the restricted notice instead.
    Panel() {
        f.client->overview = folders();
        f.client->membersByFolder = {{"f1", ownedMembers()}, {"f2", managedMembers()}};
    }
    // Asks the panel again at each call rather than keeping a pointer of its own.
    TeamsMembersSection& section() const { return *f.panel->membersSection(); }
    std::vector<TeamsMemberRow*> rows() const { return section().rows(); }
    // Looks the row up by account id in the rows present now, so a row that was removed gives
    // null. Look it up again after a change to the list, unless the test relies on rows being
    // updated in place.
    TeamsMemberRow* row(const std::string& accountId) const {
        for (TeamsMemberRow* row : rows()) {
            if (row->member().accountId == accountId) return row;
        }
        return nullptr;
    }
    // Gives the accounts in display order, which lets a test check that a restored row is back in
    // its old position and not merely present.
    std::vector<std::string> rowAccounts() const {
        std::vector<std::string> accounts;
        for (TeamsMemberRow* row : rows()) accounts.push_back(row->member().accountId);
        return accounts;
    }
    // Visibility is judged relative to the panel: the answer is true when the widget would be on
    // screen once the panel is, so it does not depend on the window itself being shown.
    bool shown(QWidget* widget) const { return widget->isVisibleTo(f.panel); }
    // Runs the model's changes and one redraw, leaving client calls waiting.
    void runMain() {
        // The main queue is run twice so that a redraw requested by the first pass also happens;
        // processEvents then delivers Qt's own posted events, such as layout requests. The
        // client's queue is left alone, which is how tests look at a state between a request and
        // its reply.
        f.main->runAll();
        f.main->runAll();
        QCoreApplication::processEvents();
    }

    // Public on purpose: tests script the client, drive the model and step the queues through it.
    TeamsPanelFixture f;
};

std::vector<std::string> memberLines(const std::string& name, const std::string& nameFont,
                                     const std::optional<std::string>& picker, const std::string& role, bool remove,
                                     bool busy = false) {
    // Builds the lines expected for one row, in the order symbol, name, role, remove button. For
    // example, the user's own row, with no picker and no remove button, gives three lines, and a
    // member who can be managed gives four.
    std::vector<std::string> lines = {"symbol person.crop.circle secondaryText 18 wide",
                                      "text \u201c" + name + "\u201d " + nameFont + " primaryText"};
    // The role is either the picker's current choice or plain text, not both. The picker string
    // holds the offered roles joined by "|", as in "Viewer|Editor".
    if (picker) {
        lines.push_back("picker \u201cRole for " + name + "\u201d [" + *picker + "] \u201c" + role + "\u201d" +
                        (busy ? " disabled" : ""));
    } else {
        lines.push_back("text \u201c" + role + "\u201d caption secondaryText");
    }
    // Being busy disables the picker and the button but adds nothing to the texts, so a row
    // without controls has the same lines whether busy or not.
    if (remove) {
        lines.push_back(std::string("tool externaldrive.badge.minus help \u201cRemove (unmount) this member\u201d") +
                        (busy ? " disabled" : ""));
    }
    return lines;
}

std::vector<AccessibleElement> memberElements(const std::string& name, const std::string& role, bool picker,
                                              bool remove) {
    std::vector<AccessibleElement> elements = {{R::ListItem, name + ", " + role}};
    if (picker) elements.push_back({R::ComboBox, "Role for " + name});
    if (remove) elements.push_back({R::Button, "Remove " + name});
    return elements;
}

// Appends the parts in order. Callers must write T out, because it cannot be deduced from nested
// braces.
template <class T>
std::vector<T> joined(std::vector<std::vector<T>> parts) {
    std::vector<T> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Expected under a list that has rows; the case without members goes from its empty text straight
// to the invite form.
const std::string note =
    "text \u201cRemoving a member unmounts the folder from their Mac \u2014 their local copy goes away on their next "
    "sync, but their history stays with the team.\u201d caption2 secondaryText";
// The accessible text is the same sentence, without the font and colour that the widget line
// carries.
const AccessibleElement noteElement{
    R::StaticText,
    "Removing a member unmounts the folder from their Mac \u2014 their local copy goes away on their next sync, but "
    "their history stays with the team."};
// The scrolling region's frame and viewport, then its list.
const std::vector<AccessibleElement> listFrame = {{R::Client, ""}, {R::Client, ""}, {R::List, ""}};

class TeamsMembersSectionTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget exists, and the tests build their
    // panel in the body, after this has run.
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

// Each state of the section for each rank of the user: widgets (texts
// exactly, fonts and colours by token, enabled states) and elements.
TEST_F(TeamsMembersSectionTest, EachStateShowsItsWidgetsAndElements) {
    const auto restricted = [](const std::string& folder, const std::string& word) {
        // The word is the capitalised role for a known one and the raw text for an unknown one:
        // "Viewer", but "guest".
        return std::vector<std::string>{
            "text \u201cMembers of \u201c" + folder + "\u201d\u201d headline primaryText",
            "text \u201cYou're a " + word + " here. Only a manager can view and manage members.\u201d caption secondaryText"};
    };
    const auto restrictedElements = [](const std::string& folder, const std::string& word) {
        // The spoken sentence differs from the visible one: "You are a ... on this folder" in
        // place of "You're a ... here". Both have to be kept in step with the panel's texts.
        return std::vector<AccessibleElement>{
            {R::StaticText, "Members of \u201c" + folder + "\u201d"},
            {R::StaticText, "You are a " + word + " on this folder. Only a manager can view and manage members."}};
    };
    const auto invite = [](const std::string& roles, const std::string& role, bool enabled = false) {
        // The expected field is empty, which is why the button is disabled unless the caller says
        // otherwise. The roles are the ones the user may give, so they differ between an owner and
        // a manager.
        return std::vector<std::string>{"field \u201cInvite by email\u201d \u201c\u201d",
                                        "picker \u201cRole\u201d [" + roles + "] \u201c" + role + "\u201d",
                                        std::string("button \u201cInvite\u201d") + (enabled ? "" : " disabled")};
    };
    // The unnamed grouping is the form around the three controls. They are listed whether enabled
    // or not.
    const std::vector<AccessibleElement> inviteElements = {
        {R::Grouping, ""}, {R::EditableText, "Invite by email"}, {R::ComboBox, "Role"}, {R::Button, "Invite"}};
    // The screenshot name also labels the case in failure messages. Empty elements mean that the
    // accessible tree is not compared for that case.
    struct Case {
        const char* screenshot;
        std::function<void(Panel&)> arrange;
        std::vector<std::string> widgets;
        std::vector<AccessibleElement> elements;
    };
    const std::vector<Case> cases = {
        {"members-viewer", [](Panel& p) { p.f.loadAndSelect("f3"); }, restricted("Archive", "Viewer"),
         restrictedElements("Archive", "Viewer")},
        {"members-editor", [](Panel& p) { p.f.loadAndSelect("f4"); }, restricted("Drafts", "Editor"),
         restrictedElements("Drafts", "Editor")},
        {"members-unknown-role", [](Panel& p) { p.f.loadAndSelect("f5"); }, restricted("Odd", "guest"),
         restrictedElements("Odd", "guest")},
        {"members-loading",
         [](Panel& p) {
             // The overview is loaded and settled first, so the request for f2's members is the
             // one thing left waiting when the widgets are read.
             p.f.loadAndSelect();
             p.f.model->selectFolder("f2");
             p.runMain();  // the member fetch still with the client
         },
         {"text \u201cMembers of \u201cResearch\u201d\u201d headline primaryText", "progress",
          "text \u201cLoading members\u2026\u201d caption secondaryText"},
         {{R::StaticText, "Members of \u201cResearch\u201d"}, {R::StaticText, "Loading members\u2026"}}},
        {"members-restricted-to-a-manager",
         [](Panel& p) {
             // Selecting f3 as a viewer puts the model's member state to restricted; the role
             // changed next is at index 2, which is f3.
             p.f.loadAndSelect("f3");
             // The user became a manager of it since: the model keeps the
             // member state until the folder is selected again.
             p.f.client->overview.folders[2].role = "manager";
             // This reload changes the rank but not the member state. The notice for lower ranks
             // therefore gives way to the shorter text for a restricted list, and neither rows nor
             // the invite form appear.
             p.f.loadAndSelect();
         },
         {"text \u201cMembers of \u201cArchive\u201d\u201d headline primaryText",
          "text \u201cOnly a manager can view members.\u201d caption secondaryText"},
         {{R::StaticText, "Members of \u201cArchive\u201d"}, {R::StaticText, "Only a manager can view members."}}},
        {"members-failed",
         [](Panel& p) {
             // Must be set before the folder is selected, because selecting it starts the fetch
             // that is to fail.
             p.f.client->membersFailure = std::make_exception_ptr(sm::TeamManagementError::notPermitted());
             p.f.loadAndSelect("f2");
         },
         {"text \u201cMembers of \u201cResearch\u201d\u201d headline primaryText",
          "symbol exclamationmark.triangle.fill critical",
          "text \u201cYou need manager on this folder to do that.\u201d caption critical", "button \u201cRetry\u201d"},
         {{R::StaticText, "Members of \u201cResearch\u201d"}, {R::Grouping, ""},
          {R::StaticText, "You need manager on this folder to do that."}, {R::Button, "Retry"}}},
        {"members-none",
         [](Panel& p) {
             // The list alone decides: the folder's count still says 4, yet the empty text is
             // shown. The invite form stays, while the scrolling list and the removal note are
             // absent.
             p.f.client->membersByFolder["f2"] = {};
             p.f.loadAndSelect("f2");
         },
         joined<std::string>({{"text \u201cMembers of \u201cResearch\u201d\u201d headline primaryText",
                               "text \u201cNo members yet. Invite a teammate below.\u201d caption secondaryText"},
                              invite("Viewer|Editor", "Viewer")}),
         joined<AccessibleElement>({{{R::StaticText, "Members of \u201cResearch\u201d"},
                                     {R::StaticText, "No members yet. Invite a teammate below."}},
                                    inviteElements})},
        {"members-manager", [](Panel& p) { p.f.loadAndSelect("f2"); },
         joined<std::string>({{"text \u201cMembers of \u201cResearch\u201d\u201d headline primaryText", "scroll"},
                              memberLines("vi@example.com", "body", "Viewer|Editor", "Viewer", true),
                              memberLines("ed@example.com", "body", "Viewer|Editor", "Editor", true),
                              memberLines("me@example.com", "body", std::nullopt, "Manager", false),
                              memberLines("ow@example.com", "body", std::nullopt, "Owner", false),
                              {note},
                              invite("Viewer|Editor", "Viewer")}),
         joined<AccessibleElement>({{{R::StaticText, "Members of \u201cResearch\u201d"}},
                                    listFrame,
                                    memberElements("vi@example.com", "Viewer", true, true),
                                    memberElements("ed@example.com", "Editor", true, true),
                                    memberElements("me@example.com", "Manager", false, false),
                                    memberElements("ow@example.com", "Owner", false, false),
                                    {noteElement},
                                    inviteElements})},
        {"members-owner",
         [](Panel& p) {
             // The steps leave an invite token and an error on screen together, which shows their
             // order at the foot of the section and that the later refusal does not take the token
             // away.
             p.f.loadAndSelect("f1");
             p.section().inviteField()->setText(QStringLiteral("new@example.com"));
             // The click empties the field, so the expected form has no text and a disabled button
             // although the invitation succeeded.
             p.section().inviteButton()->click();
             p.f.settle();
             // Goes to the model directly, because the user's own row offers no picker to do it
             // with.
             p.f.model->changeRole("me", Role::viewer);  // refused: the user's own entry
             p.f.settle();
         },
         joined<std::string>(
             {{"text \u201cMembers of \u201cPlans\u201d\u201d headline primaryText", "scroll"},
              memberLines("ada@example.com", "body", "Viewer|Editor|Manager", "Viewer", true),
              memberLines("bo@example.com", "body", "Viewer|Editor|Manager", "Editor", true),
              memberLines("cy@example.com", "body", "Viewer|Editor|Manager", "Manager", true),
              memberLines("me@example.com", "body", std::nullopt, "Owner", false),
              memberLines("a5", "monoCaption", std::nullopt, "guest", true),
              memberLines("a6", "monoCaption", "Viewer|Editor|Manager", "Viewer", true),
              {note},
              invite("Viewer|Editor|Manager", "Viewer"),
              {"symbol checkmark.circle success",
               "text \u201cInvite created. Share this token with your teammate: inv-7Q2X\u201d caption success",
               "symbol exclamationmark.triangle.fill critical",
               "text \u201cYou can't set that role for this member.\u201d caption critical"}}),
         joined<AccessibleElement>({{{R::StaticText, "Members of \u201cPlans\u201d"}},
                                    listFrame,
                                    memberElements("ada@example.com", "Viewer", true, true),
                                    memberElements("bo@example.com", "Editor", true, true),
                                    memberElements("cy@example.com", "Manager", true, true),
                                    memberElements("me@example.com", "Owner", false, false),
                                    memberElements("a5", "guest", false, true),
                                    memberElements("a6", "Viewer", true, true),
                                    // Six rows scroll: the region's scroll bar.
                                    {{R::Client, ""}, {R::ScrollBar, ""}},
                                    {noteElement},
                                    inviteElements,
                                    {{R::StaticText, "Invite created. Invite token: inv-7Q2X"},
                                     {R::StaticText, "You can't set that role for this member."}}})},
        {"members-busy",
         [](Panel& p) {
             // This case separates what a running operation blocks from what it leaves usable: the
             // row controls and the Invite button are disabled, while the address field and the
             // invite role picker are not.
             p.f.loadAndSelect("f2");
             p.section().inviteField()->setText(QStringLiteral("x@example.com"));
             // The invitation goes straight to the model, so the address in the field is not
             // consumed and the button would be enabled if nothing were running.
             p.f.model->invite("y@example.com", Role::viewer);
             p.runMain();  // busy while the invitation is with the client
             // Typing goes on during the operation: the new text is kept, and the button stays
             // disabled despite a usable address.
             p.section().inviteField()->setText(QStringLiteral("z@example.com"));
         },
         joined<std::string>({{"text \u201cMembers of \u201cResearch\u201d\u201d headline primaryText", "scroll"},
                              memberLines("vi@example.com", "body", "Viewer|Editor", "Viewer", true, true),
                              memberLines("ed@example.com", "body", "Viewer|Editor", "Editor", true, true),
                              memberLines("me@example.com", "body", std::nullopt, "Manager", false),
                              memberLines("ow@example.com", "body", std::nullopt, "Owner", false),
                              {note},
                              {"field \u201cInvite by email\u201d \u201cz@example.com\u201d",
                               "picker \u201cRole\u201d [Viewer|Editor] \u201cViewer\u201d",
                               "button \u201cInvite\u201d disabled"}}),
         {}},
    };
    // A new panel per case keeps tokens, errors and scripted failures from reaching the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        Panel p;
        c.arrange(p);
        // The section itself must be on screen first; otherwise a comparison of its widgets would
        // say little about the cause of a failure.
        ASSERT_TRUE(p.shown(&p.section()));
        EXPECT_EQ(orvel::test_support::shownWidgets(p.section()), c.widgets);
        if (!c.elements.empty()) {
            EXPECT_EQ(orvel::test_support::accessibleElements(p.section()), c.elements);
        }
        orvel::test_support::saveWidgetScreenshot(p.f.host->widget, c.screenshot);
        // The loading and busy cases still have a client call waiting here; it is finished while
        // the panel exists.
        p.f.settle();
    }
}

// A row offers the role picker (the roles the user may give, in order) and
// the remove button only for a member ranked strictly below the user; a
// role the panel does not know has no picker, yet is removable.
TEST_F(TeamsMembersSectionTest, PickersAndRemoveButtonsFollowTheUsersRank) {
    using Roles = std::vector<Role>;
    // The offered roles are compared when a picker is expected and are otherwise just listed for
    // the reader.
    struct Case {
        std::string user;
        std::string member;
        Roles offered;
        bool picker;
        bool removable;
    };
    // The roles a user may give end one rank below the user's own: an owner can make a manager,
    // while a manager stops at editor.
    const Roles ownerGives = {Role::viewer, Role::editor, Role::manager};
    const Roles managerGives = {Role::viewer, Role::editor};
    // Role names are matched exactly: "Viewer" with a capital and the empty string count as
    // unknown, just like "guest". A member of the user's own rank is out of reach, so an owner
    // cannot remove another owner, nor a manager another manager.
    const std::vector<Case> cases = {
        {"owner", "viewer", ownerGives, true, true},       {"owner", "editor", ownerGives, true, true},
        {"owner", "manager", ownerGives, true, true},      {"owner", "owner", {}, false, false},
        {"owner", "Viewer", ownerGives, false, true},      {"owner", "", ownerGives, false, true},
        {"manager", "viewer", managerGives, true, true},   {"manager", "editor", managerGives, true, true},
        {"manager", "manager", {}, false, false},          {"manager", "owner", {}, false, false},
        {"manager", "guest", managerGives, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " sees " + c.member);
        Panel p;
        // The user's rank is taken from the folder in the overview. The member list below holds
        // nobody but "m", so it could not supply it.
        p.f.client->overview.folders[0].role = c.user;
        p.f.client->membersByFolder["f1"] = {{"m", c.member, "m@example.com"}};
        p.f.loadAndSelect("f1");
        TeamsMemberRow* row = p.row("m");
        ASSERT_NE(row, nullptr);
        // The row has both widgets in all cases and shows one of them, so each is checked against
        // the same flag.
        EXPECT_EQ(p.shown(row->rolePicker()), c.picker);
        EXPECT_EQ(p.shown(row->roleLabel()), !c.picker);
        if (c.picker) {
            EXPECT_EQ(row->offeredRoles(), c.offered);
        }
        EXPECT_EQ(p.shown(row->removeButton()), c.removable);
        // The width limit holds for a hidden picker as well, which is why this stands outside the
        // condition.
        EXPECT_EQ(row->rolePicker()->maximumWidth(), 110);
    }
}

// Only a role the user picks changes a member's role, also the role the
// member has already; redrawing the pickers with new values sends nothing.
// The change shows at once and is undone, with the error, when refused.
TEST_F(TeamsMembersSectionTest, OnlyAPickedRoleChangesAMembersRole) {
    Panel p;
    p.f.loadAndSelect("f1");
    // Drops the requests made while loading, so that the lists compared below start with this
    // test's own steps.
    p.f.client->calls.clear();
    // The model publishes new roles and a busy spell: pickers redraw quietly.
    p.f.client->membersByFolder["f1"][0].role = "editor";
    // Fetching again moves the picker of a1 from Viewer to Editor by program. The invitation after
    // it then disables and enables the pickers, a second way of redrawing them.
    p.f.model->reloadMembers();
    p.f.settle();
    p.f.model->invite("x@example.com", Role::viewer);
    p.f.settle();
    EXPECT_EQ(p.row("a1")->rolePicker()->currentText(), QStringLiteral("Editor"));
    // No changeRole appears although a picker's value changed. Qt's activated signal is sent for a
    // user's choice and not for setCurrentIndex, unlike currentIndexChanged; a request tied to the
    // latter would show up here.
    EXPECT_EQ(p.f.client->calls, (std::vector<std::string>{"members f1", "invite f1 x@example.com viewer"}));

    p.f.client->calls.clear();
    QComboBox* picker = p.row("a1")->rolePicker();
    QTest::keyClick(picker, Qt::Key_Down);  // Editor to Manager
    // The request is still waiting with the client, so what is read next is the model's early
    // change and not a reply.
    p.runMain();
    EXPECT_EQ(p.row("a1")->rolePicker()->currentText(), QStringLiteral("Manager")) << "shown before the reply";
    EXPECT_EQ(p.row("a1")->accessibleName(), QStringLiteral("ada@example.com, Manager"));
    p.f.settle();
    // Choosing the current entry again changes no index, so the signal is sent by hand. The
    // pointer taken before the request is still good because the row was kept and updated.
    emit picker->activated(picker->currentIndex());  // the role it has already
    p.f.settle();
    EXPECT_EQ(p.f.client->calls,
              (std::vector<std::string>{"changeRole f1 a1 manager", "changeRole f1 a1 manager"}));

    // Set after the two earlier changes have settled, so that it hits the change of a2 alone. The
    // client reads it when the waiting call runs.
    p.f.client->actionFailure = std::make_exception_ptr(sm::TeamManagementError::httpError(500, ""));
    QTest::keyClick(p.row("a2")->rolePicker(), Qt::Key_Up);  // Editor to Viewer, refused
    p.runMain();
    EXPECT_EQ(p.row("a2")->rolePicker()->currentText(), QStringLiteral("Viewer"));
    // Once the refusal is in, the picker goes back to the role held before the change, Editor, and
    // the error label appears.
    p.f.settle();
    EXPECT_EQ(p.row("a2")->rolePicker()->currentText(), QStringLiteral("Editor"));
    EXPECT_TRUE(p.shown(p.section().errorLabel()));
    EXPECT_EQ(p.section().errorLabel()->messageLabel()->text(),
              QStringLiteral("The server returned an error (status 500). Please try again."));
    // Six members gave six rows, and the reload, the role changes and the refusal made no further
    // ones. Replacing rows would lose the keyboard focus and would break pointers held across a
    // redraw.
    EXPECT_EQ(p.section().rowsMade(), 6) << "rows are updated in place";
}

// Remove arms the confirmation; "Cancel" or Escape asks nothing; "Remove
// member" clears the pending member first, the row goes at once, and a
// refusal brings it back in its place with the error.
TEST_F(TeamsMembersSectionTest, RemovalIsConfirmedInADialog) {
    Panel p;
    p.f.loadAndSelect("f1");
    p.f.client->calls.clear();
    TeamsMembersSection& section = p.section();
    EXPECT_EQ(section.removalDialog(), nullptr);

    enum class Answer { cancel, escape, remove };
    // Removing comes last because it changes the list; the two answers before it must leave
    // everything ready for another try with the same row.
    for (const Answer answer : {Answer::cancel, Answer::escape, Answer::remove}) {
        SCOPED_TRACE(static_cast<int>(answer));
        QTest::mouseClick(p.row("a5")->removeButton(), Qt::LeftButton);
        // The click has its effect at once: the pending member and the dialog are there before any
        // queue is run.
        ASSERT_TRUE(section.pendingRevoke());
        EXPECT_EQ(section.pendingRevoke()->accountId, "a5");
        QMessageBox* box = section.removalDialog();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        // a5 has no address, so the question names the account id, as its row does.
        EXPECT_EQ(box->text(), QStringLiteral("Remove a5?"));
        EXPECT_EQ(box->informativeText(), QStringLiteral("Their local copy is removed on their next sync. Their past "
                                                         "changes stay in the team's timeline."));
        std::vector<std::pair<std::string, QMessageBox::ButtonRole>> buttons;
        for (QAbstractButton* button : box->buttons()) {
            buttons.emplace_back(button->text().toStdString(), box->buttonRole(button));
        }
        // The order in which Qt lays out and lists the buttons depends on roles and platform, so
        // they are sorted and compared by text and role alone.
        std::sort(buttons.begin(), buttons.end());
        EXPECT_EQ(buttons, (std::vector<std::pair<std::string, QMessageBox::ButtonRole>>{
                               {"Cancel", QMessageBox::RejectRole}, {"Remove member", QMessageBox::DestructiveRole}}));
        // Return presses the default button, and the destructive choice must not be the one it
        // lands on.
        EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Cancel")) << "Return keeps the member";
        if (answer == Answer::cancel) orvel::test_support::saveWidgetScreenshot(*box, "members-remove-dialog");
        switch (answer) {
            // The buttons are found by object name, so a change of wording does not break this
            // step.
            case Answer::cancel: box->findChild<QPushButton*>(QStringLiteral("cancel"))->click(); break;
            case Answer::escape: QTest::keyClick(box, Qt::Key_Escape); break;
            case Answer::remove: box->findChild<QPushButton*>(QStringLiteral("remove-member"))->click(); break;
        }
        // Checked before any queue runs: all three answers clear the pending member synchronously.
        // For a removal that comes ahead of the request, so the dialog cannot come back for a
        // member already being removed.
        EXPECT_FALSE(section.pendingRevoke());
        // After "Remove member" nothing is settled here, which leaves the request waiting for the
        // checks below the loop.
        if (answer != Answer::remove) {
            p.f.settle();
            EXPECT_EQ(p.f.client->calls, std::vector<std::string>{});
            EXPECT_EQ(section.removalDialog(), nullptr);
        }
    }
    // There is still time to set this after the click, because the client call has not run yet.
    p.f.client->actionFailure = std::make_exception_ptr(sm::TeamManagementError::notPermitted());
    p.runMain();
    EXPECT_EQ(p.rowAccounts(), (std::vector<std::string>{"a1", "a2", "a3", "me", "a6"})) << "gone at once";
    // The folder row's count follows the early removal, from 6 to 5, and line by line with the
    // list it returns to 6 after the refusal.
    EXPECT_EQ(p.f.panel->folderRows()[0]->subtitleLabel()->text(), QStringLiteral("Owner \u00b7 5 members"));
    EXPECT_FALSE(p.row("a1")->removeButton()->isEnabled()) << "busy while it runs";
    p.f.settle();
    // The single request shows that the member came back from what the model had kept, not from a
    // new fetch.
    EXPECT_EQ(p.f.client->calls, std::vector<std::string>{"revokeGrant f1 a5"});
    // a5 is again between "me" and a6; adding it back at the end would fail here.
    EXPECT_EQ(p.rowAccounts(), (std::vector<std::string>{"a1", "a2", "a3", "me", "a5", "a6"}));
    EXPECT_EQ(p.f.panel->folderRows()[0]->subtitleLabel()->text(), QStringLiteral("Owner \u00b7 6 members"));
    EXPECT_EQ(section.errorLabel()->messageLabel()->text(),
              QStringLiteral("You need manager on this folder to do that."));
    EXPECT_EQ(section.removalDialog(), nullptr);
}

// A removal awaiting confirmation belongs to its folder: when the section
// goes (the folder left the list) the dialog goes without a request.
TEST_F(TeamsMembersSectionTest, APendingRemovalEndsWithItsSection) {
    Panel p;
    p.f.loadAndSelect("f1");
    p.f.client->calls.clear();
    QTest::mouseClick(p.row("a1")->removeButton(), Qt::LeftButton);
    ASSERT_NE(p.section().removalDialog(), nullptr);
    // Removes f1, the selected folder, from what the client will report; the panel learns of it
    // with the load that follows.
    p.f.client->overview.folders.erase(p.f.client->overview.folders.begin());
    p.f.model->load();
    p.f.settle();
    EXPECT_FALSE(p.shown(&p.section()));
    // The hidden section can still be asked, and it must have let go of both the pending member
    // and the dialog. Otherwise a confirmation could act on a folder that is no longer selected.
    EXPECT_FALSE(p.section().pendingRevoke());
    EXPECT_EQ(p.section().removalDialog(), nullptr);
    // The reload is the one request; no revokeGrant was sent.
    EXPECT_EQ(p.f.client->calls, std::vector<std::string>{"listTeams"});
}

// Each time the invite form comes on screen its role becomes one the user
// may invite (kept when it is one); "Invite" sends the held role, or the
// first invitable one while the held one is not, without changing it.
TEST_F(TeamsMembersSectionTest, TheInviteRoleIsCorrectedWhenTheFormComesOnScreen) {
    struct Case {
        const char* name;
        int downs;  // steps down the owner's picker: Viewer, Editor, Manager
        Role chosen;
        Role onManagedFolder;
    };
    // On f1 the user is owner and may give three roles, on f2 manager and may give two. Two steps
    // down reach Manager, which f2 does not offer, so the first role offered there, Viewer, takes
    // its place; Editor is offered on both and stays.
    const std::vector<Case> cases = {
        {"manager becomes viewer", 2, Role::manager, Role::viewer},
        {"editor stays", 1, Role::editor, Role::editor},
        {"viewer stays", 0, Role::viewer, Role::viewer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.loadAndSelect("f1");
        TeamsMembersSection& section = p.section();
        EXPECT_EQ(section.inviteRole(), Role::viewer);
        for (int i = 0; i < c.downs; ++i) QTest::keyClick(section.invitePicker(), Qt::Key_Down);
        EXPECT_EQ(section.inviteRole(), c.chosen);
        p.f.model->selectFolder("f2");
        // Leaves f2's member fetch waiting. This off-screen spell matters because the correction
        // happens when the form appears again.
        p.runMain();
        EXPECT_FALSE(p.shown(section.inviteSection())) << "off screen while the members load";
        p.f.settle();
        ASSERT_TRUE(p.shown(section.inviteSection()));
        EXPECT_EQ(section.inviteRole(), c.onManagedFolder);
        // The held role and the picker's text are separate things and must agree, or the user
        // would send a role other than the one shown.
        EXPECT_EQ(section.invitePicker()->currentText().toStdString(),
                  orvel::orvel_menu_bar::TeamsPanelCopy::roleWord(c.onManagedFolder));
        QAccessibleInterface* picker = QAccessible::queryAccessibleInterface(section.invitePicker());
        // Assistive tools read the value through this interface, so it has to follow the
        // correction as well.
        EXPECT_EQ(picker->text(QAccessible::Value), section.invitePicker()->currentText());
    }

    // The user's role on the folder drops from owner to manager: the reload
    // takes the form off screen, and back on it holds Viewer, which it sends.
    Panel p;
    p.f.loadAndSelect("f1");
    TeamsMembersSection& section = p.section();
    QTest::keyClick(section.invitePicker(), Qt::Key_Down);
    QTest::keyClick(section.invitePicker(), Qt::Key_Down);
    ASSERT_EQ(section.inviteRole(), Role::manager);
    // The folder stays selected here, so the correction cannot depend on a change of folder.
    p.f.client->overview.folders[0].role = "manager";
    p.f.model->load();
    p.f.settle();
    ASSERT_TRUE(p.shown(section.inviteSection()));
    EXPECT_EQ(section.invitePicker()->currentText(), QStringLiteral("Viewer"));
    EXPECT_EQ(section.inviteRole(), Role::viewer);
    // From here on just the invitation is recorded, and its last word shows that the corrected
    // role is what is sent, not merely what is displayed.
    p.f.client->calls.clear();
    section.inviteField()->setText(QStringLiteral("x@example.com"));
    section.inviteButton()->click();
    p.f.settle();
    EXPECT_EQ(p.f.client->calls, std::vector<std::string>{"invite f1 x@example.com viewer"});
}

// "Invite" counts an address once blanks and tabs are cut, sends it as
// typed with the held role and empties the field at once; Return starts
// nothing. The token shows in green, selectable, until another folder is
// selected.
TEST_F(TeamsMembersSectionTest, InviteSendsTheAddressAsTypedAndShowsTheToken) {
    // A disabled button ends the case early, so calls, error and token are compared for the two
    // enabled cases.
    struct Case {
        const char* name;
        QString typed;
        bool enabled;
        std::vector<std::string> calls;
        std::optional<std::string> error;
        bool token;
    };
    // The button and the model judge blanks differently. A line break is neither blank nor tab, so
    // the button is enabled, but the model then refuses the address without a request. In the
    // third case the blanks around the address are gone by the time the client records the call.
    const std::vector<Case> cases = {
        {"blanks and tabs", QStringLiteral(" \t "), false, {}, std::nullopt, false},
        {"line breaks", QStringLiteral("\n"), true, {}, "Enter an email to invite.", false},
        {"an address between blanks", QStringLiteral(" new@example.com "), true,
         {"invite f2 new@example.com editor"}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.loadAndSelect("f2");
        p.f.client->calls.clear();
        TeamsMembersSection& section = p.section();
        // A role other than the initial Viewer makes it visible that the held role is sent, and
        // further down that it is kept after the address has been cleared.
        QTest::keyClick(section.invitePicker(), Qt::Key_Down);  // Editor
        section.inviteField()->setText(c.typed);
        QTest::keyClick(section.inviteField(), Qt::Key_Return);
        p.f.settle();
        EXPECT_EQ(p.f.client->calls, std::vector<std::string>{}) << "Return starts nothing";
        // Return must also leave the text alone; compare the click below, which empties the field.
        EXPECT_EQ(section.inviteField()->text(), c.typed);
        EXPECT_EQ(section.inviteButton()->isEnabled(), c.enabled);
        if (!c.enabled) continue;
        QTest::mouseClick(section.inviteButton(), Qt::LeftButton);
        // Read before settling, so the field is cleared by the click itself and not by a
        // successful reply; a refused address is cleared too.
        EXPECT_EQ(section.inviteField()->text(), QString()) << "emptied before the outcome";
        p.f.settle();
        EXPECT_EQ(p.f.client->calls, c.calls);
        EXPECT_EQ(section.inviteRole(), Role::editor);
        EXPECT_EQ(p.shown(section.errorLabel()), c.error.has_value());
        if (c.error) {
            EXPECT_EQ(section.errorLabel()->messageLabel()->text().toStdString(), *c.error);
        }
        EXPECT_EQ(p.shown(section.inviteToken()), c.token);
        EXPECT_EQ(p.rowAccounts().size(), 4u) << "an invitation does not reload the members";
        if (!c.token) continue;
        QLabel* token = section.inviteTokenText();
        EXPECT_EQ(token->text(), QStringLiteral("Invite created. Share this token with your teammate: inv-7Q2X"));
        // Plain text keeps Qt from guessing the format, so markup in a token would be shown as
        // characters instead of being rendered.
        EXPECT_EQ(token->textFormat(), Qt::PlainText);
        EXPECT_TRUE(token->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_TRUE(token->textInteractionFlags() & Qt::TextSelectableByKeyboard);
        // The spoken name sits on the surrounding widget and leaves out the request to share the
        // token.
        EXPECT_EQ(section.inviteToken()->accessibleName(), QStringLiteral("Invite created. Invite token: inv-7Q2X"));
        orvel::test_support::saveWidgetScreenshot(p.f.host->widget, "members-invited");
        // A token belongs to the folder it was made for, so it must not stay on screen under
        // another folder's name.
        p.f.model->selectFolder("f1");
        p.f.settle();
        EXPECT_FALSE(p.shown(section.inviteToken()));
    }
}

// Members that the model holds for another folder (a late reply for a
// folder selected before), or that folder's late failure, are never shown
// under this folder's name: the section shows "Loading members…" and asks
// once for this folder's own.
TEST_F(TeamsMembersSectionTest, MembersOfAnotherFolderAreNeverListedUnderThisOne) {
    struct Case {
        const char* name;
        bool lateFailure;
    };
    for (const Case& c : {Case{"a late list", false}, Case{"a late failure", true}}) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.loadAndSelect();
        p.f.client->calls.clear();
        // The main queue runs after each selection so that each one hands its own fetch to the
        // client, giving three waiting calls in the order f2, f1, f2.
        for (const char* folder : {"f2", "f1", "f2"}) {
            p.f.model->selectFolder(folder);
            p.f.main->runAll();
        }
        ASSERT_EQ(p.f.calls->pendingCount(), 3u);
        p.f.calls->runNext();  // f2's first list
        // The failure is switched on for f1's call alone: the call before it has already run, and
        // it is cleared before the third.
        if (c.lateFailure) p.f.client->membersFailure = std::make_exception_ptr(sm::TeamManagementError::transport("x"));
        p.f.calls->runNext();  // f1's answer, arriving after it
        p.f.client->membersFailure = nullptr;
        // Publishes both replies in order of arrival while the third call still waits, so f1's
        // outcome is the last the model has taken in.
        p.runMain();
        // This is the mismatch under test: the model's members belong to f1 while the selected
        // folder, named in the header, is f2. The section has to compare the two ids before it
        // shows rows or a failure.
        EXPECT_EQ(p.f.model->membersFolderId().value(), "f1");
        EXPECT_EQ(p.section().header()->text(), QStringLiteral("Members of \u201cResearch\u201d"));
        EXPECT_EQ(p.rowAccounts(), std::vector<std::string>{});
        EXPECT_TRUE(p.shown(p.section().progressRow()));
        EXPECT_FALSE(p.shown(p.section().failureRow()));
        EXPECT_FALSE(p.shown(p.section().inviteSection()));
        if (!c.lateFailure) orvel::test_support::saveWidgetScreenshot(p.f.host->widget, "members-of-another-folder");
        // Runs the remaining fetch and the one the section asked for.
        p.f.settle();
        EXPECT_EQ(p.rowAccounts(), (std::vector<std::string>{"b1", "b2", "me", "b4"}));
        EXPECT_FALSE(p.shown(p.section().failureRow()));
        // Three entries come from the three selections and the fourth from the section. A section
        // that asked again at each redraw would add more.
        EXPECT_EQ(p.f.client->calls,
                  (std::vector<std::string>{"members f2", "members f1", "members f2", "members f2"}))
            << "one more fetch of this folder's members";
    }
}

// Names too long for the panel's width (a folder's, with blanks or without,
// a member's address or account id) never push the controls beside them out
// of sight: a row cuts the name with an ellipsis (the folder's at its end,
// the member's in its middle), the members header wraps onto more lines,
// and assistive tools hear every name whole.
TEST_F(TeamsMembersSectionTest, LongNamesStayInsideThePanel) {
    using orvel::orvel_menu_bar::TeamsFolderRow;
    using orvel::orvel_menu_bar::TeamsNameLabel;
    struct Case {
        const char* name;
        std::string folder;
        sm::FolderMember member;
        QString folderShownStart;
        QString memberShownEnd;
    };
    // The first name has blanks to wrap at and the second has none, so the header must also break
    // inside a word. The second member has no address, so the account id is what gets shortened.
    const std::vector<Case> cases = {
        {"words", "Quarterly planning documents for the north office research group of 2026",
         {"a1", "viewer", "a.very.long.address.of.someone@subdomain.example-company.com"},
         QStringLiteral("Quarterly planning"), QStringLiteral("company.com")},
        {"one long word", "Quarterly_planning_documents_for_the_north_office_research_group",
         {"acct_0123456789abcdef0123456789abcdef0123456789abcdef", "editor", std::nullopt},
         QStringLiteral("Quarterly_planning"), QStringLiteral("abcdef")},
    };
    const QString ellipsis = QStringLiteral("\u2026");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.client->overview.folders[0].name = c.folder;
        p.f.client->membersByFolder["f1"] = {c.member};
        p.f.loadAndSelect("f1");
        const int width = p.f.panel->width();
        // A name that stretched the panel would make the checks against its width meaningless, so
        // the width is fixed down first.
        ASSERT_EQ(width, TeamsPanelFixture::panelWidth);
        // Shown, inside the panel's width.
        const auto inside = [&](QWidget* widget) {
            // The position is translated into the panel's coordinates, since a widget's own
            // position is relative to its parent. QRect::right() is the last column inside, so it
            // must be less than the width.
            const QRect shown(widget->mapTo(p.f.panel, QPoint(0, 0)), widget->size());
            return widget->isVisibleTo(p.f.panel) && shown.left() >= 0 && shown.right() < width;
        };

        TeamsFolderRow* row = p.f.panel->folderRows().at(0);
        EXPECT_TRUE(inside(row->nameLabel()));
        EXPECT_TRUE(inside(row->sharedLabel()));
        EXPECT_TRUE(inside(row->chevron()));
        // text() is the shortened form on screen; fullText() keeps the name whole, and the
        // accessible name is built from the whole one.
        const QString folderShown = row->nameLabel()->text();
        EXPECT_TRUE(folderShown.startsWith(c.folderShownStart)) << folderShown.toStdString();
        EXPECT_TRUE(folderShown.endsWith(ellipsis)) << folderShown.toStdString();
        EXPECT_EQ(row->nameLabel()->fullText().toStdString(), c.folder);
        // The count is still 6 although the list now has one member: this row takes it from the
        // overview.
        EXPECT_EQ(row->accessibleName().toStdString(), c.folder + ", shared folder, you are Owner, 6 members");

        TeamsNameLabel* header = p.section().header();
        EXPECT_TRUE(inside(header));
        // The label puts its line breaks into its own text, so counting them shows that it
        // wrapped.
        EXPECT_GT(header->text().count(QLatin1Char('\n')), 0) << "wrapped";
        EXPECT_GE(header->height(), header->heightForWidth(header->width())) << "every line shown";
        QString headerShown = header->text();
        // A break may replace a blank or fall inside a word, so breaks and blanks are removed from
        // the shown text and blanks from the expected one. What is left must match character for
        // character.
        EXPECT_EQ(headerShown.remove(QLatin1Char('\n')).remove(QLatin1Char(' ')).toStdString(),
                  QString::fromStdString("Members of \u201c" + c.folder + "\u201d").remove(QLatin1Char(' ')).toStdString())
            << "no character lost";
        EXPECT_EQ(header->accessibleName().toStdString(), "Members of \u201c" + c.folder + "\u201d");

        TeamsMemberRow* member = p.rows().at(0);
        EXPECT_TRUE(inside(member->nameLabel()));
        EXPECT_TRUE(inside(member->rolePicker()));
        EXPECT_TRUE(inside(member->removeButton()));
        const QString memberShown = member->nameLabel()->text();
        // The ellipsis is in the middle here, so the end survives: "company.com" of the address,
        // "abcdef" of the account id.
        EXPECT_TRUE(memberShown.contains(ellipsis)) << memberShown.toStdString();
        EXPECT_TRUE(memberShown.endsWith(c.memberShownEnd)) << memberShown.toStdString();
        // Gives the address, or the account id when there is none; the row and its button must
        // both speak this full form.
        const std::string shownName = orvel::orvel_menu_bar::TeamsPanelCopy::displayName(c.member);
        EXPECT_EQ(member->accessibleName().toStdString(),
                  shownName + ", " + (c.member.role == "viewer" ? "Viewer" : "Editor"));
        EXPECT_EQ(member->removeButton()->accessibleName().toStdString(), "Remove " + shownName);
        EXPECT_EQ(p.section().memberList()->verticalScrollBar()->maximum(), 0) << "one member: nothing to scroll";
        orvel::test_support::saveWidgetScreenshot(p.f.host->widget, std::string("members-long-names-") +
                                                                        (c.member.email ? "address" : "account"));
    }
}

// A failed member list offers Retry, which asks for the list again; it is
// disabled while an operation runs.
TEST_F(TeamsMembersSectionTest, RetryAsksForTheMembersAgain) {
    Panel p;
    p.f.client->membersFailure = std::make_exception_ptr(sm::TeamManagementError::transport("timed out"));
    p.f.loadAndSelect("f2");
    ASSERT_TRUE(p.shown(p.section().failureRow()));
    EXPECT_EQ(p.section().failureRow()->errorLabel()->messageLabel()->text(),
              QStringLiteral("Couldn't reach the coordinator. Check your connection. (timed out)"));
    // An unrelated operation makes the model busy while the failure row is on screen; runMain
    // leaves it with the client.
    p.f.model->createTeam("Lab");
    p.runMain();
    EXPECT_FALSE(p.section().failureRow()->retryButton()->isEnabled());
    p.f.client->membersFailure = nullptr;
    p.f.settle();
    p.f.client->calls.clear();
    // The failure is produced a second time now that the operation is over, so the row is up with
    // Retry enabled and the record begins with this fetch.
    p.f.client->membersFailure = std::make_exception_ptr(sm::TeamManagementError::transport("timed out"));
    p.f.model->reloadMembers();
    p.f.settle();
    // Cleared before the click, so that the second fetch succeeds and the rows can appear.
    p.f.client->membersFailure = nullptr;
    ASSERT_TRUE(p.section().failureRow()->retryButton()->isEnabled());
    QTest::mouseClick(p.section().failureRow()->retryButton(), Qt::LeftButton);
    p.f.settle();
    // The first entry is the failed reload and the second is Retry, which asks for the selected
    // folder's list once.
    EXPECT_EQ(p.f.client->calls, (std::vector<std::string>{"members f2", "members f2"}));
    EXPECT_EQ(p.rowAccounts(), (std::vector<std::string>{"b1", "b2", "me", "b4"}));
}

// More members than fit scroll inside at most 130 points; the note, the
// invite form and the error label stay below the list.
TEST_F(TeamsMembersSectionTest, ALongMemberListScrollsWithinItsCap) {
    Panel p;
    // Fifteen members are added to the six of f1, giving 21 rows, far more than the cap has room
    // for.
    for (int i = 0; i < 15; ++i) {
        p.f.client->membersByFolder["f1"].push_back(
            {"x" + std::to_string(i), "viewer", "person" + std::to_string(i) + "@example.com"});
    }
    p.f.loadAndSelect("f1");
    // A change that is refused puts the error label on screen, so that its place can be checked
    // with the others.
    p.f.model->changeRole("me", Role::viewer);
    p.f.settle();
    TeamsMembersSection& section = p.section();
    auto* list = section.memberList();
    // An overfull list takes the whole cap; the rest is reached through the scroll bar, whose
    // maximum is then above zero.
    EXPECT_EQ(list->height(), 130);
    EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
    // The first position below the list. The note may start right there, hence "at least", while
    // the form and the error label must each begin further down than the widget before them.
    const int below = list->y() + list->height();
    EXPECT_GE(section.removalNote()->y(), below);
    EXPECT_GT(section.inviteSection()->y(), section.removalNote()->y());
    EXPECT_GT(section.errorLabel()->y(), section.inviteSection()->y());
    orvel::test_support::saveWidgetScreenshot(p.f.host->widget, "members-many");
}

}  // namespace teams_members_section_tests

