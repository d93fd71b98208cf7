#pragma once

#include <QAccessible>

class QAccessibleInterface;
class QWidget;

namespace orvel::orvel_menu_bar {

// Accessibility for the tray application's views, where a widget's default
// element does not say what the widget is.
//
// Both calls register the widget's own accessibility interface, which then
// lives as long as the widget; an element made for the widget before is
// dropped, so from then on the tree hands out this one.

// Marks `widget` as drawing only (a state symbol, a divider): a container
// given a role below leaves it out of its elements, and asked for directly it
// is an invisible element that takes no focus.
void hideFromAccessibility(QWidget& widget);

// Whether `widget` was marked drawing only.
bool isHiddenFromAccessibility(const QWidget& widget);

// Gives `widget` the element role `role`. A leaf is one element whose child
// widgets are not announced apart (its name says it all); otherwise its child
// widgets are its elements, less the ones drawing only.
void setAccessibleRole(QWidget& widget, QAccessible::Role role, bool leaf);

// Makes `element`, an interface made for its widget (a QAccessibleWidget of
// the view's own), the one the tree hands out for that widget from now on;
// it lives as long as the widget.
void useAccessibleElement(QAccessibleInterface* element);

}  // namespace orvel::orvel_menu_bar
