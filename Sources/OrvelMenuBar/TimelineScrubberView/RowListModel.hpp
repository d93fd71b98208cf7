#pragma once

#include <QAbstractListModel>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace orvel::orvel_menu_bar {

// A list model over plain row values whose `replace` tells its views only
// what changed: rows kept equal at the head and the tail are left alone,
// rows that differ in place are announced one run of changed rows at a time
// (so a delegate repaints those alone), and rows added or dropped in the
// middle are inserted or removed. A view over it never relays out or
// repaints the whole list because one row changed. Main thread only.
template <class Row>
class RowListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    const std::vector<Row>& rows() const noexcept { return rows_; }
    const Row* rowAt(int index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= rows_.size()) return nullptr;
        return &rows_[static_cast<std::size_t>(index)];
    }

    // Shows `next` instead of the current rows.
    void replace(std::vector<Row> next) {
        const std::size_t oldSize = rows_.size();
        const std::size_t newSize = next.size();
        std::size_t head = 0;
        while (head < oldSize && head < newSize && rows_[head] == next[head]) ++head;
        std::size_t tail = 0;
        while (tail < oldSize - head && tail < newSize - head &&
               rows_[oldSize - 1 - tail] == next[newSize - 1 - tail]) {
            ++tail;
        }
        const std::size_t oldMiddle = oldSize - head - tail;
        const std::size_t newMiddle = newSize - head - tail;
        const std::size_t shared = std::min(oldMiddle, newMiddle);

        // Rows changed in place: announced run by run.
        std::size_t runStart = 0;
        bool inRun = false;
        for (std::size_t i = head; i < head + shared; ++i) {
            const bool changed = !(rows_[i] == next[i]);
            if (changed) rows_[i] = std::move(next[i]);
            if (changed && !inRun) {
                inRun = true;
                runStart = i;
            } else if (!changed && inRun) {
                inRun = false;
                announce(runStart, i - 1);
            }
        }
        if (inRun) announce(runStart, head + shared - 1);

        const int at = static_cast<int>(head + shared);
        if (newMiddle > oldMiddle) {
            const std::size_t added = newMiddle - oldMiddle;
            beginInsertRows(QModelIndex(), at, at + static_cast<int>(added) - 1);
            rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(head + shared),
                         std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(head + shared)),
                         std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(head + shared + added)));
            endInsertRows();
        } else if (oldMiddle > newMiddle) {
            const std::size_t dropped = oldMiddle - newMiddle;
            beginRemoveRows(QModelIndex(), at, at + static_cast<int>(dropped) - 1);
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(head + shared),
                        rows_.begin() + static_cast<std::ptrdiff_t>(head + shared + dropped));
            endRemoveRows();
        }
    }

    // Shows `row` at `index` instead (nothing for an index outside the
    // rows); announced only when it differs.
    void set(int index, Row row) {
        if (index < 0 || static_cast<std::size_t>(index) >= rows_.size()) return;
        Row& shown = rows_[static_cast<std::size_t>(index)];
        if (shown == row) return;
        shown = std::move(row);
        announce(static_cast<std::size_t>(index), static_cast<std::size_t>(index));
    }

private:
    void announce(std::size_t first, std::size_t last) {
        Q_EMIT dataChanged(index(static_cast<int>(first)), index(static_cast<int>(last)));
    }

    std::vector<Row> rows_;
};

}  // namespace orvel::orvel_menu_bar
