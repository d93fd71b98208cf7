#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

#include "OrvelMenuBar/RepoListView/SecondaryText.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// The text as a text layout reads it: a line feed is a line break.
QString layoutText(const QString& text) {
    QString laid = text;
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return laid;
}

QTextOption wrappingOption(Qt::Alignment alignment, Qt::LayoutDirection direction) {
    QTextOption option(QStyle::visualAlignment(direction, alignment) & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(direction);
    return option;
}

// Lays the lines of `layout` out `width` wide, one under the other; returns
// the width of the widest line and their height.
QSizeF layOut(QTextLayout& layout, qreal width) {
    layout.beginLayout();
    qreal widest = 0;
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        widest = std::max(widest, line.naturalTextWidth());
        height += line.height();
    }
    layout.endLayout();
    return {widest, height};
}

}  // namespace

WrappingLabel::WrappingLabel(QWidget* parent, const QString& text) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setWordWrap(true);
    setText(text);
}

QSize WrappingLabel::chrome() const {
    const QMargins margins = contentsMargins();
    const int extra = 2 * margin();
    return {margins.left() + margins.right() + extra, margins.top() + margins.bottom() + extra};
}

QSize WrappingLabel::textSize(int width) const {
    QTextLayout layout(layoutText(text()), font(), this);
    layout.setTextOption(wrappingOption(alignment(), layoutDirection()));
    const QSizeF laid = layOut(layout, std::max(1, width));
    return {static_cast<int>(std::ceil(laid.width())), static_cast<int>(std::ceil(laid.height()))};
}

int WrappingLabel::heightForWidth(int width) const {
    if (text().isEmpty()) return QLabel::heightForWidth(width);
    const QSize around = chrome();
    return textSize(width - around.width()).height() + around.height();
}

QSize WrappingLabel::sizeHint() const {
    if (text().isEmpty()) return QLabel::sizeHint();
    // A label's preferred shape: at most a line of eighty characters, and
    // narrower while the text takes only a few lines at that width.
    const QFontMetrics metrics = fontMetrics();
    const QSize around = chrome();
    int width = std::min(metrics.averageCharWidth() * widestLine, maximumWidth() - around.width());
    QSize laid = textSize(width);
    if (laid.height() < 4 * metrics.lineSpacing() && laid.width() > width / 2) {
        width /= 2;
        laid = textSize(width);
    }
    if (laid.height() < 2 * metrics.lineSpacing() && laid.width() > width / 4) {
        width /= 4;
        laid = textSize(width);
    }
    // A line may overhang by what could not be broken (a tab, a glyph wider
    // than the line); the label still asks for no more than the width.
    laid.setWidth(std::min(laid.width(), width));
    return laid + around;
}

QSize WrappingLabel::minimumSizeHint() const {
    if (text().isEmpty()) return QLabel::minimumSizeHint();
    // As narrow as the widest word, so that words break only when they must;
    // a very long word breaks instead of asking for more.
    // Its height is that of its lines unwrapped, as a label's is: the
    // layout gives it the height for the width it gets.
    const int widest = fontMetrics().averageCharWidth() * widestUnbrokenWord + chrome().width();
    const int width = std::min(QLabel::minimumSizeHint().width(), widest);
    return {width, std::min(heightForWidth(QWIDGETSIZE_MAX), sizeHint().height())};
}

void WrappingLabel::paintEvent(QPaintEvent*) {
    if (text().isEmpty()) return;
    const int inset = margin();
    const QRect area = contentsRect().adjusted(inset, inset, -inset, -inset);
    QTextLayout layout(layoutText(text()), font(), this);
    layout.setTextOption(wrappingOption(alignment(), layoutDirection()));
    const qreal height = layOut(layout, std::max(1, area.width())).height();

    qreal top = 0;
    const Qt::Alignment vertical = alignment() & Qt::AlignVertical_Mask;
    if (vertical & Qt::AlignBottom) {
        top = area.height() - height;
    } else if (vertical & Qt::AlignVCenter) {
        top = (area.height() - height) / 2;
    }
    // Taller than its room: the first lines stay in view.
    top = std::max<qreal>(0, top);

    QPalette colours = palette();
    colours.setCurrentColorGroup(!isEnabled()      ? QPalette::Disabled
                                 : isActiveWindow() ? QPalette::Active
                                                    : QPalette::Inactive);
    QPainter painter(this);
    painter.setPen(colours.color(foregroundRole()));
    layout.draw(&painter, QPointF(area.left(), area.top() + top));
}

WrappingLabel* makeWrappingLabel(QWidget* parent, const QFont& font) {
    auto* label = new WrappingLabel(parent);
    label->setFont(font);
    return label;
}

WrappingLabel* makeWrappingSecondaryLabel(QWidget* parent, const QFont& font) {
    WrappingLabel* label = makeWrappingLabel(parent, font);
    setSecondaryStyle(*label);
    return label;
}

}  // namespace orvel::orvel_menu_bar
