#pragma once

#include <QColor>
#include <Qt>

#include <string_view>

#include "OrvelDesign/OrvelMetrics.hpp"

class QLabel;
class QWidget;

namespace orvel::orvel_menu_bar {

// The size, in points, of the symbols drawn in the dropdown's rows, and the
// width of the column they stand in, so that the texts after them line up.
inline constexpr int rowSymbolPoints = 14;
inline constexpr int rowSymbolWidth = static_cast<int>(orvel_design::OrvelMetrics::rowIconWidth);

// The symbol that begins a row of the dropdown: a label as wide as the rows'
// icon column (`rowSymbolWidth`), its symbol placed by `alignment`
// (centred, or at the top beside a text that wraps), hidden from
// accessibility. `objectName` names it for tests when given.
QLabel* makeRowSymbol(QWidget* parent, const char* objectName = nullptr,
                      Qt::Alignment alignment = Qt::AlignCenter);

// Shows `symbol` in `color`, `points` large, in `label` at the label's pixel
// ratio; the label's "symbolName" property names the symbol shown. A label
// that shows the same symbol in the same colour and size already is left
// alone: a new pixmap makes the label lay out again, which an update that
// changes nothing there must not cost. The images are drawn once per symbol,
// colour, size and pixel ratio and shared by every label.
void showRowSymbol(QLabel& label, std::string_view symbol, const QColor& color, int points = rowSymbolPoints);

}  // namespace orvel::orvel_menu_bar
