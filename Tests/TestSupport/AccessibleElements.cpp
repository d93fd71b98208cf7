/*
 * Flattens a widget's accessibility tree into a list of roles and names, depth first, each parent
 * ahead of its children.
 */
#include "TestSupport/AccessibleElements.hpp"

#include <QWidget>

namespace orvel::test_support {

std::ostream& operator<<(std::ostream& out, const AccessibleElement& element) {
    return out << "(" << static_cast<int>(element.role) << ", \"" << element.name << "\")";
}

namespace {

void collect(QAccessibleInterface* node, std::vector<AccessibleElement>& found) {
    for (int index = 0; index < node->childCount(); ++index) {
        QAccessibleInterface* child = node->child(index);
        // Skipping an invisible child leaves out its whole subtree too.
        if (!child || child->state().invisible) continue;
        found.push_back({child->role(), child->text(QAccessible::Name).toStdString()});
        collect(child, found);
    }
}

}  // namespace

std::vector<AccessibleElement> announcedElements(QWidget& widget) {
    std::vector<AccessibleElement> found;
    // The widget itself is not listed, only its descendants; with no accessible interface the list
    // stays empty.
    if (QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&widget)) collect(root, found);
    return found;
}

}  // namespace orvel::test_support
