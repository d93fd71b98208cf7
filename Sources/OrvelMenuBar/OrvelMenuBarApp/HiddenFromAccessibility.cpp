#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QVariant>
#include <QWidget>

namespace orvel::orvel_menu_bar {

namespace {

// The dynamic property marking a widget that is drawing only.
constexpr const char* accessibilityHiddenProperty = "accessibilityHidden";
// The dynamic property marking a selectable button selected.
constexpr const char* accessibilitySelectedProperty = "accessibilitySelected";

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

// A button announced as one element, its child widgets not apart, whose
// press action clicks it while it is enabled.
class LeafButtonAccessible : public QAccessibleWidget {
public:
    explicit LeafButtonAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    void doAction(const QString& actionName) override {
        if (actionName == pressAction()) {
            if (button()->isEnabled()) button()->click();
            return;
        }
        QAccessibleWidget::doAction(actionName);
    }

protected:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// A button that can be marked selected.
class SelectableButtonAccessible final : public LeafButtonAccessible {
public:
    using LeafButtonAccessible::LeafButtonAccessible;

    QAccessible::State state() const override {
        QAccessible::State state = LeafButtonAccessible::state();
        state.selectable = true;
        state.selected = widget()->property(accessibilitySelectedProperty).toBool();
        return state;
    }
};

// A disclosure: a checkable button, open while checked.
class DisclosureAccessible final : public LeafButtonAccessible {
public:
    using LeafButtonAccessible::LeafButtonAccessible;

    QAccessible::State state() const override {
        QAccessible::State state = LeafButtonAccessible::state();
        state.expandable = true;
        state.expanded = button()->isChecked();
        return state;
    }
};

// A pop-up picker named by its label, its shown choice as its value.
class LabelledPickerAccessible final : public QAccessibleWidget {
public:
    explicit LabelledPickerAccessible(QComboBox* picker) : QAccessibleWidget(picker, QAccessible::ComboBox) {}

    // Its list is a window of its own, announced when it opens.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return picker()->currentText();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.hasPopup = true;
        state.expandable = true;
        state.expanded = false;
        return state;
    }
    QStringList actionNames() const override {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& actionName) override {
        if (actionName == showMenuAction() || actionName == pressAction()) {
            if (picker()->isEnabled()) picker()->showPopup();
            return;
        }
        QAccessibleWidget::doAction(actionName);
    }

private:
    QComboBox* picker() const { return static_cast<QComboBox*>(widget()); }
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

void setAccessibleDisclosure(QAbstractButton& button) { adopt(new DisclosureAccessible(&button)); }

void useAccessibleElement(QAccessibleInterface* element) {
    if (element && element->object()) adopt(element);
}

void setAccessibleSelectableButton(QAbstractButton& button) { adopt(new SelectableButtonAccessible(&button)); }

void setAccessibleSelected(QAbstractButton& button, bool selected) {
    if (isAccessibleSelected(button) == selected) return;
    button.setProperty(accessibilitySelectedProperty, selected);
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(&button, changed);
    QAccessible::updateAccessibility(&event);
}

bool isAccessibleSelected(const QAbstractButton& button) {
    return button.property(accessibilitySelectedProperty).toBool();
}

void setAccessibleLabelledPicker(QComboBox& picker) { adopt(new LabelledPickerAccessible(&picker)); }

}  // namespace orvel::orvel_menu_bar
