#pragma once

#include <QWidget>

#include <memory>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"

class QLabel;
class QPushButton;

namespace orvel::orvel_menu_bar {

// The dropdown's notice while the worker cannot be reached: the warning
// symbol in the conflict colour, the notice's title over its caption (read
// as one sentence) and a "Fix" button reached on its own. "Fix" runs the
// application's drive repair when one is installed
// (OrvelMenuBarApp::reconcileDrive), then reconnects the store. It keeps no
// state.
class DaemonDownRow : public QWidget {
public:
    DaemonDownRow(std::shared_ptr<SyncStore> store, sync_model::DaemonConnectionNoticePresentation copy,
                  QWidget* parent = nullptr);

    const std::shared_ptr<SyncStore> store;
    const sync_model::DaemonConnectionNoticePresentation copy;

    static constexpr std::string_view fixTitle = "Fix";
    static constexpr std::string_view fixAccessibilityLabel = "Restart background sync now";

    // What a click on "Fix" does.
    void fix();

    QLabel* symbol() const noexcept { return symbol_; }
    QWidget* notice() const noexcept { return notice_; }
    QPushButton* fixButton() const noexcept { return fixButton_; }

private:
    QLabel* symbol_ = nullptr;
    QWidget* notice_ = nullptr;
    QPushButton* fixButton_ = nullptr;
};

}  // namespace orvel::orvel_menu_bar
