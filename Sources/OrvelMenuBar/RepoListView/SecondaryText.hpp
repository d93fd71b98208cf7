#pragma once

class QFont;
class QLabel;
class QWidget;

namespace orvel::orvel_menu_bar {

// The secondary style of the dropdown's captions and details: the design's
// secondary label colour for the widget's text, also where the widget sits
// inside a button (a clickable row).
void setSecondaryStyle(QWidget& widget);

// Gives an existing label `font`, the secondary style and wrapping (unless
// `wraps` is false).
void styleSecondaryLabel(QLabel& label, const QFont& font, bool wraps = true);

// A plain-text label (outside texts never read as markup) in `font` and the
// secondary style, wrapping instead of being cut unless `wraps` is false.
QLabel* makeSecondaryLabel(QWidget* parent, const QFont& font, bool wraps = true);

}  // namespace orvel::orvel_menu_bar
