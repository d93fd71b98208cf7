/*
 * Builds the teams panel's texts from roles, counts, names and tokens, and decides when typed text
 * counts and which role an invite carries. The small pieces feed the larger ones: role words and
 * member counts go into the folder texts, and the display name goes into the texts about one
 * member. Nothing is stored, so each result depends on the arguments alone.
 */
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelCopy.hpp"

#include <QChar>
#include <QString>

#include <algorithm>

#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;

std::string TeamsPanelCopy::roleWord(std::string_view role) {
    if (role == "viewer") return "Viewer";
    if (role == "editor") return "Editor";
    if (role == "manager") return "Manager";
    if (role == "owner") return "Owner";
    return std::string(role);
}

std::string TeamsPanelCopy::roleWord(sm::FolderRole role) { return roleWord(sm::rawValue(role)); }

// Only exactly 1 takes the singular, so an empty folder reads "0 members".
std::string TeamsPanelCopy::memberCount(std::int64_t count) {
    if (count == 1) return "1 member";
    return std::to_string(count) + " members";
}

std::string TeamsPanelCopy::folderSubtitle(const sm::SharedFolderSummary& folder) {
    return roleWord(folder.role) + " \u00b7 " + memberCount(folder.memberCount);
}

std::string TeamsPanelCopy::folderLabel(const sm::SharedFolderSummary& folder) {
    return folder.name + ", shared folder, you are " + roleWord(folder.role) + ", " + memberCount(folder.memberCount);
}

std::string TeamsPanelCopy::membersHeader(std::string_view folderName) {
    return "Members of \u201c" + std::string(folderName) + "\u201d";
}

std::string TeamsPanelCopy::restrictedNotice(std::string_view role) {
    return "You're a " + roleWord(role) + " here. Only a manager can view and manage members.";
}

std::string TeamsPanelCopy::restrictedNoticeLabel(std::string_view role) {
    return "You are a " + roleWord(role) + " on this folder. Only a manager can view and manage members.";
}

// An absent address and a present but empty one count alike. displayName relies on this test to
// read the optional only when it holds a value.
bool TeamsPanelCopy::showsAccountId(const sm::FolderMember& member) { return !member.email || member.email->empty(); }

std::string TeamsPanelCopy::displayName(const sm::FolderMember& member) {
    return showsAccountId(member) ? member.accountId : *member.email;
}

std::string TeamsPanelCopy::memberLabel(const sm::FolderMember& member) {
    return displayName(member) + ", " + roleWord(member.role);
}

std::string TeamsPanelCopy::rolePickerLabelFor(const sm::FolderMember& member) {
    return "Role for " + displayName(member);
}

std::string TeamsPanelCopy::removeLabel(const sm::FolderMember& member) { return "Remove " + displayName(member); }

std::string TeamsPanelCopy::removalTitle(const std::optional<sm::FolderMember>& pending) {
    if (!pending) return std::string(removeMember);
    return "Remove " + displayName(*pending) + "?";
}

std::string TeamsPanelCopy::inviteCreated(std::string_view token) {
    return "Invite created. Share this token with your teammate: " + std::string(token);
}

std::string TeamsPanelCopy::inviteCreatedLabel(std::string_view token) {
    return "Invite created. Invite token: " + std::string(token);
}

bool TeamsPanelRules::hasTypedText(std::string_view text) {
    // Ill-formed bytes become replacement characters: content, not blanks.
    const QString typed = utf8(text);
    // One character that is neither a tab nor a space separator settles it, which gives the same
    // answer as trimming both ends and testing for emptiness. " a " counts and " \t" does not,
    // while a lone line break counts because its category is a control character.
    return std::any_of(typed.begin(), typed.end(), [](QChar c) {
        return c != QLatin1Char('\t') && c.category() != QChar::Separator_Space;
    });
}

sm::FolderRole TeamsPanelRules::inviteRole(sm::FolderRole current, const std::vector<sm::FolderRole>& invitable) {
    // With viewer and editor invitable, a held editor stays, while a held manager becomes viewer,
    // the first entry. The order of the list therefore decides the fallback.
    if (std::find(invitable.begin(), invitable.end(), current) != invitable.end()) return current;
    return invitable.empty() ? sm::FolderRole::viewer : invitable.front();
}

}  // namespace orvel::orvel_menu_bar
