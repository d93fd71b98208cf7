#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QRegularExpression>
#include <QStringList>
#include <QStyle>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

#include "OrvelMenuBar/RepoListView/SecondaryText.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// Line feeds end lines; the layout knows them as line separators.
QString laidOutText(const QString& text) {
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return shown;
}

// How wide `text` is on one line in `font`, rounded up to a whole pixel:
// laid out at that width it stays on one line (a width rounded down would
// break its last word onto a line of its own).
int oneLineWidth(const QString& text, const QFont& font) {
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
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
    return {margins.left() + margins.right() + 2 * margin(), margins.top() + margins.bottom() + 2 * margin()};
}

int WrappingLabel::layOut(QTextLayout& layout, int width) const {
    QTextOption option(QStyle::visualAlignment(layoutDirection(), alignment()) & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    layout.setTextOption(option);
    layout.setFont(font());
    // A line is a line of the label's font high, or higher where a glyph
    // from a fallback font needs it.
    const qreal spacing = QFontMetrics(font()).lineSpacing();
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, height));
        height += std::max(spacing, line.height());
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(height));
}

QSize WrappingLabel::sizeHint() const {
    if (!wordWrap() || text().isEmpty()) return QLabel::sizeHint();
    // As wide as the longest line unwrapped, but no more than a line of
    // eighty characters or the label's maximum: a line that cannot be
    // broken (a tab, a glyph wider than the line) never makes it ask for
    // more. The layout narrows it and asks for the height at the width it
    // gives.
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString& line : text().split(QLatin1Char('\n'))) widest = std::max(widest, oneLineWidth(line, font()));
    const QSize around = chrome();
    widest = std::min({widest, metrics.averageCharWidth() * widestLine, maximumWidth() - around.width()});
    const int width = std::max(0, widest) + around.width();
    return {width, heightForWidth(width)};
}

QSize WrappingLabel::minimumSizeHint() const {
    if (!wordWrap() || text().isEmpty()) return QLabel::minimumSizeHint();
    // As narrow as the widest word, so that words break only when they must,
    // but never wider than a dozen characters.
    const QFontMetrics metrics(font());
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    int widest = 0;
    for (const QString& word : text().split(whitespace, Qt::SkipEmptyParts)) {
        widest = std::max(widest, oneLineWidth(word, font()));
    }
    widest = std::min(widest, metrics.averageCharWidth() * widestUnbrokenWord);
    // Its height is that of its lines unwrapped, as a label's is: the
    // layout gives it the height for the width it gets.
    return {widest + chrome().width(), std::min(heightForWidth(QWIDGETSIZE_MAX), sizeHint().height())};
}

bool WrappingLabel::hasHeightForWidth() const { return wordWrap() || QLabel::hasHeightForWidth(); }

int WrappingLabel::heightForWidth(int width) const {
    if (!wordWrap() || text().isEmpty()) return QLabel::heightForWidth(width);
    const QSize around = chrome();
    QTextLayout layout(laidOutText(text()));
    return layOut(layout, width - around.width()) + around.height();
}

void WrappingLabel::paintEvent(QPaintEvent* event) {
    if (!wordWrap()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    if (text().isEmpty()) return;
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    QTextLayout layout(laidOutText(text()));
    const int height = layOut(layout, area.width());
    int top = area.top();
    if (alignment() & Qt::AlignBottom) {
        top = area.bottom() + 1 - height;
    } else if (alignment() & Qt::AlignVCenter) {
        top = area.top() + (area.height() - height) / 2;
    }
    // Taller than its room: the first lines stay in view.
    top = std::max(top, area.top());
    painter.setPen(palette().color(foregroundRole()));
    layout.draw(&painter, QPointF(area.left(), top));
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
