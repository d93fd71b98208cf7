#pragma once

#include <QAccessible>

#include <ostream>
#include <string>
#include <vector>

class QWidget;

namespace orvel::test_support {

// One element of the accessibility tree as a screen reader announces it.
struct AccessibleElement {
    QAccessible::Role role;
    std::string name;
    bool operator==(const AccessibleElement&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AccessibleElement& element);

// The elements below `widget` (itself not included), depth first, leaving out
// the ones a screen reader skips as invisible (and what they hold).
std::vector<AccessibleElement> announcedElements(QWidget& widget);

}  // namespace orvel::test_support
