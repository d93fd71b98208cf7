/*
 * Paints a clickable row by hand on top of QAbstractButton, which supplies the click, press and
 * focus handling. The size hints and the part rectangles use the same margins, spacing and chevron
 * size, so what is measured matches what is painted. The symbol is placed from the left edge and
 * the chevron from the right, and the title gets the width left between them.
 */
#include "OrvelMenuBar/RepoListView/ControlRow.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelColors;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;

constexpr int controlSymbolPoints = 16;

}  // namespace

ControlRow::ControlRow(QString title, QString symbol, QString a11y, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), title_(std::move(title)), symbol_(std::move(symbol)) {
    setAccessibleName(a11y);
    // Tab reaches the row but a mouse click does not focus it, so the focus tint painted below
    // does not linger after a click.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

int ControlRow::chevronSize() const { return QFontMetrics(OrvelType::caption2()).height(); }

QSize ControlRow::sizeHint() const {
    const QFontMetrics body(OrvelType::body());
    const int height = std::max({body.height(), controlSymbolPoints, chevronSize()}) + 2 * margin;
    const int width = 2 * margin + symbolFrameWidth + spacing + body.horizontalAdvance(title_) + spacing + chevronSize();
    return {width, height};
}

// The title's width is left out because the title can be elided: with a 13-pixel chevron the
// minimum is 8 + 18 + 16 + 13 = 55.
QSize ControlRow::minimumSizeHint() const {
    const QSize hint = sizeHint();
    return {2 * margin + symbolFrameWidth + 2 * spacing + chevronSize(), hint.height()};
}

QRect ControlRow::symbolRect() const {
    const QRect inner = rect().adjusted(margin, margin, -margin, -margin);
    return {inner.left(), inner.top(), symbolFrameWidth, inner.height()};
}

QRect ControlRow::chevronRect() const {
    const QRect inner = rect().adjusted(margin, margin, -margin, -margin);
    const int size = chevronSize();
    // QRect::right() is the last pixel inside, hence the + 1. In a row 200 wide, inner spans 4 to
    // 195, so a 13-pixel chevron covers 183 to 195.
    return {inner.right() + 1 - size, inner.top() + (inner.height() - size) / 2, size, size};
}

QRect ControlRow::titleRect() const {
    const QRect inner = rect().adjusted(margin, margin, -margin, -margin);
    const int left = symbolRect().right() + 1 + spacing;
    const int right = chevronRect().left() - spacing;
    // In that same row the title starts at 30 and stops before 175, so it is 145 wide. A row too
    // narrow for its parts would give a negative width, which is held at 0.
    return {left, inner.top(), std::max(0, right - left), inner.height()};
}

void ControlRow::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    // Borderless: only the hover, press and focus feedback of the style.
    if (underMouse() || isDown() || hasFocus()) {
        QColor highlight = palette().color(QPalette::Highlight);
        // A press wins over hover and focus, which share the fainter tint.
        highlight.setAlphaF(isDown() ? 0.25f : 0.12f);
        painter.fillRect(rect(), highlight);
    }
    const qreal ratio = devicePixelRatioF();
    const QColor text = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);

    const std::string symbolName = symbol_.toStdString();
    const QRect symbolBox = symbolRect();
    const QImage symbolImage = SymbolImages::image(symbolName, controlSymbolPoints, text, ratio);
    painter.drawImage(QRect(symbolBox.left() + (symbolBox.width() - controlSymbolPoints) / 2,
                            symbolBox.top() + (symbolBox.height() - controlSymbolPoints) / 2, controlSymbolPoints, controlSymbolPoints),
                      symbolImage);

    painter.setFont(OrvelType::body());
    painter.setPen(text);
    const QRect titleBox = titleRect();
    const QString shown =
        orvel_design::elidedText(QFontMetrics(OrvelType::body()), title_, Qt::ElideRight, titleBox.width());
    painter.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);

    const QRect chevronBox = chevronRect();
    painter.drawImage(chevronBox,
                      SymbolImages::image("chevron.right", chevronBox.width(), OrvelColors::secondaryLabel(), ratio));
}

}  // namespace orvel::orvel_menu_bar
