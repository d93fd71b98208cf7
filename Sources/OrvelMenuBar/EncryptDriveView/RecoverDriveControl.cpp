#include "OrvelMenuBar/EncryptDriveView/RecoverDriveControl.hpp"

#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"

namespace orvel::orvel_menu_bar {

RecoverDriveControl::RecoverDriveControl(std::shared_ptr<SyncStore> storeIn, QWidget* parent)
    : QWidget(parent), store(std::move(storeIn)) {
    setObjectName(QStringLiteral("recover-drive-control"));
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    hideFromAccessibility(*this);
    // Hidden, it takes no room in a layout, not even the spacing beside it.
    setVisible(false);
}

}  // namespace orvel::orvel_menu_bar
