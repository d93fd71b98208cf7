#include "OrvelDesign/SymbolImages/Glyphs.hpp"

#include <QTransform>

namespace orvel::orvel_design::glyphs {

namespace {

QPainterPath folderPath() {
    QPainterPath path(QPointF(2.8, 17.6));
    path.lineTo(2.8, 6.4);
    path.quadTo(2.8, 4.8, 4.4, 4.8);
    path.lineTo(8.6, 4.8);
    path.quadTo(9.5, 4.8, 10.1, 5.5);
    path.lineTo(11.2, 6.9);
    path.lineTo(19.6, 6.9);
    path.quadTo(21.2, 6.9, 21.2, 8.5);
    path.lineTo(21.2, 17.6);
    path.quadTo(21.2, 19.2, 19.6, 19.2);
    path.lineTo(4.4, 19.2);
    path.quadTo(2.8, 19.2, 2.8, 17.6);
    path.closeSubpath();
    return path;
}

QRectF driveRect() { return QRectF(2.4, 7.2, 19.2, 9.6); }

// A head and rounded shoulders, standing on `base`.
QPainterPath personPath(QPointF head, qreal headRadius, qreal halfWidth, qreal shouldersTop, qreal base) {
    QPainterPath path = circlePath(head, headRadius);
    QPainterPath body(QPointF(head.x() - halfWidth, base));
    body.cubicTo(head.x() - halfWidth, shouldersTop + 1.4, head.x() - halfWidth * 0.55, shouldersTop, head.x(),
                 shouldersTop);
    body.cubicTo(head.x() + halfWidth * 0.55, shouldersTop, head.x() + halfWidth, shouldersTop + 1.4,
                 head.x() + halfWidth, base);
    body.closeSubpath();
    path.addPath(body);
    return path;
}

QPainterPath keyPath() {
    QPainterPath path = circlePath(QPointF(7.2, 12), 4.3);
    path.addPath(polyline({{11.5, 12}, {21, 12}}));
    path.addPath(polyline({{17.4, 12}, {17.4, 15.6}}));
    path.addPath(polyline({{20.6, 12}, {20.6, 15}}));
    return path;
}

QPainterPath eyePath() {
    QPainterPath path(QPointF(1.8, 12));
    path.cubicTo(5.6, 5.6, 18.4, 5.6, 22.2, 12);
    path.cubicTo(18.4, 18.4, 5.6, 18.4, 1.8, 12);
    path.closeSubpath();
    return path;
}

}  // namespace

void folder(GlyphCanvas& canvas) {
    canvas.stroke(folderPath(), 1.8);
    canvas.stroke(polyline({{2.8, 9.6}, {21.2, 9.6}}), 1.6);
}

void questionmarkFolder(GlyphCanvas& canvas) {
    canvas.stroke(folderPath(), 1.8);
    questionmark(canvas, QPointF(12, 13.9), 8.6, 1.8);
}

void externaldrive(GlyphCanvas& canvas) {
    canvas.stroke(roundedRect(driveRect(), 3.0), 1.8);
    canvas.fill(circlePath(QPointF(17.2, 12), 1.35));
}

void externaldriveFill(GlyphCanvas& canvas) {
    canvas.fill(roundedRect(driveRect().adjusted(-0.9, -0.9, 0.9, 0.9), 3.6));
    canvas.cut(circlePath(QPointF(17.2, 12), 1.45));
}

void externaldriveConnectedToLineBelow(GlyphCanvas& canvas) {
    canvas.stroke(roundedRect(QRectF(2.8, 2.6, 18.4, 8.8), 2.8), 1.8);
    canvas.fill(circlePath(QPointF(17, 7), 1.3));
    canvas.stroke(polyline({{12, 11.4}, {12, 17.2}}), 1.8);
    canvas.stroke(circlePath(QPointF(12, 19.4), 2.2), 1.6);
    canvas.stroke(polyline({{2.6, 19.4}, {9.2, 19.4}}), 1.8);
    canvas.stroke(polyline({{14.8, 19.4}, {21.4, 19.4}}), 1.8);
}

void doc(GlyphCanvas& canvas) {
    canvas.stroke(polygon({{5.2, 2.6}, {13.6, 2.6}, {18.8, 7.8}, {18.8, 21.4}, {5.2, 21.4}}), 1.8);
    canvas.stroke(polyline({{13.6, 2.6}, {13.6, 7.8}, {18.8, 7.8}}), 1.6);
}

void docText(GlyphCanvas& canvas) {
    doc(canvas);
    for (qreal y : {11.6, 14.8}) canvas.stroke(polyline({{8.4, y}, {15.6, y}}), 1.4);
    canvas.stroke(polyline({{8.4, 18}, {12.8, 18}}), 1.4);
}

void questionmarkTextPage(GlyphCanvas& canvas) {
    doc(canvas);
    questionmark(canvas, QPointF(12, 14.2), 9.0, 1.8);
}

void laptopcomputerAndArrowDown(GlyphCanvas& canvas) {
    canvas.stroke(roundedRect(QRectF(4.4, 4.2, 15.2, 11.2), 1.6), 1.7);
    canvas.stroke(polyline({{1.8, 18.8}, {22.2, 18.8}}), 2.2);
    canvas.stroke(polyline({{12, 6.6}, {12, 12.6}}), 1.7);
    canvas.stroke(polyline({{9.4, 10.2}, {12, 12.8}, {14.6, 10.2}}), 1.7);
}

void personFill(GlyphCanvas& canvas) { canvas.fill(personPath(QPointF(12, 7.4), 4.1, 8.0, 13.4, 21)); }

void person2Fill(GlyphCanvas& canvas) {
    canvas.fill(personPath(QPointF(16.6, 7.2), 3.2, 6.4, 12.2, 18.6));
    const QPainterPath front = personPath(QPointF(9, 9.2), 3.6, 7.0, 14.6, 21.2);
    canvas.cut(widened(front, 1.3));
    canvas.fill(front);
}

void person2(GlyphCanvas& canvas) {
    canvas.stroke(personPath(QPointF(16.6, 7.2), 2.9, 5.8, 12.4, 18.2), 1.5);
    const QPainterPath front = personPath(QPointF(9, 9.4), 3.2, 6.4, 14.8, 20.6);
    canvas.cut(widened(front, 2.2));
    canvas.stroke(front, 1.6);
}

void lockFill(GlyphCanvas& canvas) {
    QPainterPath shackle(QPointF(7.8, 11));
    shackle.lineTo(7.8, 8);
    shackle.cubicTo(7.8, 2.6, 16.2, 2.6, 16.2, 8);
    shackle.lineTo(16.2, 11);
    canvas.stroke(shackle, 2.0);
    canvas.fill(roundedRect(QRectF(4.6, 10.4, 14.8, 11.2), 2.2));
    canvas.cut(circlePath(QPointF(12, 15), 1.7));
    canvas.cutStroke(polyline({{12, 15}, {12, 18.2}}), 1.5);
}

void lockOpen(GlyphCanvas& canvas) {
    QPainterPath shackle(QPointF(13.8, 11));
    shackle.lineTo(13.8, 7.2);
    shackle.cubicTo(13.8, 2.2, 21.4, 2.2, 21.4, 7.2);
    shackle.lineTo(21.4, 8.6);
    canvas.stroke(shackle, 2.0);
    canvas.stroke(roundedRect(QRectF(2.8, 11, 13.6, 10.4), 2.2), 1.8);
    canvas.fill(circlePath(QPointF(9.6, 15.4), 1.5));
}

void key(GlyphCanvas& canvas) {
    canvas.stroke(keyPath(), 1.9);
    canvas.fill(circlePath(QPointF(6.2, 12), 1.2));
}

void keyFill(GlyphCanvas& canvas) {
    canvas.stroke(keyPath(), 2.0);
    canvas.fill(circlePath(QPointF(7.2, 12), 4.3));
    canvas.cut(circlePath(QPointF(6.2, 12), 1.5));
}

void keySlash(GlyphCanvas& canvas) {
    // The key sits low and short, so the slash crosses its shaft and not
    // its ring.
    QTransform place;
    place.translate(1.4, 6.2);
    place.scale(0.86, 0.86);
    canvas.stroke(place.map(keyPath()), 1.9);
    slash(canvas);
}

void eye(GlyphCanvas& canvas) {
    canvas.stroke(eyePath(), 1.8);
    canvas.fill(circlePath(QPointF(12, 12), 3.3));
}

void eyeSlash(GlyphCanvas& canvas) {
    eye(canvas);
    slash(canvas);
}

void trayAndArrowUp(GlyphCanvas& canvas) {
    canvas.stroke(polyline({{2.8, 13.2}, {2.8, 20.2}, {21.2, 20.2}, {21.2, 13.2}}), 1.8);
    canvas.stroke(polyline({{2.8, 14.4}, {7.8, 14.4}, {9.2, 16.6}, {14.8, 16.6}, {16.2, 14.4}, {21.2, 14.4}}), 1.6);
    canvas.stroke(polyline({{12, 12.4}, {12, 2.8}}), 1.9);
    canvas.stroke(polyline({{8.6, 6.2}, {12, 2.8}, {15.4, 6.2}}), 1.9);
}

void squareAndArrowDownOnSquare(GlyphCanvas& canvas) {
    canvas.stroke(polyline({{7.6, 6.6}, {7.6, 3.2}, {20.6, 3.2}, {20.6, 16.4}, {18.2, 16.4}}), 1.6);
    const QPainterPath arrow = polyline({{11, 1.8}, {11, 15.4}});
    canvas.cutStroke(arrow, 5.0);
    canvas.stroke(polyline({{8.2, 9.4}, {3.4, 9.4}, {3.4, 21.2}, {18.2, 21.2}, {18.2, 9.4}, {13.8, 9.4}}), 1.8);
    canvas.stroke(arrow, 1.9);
    canvas.stroke(polyline({{7.8, 12.2}, {11, 15.4}, {14.2, 12.2}}), 1.9);
}

void magnifyingglass(GlyphCanvas& canvas) {
    canvas.stroke(circlePath(QPointF(10, 10), 6.6), 2.0);
    canvas.stroke(polyline({{14.9, 14.9}, {20.6, 20.6}}), 2.7);
}

void sliderHorizontal3(GlyphCanvas& canvas) {
    const struct {
        qreal y;
        qreal knob;
    } rows[] = {{5.2, 15.4}, {12, 8.2}, {18.8, 13.4}};
    for (const auto& row : rows) canvas.stroke(polyline({{2.8, row.y}, {21.2, row.y}}), 1.7);
    for (const auto& row : rows) {
        canvas.cut(circlePath(QPointF(row.knob, row.y), 3.7));
        canvas.fill(circlePath(QPointF(row.knob, row.y), 2.6));
    }
}

void gearshape(GlyphCanvas& canvas) {
    canvas.fill(gearPath(QPointF(12, 12), 10.6, 7.8));
    canvas.cut(circlePath(QPointF(12, 12), 3.4));
}

void wandAndStars(GlyphCanvas& canvas) {
    canvas.stroke(polyline({{3.2, 20.8}, {15.4, 8.6}}), 2.4);
    canvas.fill(sparklePath(QPointF(18.6, 5.2), 3.6));
    canvas.fill(sparklePath(QPointF(9.6, 4.4), 2.5));
    canvas.fill(sparklePath(QPointF(19.6, 14.4), 2.5));
}

void sparkles(GlyphCanvas& canvas) {
    canvas.fill(sparklePath(QPointF(9.6, 14), 7.8));
    canvas.fill(sparklePath(QPointF(18.4, 5.4), 3.8));
    canvas.fill(sparklePath(QPointF(19.2, 18), 2.8));
}

void handDraw(GlyphCanvas& canvas) {
    // A fingertip tracing a squiggle.
    QPainterPath squiggle(QPointF(2.8, 18.6));
    squiggle.cubicTo(5.4, 13.4, 8.2, 21.6, 11, 16.4);
    squiggle.cubicTo(13.2, 12.4, 15.2, 12.2, 16.6, 10.4);
    canvas.stroke(squiggle, 1.7);
    QPainterPath finger(QPointF(16.6, 10.4));
    finger.lineTo(20.6, 3.4);
    canvas.stroke(finger, 3.4);
}

}  // namespace orvel::orvel_design::glyphs
