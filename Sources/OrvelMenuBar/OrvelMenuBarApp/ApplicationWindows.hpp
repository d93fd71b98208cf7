#pragma once

#include <vector>

class QWidget;

namespace orvel::orvel_menu_bar {

// The application's top-level widgets that have a native window, in the
// order their windows were made (QApplication's own widget list is in no
// order). Widgets without a window yet are left out. Main thread.
std::vector<QWidget*> orderedTopLevelWidgets();

// Whether the window can be made the key window: a visible top-level window
// that takes the keyboard focus (not a popup, tooltip or splash screen, not a
// window that refuses the focus).
bool canBecomeKey(const QWidget& window);

}  // namespace orvel::orvel_menu_bar
