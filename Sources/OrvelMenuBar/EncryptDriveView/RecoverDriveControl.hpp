#pragma once

#include <QSize>
#include <QWidget>

#include <memory>

namespace orvel::orvel_menu_bar {

class SyncStore;

// The place of a drive-recovery entry beside the add-project controls. It
// shows nothing: no content, no space in the stack it is put in, no element
// for assistive technologies and no focus.
class RecoverDriveControl final : public QWidget {
public:
    explicit RecoverDriveControl(std::shared_ptr<SyncStore> store, QWidget* parent = nullptr);

    const std::shared_ptr<SyncStore> store;

    QSize sizeHint() const override { return {0, 0}; }
    QSize minimumSizeHint() const override { return {0, 0}; }
};

}  // namespace orvel::orvel_menu_bar
