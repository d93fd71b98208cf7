#pragma once

#include <QAccessible>

class QAbstractButton;
class QAccessibleInterface;
class QComboBox;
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

// Makes `button` one element with the role of a button whose child widgets
// are not announced apart (its name says it all), whose press action clicks
// it, and which can be marked selected (a row that stands for the current
// choice in a list of them).
void setAccessibleSelectableButton(QAbstractButton& button);

// Marks a button made by setAccessibleSelectableButton selected or not, and
// tells assistive tools when that changes.
void setAccessibleSelected(QAbstractButton& button, bool selected);
bool isAccessibleSelected(const QAbstractButton& button);

// Makes a checkable `button` one element with the role of a disclosure: a
// button marked expandable, open while checked and folded otherwise, whose
// press action clicks it (opening or folding what it holds).
void setAccessibleDisclosure(QAbstractButton& button);

// Makes a pop-up picker one element named by its accessible name (the label
// it keeps for assistive tools, shown on screen or not) whose value is the
// choice it shows, and whose press action opens its list. Left alone, a
// picker is named by its shown choice on this platform.
void setAccessibleLabelledPicker(QComboBox& picker);

}  // namespace orvel::orvel_menu_bar
