#include "OrvelMenuBar/TimelineScrubberView/RowListAccessible.hpp"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAccessibleActionInterface>
#include <QWidget>
#include <QWindow>

#include <utility>
#include <vector>

namespace orvel::orvel_menu_bar {

namespace {

// The element of one row. It lives no longer than its list's element, which
// deletes it when the row goes or the list does.
class RowAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    RowAccessible(RowListAccessible* list, int row, QAccessible::Role role) : list_(list), row_(row), role_(role) {}

    int row() const noexcept { return row_; }
    void setRow(int row) noexcept { row_ = row; }
    const RowListAccessible* list() const noexcept { return list_; }
    // The role it was made with: a row that changes role gets a new element.
    QAccessible::Role madeAs() const noexcept { return role_; }

    bool isValid() const override { return list_->holds(row_); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return list_->window(); }
    QAccessibleInterface* parent() const override { return list_; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        switch (t) {
            case QAccessible::Name: return list_->describe(row_).name;
            case QAccessible::Value: return list_->describe(row_).value;
            default: return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid()) return {};
        QAbstractItemView* view = list_->view();
        const QRect shown = view->visualRect(view->model()->index(row_, 0));
        if (shown.isEmpty()) return {};
        return QRect(view->viewport()->mapToGlobal(shown.topLeft()), shown.size());
    }

    QAccessible::Role role() const override { return isValid() ? list_->describe(row_).role : role_; }

    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) {
            state.invisible = true;
            return state;
        }
        QAbstractItemView* view = list_->view();
        const AccessibleListRow described = list_->describe(row_);
        if (!view->isVisible()) state.invisible = true;
        if (!view->viewport()->rect().intersects(view->visualRect(view->model()->index(row_, 0)))) {
            state.offscreen = true;
        }
        // The keyboard reaches every row of the list.
        state.focusable = true;
        state.focused = view->hasFocus() && view->currentIndex().row() == row_;
        if (described.expandable) {
            state.expandable = true;
            state.expanded = described.expanded;
            state.collapsed = !described.expanded;
        }
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override {
        if (!isValid() || !list_->describe(row_).pressable) return {};
        return {pressAction()};
    }
    void doAction(const QString& name) override {
        if (name != pressAction() || !isValid() || !list_->describe(row_).pressable) return;
        // The press may change the rows, and this element with them: it is
        // the last thing done here.
        list_->press(row_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    RowListAccessible* list_;
    int row_;
    QAccessible::Role role_;
};

RowAccessible* rowElement(QAccessible::Id id) {
    return static_cast<RowAccessible*>(QAccessible::accessibleInterface(id));
}

}  // namespace

RowListAccessible::RowListAccessible(QAbstractItemView* view, Describe describe, Press press)
    : QAccessibleWidget(view, QAccessible::List),
      view_(view),
      model_(view->model()),
      describe_(std::move(describe)),
      press_(std::move(press)) {
    if (!model_) return;
    using M = QAbstractItemModel;
    QObject::connect(model_, &M::rowsAboutToBeRemoved, &watcher_, [this](const QModelIndex&, int first, int last) {
        for (int row = first; row <= last; ++row) dropChild(row, true);
    });
    QObject::connect(model_, &M::rowsRemoved, &watcher_,
                     [this](const QModelIndex&, int first, int last) { shift(last + 1, first - last - 1); });
    QObject::connect(model_, &M::rowsInserted, &watcher_,
                     [this](const QModelIndex&, int first, int last) { shift(first, last - first + 1); });
    QObject::connect(model_, &M::dataChanged, &watcher_,
                     [this](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                         rowsChanged(topLeft.row(), bottomRight.row());
                     });
    // Rows moved, reordered or reset: no element can tell its row any more.
    QObject::connect(model_, &M::modelAboutToBeReset, &watcher_, [this] { dropAll(true); });
    QObject::connect(model_, &M::layoutAboutToBeChanged, &watcher_, [this] { dropAll(true); });
    QObject::connect(model_, &M::rowsAboutToBeMoved, &watcher_, [this] { dropAll(true); });
}

RowListAccessible::~RowListAccessible() { dropAll(false); }

bool RowListAccessible::holds(int row) const {
    return view_ && model_ && view_->model() == model_ && row >= 0 && row < model_->rowCount();
}

void RowListAccessible::press(int row) const {
    if (press_ && holds(row)) press_(row);
}

int RowListAccessible::childCount() const {
    if (!view_ || !model_ || view_->model() != model_) return 0;
    return model_->rowCount();
}

QAccessibleInterface* RowListAccessible::child(int index) const {
    if (!holds(index)) return nullptr;
    if (const auto found = children_.find(index); found != children_.end()) {
        return QAccessible::accessibleInterface(found->second);
    }
    auto* element = new RowAccessible(const_cast<RowListAccessible*>(this), index, describe_(index).role);
    children_.emplace(index, QAccessible::registerAccessibleInterface(element));
    return element;
}

int RowListAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const auto* row = dynamic_cast<const RowAccessible*>(child);
    if (!row || row->list() != this || !holds(row->row())) return -1;
    const auto found = children_.find(row->row());
    if (found == children_.end() || QAccessible::accessibleInterface(found->second) != child) return -1;
    return row->row();
}

