#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

class QBoxLayout;
class QWidget;

namespace orvel::orvel_menu_bar {

// The key of a row in a keyed list: its item's identifier and, for an
// identifier listed more than once, which listing of it the row shows (0 for
// the first).
using RowKey = std::pair<std::string, int>;

// Brings the keyed rows `rows` to `items`, in their order: each item is keyed
// by `idOf(item)` and its occurrence; a row kept under the same key is given
// the item by `update(row, item)` and an item without one gets `make(item)`.
// Answers the rows whose keys are no longer listed, for the caller to drop.
template <class Row, class Item, class IdOf, class Make, class Update>
std::vector<Row> keepRowsByKey(std::vector<std::pair<RowKey, Row>>& rows, const std::vector<Item>& items, IdOf idOf,
                               Make make, Update update) {
    std::map<RowKey, Row> kept;
    for (auto& [key, row] : rows) kept.emplace(key, std::move(row));
    rows.clear();
    std::map<std::string, int> occurrences;
    for (const Item& item : items) {
        std::string id = idOf(item);
        RowKey key{id, occurrences[id]++};
        if (auto found = kept.find(key); found != kept.end()) {
            Row row = std::move(found->second);
            kept.erase(found);
            update(row, item);
            rows.emplace_back(std::move(key), std::move(row));
        } else {
            rows.emplace_back(std::move(key), make(item));
        }
    }
    std::vector<Row> gone;
    gone.reserve(kept.size());
    for (auto& [key, row] : kept) gone.push_back(std::move(row));
    return gone;
}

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
