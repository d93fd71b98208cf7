// The order Tab follows: back first, then the field, "Find" and the
// "Restore" buttons.

#include <gtest/gtest.h>

#include <QWidget>

#include <string>
#include <vector>

#include "OrvelMenuBarTests/RecoverView/RecoverViewTesting.hpp"

namespace recover_view_tests {

// The order Tab follows: the focus chain's widgets that take Tab focus.
TEST(RecoverView, TabReachesBackFirstThenFieldFindAndTheRestoreButtons) {
    Panel p;
    p.showHits({ghost("a.txt", "delete", std::string("l1"), "k1"), ghost("b.txt", "delete", std::nullopt, "k2"),
                ghost("c.txt", "delete", std::string("l3"), "k3")});
    std::vector<std::string> order;
    QWidget* widget = &*p.view;
    do {
        widget = widget->nextInFocusChain();
        if (widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus) != 0) {
            order.push_back(qtText(widget->objectName()));
        }
    } while (widget != &*p.view);
    EXPECT_EQ(order, (std::vector<std::string>{"overlay-back", "query", "find", "restore", "restore"}));
}

}  // namespace recover_view_tests
