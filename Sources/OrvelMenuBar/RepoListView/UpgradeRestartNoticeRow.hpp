#pragma once

#include <QColor>
#include <QWidget>

#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"

class QLabel;

namespace orvel::orvel_menu_bar {

// A passive notice of the dropdown (shown while an installed update waits
// for the computer to restart): the notice's symbol, its title over its
// caption, read as one element by its accessibility label. It has no button
// and keeps no state.
class UpgradeRestartNoticeRow : public QWidget {
public:
    explicit UpgradeRestartNoticeRow(sync_model::DaemonConnectionNoticePresentation copy, QWidget* parent = nullptr);

    const sync_model::DaemonConnectionNoticePresentation copy;

    // The symbol's colour: the conflict colour when the notice asks for it,
    // else the colour of the informational hint.
    static QColor symbolColor(const sync_model::DaemonConnectionNoticePresentation& copy);

    QLabel* symbol() const noexcept { return symbol_; }
    QLabel* title() const noexcept { return title_; }
    QLabel* caption() const noexcept { return caption_; }

private:
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* caption_ = nullptr;
};

}  // namespace orvel::orvel_menu_bar
