/*
 * Strokes, fills and punches holes through a borrowed painter, and builds the paths and marks that
 * glyphs are made of, in 24-unit coordinates. The path builders draw nothing; the marks, the slash
 * and the badges pass such paths to the canvas. Order matters throughout, because a cut removes
 * only what is already drawn and later drawing covers it again. Each canvas method sets the pen,
 * brush and composition mode it needs, so none depends on the call before it.
 */
#include "OrvelDesign/SymbolImages/GlyphCanvas.hpp"

#include <QPainterPathStroker>
#include <QPen>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace orvel::orvel_design::glyphs {

// Keeps a reference to the painter, which must outlive the canvas. A boost below 1 is raised to 1,
// so strokes are never thinned.
GlyphCanvas::GlyphCanvas(QPainter& painter, const QColor& color, qreal strokeBoost)
    : painter_(painter), color_(color), strokeBoost_(std::max<qreal>(1.0, strokeBoost)) {}

// Compares the usual stroke, in device pixels, with the thinnest one wanted. At 16 pixels it is
// 1.9 * 16 / 24 = 1.27, so the boost is 1.45 / 1.27 = 1.14; at 24 pixels it is 1.9 and the boost
// stays 1. At 8 pixels the quotient is about 2.29 and is capped at 1.4, so that details do not run
// together.
qreal GlyphCanvas::strokeBoostFor(qreal devicePixels) {
    constexpr qreal thinnestStroke = 1.45;  // device pixels
    const qreal usual = line * devicePixels / side;
    // A size of zero or less would divide by zero or turn the quotient negative, so it gets no
    // boost.
    return usual <= 0 ? 1.0 : std::clamp(thinnestStroke / usual, 1.0, 1.4);
}

