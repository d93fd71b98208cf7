#pragma once

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>

#include <initializer_list>

namespace orvel::orvel_design::glyphs {

// Where a glyph draws: a 24 x 24 square (the painter maps it onto the
// image), in one opaque colour. Shapes are stroked with round caps and
// joins or filled; cut-outs punch through what is already drawn down to
// transparent, which is how filled glyphs show their marks and how badges
// keep a gap around them.
class GlyphCanvas {
public:
    static constexpr qreal side = 24.0;
    static constexpr qreal line = 1.9;  // the usual stroke width

    // `strokeBoost` (at least 1) thickens every stroke, so small images keep
    // lines of at least about one and a half device pixels.
    GlyphCanvas(QPainter& painter, const QColor& color, qreal strokeBoost = 1.0);

    // The boost for an image of `devicePixels` on a side.
    static qreal strokeBoostFor(qreal devicePixels);
    // A stroke width as drawn, boost included.
    qreal weight(qreal width) const { return width * strokeBoost_; }

    void stroke(const QPainterPath& path, qreal width = line);
    void fill(const QPainterPath& path);
    void cut(const QPainterPath& path);
    void cutStroke(const QPainterPath& path, qreal width);

private:
    QPainter& painter_;
    QColor color_;
    qreal strokeBoost_;
};

using Glyph = void (*)(GlyphCanvas&);

// The small sign drawn in the lower right corner of a badged glyph.
enum class Badge { none, checkmark, exclamationmark, questionmark, plus, minus, gearshape, clock };

// Clears a ring around the badge's place and draws the badge there.
void drawBadge(GlyphCanvas& canvas, Badge badge);

// Shapes shared by the glyph families, in canvas units. Angles are in
// degrees, clockwise from three o'clock (the canvas's y axis points down).
QPointF pointOnCircle(QPointF centre, qreal radius, qreal degrees);
QPainterPath circlePath(QPointF centre, qreal radius);
QPainterPath polyline(std::initializer_list<QPointF> points);
QPainterPath polygon(std::initializer_list<QPointF> points);
QPainterPath roundedRect(const QRectF& rect, qreal radius);
QPainterPath arcPath(QPointF centre, qreal radius, qreal fromDegrees, qreal toDegrees);
// A filled arrowhead with its tip at `tip`, pointing along the clockwise
// (or counter-clockwise) tangent of the circle at `degrees`.
QPainterPath arcArrowHead(QPointF centre, qreal radius, qreal degrees, bool clockwise, qreal size);
// A filled four-pointed star.
QPainterPath sparklePath(QPointF centre, qreal radius);
// A gear of eight teeth (filled outline; the hole is cut by the caller).
QPainterPath gearPath(QPointF centre, qreal outer, qreal inner);
// The same path widened by `width` on every side.
QPainterPath widened(const QPainterPath& path, qreal width);

// Marks drawn inside other shapes, centred on `centre` in a square of
// side `size`: with `cut` they punch through instead of drawing.
void checkmark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut = false);
void exclamationmark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut = false);
void questionmark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut = false);
void infoMark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut = false);
void plusMark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut = false);
void minusMark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut = false);
// Clock hands at twelve and a little past three.
void clockHands(GlyphCanvas& canvas, QPointF centre, qreal radius, qreal width, bool cut = false);
// A slash from the top left to the bottom right, with a gap cut beside it.
void slash(GlyphCanvas& canvas);

}  // namespace orvel::orvel_design::glyphs
