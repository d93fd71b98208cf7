// The dropdown's height on the screen and its Tab order.
#include <QGuiApplication>
#include <QLayout>
#include <QMetaObject>
#include <QPushButton>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>

#include <algorithm>

#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RepoListViewSections.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// The least height the scrolling middle keeps on a very small screen.
constexpr int leastMiddleHeight = 80;

}  // namespace

int RepoListView::heightAboveRows() const {
    // The inset, the header and notice, what the main list holds above the
    // projects, and Quit below.
    int height = 2 * inset;
    for (QWidget* part : {headerBox_, demoNotice_, quitBox_}) {
        if (part->isVisibleTo(this)) height += heightAtWidth(*part) + spacing;
    }
    const QLayout* list = mainList_->layout();
    for (int i = 0; i < list->count(); ++i) {
        QWidget* part = list->itemAt(i)->widget();
        if (part == nullptr) continue;
        if (part == sections_->projects) break;
        if (part->isVisibleTo(this)) height += heightAtWidth(*part) + spacing;
    }
    return height;
}

int RepoListView::heightAtWidth(QWidget& part) {
    const int width = dropdownWidth - 2 * inset;
    return part.hasHeightForWidth() ? part.heightForWidth(width) : part.sizeHint().height();
}

int RepoListView::screenHeight() const {
    if (environment_.availableHeight) return environment_.availableHeight();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry().height();
    return 0;
}

void RepoListView::fitToScreen() {
    // The header and Quit keep their heights; the middle gets what is left
    // of the screen and scrolls past that.
    QWidget* content = scroll_->widget();
    const int inner = dropdownWidth - 2 * inset;
    content->layout()->activate();
    // Measured at the width the content is laid out at (less the scroll bar
    // while it shows): the heights its rows worked out for it serve again.
    const int contentWidth = content->isVisible() && content->width() > 0 ? content->width() : inner;
    int contentHeight = content->layout()->hasHeightForWidth() ? content->layout()->heightForWidth(contentWidth)
                                                                : content->sizeHint().height();
    int chrome = 2 * inset;
    for (QWidget* part : {headerBox_, demoNotice_, quitBox_}) {
        if (part->isVisibleTo(this)) {
            const int h = part->hasHeightForWidth() ? part->heightForWidth(inner) : part->sizeHint().height();
            chrome += h + spacing;
        }
    }
    const int available = screenHeight();
    int middle = contentHeight;
    if (available > 0) {
        middle = std::min(contentHeight, std::max(leastMiddleHeight, available - chrome));
        setMaximumHeight(std::max(available, chrome + leastMiddleHeight));
    }
    // The onboarding sheet covers the whole dropdown: while it shows, the
    // dropdown is as high as the sheet's content, within the screen (the
    // sheet scrolls past that).
    if (onboarding_ && onboarding_->isPresented()) {
        int sheet = onboarding_->idealHeight(dropdownWidth);
        if (available > 0) sheet = std::min(sheet, std::max(available, chrome + leastMiddleHeight));
        middle = std::max(middle, sheet - chrome);
    }
    scroll_->setFixedHeight(middle);
    // A window takes its height at its width; inside another widget (the
    // tray's popup) that widget's layout gives it that height.
    if (isWindow()) adjustSize();
}

void RepoListView::chainTabStops() {
    // Rows made after the controls below them would come after those in
    // Tab's order: Tab goes through the main list as it is laid out, then
    // Quit.
    std::vector<QWidget*> stops = tabStopsInLayoutOrder(*mainList_);
    stops.push_back(quit_);
    const bool same = stops.size() == tabStops_.size() &&
                      std::equal(stops.begin(), stops.end(), tabStops_.begin(),
                                 [](QWidget* stop, const QPointer<QWidget>& known) { return stop == known.data(); });
    if (same) return;
    chainTabOrder(stops);
    tabStops_.assign(stops.begin(), stops.end());
}

void RepoListView::relayout() {
    fitToScreen();
    chainTabStops();
}

void RepoListView::requestRelayout() {
    if (relayoutPosted_) return;
    relayoutPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            relayoutPosted_ = false;
            relayout();
        },
        Qt::QueuedConnection);
}

}  // namespace orvel::orvel_menu_bar
