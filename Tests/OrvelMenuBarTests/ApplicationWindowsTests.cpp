#include <gtest/gtest.h>

#include <QWidget>

#include <memory>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/ApplicationWindows.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::orvel_menu_bar::application_windows_tests {

// Windows are listed in the order they were made, whatever order the
// widgets were constructed in; a widget that never got a window is not
// listed.
TEST(ApplicationWindows, TopLevelWidgetsComeInTheOrderTheirWindowsWereMade) {
    test_support::offscreenApplication();
    std::vector<std::unique_ptr<QWidget>> widgets;
    for (int i = 0; i < 4; ++i) widgets.push_back(std::make_unique<QWidget>());
    for (int index : {2, 0, 3}) widgets[static_cast<std::size_t>(index)]->show();

    std::vector<QWidget*> ours;
    for (QWidget* widget : orderedTopLevelWidgets()) {
        for (const auto& made : widgets) {
            if (made.get() == widget) ours.push_back(widget);
        }
    }
    EXPECT_EQ(ours, (std::vector<QWidget*>{widgets[2].get(), widgets[0].get(), widgets[3].get()}));
}

}  // namespace orvel::orvel_menu_bar::application_windows_tests