// The width is given unboosted and passes through weight() here; callers must not boost it
// themselves. Fills are not boosted at all.
void GlyphCanvas::stroke(const QPainterPath& path, qreal width) {
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_.setPen(QPen(color_, weight(width), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Without this a brush left by an earlier fill would also paint the inside of the path, even
    // of an open one.
    painter_.setBrush(Qt::NoBrush);
    painter_.drawPath(path);
}

void GlyphCanvas::fill(const QPainterPath& path) {
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(color_);
    painter_.drawPath(path);
}

void GlyphCanvas::cut(const QPainterPath& path) {
    // Destination-out keeps the antialiased edge: a half-covered pixel loses
    // half its alpha.
    painter_.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    painter_.setPen(Qt::NoPen);
    // The colour does not matter, but the alpha does: destination-out removes as much as the
    // source is opaque, so only a full 255 clears down to transparent.
    painter_.setBrush(QColor(0, 0, 0, 255));
    painter_.drawPath(path);
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// The cut width is boosted like a drawn one, so a mark punched out of a filled shape thickens at
// small sizes too.
void GlyphCanvas::cutStroke(const QPainterPath& path, qreal width) {
    painter_.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    painter_.setPen(QPen(QColor(0, 0, 0, 255), weight(width), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter_.setBrush(Qt::NoBrush);
    painter_.drawPath(path);
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// With y pointing down, 90 degrees is the bottom and -90 the top: centre (12, 12), radius 9.6 and
// 90 degrees give (12, 21.6).
QPointF pointOnCircle(QPointF centre, qreal radius, qreal degrees) {
    const qreal radians = degrees * std::numbers::pi / 180.0;
    return centre + QPointF(radius * std::cos(radians), radius * std::sin(radians));
}

QPainterPath circlePath(QPointF centre, qreal radius) {
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

// Leaves the path open, so a stroke gets round caps at both ends. An empty list gives an empty
// path.
QPainterPath polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& point : points) {
        if (first) {
            path.moveTo(point);
            first = false;
        } else {
            path.lineTo(point);
        }
    }
    return path;
}

// Closing the path makes a stroke join at the first point instead of ending there in two caps.
QPainterPath polygon(std::initializer_list<QPointF> points) {
    QPainterPath path = polyline(points);
    path.closeSubpath();
    return path;
}

QPainterPath roundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// Approximates the arc by chords of at most 4 degrees, and at least two of them: 200 to 318
// degrees takes ceil(29.5) = 30 steps. An end angle below the start runs counter-clockwise, and
// one beyond 360 is fine.
QPainterPath arcPath(QPointF centre, qreal radius, qreal fromDegrees, qreal toDegrees) {
    const int steps = std::max(2, static_cast<int>(std::ceil(std::abs(toDegrees - fromDegrees) / 4.0)));
    QPainterPath path(pointOnCircle(centre, radius, fromDegrees));
    for (int step = 1; step <= steps; ++step) {
        // Each angle is worked out from the start, so rounding errors do not add up along the arc.
        path.lineTo(pointOnCircle(centre, radius, fromDegrees + (toDegrees - fromDegrees) * step / steps));
    }
    return path;
}

// The point at `degrees` lies inside the head, near its base, so the head hides the round cap of
// an arc that ends there. With size 4 the base is 0.6 behind that point and 5.6 wide, and the tip
// is 3.4 ahead.
QPainterPath arcArrowHead(QPointF centre, qreal radius, qreal degrees, bool clockwise, qreal size) {
    const qreal radians = degrees * std::numbers::pi / 180.0;
    const QPointF outward(std::cos(radians), std::sin(radians));
    const QPointF along = clockwise ? QPointF(-outward.y(), outward.x()) : QPointF(outward.y(), -outward.x());
    const QPointF base = centre + outward * radius - along * (size * 0.15);
    return polygon({base + along * size, base + outward * (size * 0.7), base - outward * (size * 0.7)});
}

// Goes from the top tip clockwise through the other three and back. The control points sit between
// the tips at only 0.16 of the radius, which pulls the sides inwards.
QPainterPath sparklePath(QPointF centre, qreal radius) {
    QPainterPath path(centre + QPointF(0, -radius));
    for (int point = 1; point <= 4; ++point) {
        const qreal degrees = -90.0 + point * 90.0;
        const QPointF control = pointOnCircle(centre, radius * 0.16, degrees - 45.0);
        path.quadTo(control, pointOnCircle(centre, radius, degrees));
    }
    path.closeSubpath();
    return path;
}

// A tooth rises from 14 to 8 degrees before its middle, stays flat to 8 after it and falls back by
// 14.
QPainterPath gearPath(QPointF centre, qreal outer, qreal inner) {
    QPainterPath path;
    for (int tooth = 0; tooth < 8; ++tooth) {
        const qreal middle = tooth * 45.0;
        const QPointF first = pointOnCircle(centre, inner, middle - 14.0);
        if (tooth == 0) {
            path.moveTo(first);
        } else {
            path.lineTo(first);
        }
        path.lineTo(pointOnCircle(centre, outer, middle - 8.0));
        path.lineTo(pointOnCircle(centre, outer, middle + 8.0));
        path.lineTo(pointOnCircle(centre, inner, middle + 14.0));
        // The valley ends at 31 degrees, exactly where the next tooth starts (45 - 14), so
        // changing one angle means changing the other.
        path.lineTo(pointOnCircle(centre, inner, middle + 31.0));
    }
    path.closeSubpath();
    return path;
}

QPainterPath widened(const QPainterPath& path, qreal width) {
    QPainterPathStroker stroker;
    // A stroker spreads its width evenly over both sides of the line, hence the doubling. The
    // union then adds the inside, which the stroked band alone would leave open.
    stroker.setWidth(width * 2);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(path).united(path);
}

namespace {

// A mark is a stroked line with an optional dot, laid out in a unit square
// centred on the origin.
void drawMark(GlyphCanvas& canvas, const QPainterPath& unitLine, std::optional<QPointF> unitDot, QPointF centre,
              qreal size, qreal width, bool cut) {
    // Points are scaled first and then moved: (0.38, -0.32) at size 11 round (12, 12.3) lands on
    // (16.18, 8.78). Only the path is mapped, so the stroke width stays in canvas units whatever
    // the mark's size.
    QTransform place;
    place.translate(centre.x(), centre.y());
    place.scale(size, size);
    const QPainterPath line = place.map(unitLine);
    if (cut) {
        canvas.cutStroke(line, width);
    } else {
        canvas.stroke(line, width);
    }
    if (unitDot) {
        // Fills get no boost, so the radius takes it from weight(). The dot is 1.36 times as wide
        // as the line.
        const QPainterPath dot = circlePath(place.map(*unitDot), canvas.weight(width) * 0.68);
        if (cut) {
            canvas.cut(dot);
        } else {
            canvas.fill(dot);
        }
    }
}

}  // namespace

void checkmark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut) {
    drawMark(canvas, polyline({{-0.38, 0.02}, {-0.12, 0.3}, {0.38, -0.32}}), std::nullopt, centre, size, width, cut);
}

void exclamationmark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut) {
    drawMark(canvas, polyline({{0, -0.42}, {0, 0.14}}), QPointF(0, 0.4), centre, size, width, cut);
}

void questionmark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut) {
    QPainterPath curve(QPointF(-0.26, -0.2));
    curve.cubicTo(-0.26, -0.36, -0.14, -0.45, 0, -0.45);
    curve.cubicTo(0.15, -0.45, 0.27, -0.35, 0.27, -0.2);
    curve.cubicTo(0.27, -0.02, 0, -0.02, 0, 0.15);
    drawMark(canvas, curve, QPointF(0, 0.4), centre, size, width, cut);
}

void infoMark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut) {
    drawMark(canvas, polyline({{0, -0.08}, {0, 0.42}}), QPointF(0, -0.36), centre, size, width, cut);
}

void plusMark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut) {
    QPainterPath cross = polyline({{-0.4, 0}, {0.4, 0}});
    // Both bars go into one path, so they are drawn or cut in a single stroke.
    cross.addPath(polyline({{0, -0.4}, {0, 0.4}}));
    drawMark(canvas, cross, std::nullopt, centre, size, width, cut);
}

