#include "OrvelDesign/SymbolImages/Glyphs.hpp"

namespace orvel::orvel_design::glyphs {

namespace {

QPainterPath trianglePath() { return polygon({{12, 3.2}, {21.4, 19.8}, {2.6, 19.8}}); }

QPainterPath shieldPath() {
    QPainterPath path(QPointF(12, 2.6));
    path.cubicTo(14.6, 4.2, 17.4, 5.0, 19.8, 5.1);
    path.lineTo(19.8, 11.2);
    path.cubicTo(19.8, 16.4, 16.6, 19.6, 12, 21.4);
    path.cubicTo(7.4, 19.6, 4.2, 16.4, 4.2, 11.2);
    path.lineTo(4.2, 5.1);
    path.cubicTo(6.6, 5.0, 9.4, 4.2, 12, 2.6);
    path.closeSubpath();
    return path;
}

// A rosette of twelve rounded points.
QPainterPath sealPath() {
    QPainterPath path;
    const QPointF centre(12, 12);
    constexpr int points = 24;
    for (int index = 0; index < points; ++index) {
        const qreal radius = index % 2 == 0 ? 10.0 : 8.3;
        const QPointF point = pointOnCircle(centre, radius, index * 360.0 / points - 90.0);
        if (index == 0) {
            path.moveTo(point);
        } else {
            path.lineTo(point);
        }
    }
    path.closeSubpath();
    return path;
}

}  // namespace

void exclamationmarkTriangle(GlyphCanvas& canvas) {
    canvas.stroke(trianglePath(), 1.9);
    exclamationmark(canvas, QPointF(12, 13.6), 10.0, 2.0);
}

void exclamationmarkTriangleFill(GlyphCanvas& canvas) {
    // Stroking the filled shape as well rounds its corners.
    canvas.fill(trianglePath());
    canvas.stroke(trianglePath(), 1.9);
    exclamationmark(canvas, QPointF(12, 13.6), 10.0, 2.2, true);
}

void exclamationmarkBubble(GlyphCanvas& canvas) {
    QPainterPath bubble = roundedRect(QRectF(2.8, 3.4, 18.4, 13.6), 4.2);
    bubble = bubble.united(polygon({{6.6, 15}, {5.6, 21.2}, {12, 16.4}}));
    canvas.stroke(bubble, 1.8);
    exclamationmark(canvas, QPointF(12, 10.2), 9.0, 2.0);
}

void shield(GlyphCanvas& canvas) { canvas.stroke(shieldPath(), 1.8); }

void checkmarkShield(GlyphCanvas& canvas) {
    shield(canvas);
    checkmark(canvas, QPointF(12, 11.8), 9.5, 1.9);
}

void exclamationmarkShield(GlyphCanvas& canvas) {
    shield(canvas);
    exclamationmark(canvas, QPointF(12, 11.6), 10.0, 1.9);
}

void shieldLefthalfFilled(GlyphCanvas& canvas) {
    shield(canvas);
    QPainterPath left;
    left.addRect(QRectF(0, 0, 12, 24));
    canvas.fill(shieldPath().intersected(left));
}

void checkmarkSeal(GlyphCanvas& canvas) {
    canvas.stroke(sealPath(), 1.6);
    checkmark(canvas, QPointF(12, 12.3), 9.5, 1.9);
}

void checkmarkSealFill(GlyphCanvas& canvas) {
    canvas.fill(sealPath());
    canvas.stroke(sealPath(), 1.6);
    checkmark(canvas, QPointF(12, 12.3), 9.5, 2.2, true);
}

void questionmarkDiamond(GlyphCanvas& canvas) {
    canvas.stroke(polygon({{12, 2.2}, {21.8, 12}, {12, 21.8}, {2.2, 12}}), 1.8);
    questionmark(canvas, QPointF(12, 12.2), 10.0, 1.9);
}

void lockShield(GlyphCanvas& canvas) {
    shield(canvas);
    QPainterPath shackle(QPointF(9.9, 11.6));
    shackle.lineTo(9.9, 9.9);
    shackle.cubicTo(9.9, 7.0, 14.1, 7.0, 14.1, 9.9);
    shackle.lineTo(14.1, 11.6);
    canvas.stroke(shackle, 1.4);
    canvas.fill(roundedRect(QRectF(8.4, 11.2, 7.2, 5.6), 1.0));
}

}  // namespace orvel::orvel_design::glyphs
