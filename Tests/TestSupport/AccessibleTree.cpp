#include "TestSupport/AccessibleTree.hpp"

#include <QWidget>

namespace orvel::test_support {

namespace {

void collect(QAccessibleInterface* node, std::vector<AccessibleElement>& found, bool invisibleToo) {
    for (int index = 0; index < node->childCount(); ++index) {
        QAccessibleInterface* child = node->child(index);
        if (!child) continue;
        if (child->state().invisible && !invisibleToo) continue;
        found.push_back({child->role(), child->text(QAccessible::Name).toStdString()});
        collect(child, found, invisibleToo);
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const AccessibleElement& element) {
    return out << "(" << static_cast<int>(element.role) << ", \"" << element.name << "\")";
}

std::vector<AccessibleElement> accessibleElements(QWidget& widget, bool invisibleToo) {
    std::vector<AccessibleElement> found;
    if (QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&widget)) {
        collect(root, found, invisibleToo);
    }
    return found;
}

}  // namespace orvel::test_support
