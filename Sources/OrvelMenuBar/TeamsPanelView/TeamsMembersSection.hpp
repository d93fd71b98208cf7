#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModel/Teams/FolderMember.hpp"
#include "OrvelSyncModel/Teams/FolderRole.hpp"
#include "OrvelSyncModel/Teams/SharedFolderSummary.hpp"
#include "OrvelSyncModel/Teams/TeamManagementViewModel.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class CappedScrollArea;
class TeamsErrorLabel;
class TeamsFailureRow;
class TeamsProgressRow;
class TeamsNameLabel;

// One member of the selected folder: the person symbol, the e-mail address
// (or the account id in the fixed font), then the role picker when the user
// may give this member another role, else the role as text, and the remove
// button when the user may remove the member. One element for assistive
// tools, named by the member and role, holding the picker and the button.
//
// The picker offers the roles the user may give; only a role the user
// picks starts a change, never a value the row was drawn with.
class TeamsMemberRow final : public QWidget {
public:
    struct Actions {
        std::function<void(const std::string& accountId, sync_model::FolderRole role)> changeRole;
        std::function<void(const sync_model::FolderMember& member)> remove;
    };

    TeamsMemberRow(Actions actions, QWidget* parent);

    // `roles` the roles the user may give the member, `removable` whether
    // the user may remove it.
    void present(const sync_model::FolderMember& member, const std::vector<sync_model::FolderRole>& roles,
                 bool removable, bool busy);

    const sync_model::FolderMember& member() const noexcept { return member_; }
    TeamsNameLabel* nameLabel() const noexcept { return name_; }
    QComboBox* rolePicker() const noexcept { return picker_; }
    QLabel* roleLabel() const noexcept { return roleText_; }
    QToolButton* removeButton() const noexcept { return remove_; }
    QLabel* symbol() const noexcept { return symbol_; }
    // The roles the picker offers, in order.
    const std::vector<sync_model::FolderRole>& offeredRoles() const noexcept { return roles_; }

private:
    Actions actions_;
    sync_model::FolderMember member_;
    std::vector<sync_model::FolderRole> roles_;
    QLabel* symbol_ = nullptr;
    TeamsNameLabel* name_ = nullptr;
    QComboBox* picker_ = nullptr;
    QLabel* roleText_ = nullptr;
    QToolButton* remove_ = nullptr;
};

// The members section of the teams panel for the selected folder: its
// header, then for a user below manager only the restricted notice, else by
// the member list's state the progress row, the restricted text, the failure
// row with Retry, or the loaded list (member rows, the removal note or the
// empty text, the invite form and the error label).
//
// It keeps the panel's invite address and role and the member awaiting
// removal, which live as long as the panel: the address and role stay
// across folders. Each time the invite form comes on screen its role is
// corrected to one the user may invite. The removal confirmation is a
// window-modal message box, open exactly while a member awaits removal.
//
// Members that the model marks as another folder's (a late reply for a
// folder selected before), or a failure it marks so, are never shown under
// this folder's name: the section shows the progress row and asks once for
// this folder's members.
class TeamsMembersSection final : public QWidget {
public:
    TeamsMembersSection(std::shared_ptr<sync_model::TeamManagementViewModel> model, QWidget* parent);
    ~TeamsMembersSection() override;

    // Draws the section for `folder`, the selected one, from the model.
    void render(const sync_model::SharedFolderSummary& folder);
    // The section leaves the screen: a removal awaiting confirmation is
    // dismissed.
    void leave();

    // --- View state ---
    sync_model::FolderRole inviteRole() const noexcept { return inviteRole_; }
    const std::optional<sync_model::FolderMember>& pendingRevoke() const noexcept { return pendingRevoke_; }

    // --- Parts, for the panel's tests ---
    TeamsNameLabel* header() const noexcept { return header_; }
    QWidget* restrictedNotice() const noexcept { return restricted_; }
    QLabel* restrictedNoticeText() const noexcept { return restrictedText_; }
    TeamsProgressRow* progressRow() const noexcept { return progress_; }
    QLabel* restrictedState() const noexcept { return restrictedState_; }
    TeamsFailureRow* failureRow() const noexcept { return failure_; }
    CappedScrollArea* memberList() const noexcept { return list_; }
    QLabel* removalNote() const noexcept { return note_; }
    QLabel* noMembers() const noexcept { return noMembers_; }
    QWidget* inviteSection() const noexcept { return inviteSection_; }
    QLineEdit* inviteField() const noexcept { return inviteField_; }
    QComboBox* invitePicker() const noexcept { return invitePicker_; }
    QPushButton* inviteButton() const noexcept { return inviteButton_; }
    QWidget* inviteToken() const noexcept { return token_; }
    QLabel* inviteTokenText() const noexcept { return tokenText_; }
    TeamsErrorLabel* errorLabel() const noexcept { return error_; }
    QMessageBox* removalDialog() const;
    // The member rows in the order shown.
    std::vector<TeamsMemberRow*> rows() const;
    // How many member rows were made (a redraw that only changes rows makes
    // none).
    int rowsMade() const noexcept { return rowsMade_; }

    // --- Actions, as the controls run them ---
    void invite();
    void armRemoval(const sync_model::FolderMember& member);
    void confirmRemoval();
    void cancelRemoval();

private:
    void renderMembers(const std::vector<sync_model::FolderMember>& members, bool busy);
    void renderInvite(const std::vector<sync_model::FolderRole>& invitable, bool busy);
    void presentRemovalDialog();
    void closeRemovalDialog();

    const std::shared_ptr<sync_model::TeamManagementViewModel> model_;

    sync_model::FolderRole inviteRole_ = sync_model::FolderRole::viewer;
    std::optional<sync_model::FolderMember> pendingRevoke_;
    // The folder the pending removal was asked on.
    std::string pendingFolderId_;
    // The folder drawn last, and whether the invite form was on screen.
    std::string folderId_;
    bool inviteShown_ = false;
    bool busy_ = false;
    std::vector<sync_model::FolderRole> invitable_;
    // The selected folder and the other folder whose members the model held
    // when this section last asked for the selected folder's own.
    std::optional<std::pair<std::string, std::string>> reloadAskedFor_;

    QVBoxLayout* layout_ = nullptr;
    TeamsNameLabel* header_ = nullptr;
    QWidget* restricted_ = nullptr;
    QLabel* restrictedText_ = nullptr;
    TeamsProgressRow* progress_ = nullptr;
    QLabel* restrictedState_ = nullptr;
    TeamsFailureRow* failure_ = nullptr;
    CappedScrollArea* list_ = nullptr;
    QWidget* listContent_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* noMembers_ = nullptr;
    QWidget* inviteSection_ = nullptr;
    QLineEdit* inviteField_ = nullptr;
    QComboBox* invitePicker_ = nullptr;
    QPushButton* inviteButton_ = nullptr;
    QWidget* token_ = nullptr;
    QLabel* tokenText_ = nullptr;
    TeamsErrorLabel* error_ = nullptr;
    QPointer<QMessageBox> dialog_;

    // Rows in the order shown, keyed by account id and, for an id listed
    // twice, by its occurrence.
    std::vector<std::pair<std::pair<std::string, int>, TeamsMemberRow*>> rows_;
    int rowsMade_ = 0;
};

}  // namespace orvel::orvel_menu_bar
