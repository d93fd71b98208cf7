#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"

#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace orvel::orvel_menu_bar {

namespace {

// The dynamic property marking a widget that is drawing only.
constexpr const char* accessibilityHiddenProperty = "accessibilityHidden";

// A widget announcing a role of its own, as one element (a leaf) or with
// its child widgets as elements, less the ones drawing only.
class RoleAccessible final : public QAccessibleWidget {
public:
    RoleAccessible(QWidget* widget, QAccessible::Role role, bool leaf) : QAccessibleWidget(widget, role), leaf_(leaf) {}

    int childCount() const override { return static_cast<int>(elements().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto list = elements();
        if (index < 0 || index >= list.size()) return nullptr;
        return QAccessible::queryAccessibleInterface(list.at(index));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child || !child->object()) return -1;
        return static_cast<int>(elements().indexOf(child->object()));
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // Screen points, as the elements' rectangles are.
        for (QObject* object : elements()) {
            QAccessibleInterface* element = QAccessible::queryAccessibleInterface(object);
            if (element && element->rect().contains(x, y)) return element;
        }
        return nullptr;
    }

private:
    QObjectList elements() const {
        QObjectList list;
        if (leaf_) return list;
        for (QObject* object : widget()->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            if (!child || child->isWindow() || isHiddenFromAccessibility(*child)) continue;
            list.append(child);
        }
        return list;
    }

    bool leaf_;
};

// A drawing-only widget asked for directly: invisible to assistive tools.
class HiddenAccessible final : public QAccessibleWidget {
public:
    explicit HiddenAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        state.focusable = false;
        return state;
    }
};

// Makes `element` the one the accessibility tree gives for its widget. An
// element made for the widget before (by a tool walking the tree, or by an
// event naming or showing it) is dropped first.
void adopt(QAccessibleInterface* element) {
    if (QAccessibleInterface* earlier = QAccessible::queryAccessibleInterface(element->object())) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(earlier));
    }
    QAccessible::registerAccessibleInterface(element);
}

}  // namespace

void hideFromAccessibility(QWidget& widget) {
    adopt(new HiddenAccessible(&widget));
    widget.setProperty(accessibilityHiddenProperty, true);
    widget.setFocusPolicy(Qt::NoFocus);
}

bool isHiddenFromAccessibility(const QWidget& widget) { return widget.property(accessibilityHiddenProperty).toBool(); }

void setAccessibleRole(QWidget& widget, QAccessible::Role role, bool leaf) {
    adopt(new RoleAccessible(&widget, role, leaf));
}

void useAccessibleElement(QAccessibleInterface* element) {
    if (element && element->object()) adopt(element);
}

}  // namespace orvel::orvel_menu_bar
