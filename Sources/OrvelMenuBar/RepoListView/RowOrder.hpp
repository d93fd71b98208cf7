#pragma once

#include <vector>

class QBoxLayout;
class QWidget;

namespace orvel::orvel_menu_bar {

// Puts the kept rows of a keyed list at the head of `layout` in the order
// given, moving only those out of place, and shows them. Assistive
// technologies read (and Tab follows) the children's order, not the
// layout's: after a move the rows are put last among their parent's children
// in the same order. Rows made in order need no move.
void placeRowsInOrder(QBoxLayout& layout, const std::vector<QWidget*>& rows);

}  // namespace orvel::orvel_menu_bar
