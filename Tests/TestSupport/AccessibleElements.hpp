#pragma once

#include <QAccessible>
#include <QWidget>

#include <ostream>
#include <string>
#include <vector>

namespace orvel::test_support {

// One element of a widget's accessibility tree as a screen reader announces
// it: its role and its name.
struct AccessibleElement {
    QAccessible::Role role;
    std::string name;
    bool operator==(const AccessibleElement&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const AccessibleElement& element) {
    return out << "(" << static_cast<int>(element.role) << ", \"" << element.name << "\")";
}

// Every element below `node`, depth first; invisible ones (hidden widgets,
// drawings) are left out with their subtrees.
inline void collectAccessibleElements(QAccessibleInterface* node, std::vector<AccessibleElement>& found) {
    for (int index = 0; index < node->childCount(); ++index) {
        QAccessibleInterface* child = node->child(index);
        if (!child || child->state().invisible) continue;
        found.push_back({child->role(), child->text(QAccessible::Name).toStdString()});
        collectAccessibleElements(child, found);
    }
}

// The elements a screen reader walks below `widget`, in order.
inline std::vector<AccessibleElement> accessibleElements(QWidget& widget) {
    std::vector<AccessibleElement> found;
    if (QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&widget)) {
        collectAccessibleElements(root, found);
    }
    return found;
}

}  // namespace orvel::test_support
