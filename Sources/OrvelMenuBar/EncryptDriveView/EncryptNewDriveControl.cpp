#include "OrvelMenuBar/EncryptDriveView/EncryptNewDriveControl.hpp"

#include <QVBoxLayout>

#include <optional>
#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/AddProjectControls.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelSyncModel/Brand.hpp"

namespace orvel::orvel_menu_bar {

EncryptNewDriveControl::EncryptNewDriveControl(std::shared_ptr<SyncStore> storeIn, QWidget* parent)
    : QWidget(parent), store(std::move(storeIn)) {
    setObjectName(QStringLiteral("encrypt-new-drive"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    // The symbol in the row icon column, the title in the body font, the
    // whole row taking the click; one button for assistive tools.
    button_ = new AddProjectButton(utf8(title), utf8(symbol), utf8(accessibleLabel), false, this);
    button_->setObjectName(QStringLiteral("encrypt-new-drive-button"));
    stack->addWidget(button_);
    connect(button_, &QAbstractButton::clicked, this, [this] { chooseFolder(); });
}

std::string EncryptNewDriveControl::message() {
    return "Choose an empty Drive folder to encrypt before " + sync_model::Brand::productName() + " watches it.";
}

void EncryptNewDriveControl::chooseFolder() {
    // The folder dialog runs an event loop of its own: the dropdown may redraw
    // meanwhile and take this control with it, so nothing of it is touched
    // once the dialog returns.
    const std::shared_ptr<SyncStore> keep = store;
    if (!keep) return;
    const std::shared_ptr<platform::workspace::DesktopWorkspace> desktop = keep->runtime().desktop;
    if (!desktop) return;
    const std::optional<std::string> chosen = chooseDirectory(*desktop, prompt, message());
    if (!chosen || chosen->empty()) return;
    keep->overlay.set(SyncStore::Overlay::encryptDrive(*chosen, std::nullopt));
}

void installEncryptNewDriveControl(RepoListViewEnvironment& environment) {
    environment.encryptNewDrive = [](std::shared_ptr<SyncStore> store, QWidget* parent) -> QWidget* {
        return new EncryptNewDriveControl(std::move(store), parent);
    };
    // The onboarding sheet offers it too, above the add controls, while its
    // first step is open.
    environment.onboarding.encryptNewDrive = environment.encryptNewDrive;
}

}  // namespace orvel::orvel_menu_bar
