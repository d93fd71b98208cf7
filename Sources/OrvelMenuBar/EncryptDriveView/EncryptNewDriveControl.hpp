#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <string_view>

namespace orvel::orvel_menu_bar {

class AddProjectButton;
class SyncStore;
struct RepoListViewEnvironment;

// "Encrypt a new Drive…": one borderless control as wide as its row that
// asks for a folder and opens the encrypt-drive panel for it, with no
// project. The folder is not checked here: one that is not empty is found
// by the encryption itself, which offers to start fresh. Cancelling the
// folder chooser changes nothing.
class EncryptNewDriveControl final : public QWidget {
public:
    explicit EncryptNewDriveControl(std::shared_ptr<SyncStore> store, QWidget* parent = nullptr);

    const std::shared_ptr<SyncStore> store;

    static constexpr std::string_view title = "Encrypt a new Drive\u2026";
    static constexpr std::string_view symbol = "lock.badge.plus";
    static constexpr std::string_view accessibleLabel = "Encrypt a new Drive before adding files";
    static constexpr std::string_view prompt = "Encrypt";
    // "Choose an empty Drive folder to encrypt before " + the product name +
    // " watches it.", built each time it is asked for.
    static std::string message();

    // Asks for the folder; a chosen one opens the encrypt-drive panel.
    void chooseFolder();

    AddProjectButton* button() const noexcept { return button_; }

private:
    AddProjectButton* button_ = nullptr;
};

// Makes the dropdown place an EncryptNewDriveControl among its controls: in
// its empty list and in its onboarding sheet.
void installEncryptNewDriveControl(RepoListViewEnvironment& environment);

}  // namespace orvel::orvel_menu_bar
