#pragma once

#include <vector>

class QBoxLayout;
class QWidget;

namespace orvel::orvel_menu_bar {

// Puts the kept rows of a keyed list at the head of `layout` in the order
// given, moving only those out of place, and shows them. Assistive
// technologies read the children's order, not the layout's: after a move the
// rows are put last among their parent's children in the same order. Rows
// made in order need no move.
void placeRowsInOrder(QBoxLayout& layout, const std::vector<QWidget*>& rows);

// The widgets below `root` that Tab can reach, in the order their layouts
// show them (a widget before what it holds; children outside any layout
// after those inside, in creation order). Hidden ones are included, so the
// order holds when they are shown again; separate windows are left out.
std::vector<QWidget*> tabStopsInLayoutOrder(QWidget& root);

// Makes Tab go through `stops` in the order given. Tab otherwise follows
// the order in which widgets were made, so a row made later than the
// controls below it would be reached after them.
void chainTabOrder(const std::vector<QWidget*>& stops);

}  // namespace orvel::orvel_menu_bar
