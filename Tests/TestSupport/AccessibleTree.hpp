#pragma once

#include <QAccessible>

#include <ostream>
#include <string>
#include <vector>

class QWidget;

namespace orvel::test_support {

// One element of a widget's accessibility tree: its role and name.
struct AccessibleElement {
    QAccessible::Role role;
    std::string name;
    bool operator==(const AccessibleElement&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AccessibleElement& element);

// The elements of `widget`'s accessibility tree in depth-first order, the
// widget's own first, leaving out invisible ones (hidden widgets, drawings
// hidden from accessibility) and everything below them.
std::vector<AccessibleElement> accessibleTree(QWidget& widget);

// The same below `widget`: its elements without its own, as a screen reader
// walks them inside it; the invisible ones (and what is below them) too when
// `invisibleToo`.
std::vector<AccessibleElement> accessibleElements(QWidget& widget, bool invisibleToo = false);

}  // namespace orvel::test_support
