/*
 * Lists the widgets behind the application's top-level windows in Qt's window order, and tells
 * whether a given window may take the keyboard focus.
 */
#include "OrvelMenuBar/OrvelMenuBarApp/ApplicationWindows.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace orvel::orvel_menu_bar {

std::vector<QWidget*> orderedTopLevelWidgets() {
    const auto widgets = QApplication::topLevelWidgets();
    std::vector<QWidget*> ordered;
    // The outer loop sets the order; a window that belongs to no widget matches nothing and is
    // passed over.
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        for (QWidget* widget : widgets) {
            if (widget->windowHandle() == window) {
                ordered.push_back(widget);
                break;
            }
        }
    }
    return ordered;
}

bool canBecomeKey(const QWidget& window) {
    if (!window.isWindow() || !window.isVisible()) return false;
    const Qt::WindowType type = window.windowType();
    if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen) return false;
    return !window.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus);
}

}  // namespace orvel::orvel_menu_bar
