#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Teams/FolderMember.hpp"
#include "OrvelSyncModel/Teams/FolderRole.hpp"
#include "OrvelSyncModel/Teams/SharedFolderSummary.hpp"

namespace orvel::orvel_menu_bar {

// The teams panel's own texts and the ones it builds from the model's
// values: folder subtitles, member names and the spoken labels.
struct TeamsPanelCopy {
    TeamsPanelCopy() = delete;

    static constexpr std::string_view title = "Teams";
    static constexpr std::string_view refreshHelp = "Refresh teams and folders";
    static constexpr std::string_view refreshLabel = "Refresh teams";
    static constexpr std::string_view signedOutExplanation =
        "Sign in on this Mac to create and manage shared team folders. They appear in your Drive and on every "
        "teammate's Mac.";
    static constexpr std::string_view signedOutLabel =
        "Teams: sign in on this Mac to create and manage shared team folders.";
    static constexpr std::string_view signIn = "Sign In";
    static constexpr std::string_view loadingTeams = "Loading your teams and shared folders\u2026";
    static constexpr std::string_view retry = "Retry";
    static constexpr std::string_view newTeamPlaceholder = "New team name";
    static constexpr std::string_view createTeam = "Create Team";
    static constexpr std::string_view teamPickerLabel = "Team";
    static constexpr std::string_view chooseTeam = "Choose team\u2026";
    static constexpr std::string_view newFolderPlaceholder = "New folder name";
    static constexpr std::string_view createFolder = "Create Folder";
    static constexpr std::string_view noFolders =
        "No shared folders yet. Create one to share it across your team's Macs.";
    static constexpr std::string_view shared = "Shared";
    static constexpr std::string_view loadingMembers = "Loading members\u2026";
    static constexpr std::string_view onlyManagerCanView = "Only a manager can view members.";
    static constexpr std::string_view removalNote =
        "Removing a member unmounts the folder from their Mac \u2014 their local copy goes away on their next sync, "
        "but their history stays with the team.";
    static constexpr std::string_view noMembers = "No members yet. Invite a teammate below.";
    static constexpr std::string_view invitePlaceholder = "Invite by email";
    static constexpr std::string_view rolePickerLabel = "Role";
    static constexpr std::string_view invite = "Invite";
    static constexpr std::string_view removeHelp = "Remove (unmount) this member";
    static constexpr std::string_view removalMessage =
        "Their local copy is removed on their next sync. Their past changes stay in the team's timeline.";
    static constexpr std::string_view removeMember = "Remove member";
    static constexpr std::string_view cancel = "Cancel";

    // "Viewer", "Editor", "Manager", "Owner" for the four role texts (exact,
    // case-sensitive); any other text as it is.
    static std::string roleWord(std::string_view role);
    static std::string roleWord(sync_model::FolderRole role);
    // "1 member"; otherwise the count in decimal digits and " members".
    static std::string memberCount(std::int64_t count);
    // The role word, " · " and the member count.
    static std::string folderSubtitle(const sync_model::SharedFolderSummary& folder);
    // The name, ", shared folder, you are ", the role word, ", " and the
    // member count.
    static std::string folderLabel(const sync_model::SharedFolderSummary& folder);

    // "Members of “<name>”".
    static std::string membersHeader(std::string_view folderName);
    // What a user below manager reads in place of the members, and hears.
    static std::string restrictedNotice(std::string_view role);
    static std::string restrictedNoticeLabel(std::string_view role);

    // The e-mail address when there is a non-empty one, else the account id.
    static std::string displayName(const sync_model::FolderMember& member);
    // Whether the display name is the account id (drawn in the fixed font).
    static bool showsAccountId(const sync_model::FolderMember& member);
    // The display name, ", " and the role word.
    static std::string memberLabel(const sync_model::FolderMember& member);
    static std::string rolePickerLabelFor(const sync_model::FolderMember& member);
    static std::string removeLabel(const sync_model::FolderMember& member);
    // "Remove <name>?" for the member awaiting confirmation, "Remove member"
    // with none.
    static std::string removalTitle(const std::optional<sync_model::FolderMember>& pending);

    static std::string inviteCreated(std::string_view token);
    static std::string inviteCreatedLabel(std::string_view token);
};

// The rules the teams panel applies itself: when its buttons are enabled and
// which role its invite form holds and sends.
struct TeamsPanelRules {
    TeamsPanelRules() = delete;

    // Whether a typed name or address counts for enabling its button: not
    // empty once blanks and tabs (the space separators and U+0009, no line
    // breaks) are cut from both ends. The text itself is sent uncut.
    static bool hasTypedText(std::string_view text);

    // The role the invite form holds when it comes on screen, and the one
    // "Invite" sends: `current` when it is among the invitable roles, else
    // the first of them, else viewer.
    static sync_model::FolderRole inviteRole(sync_model::FolderRole current,
                                             const std::vector<sync_model::FolderRole>& invitable);
};

}  // namespace orvel::orvel_menu_bar
