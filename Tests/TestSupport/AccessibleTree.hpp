#pragma once

#include <QAccessible>

#include <ostream>
#include <string>
#include <vector>

class QWidget;

namespace orvel::test_support {

// One element of the accessibility tree as a screen reader meets it.
struct AccessibleElement {
    QAccessible::Role role;
    std::string name;
    bool operator==(const AccessibleElement&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AccessibleElement& element);

// Every element below `widget`'s own, depth first in the tree's order; the
// invisible ones (and what is below them) only with `invisibleToo`.
std::vector<AccessibleElement> accessibleElements(QWidget& widget, bool invisibleToo = false);

}  // namespace orvel::test_support
