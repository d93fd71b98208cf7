#include "OrvelMenuBar/RepoListView/RowOrder.hpp"

#include <QBoxLayout>
#include <QWidget>

namespace orvel::orvel_menu_bar {

void placeRowsInOrder(QBoxLayout& layout, const std::vector<QWidget*>& rows) {
    bool moved = false;
    int index = 0;
    for (QWidget* row : rows) {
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

}  // namespace orvel::orvel_menu_bar
