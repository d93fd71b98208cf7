/*
 * Flattens the accessibility tree that Qt exposes for a widget into a plain list, so that tests
 * can compare it element by element. Both public functions share one recursive walk that appends
 * to a single vector; they differ only in starting at the widget's own node or at its children.
 */
#include "TestSupport/AccessibleTree.hpp"

#include <QAccessibleInterface>
#include <QWidget>

namespace orvel::test_support {

std::ostream& operator<<(std::ostream& out, const AccessibleElement& element) {
    return out << "(role " << static_cast<int>(element.role) << ", \"" << element.name << "\")";
}

namespace {

void collect(QAccessibleInterface* node, std::vector<AccessibleElement>& into, bool invisibleToo = false) {
    // Returning before the loop cuts off the whole branch, not just this node.
    if (!node || !node->isValid() || (node->state().invisible && !invisibleToo)) return;
    into.push_back({node->role(), node->text(QAccessible::Name).toStdString()});
    for (int i = 0; i < node->childCount(); ++i) collect(node->child(i), into, invisibleToo);
}

}  // namespace

std::vector<AccessibleElement> accessibleTree(QWidget& widget) {
    std::vector<AccessibleElement> elements;
    collect(QAccessible::queryAccessibleInterface(&widget), elements);
    return elements;
}

std::vector<AccessibleElement> accessibleElements(QWidget& widget, bool invisibleToo) {
    std::vector<AccessibleElement> elements;
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&widget);
    if (!root) return elements;
    // The root's own state is not looked at, so a hidden widget still has its children judged one
    // by one.
    for (int i = 0; i < root->childCount(); ++i) collect(root->child(i), elements, invisibleToo);
    return elements;
}

}  // namespace orvel::test_support
