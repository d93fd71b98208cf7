#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Teams/FolderMember.hpp"
#include "OrvelSyncModel/Teams/FolderRole.hpp"
#include "OrvelSyncModel/Teams/TeamManagementViewModel.hpp"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class CappedScrollArea;
class CoalescedRedraw;
class TeamsErrorLabel;
class TeamsFailureRow;
class TeamsFolderRow;
class TeamsMembersSection;
class TeamsProgressRow;

// The setup window's teams panel: the teams and shared team folders of the
// account signed in on this computer. Signed out it explains and offers
// "Sign In"; signed in it shows, by the model's list state, the progress
// row, the failure row with Retry, or the create-team and create-folder
// rows, the folder list and, for the selected folder, the members section.
//
// It is a view over the model: everything listed comes from the model's
// published fields, and every change is one of the model's operations,
// started and never awaited. It keeps only the text of its fields, the team
// chosen for a new folder, and the members section's invite form and
// pending removal. It redraws at most once per turn of the model's main
// executor, after any number of changes; rows are keyed by folder id and
// account id and updated in place. Only the user's own choices start
// operations: a value drawn from the model never does, and Return in a text
// field starts nothing.
class TeamsPanelView final : public QWidget {
public:
    TeamsPanelView(std::shared_ptr<sync_model::TeamManagementViewModel> model, std::function<void()> onReconnect,
                   QWidget* parent = nullptr);
    ~TeamsPanelView() override;

    const std::shared_ptr<sync_model::TeamManagementViewModel> model;

    // Draws the model's state now.
    void render();

    // --- View state ---
    // The window's sign-in action, run by "Sign In".
    const std::function<void()>& onReconnect() const noexcept { return onReconnect_; }
    // The texts of the new-team and new-folder fields, as typed.
    std::string newTeamName() const;
    std::string newFolderName() const;
    // The chosen team for a new folder; empty for none.
    const std::string& newFolderTeamId() const noexcept { return newFolderTeamId_; }
    // The members section's invite address as typed, the role its invite
    // form holds, and the member whose removal awaits confirmation.
    std::string inviteEmail() const;
    sync_model::FolderRole inviteRole() const noexcept;
    const std::optional<sync_model::FolderMember>& pendingRevoke() const noexcept;

    // --- Parts, for tests ---
    QLabel* headerSymbol() const noexcept { return headerSymbol_; }
    QLabel* title() const noexcept { return title_; }
    QToolButton* refreshButton() const noexcept { return refresh_; }
    QWidget* signedOut() const noexcept { return signedOut_; }
    QLabel* signedOutText() const noexcept { return signedOutText_; }
    QPushButton* signInButton() const noexcept { return signIn_; }
    TeamsProgressRow* progressRow() const noexcept { return progress_; }
    TeamsFailureRow* failureRow() const noexcept { return failure_; }
    QLineEdit* newTeamField() const noexcept { return newTeam_; }
    QPushButton* createTeamButton() const noexcept { return createTeam_; }
    QComboBox* teamPicker() const noexcept { return teamPicker_; }
    QLineEdit* newFolderField() const noexcept { return newFolder_; }
    QPushButton* createFolderButton() const noexcept { return createFolder_; }
    TeamsErrorLabel* errorLabel() const noexcept { return error_; }
    QFrame* foldersDivider() const noexcept { return foldersDivider_; }
    QLabel* noFolders() const noexcept { return noFolders_; }
    CappedScrollArea* folderList() const noexcept { return folderList_; }
    QFrame* membersDivider() const noexcept { return membersDivider_; }
    TeamsMembersSection* membersSection() const noexcept { return members_; }
    // The folder rows in the order shown.
    std::vector<TeamsFolderRow*> folderRows() const;
    int folderRowsMade() const noexcept { return folderRowsMade_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void renderTeamPicker(const std::vector<sync_model::TeamSummary>& teams);
    void renderFolders(const std::vector<sync_model::SharedFolderSummary>& folders,
                       const std::optional<std::string>& selected);
    void updateCreateButtons();
    void createTeam();
    void createFolder();

    std::function<void()> onReconnect_;
    std::string newFolderTeamId_;
    bool busy_ = false;

    QLabel* headerSymbol_ = nullptr;
    QLabel* title_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QWidget* signedOut_ = nullptr;
    QLabel* signedOutText_ = nullptr;
    QPushButton* signIn_ = nullptr;
    TeamsProgressRow* progress_ = nullptr;
    TeamsFailureRow* failure_ = nullptr;
    QWidget* teamsSection_ = nullptr;
    QLineEdit* newTeam_ = nullptr;
    QPushButton* createTeam_ = nullptr;
    QComboBox* teamPicker_ = nullptr;
    QLineEdit* newFolder_ = nullptr;
    QPushButton* createFolder_ = nullptr;
    TeamsErrorLabel* error_ = nullptr;
    QFrame* foldersDivider_ = nullptr;
    QLabel* noFolders_ = nullptr;
    CappedScrollArea* folderList_ = nullptr;
    QWidget* folderListContent_ = nullptr;
    QVBoxLayout* folderListLayout_ = nullptr;
    QFrame* membersDivider_ = nullptr;
    TeamsMembersSection* members_ = nullptr;

    // Rows in the order shown, keyed by folder id and, for an id listed
    // twice, by its occurrence.
    std::vector<std::pair<std::pair<std::string, int>, TeamsFolderRow*>> folderRows_;
    int folderRowsMade_ = 0;

    // One render per turn of the main executor.
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    std::vector<sync_model::ChangeConnection> modelChanges_;
};

}  // namespace orvel::orvel_menu_bar
