#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmapCache>

#include <algorithm>

#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/SecondaryText.hpp"

namespace orvel::orvel_menu_bar {


namespace {

QString latin(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

void setTextStyle(QWidget& widget, orvel_design::OrvelType::Style style, std::optional<orvel_design::OrvelColor> color) {
    widget.setFont(orvel_design::OrvelType::font(style));
    widget.setProperty("fontToken", latin(orvel_design::OrvelType::spec(style).name));
    if (!color) return;
    QPalette palette = widget.palette();
    const QColor value = color->resolved(palette);
    palette.setColor(QPalette::WindowText, value);
    palette.setColor(QPalette::Text, value);
    widget.setPalette(palette);
    widget.setProperty("colorToken", latin(color->name()));
}

void setSecondaryTextStyle(QWidget& widget, orvel_design::OrvelType::Style style) {
    setTextStyle(widget, style);
    setSecondaryStyle(widget);
    widget.setProperty("colorToken", QStringLiteral("secondary"));
}

QLabel* makeSecondaryCaption(QWidget* parent, orvel_design::OrvelType::Style style, const char* name, bool wraps) {
    QLabel* label = makePlainLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(wraps);
    setSecondaryTextStyle(*label, style);
    return label;
}

QPixmap symbolPixmap(std::string_view symbol, int points, const QColor& color, qreal devicePixelRatio) {
    const QString key = QStringLiteral("orvel-symbol:%1:%2:%3:%4")
                            .arg(latin(symbol))
                            .arg(points)
                            .arg(color.rgba(), 8, 16, QLatin1Char('0'))
                            .arg(devicePixelRatio);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap)) return pixmap;
    pixmap = QPixmap::fromImage(orvel_design::SymbolImages::image(symbol, points, color, devicePixelRatio));
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

int symbolPointsFor(const QFont& font) { return std::max(8, QFontMetrics(font).ascent()); }

SymbolLabel::SymbolLabel(std::string_view symbol, orvel_design::OrvelColor color, int points, int frameWidth, QWidget* parent)
    : QWidget(parent), symbol_(symbol), color_(color), points_(points), frameWidth_(frameWidth) {
    setProperty("symbolName", latin(symbol_));
    setProperty("colorToken", latin(color_.name()));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    hideFromAccessibility(*this);
}

void SymbolLabel::setSymbol(std::string_view symbol, orvel_design::OrvelColor color) {
    if (symbol == symbol_ && color == color_) return;
    symbol_ = std::string(symbol);
    color_ = color;
    setProperty("symbolName", latin(symbol_));
    if (!secondary_) setProperty("colorToken", latin(color_.name()));
    update();
}

void SymbolLabel::useSecondaryStyle() {
    secondary_ = true;
    setProperty("colorToken", QStringLiteral("secondary"));
    update();
}

QSize SymbolLabel::sizeHint() const { return {std::max(points_, frameWidth_), points_}; }

void SymbolLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The secondary style is the design's secondary label colour, over this
    // widget's palette.
    const QColor color = secondary_ ? orvel_design::OrvelColors::secondaryText.resolved(palette())
                                    : color_.resolved(palette());
    const QPixmap image = symbolPixmap(symbol_, points_, color, devicePixelRatioF());
    const int x = (width() - points_) / 2;
    const int y = (height() - points_) / 2;
    painter.drawPixmap(QRect(x, y, points_, points_), image);
}

TintedBox::TintedBox(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setProperty("colorToken", QStringLiteral("secondaryText"));
}

void TintedBox::paintEvent(QPaintEvent* event) {
    QColor fill = orvel_design::OrvelColors::secondaryText.resolved(palette());
    fill.setAlphaF(fill.alphaF() * static_cast<float>(opacity));
    const qreal ratio = devicePixelRatioF();
    const QString key = QStringLiteral("orvel-tinted-box:%1x%2:%3:%4")
                            .arg(width())
                            .arg(height())
                            .arg(fill.rgba(), 8, 16, QLatin1Char('0'))
                            .arg(ratio);
    // The rounded fill is drawn once per size and colour, then copied.
    QPixmap background;
    if (!QPixmapCache::find(key, &background)) {
        background = QPixmap(size() * ratio);
        background.setDevicePixelRatio(ratio);
        background.fill(Qt::transparent);
        QPainter shape(&background);
        shape.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), radius, radius);
        shape.fillPath(path, fill);
        shape.end();
        QPixmapCache::insert(key, background);
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, background);
    QFrame::paintEvent(event);
}

ScrollIndicator::ScrollIndicator(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QSize ScrollIndicator::sizeHint() const {
    const QSize hint = QScrollBar::sizeHint();
    return orientation() == Qt::Vertical ? QSize(thickness, hint.height()) : QSize(hint.width(), thickness);
}

void ScrollIndicator::paintEvent(QPaintEvent*) {
    const int span = orientation() == Qt::Vertical ? height() : width();
    const int range = maximum() - minimum();
    if (span <= 0) return;
    // The thumb's length is the page's share of the whole, at least a
    // thickness; its place follows the value.
    const double whole = static_cast<double>(range) + pageStep();
    const int length = std::clamp(static_cast<int>(span * (pageStep() / std::max(whole, 1.0))), thickness, span);
    const int offset =
        range > 0 ? static_cast<int>(static_cast<double>(span - length) * (value() - minimum()) / range) : 0;
    const QRect thumb = orientation() == Qt::Vertical ? QRect(2, offset, thickness - 4, length)
                                                      : QRect(offset, 2, length, thickness - 4);
    QColor color = orvel_design::OrvelColors::secondaryText.resolved(palette());
    color.setAlphaF(color.alphaF() * 0.6f);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const qreal corner = (thickness - 4) / 2.0;
    painter.drawRoundedRect(QRectF(thumb), corner, corner);
}

QFrame* makeScrubberDivider(QWidget* parent, const char* name) {
    auto* line = new QFrame(parent);
    line->setObjectName(QString::fromLatin1(name));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    hideFromAccessibility(*line);
    return line;
}

}  // namespace orvel::orvel_menu_bar
