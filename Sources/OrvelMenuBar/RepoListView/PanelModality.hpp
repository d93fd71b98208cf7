#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <utility>
#include <vector>

namespace orvel::orvel_menu_bar {

// Makes a cover widget modal for the panel it is a child of, inside the
// dropdown (a popup, which a window of its own would close): the cover
// follows the panel's size, and while `begin` holds, the panel's other child
// widgets are disabled, so they take neither clicks nor focus, children the
// panel gains meanwhile included, and stay under the cover. `end` gives each
// exactly the enabled state it had (one disabled on purpose stays disabled)
// and the focus back to where it was. Destroying it ends it.
class PanelModality final : public QObject {
public:
    PanelModality(QWidget* cover, QWidget* panel);
    ~PanelModality() override;

    void begin();
    void end();
    bool isActive() const noexcept { return active_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void block(QWidget* sibling);
    void restoreSiblings();

    QWidget* const cover_;
    QPointer<QWidget> panel_;
    bool active_ = false;
    // The siblings disabled while active, each with whether it was enabled
    // on its own before.
    std::vector<std::pair<QPointer<QWidget>, bool>> blocked_;
    QPointer<QWidget> focusBefore_;
};

}  // namespace orvel::orvel_menu_bar
