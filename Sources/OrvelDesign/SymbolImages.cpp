#include "OrvelDesign/SymbolImages.hpp"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

namespace orvel::orvel_design {

std::optional<std::string_view> SymbolImages::freedesktopIconName(std::string_view) { return std::nullopt; }

bool SymbolImages::isKnown(std::string_view) { return false; }

std::vector<std::string_view> SymbolImages::knownSymbols() { return {}; }

QImage SymbolImages::image(std::string_view, int points, const QColor& color, qreal devicePixelRatio) {
    const int side = std::max(1, static_cast<int>(points * devicePixelRatio + 0.5));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(devicePixelRatio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color.isValid() ? color : QApplication::palette().color(QPalette::WindowText));
    pen.setWidthF(points / 12.0);
    painter.setPen(pen);
    const qreal inset = points * 0.12;
    painter.drawEllipse(QRectF(inset, inset, points - 2 * inset, points - 2 * inset));
    return image;
}

QIcon SymbolImages::icon(std::string_view symbol, const QColor& color) {
    QIcon icon;
    for (int size : {16, 22, 32, 48}) icon.addPixmap(QPixmap::fromImage(image(symbol, size, color)));
    return icon;
}

}  // namespace orvel::orvel_design