void minusMark(GlyphCanvas& canvas, QPointF centre, qreal size, qreal width, bool cut) {
    drawMark(canvas, polyline({{-0.4, 0}, {0.4, 0}}), std::nullopt, centre, size, width, cut);
}

// Takes a radius where the other marks take the side of a square. Both hands are one line through
// the centre, so they meet in a round join.
void clockHands(GlyphCanvas& canvas, QPointF centre, qreal radius, qreal width, bool cut) {
    const QPainterPath hands =
        polyline({centre + QPointF(0, -radius * 0.62), centre, centre + QPointF(radius * 0.45, radius * 0.28)});
    if (cut) {
        canvas.cutStroke(hands, width);
    } else {
        canvas.stroke(hands, width);
    }
}

// Call it after the shape it crosses out, since the gap only cuts what is already there.
void slash(GlyphCanvas& canvas) {
    const QPointF from(4, 3);
    const QPointF to(20.5, 21);
    // The gap runs along the lower left side of the slash only, so the
    // crossed-out shape keeps most of its outline.
    const QPointF along = (to - from) / std::hypot(to.x() - from.x(), to.y() - from.y());
    const QPointF side(-along.y(), along.x());
    // Half the slash plus half the 1.6 gap puts the two edge to edge: without boost the gap covers
    // 0.95 to 2.55 units from the slash's middle. A boost widens the cut under the slash, which is
    // why the slash is drawn last.
    const qreal offset = canvas.weight(GlyphCanvas::line) / 2 + 0.8;
    canvas.cutStroke(polyline({from + side * offset, to + side * offset}), 1.6);
    canvas.stroke(polyline({from, to}));
}

void drawBadge(GlyphCanvas& canvas, Badge badge) {
    if (badge == Badge::none) return;
    const QPointF centre(18, 18);
    // Clears more than the badge fills: the 5.7 disc keeps a gap of 1.5 units, the gear one of
    // 1.2.
    canvas.cut(circlePath(centre, 7.2));
    // The gear and the clock are drawn whole here and return; the rest go on to the shared disc
    // with a mark cut through it. A new Badge value added to neither switch would show as a plain
    // disc.
    switch (badge) {
        case Badge::none: return;
        case Badge::gearshape:
            canvas.fill(gearPath(centre, 6.0, 4.4));
            canvas.cut(circlePath(centre, 1.9));
            return;
        case Badge::clock:
            canvas.fill(circlePath(centre, 5.7));
            clockHands(canvas, centre, 5.7, 1.5, true);
            return;
        case Badge::checkmark:
        case Badge::exclamationmark:
        case Badge::questionmark:
        case Badge::plus:
        case Badge::minus: break;
    }
    canvas.fill(circlePath(centre, 5.7));
    const qreal size = 8.0;
    const qreal width = 1.6;
    switch (badge) {
        case Badge::checkmark: checkmark(canvas, centre, size, width, true); break;
        case Badge::exclamationmark: exclamationmark(canvas, centre, size, width, true); break;
        case Badge::questionmark: questionmark(canvas, centre, size, width, true); break;
        case Badge::plus: plusMark(canvas, centre, size, width, true); break;
        case Badge::minus: minusMark(canvas, centre, size, width, true); break;
        default: break;
    }
}

}  // namespace orvel::orvel_design::glyphs
