/*
 * Draws the ringed symbols, the circling arrows, the clocks and a few loose shapes such as the
 * chevrons. Many functions stroke the same ring first and then put a mark or an arrow inside it;
 * the filled variant lays down a disc and cuts its mark out. Coordinates are canvas units with y
 * growing downwards, and nothing is kept between calls.
 */
#include "OrvelDesign/SymbolImages/Glyphs.hpp"

#include <QPen>

namespace orvel::orvel_design::glyphs {

namespace {

const QPointF centre(12, 12);
// The radius of the middle of the stroke, whose outer edge is at 10.55 in the usual width. Even
// the largest boost, 1.4 times the bold 1.6, reaches only about 11.73 and stays inside the canvas,
// which ends at 12.
constexpr qreal ring = 9.6;

void ringOutline(GlyphCanvas& canvas) { canvas.stroke(circlePath(centre, ring)); }

// A straight arrow through the centre, `up` or down, with an open head.
void verticalArrow(GlyphCanvas& canvas, bool up) {
    // The sign mirrors the arrow about the centre: down, the tip is at y 17.2; up, at 6.8.
    const qreal sign = up ? -1.0 : 1.0;
    canvas.stroke(polyline({{12, 12 - sign * 5.2}, {12, 12 + sign * 5.0}}), 2.0);
    canvas.stroke(polyline({{8.2, 12 + sign * 1.4}, {12, 12 + sign * 5.2}, {15.8, 12 + sign * 1.4}}), 2.0);
}

// Two half-circle arrows chasing each other round the centre.
void twoArrowCircle(GlyphCanvas& canvas, qreal radius) {
    // Each arc spans 118 degrees and the second is the first turned by 180. The 62 degrees left
    // between them make room for the heads.
    canvas.stroke(arcPath(centre, radius, 200, 318), 1.9);
    canvas.fill(arcArrowHead(centre, radius, 318, true, 3.6));
    canvas.stroke(arcPath(centre, radius, 20, 138), 1.9);
    canvas.fill(arcArrowHead(centre, radius, 138, true, 3.6));
}

}  // namespace

void circle(GlyphCanvas& canvas) { ringOutline(canvas); }

void circleDashed(GlyphCanvas& canvas) {
    for (int dash = 0; dash < 12; ++dash) {
        // Twelve steps of 30 degrees, each a 16 degree dash and a 14 degree gap. The round caps
        // lengthen the dashes, so the visible gaps are narrower.
        const qreal from = dash * 30.0 + 6.0;
        canvas.stroke(arcPath(centre, ring, from, from + 16.0));
    }
}

void circleDotted(GlyphCanvas& canvas) {
    for (int dot = 0; dot < 16; ++dot) canvas.fill(circlePath(pointOnCircle(centre, ring, dot * 22.5), 1.05));
}

// Adds half the usual stroke, so the disc is as large as the unboosted outline.
void circleFill(GlyphCanvas& canvas) { canvas.fill(circlePath(centre, ring + 0.95)); }

void ellipsis(GlyphCanvas& canvas) {
    for (qreal x : {4.8, 12.0, 19.2}) canvas.fill(circlePath(QPointF(x, 12), 2.3));
}

void checkmarkCircle(GlyphCanvas& canvas) {
    ringOutline(canvas);
    checkmark(canvas, centre + QPointF(0, 0.3), 11.0, 2.0);
}

void checkmarkCircleFill(GlyphCanvas& canvas) {
    canvas.fill(circlePath(centre, ring + 0.95));
    // Must follow the fill, or there would be nothing to cut.
    checkmark(canvas, centre + QPointF(0, 0.3), 11.0, 2.3, true);
}

void infoCircle(GlyphCanvas& canvas) {
    ringOutline(canvas);
    infoMark(canvas, centre + QPointF(0, 0.2), 11.0, 2.1);
}

void arrowDownCircle(GlyphCanvas& canvas) {
    ringOutline(canvas);
    verticalArrow(canvas, false);
}

void arrowUpCircle(GlyphCanvas& canvas) {
    ringOutline(canvas);
    verticalArrow(canvas, true);
}

void arrowUturnBackwardCircle(GlyphCanvas& canvas) {
    ringOutline(canvas);
    QPainterPath turn(QPointF(15.6, 16.4));
    turn.lineTo(15.6, 12.6);
    turn.cubicTo(15.6, 10.6, 14.2, 9.4, 12.4, 9.4);
    turn.lineTo(8.4, 9.4);
    canvas.stroke(turn, 1.9);
    canvas.stroke(polyline({{10.9, 6.7}, {8.1, 9.4}, {10.9, 12.1}}), 1.9);
}

void hourglassCircle(GlyphCanvas& canvas) {
    ringOutline(canvas);
    // The outline passes through (12, 12) twice, so one closed path draws both halves of the
    // glass.
    canvas.stroke(polygon({{8.7, 6.9}, {15.3, 6.9}, {12, 12}, {15.3, 17.1}, {8.7, 17.1}, {12, 12}}), 1.5);
    canvas.fill(polygon({{9.6, 17.1}, {14.4, 17.1}, {12, 14.3}}));
}

void pauseCircle(GlyphCanvas& canvas) {
    ringOutline(canvas);
    canvas.stroke(polyline({{9.8, 8.4}, {9.8, 15.6}}), 2.1);
    canvas.stroke(polyline({{14.2, 8.4}, {14.2, 15.6}}), 2.1);
}

void boltHorizontalCircle(GlyphCanvas& canvas) {
    ringOutline(canvas);
    canvas.fill(polygon({{5.8, 12.9}, {11.8, 7.9}, {11.4, 11.1}, {18.2, 11.1}, {12.2, 16.1}, {12.6, 12.9}}));
}

void arrowClockwise(GlyphCanvas& canvas) {
    const QPointF middle(12, 12.6);
    const qreal radius = 8.0;
    // Leaves 62 degrees open at the upper right, where the head points.
    canvas.stroke(arcPath(middle, radius, -40, 258), 2.0);
    canvas.fill(arcArrowHead(middle, radius, 258, true, 4.4));
}

void arrowTriangleCirclepath(GlyphCanvas& canvas) { twoArrowCircle(canvas, 8.6); }

void exclamationmarkArrowTriangleCirclepath(GlyphCanvas& canvas) {
    twoArrowCircle(canvas, 9.2);
    exclamationmark(canvas, centre, 10.5, 2.1);
}

void clock(GlyphCanvas& canvas) {
    ringOutline(canvas);
    clockHands(canvas, centre, ring - 0.6, 1.9);
}

void clockArrowCirclepath(GlyphCanvas& canvas) {
    const qreal radius = 8.8;
    // The end is 155 degrees plus a full turn; a plain 155 would draw the short way,
    // counter-clockwise, instead of these 300 degrees. The head sits at the start of the arc and
    // points back into the gap.
    canvas.stroke(arcPath(centre, radius, 215, 515), 1.9);
    canvas.fill(arcArrowHead(centre, radius, 213, false, 4.2));
    clockHands(canvas, centre, radius - 1.0, 1.8);
}

void personCropCircle(GlyphCanvas& canvas) {
    ringOutline(canvas);
    canvas.fill(circlePath(QPointF(12, 9.4), 3.4));
    QPainterPath shoulders(QPointF(3, 23));
    shoulders.lineTo(3, 19.5);
    shoulders.cubicTo(5.5, 15.6, 8.6, 14.4, 12, 14.4);
    shoulders.cubicTo(15.4, 14.4, 18.5, 15.6, 21, 19.5);
    shoulders.lineTo(21, 23);
    shoulders.closeSubpath();
    // The shoulders run down past the ring and are trimmed to it, so their edge ends under the
    // stroke.
    canvas.fill(shoulders.intersected(circlePath(centre, ring)));
}

void locationFill(GlyphCanvas& canvas) {
    const QPainterPath pointer = polygon({{20.4, 3.6}, {12.6, 20.6}, {11.2, 12.8}, {3.4, 11.4}});
    canvas.fill(pointer);
    // Stroking the filled shape again rounds its corners and grows it by 0.7 units a side.
    canvas.stroke(pointer, 1.4);
}

void chevronLeft(GlyphCanvas& canvas) { canvas.stroke(polyline({{15, 4.5}, {8, 12}, {15, 19.5}}), 2.3); }

// The mirror image of chevronLeft about x = 12; change both together.
void chevronRight(GlyphCanvas& canvas) { canvas.stroke(polyline({{9, 4.5}, {16, 12}, {9, 19.5}}), 2.3); }

}  // namespace orvel::orvel_design::glyphs
