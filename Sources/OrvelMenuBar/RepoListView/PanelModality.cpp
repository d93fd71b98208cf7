#include "OrvelMenuBar/RepoListView/PanelModality.hpp"

#include <QChildEvent>
#include <QEvent>

#include <algorithm>

namespace orvel::orvel_menu_bar {

PanelModality::PanelModality(QWidget* cover, QWidget* panel) : cover_(cover), panel_(panel) {
    if (panel_) {
        cover_->setGeometry(panel_->rect());
        panel_->installEventFilter(this);
    }
}

PanelModality::~PanelModality() {
    if (panel_) panel_->removeEventFilter(this);
    restoreSiblings();
}

void PanelModality::begin() {
    if (active_) return;
    active_ = true;
    if (panel_) {
        // Where the focus is now, before disabling moves it on.
        focusBefore_ = panel_->window()->focusWidget();
        for (QObject* object : panel_->children()) {
            if (auto* sibling = qobject_cast<QWidget*>(object)) block(sibling);
        }
        cover_->setGeometry(panel_->rect());
    }
    cover_->raise();
    cover_->show();
}

void PanelModality::end() {
    if (!active_) return;
    active_ = false;
    cover_->hide();
    restoreSiblings();
    if (focusBefore_ && focusBefore_->isEnabled() && focusBefore_->isVisibleTo(focusBefore_->window())) {
        focusBefore_->setFocus(Qt::OtherFocusReason);
    }
    focusBefore_.clear();
}

void PanelModality::block(QWidget* sibling) {
    if (sibling == cover_ || sibling->isWindow()) return;
    const bool known = std::any_of(blocked_.begin(), blocked_.end(),
                                   [sibling](const auto& entry) { return entry.first == sibling; });
    if (known) return;
    blocked_.emplace_back(sibling, !sibling->testAttribute(Qt::WA_ForceDisabled));
    sibling->setEnabled(false);
}

void PanelModality::restoreSiblings() {
    auto blocked = std::move(blocked_);
    blocked_.clear();
    for (auto& [sibling, wasEnabled] : blocked) {
        if (sibling) sibling->setEnabled(wasEnabled);
    }
}

bool PanelModality::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panel_) {
        switch (event->type()) {
            case QEvent::Resize:
                cover_->setGeometry(panel_->rect());
                break;
            case QEvent::ChildPolished:
                if (active_) {
                    auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child());
                    if (child && child != cover_) {
                        block(child);
                        cover_->raise();
                    }
                }
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace orvel::orvel_menu_bar
