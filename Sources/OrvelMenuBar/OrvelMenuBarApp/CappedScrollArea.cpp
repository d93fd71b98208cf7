/*
 * Sizes a scroll area to its content's height up to a cap: the layout's size questions are
 * answered from the content, and a layout request from the content makes the parent ask again.
 */
#include "OrvelMenuBar/OrvelMenuBarApp/CappedScrollArea.hpp"

#include <QEvent>

#include <algorithm>

namespace orvel::orvel_menu_bar {

CappedScrollArea::CappedScrollArea(int cap, QWidget* parent) : QScrollArea(parent), cap_(cap) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int CappedScrollArea::heightForWidth(int width) const {
    const QWidget* content = widget();
    if (!content || !content->hasHeightForWidth()) return capped(QScrollArea::sizeHint()).height();
    // The frame comes off both sides before the content is asked and is added back to its answer.
    // With a 1-pixel frame, a cap of 300 and a width of 202, content that needs 350 at width 200
    // gives 352, cut to 300.
    const int inner = std::max(1, width - 2 * frameWidth());
    return std::clamp(content->heightForWidth(inner) + 2 * frameWidth(), 0, cap_);
}

QSize CappedScrollArea::sizeHint() const { return capped(QScrollArea::sizeHint()); }

QSize CappedScrollArea::minimumSizeHint() const { return capped(QScrollArea::minimumSizeHint()); }

bool CappedScrollArea::eventFilter(QObject* watched, QEvent* event) {
    // QScrollArea installs itself as an event filter on its content widget, which is how these
    // events arrive.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

QSize CappedScrollArea::capped(QSize size) const {
    const QWidget* content = widget();
    const int wanted = content ? content->sizeHint().height() : 0;
    size.setHeight(std::clamp(wanted, 0, cap_));
    return size;
}

}  // namespace orvel::orvel_menu_bar
