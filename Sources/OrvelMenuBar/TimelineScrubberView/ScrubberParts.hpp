#pragma once

#include <QFrame>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <optional>
#include <string>
#include <string_view>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelMetrics.hpp"
#include "OrvelDesign/OrvelSpacing.hpp"
#include "OrvelDesign/OrvelType.hpp"

class QLabel;

namespace orvel::orvel_menu_bar {

// A design size in whole points.
constexpr int points(double size) noexcept { return static_cast<int>(size); }

// The leading icon column of list rows, in whole points.
inline constexpr int rowIconWidth = static_cast<int>(orvel_design::OrvelMetrics::rowIconWidth);

// The small drawing parts the timeline views share. Each records the style
// it draws with in dynamic properties, so a test can read what token a part
// uses: "fontToken" (a text style's name), "colorToken" (a colour token's
// name, or "secondary" for the secondary style), "symbolName".

// Gives a text widget its text style and, when given, a colour token (the
// widget's text roles of its palette, resolved against that palette).
void setTextStyle(QWidget& widget, orvel_design::OrvelType::Style style,
                  std::optional<orvel_design::OrvelColor> color = std::nullopt);
// Gives a text widget its text style and the secondary style.
void setSecondaryTextStyle(QWidget& widget, orvel_design::OrvelType::Style style);
// A plain-text label (outside texts never read as markup) in a text style
// and the secondary style, wrapping unless `wraps` is false.
QLabel* makeSecondaryCaption(QWidget* parent, orvel_design::OrvelType::Style style, const char* name, bool wraps = true);

// A symbol drawn in a colour token, resolved when it is painted, centred in
// a frame `frameWidth` wide (0: as wide as the symbol) and `points` high.
// Drawing only: no element for assistive technologies, no focus.
class SymbolLabel final : public QWidget {
public:
    SymbolLabel(std::string_view symbol, orvel_design::OrvelColor color, int points, int frameWidth = 0,
                QWidget* parent = nullptr);

    void setSymbol(std::string_view symbol, orvel_design::OrvelColor color);
    const std::string& symbol() const noexcept { return symbol_; }
    orvel_design::OrvelColor color() const noexcept { return color_; }

    // Draws in the secondary style of the text it leads (a label set in
    // the secondary style as a whole) instead of a colour token; recorded
    // as "secondary". It stays so through `setSymbol`.
    void useSecondaryStyle();
    bool secondaryStyle() const noexcept { return secondary_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    orvel_design::OrvelColor color_;
    bool secondary_ = false;
    int points_;
    int frameWidth_;
};

// The symbol's image as SymbolImages draws it, kept in the application's
// pixmap cache so that a repaint draws it again without drawing the glyph.
// Main thread only.
QPixmap symbolPixmap(std::string_view symbol, int points, const QColor& color, qreal devicePixelRatio);

// The height a symbol takes beside text of `font`.
int symbolPointsFor(const QFont& font);

// A box whose background is the secondary text colour at 8 % opacity in a
// rounded rectangle of radius 8, its content padded 6 on every side (the
// layout's margins).
class TintedBox : public QFrame {
public:
    explicit TintedBox(QWidget* parent = nullptr);

    static constexpr int padding = points(orvel_design::OrvelSpacing::s);
    static constexpr qreal radius = 8;
    static constexpr qreal opacity = 0.08;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A scroll indicator in the manner of an overlay scroller: a thin rounded
// thumb in the secondary text colour over nothing, no arrows and no groove,
// so that a list scrolled on every step of a drag costs little to draw. It
// takes clicks and drags like any scroll bar.
class ScrollIndicator final : public QScrollBar {
public:
    explicit ScrollIndicator(Qt::Orientation orientation, QWidget* parent = nullptr);

    static constexpr int thickness = 8;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A horizontal divider line, drawing only.
QFrame* makeScrubberDivider(QWidget* parent, const char* name);

}  // namespace orvel::orvel_menu_bar
