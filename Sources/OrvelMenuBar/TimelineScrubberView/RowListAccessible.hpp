#pragma once

#include <QAccessible>
#include <QAccessibleWidget>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>

#include <QAbstractItemModel>

class QAbstractItemView;

namespace orvel::orvel_menu_bar {

// What assistive technologies are told of one row of a list.
struct AccessibleListRow {
    QAccessible::Role role = QAccessible::StaticText;
    QString name;
    // Spoken after the name (a line's text); empty: none.
    QString value;
    // Offers the press action (a button, or a disclosure that opens and
    // folds).
    bool pressable = false;
    // A disclosure: open or folded.
    bool expandable = false;
    bool expanded = false;
};

// A list view as assistive technologies see it: a list whose children are
// one element per row of the view's model, in order, as `describe` tells
// them (never the view's own cells and scroll bars). A row keeps its element
// while it stays in the model, whatever is inserted or removed around it;
// an element whose row was removed, or whose row changed role, goes invalid
// and is announced destroyed; a row whose text changed is announced renamed.
// Rows scrolled out of the view stay elements, marked offscreen, with their
// rectangles where the scrolling put them. The press action of a pressable
// row calls `press` with its row. Main thread only.
class RowListAccessible final : public QAccessibleWidget {
public:
    using Describe = std::function<AccessibleListRow(int row)>;
    using Press = std::function<void(int row)>;

    RowListAccessible(QAbstractItemView* view, Describe describe, Press press);
    ~RowListAccessible() override;

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;

    // For the rows' elements.
    bool holds(int row) const;
    AccessibleListRow describe(int row) const { return describe_(row); }
    void press(int row) const;
    QAbstractItemView* view() const { return view_; }

private:
    void dropChild(int row, bool announce);
    void dropAll(bool announce);
    void shift(int from, int by);
    void rowsChanged(int first, int last);

    QPointer<QAbstractItemView> view_;
    QPointer<QAbstractItemModel> model_;
    Describe describe_;
    Press press_;
    // The elements made so far, by row.
    mutable std::map<int, QAccessible::Id> children_;
    // Context of the model connections: they end with this element.
    QObject watcher_;
};

// Called from the constructor of a view whose factory makes its element:
// drops an element the tree made for the view while its base class was
// being constructed (the factory could not recognise it yet), so that the
// view is announced by its own element from the start.
void dropEarlierAccessible(QAbstractItemView& view);

}  // namespace orvel::orvel_menu_bar
