// The teams panel's computed texts and its own rules: role words, counts,
// spoken labels, when a typed text enables its button, and the invite role.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/TeamsPanelView/TeamsPanelCopy.hpp"

namespace teams_panel_copy_tests {

using orvel::orvel_menu_bar::TeamsPanelCopy;
using orvel::orvel_menu_bar::TeamsPanelRules;
namespace sm = orvel::sync_model;

// The folder's subtitle and spoken label carry the role word (the four
// roles capitalised, any other text as it is) and the member count ("1
// member", otherwise the count and " members", so 0 reads "0 members").
TEST(TeamsPanelCopy, FolderSubtitleAndLabelCarryTheRoleWordAndTheCount) {
    struct Case {
        std::string role;
        std::int64_t count;
        std::string subtitle;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"viewer", 1, "Viewer \u00b7 1 member", "Plans, shared folder, you are Viewer, 1 member"},
        {"editor", 0, "Editor \u00b7 0 members", "Plans, shared folder, you are Editor, 0 members"},
        {"manager", 2, "Manager \u00b7 2 members", "Plans, shared folder, you are Manager, 2 members"},
        {"owner", 1200, "Owner \u00b7 1200 members", "Plans, shared folder, you are Owner, 1200 members"},
        {"Owner", 3, "Owner \u00b7 3 members", "Plans, shared folder, you are Owner, 3 members"},
        {"admin", 3, "admin \u00b7 3 members", "Plans, shared folder, you are admin, 3 members"},
        {"", 3, " \u00b7 3 members", "Plans, shared folder, you are , 3 members"},
        {"viewer", std::numeric_limits<std::int64_t>::max(), "Viewer \u00b7 9223372036854775807 members",
         "Plans, shared folder, you are Viewer, 9223372036854775807 members"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role + " " + std::to_string(c.count));
        const sm::SharedFolderSummary folder{"f1", "t1", "Plans", c.role, c.count};
        EXPECT_EQ(TeamsPanelCopy::folderSubtitle(folder), c.subtitle);
        EXPECT_EQ(TeamsPanelCopy::folderLabel(folder), c.label);
    }
    EXPECT_EQ(TeamsPanelCopy::roleWord("Owner"), "Owner") << "an unknown text that happens to read well";
    EXPECT_EQ(TeamsPanelCopy::roleWord("VIEWER"), "VIEWER");
    EXPECT_EQ(TeamsPanelCopy::roleWord(sm::FolderRole::manager), "Manager");
}

// A member is named by a non-empty e-mail address, else by its account id,
// in every text that names it.
TEST(TeamsPanelCopy, AMemberIsNamedByItsAddressOrElseItsAccountId) {
    struct Case {
        const char* name;
        sm::FolderMember member;
        std::string display;
        bool accountId;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"address", {"acct-1", "editor", "ada@example.com"}, "ada@example.com", false, "ada@example.com, Editor"},
        {"no address", {"acct-2", "viewer", std::nullopt}, "acct-2", true, "acct-2, Viewer"},
        {"empty address", {"acct-3", "guest", ""}, "acct-3", true, "acct-3, guest"},
        {"blank address", {"acct-4", "owner", " "}, " ", false, " , Owner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TeamsPanelCopy::displayName(c.member), c.display);
        EXPECT_EQ(TeamsPanelCopy::showsAccountId(c.member), c.accountId);
        EXPECT_EQ(TeamsPanelCopy::memberLabel(c.member), c.label);
        EXPECT_EQ(TeamsPanelCopy::rolePickerLabelFor(c.member), "Role for " + c.display);
        EXPECT_EQ(TeamsPanelCopy::removeLabel(c.member), "Remove " + c.display);
        EXPECT_EQ(TeamsPanelCopy::removalTitle(c.member), "Remove " + c.display + "?");
    }
    EXPECT_EQ(TeamsPanelCopy::removalTitle(std::nullopt), "Remove member");
}

// The restricted notice keeps the article "a" and shows an unknown role as
// written; it is heard in a longer form.
TEST(TeamsPanelCopy, RestrictedNoticeShownAndHeard) {
    struct Case {
        std::string role;
        std::string shown;
        std::string heard;
    };
    const std::vector<Case> cases = {
        {"viewer", "You're a Viewer here. Only a manager can view and manage members.",
         "You are a Viewer on this folder. Only a manager can view and manage members."},
        {"editor", "You're a Editor here. Only a manager can view and manage members.",
         "You are a Editor on this folder. Only a manager can view and manage members."},
        {"guest", "You're a guest here. Only a manager can view and manage members.",
         "You are a guest on this folder. Only a manager can view and manage members."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TeamsPanelCopy::restrictedNotice(c.role), c.shown);
        EXPECT_EQ(TeamsPanelCopy::restrictedNoticeLabel(c.role), c.heard);
    }
    EXPECT_EQ(TeamsPanelCopy::membersHeader("Plans & \u201cDrafts\u201d"),
              "Members of \u201cPlans & \u201cDrafts\u201d\u201d");
    EXPECT_EQ(TeamsPanelCopy::inviteCreated("tok-1"), "Invite created. Share this token with your teammate: tok-1");
    EXPECT_EQ(TeamsPanelCopy::inviteCreatedLabel("tok-1"), "Invite created. Invite token: tok-1");
}

// Only blanks and tabs (the space separators and U+0009) are cut to decide
// whether a typed text counts; line breaks count as text.
TEST(TeamsPanelRules, OnlyBlanksAndTabsLeaveATypedTextEmpty) {
    struct Case {
        const char* name;
        std::string text;
        bool counts;
    };
    const std::vector<Case> cases = {
        {"empty", "", false},
        {"blanks", "   ", false},
        {"tabs and blanks", "\t \t", false},
        {"no-break and ideographic spaces", "\u00a0\u3000\u2009", false},
        {"line feed", "\n", true},
        {"carriage return and line feed", "\r\n", true},
        {"line separator", "\u2028", true},
        {"next line", "\u0085", true},
        {"zero-width space", "\u200b", true},
        {"a name between blanks", "  Studio\t", true},
        {"ill-formed bytes", "\xff\xfe", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TeamsPanelRules::hasTypedText(c.text), c.counts);
    }
}

// The invite form holds (and "Invite" sends) its role while the user may
// invite with it, else the first role the user may invite, else viewer.
TEST(TeamsPanelRules, InviteRoleFallsBackToTheFirstInvitableRole) {
    using R = sm::FolderRole;
    struct Case {
        R current;
        std::vector<R> invitable;
        R held;
    };
    const std::vector<Case> cases = {
        {R::manager, {R::viewer, R::editor, R::manager}, R::manager},
        {R::manager, {R::viewer, R::editor}, R::viewer},
        {R::editor, {R::viewer, R::editor}, R::editor},
        {R::editor, {R::viewer}, R::viewer},
        {R::editor, {}, R::viewer},
        {R::owner, {R::viewer, R::editor, R::manager}, R::viewer},
        {R::viewer, {R::editor}, R::editor},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TeamsPanelRules::inviteRole(c.current, c.invitable), c.held)
            << sm::rawValue(c.current) << " among " << c.invitable.size();
    }
}

}  // namespace teams_panel_copy_tests
