/*
 * Keeps the order rows are shown in, the order of their parent's children and the order Tab
 * follows in agreement. placeRowsInOrder settles the first two. tabStopsInLayoutOrder reads the
 * layouts as they stand, so its list is right only if taken after the rows are placed, and
 * chainTabOrder links the neighbours in such a list.
 */
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"

#include <QBoxLayout>
#include <QLayout>
#include <QWidget>

#include <unordered_set>

namespace orvel::orvel_menu_bar {

namespace {

void layoutWidgets(QLayout& layout, std::vector<QWidget*>& widgets) {
    for (int i = 0; i < layout.count(); ++i) {
        QLayoutItem* item = layout.itemAt(i);
        if (QWidget* widget = item->widget()) {
            widgets.push_back(widget);
        } else if (QLayout* inner = item->layout()) {
            layoutWidgets(*inner, widgets);
        }
    }
}

void collectTabStops(QWidget& widget, std::vector<QWidget*>& stops) {
    std::vector<QWidget*> children;
    if (QLayout* layout = widget.layout()) layoutWidgets(*layout, children);
    const std::unordered_set<QWidget*> laidOut(children.begin(), children.end());
    for (QObject* object : widget.children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (child && !laidOut.contains(child)) children.push_back(child);
    }
    for (QWidget* child : children) {
        if (child->parentWidget() != &widget || child->isWindow()) continue;
        // A widget with a focus proxy hands its focus on, so it is no stop itself; the walk still
        // goes down into it.
        if ((child->focusPolicy() & Qt::TabFocus) && !child->focusProxy()) stops.push_back(child);
        collectTabStops(*child, stops);
    }
}

}  // namespace

void placeRowsInOrder(QBoxLayout& layout, const std::vector<QWidget*>& rows) {
    bool moved = false;
    int index = 0;
    for (QWidget* row : rows) {
        // With A, B, C laid out and C, A, B asked for, C is found at 2 and moved to 0; A and B
        // then already stand at 1 and 2. A new row gives -1 and is inserted.
        if (layout.indexOf(row) != index) {
            layout.removeWidget(row);
            layout.insertWidget(index, row);
            moved = true;
        }
        row->show();
        ++index;
    }
    if (moved) {
        for (QWidget* row : rows) row->raise();
    }
}

std::vector<QWidget*> tabStopsInLayoutOrder(QWidget& root) {
    std::vector<QWidget*> stops;
    collectTabStops(root, stops);
    return stops;
}

void chainTabOrder(const std::vector<QWidget*>& stops) {
    for (std::size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

}  // namespace orvel::orvel_menu_bar