QAccessibleInterface* RowListAccessible::childAt(int x, int y) const {
    if (!view_ || childCount() == 0) return nullptr;
    QWidget* viewport = view_->viewport();
    const QPoint local = viewport->mapFromGlobal(QPoint(x, y));
    if (!viewport->rect().contains(local)) return nullptr;
    const QModelIndex index = view_->indexAt(local);
    return index.isValid() ? child(index.row()) : nullptr;
}

QAccessibleInterface* RowListAccessible::focusChild() const {
    if (!view_ || !view_->hasFocus()) return nullptr;
    return child(view_->currentIndex().row());
}

void RowListAccessible::dropChild(int row, bool announce) {
    const auto found = children_.find(row);
    if (found == children_.end()) return;
    const QAccessible::Id id = found->second;
    children_.erase(found);
    if (announce) {
        QAccessibleEvent gone(QAccessible::accessibleInterface(id), QAccessible::ObjectDestroyed);
        QAccessible::updateAccessibility(&gone);
    }
    QAccessible::deleteAccessibleInterface(id);
}

void RowListAccessible::dropAll(bool announce) {
    while (!children_.empty()) dropChild(children_.begin()->first, announce);
}

void RowListAccessible::shift(int from, int by) {
    std::vector<std::pair<int, QAccessible::Id>> moved;
    for (auto it = children_.lower_bound(from); it != children_.end();) {
        moved.emplace_back(it->first + by, it->second);
        it = children_.erase(it);
    }
    for (const auto& [row, id] : moved) {
        rowElement(id)->setRow(row);
        children_.emplace(row, id);
    }
}

void RowListAccessible::rowsChanged(int first, int last) {
    std::vector<int> changedRole;
    for (auto it = children_.lower_bound(first); it != children_.end() && it->first <= last; ++it) {
        RowAccessible* element = rowElement(it->second);
        const AccessibleListRow described = describe_(it->first);
        if (described.role != element->madeAs()) {
            changedRole.push_back(it->first);
            continue;
        }
        QAccessibleEvent renamed(element, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&renamed);
        if (described.expandable) {
            QAccessible::State changed;
            changed.expanded = true;
            changed.collapsed = true;
            QAccessibleStateChangeEvent opened(element, changed);
            QAccessible::updateAccessibility(&opened);
        }
    }
    for (const int row : changedRole) dropChild(row, true);
}

void dropEarlierAccessible(QAbstractItemView& view) {
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&view);
    if (element && !dynamic_cast<RowListAccessible*>(element)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(element));
    }
}

}  // namespace orvel::orvel_menu_bar
