#include "OrvelDesign/SymbolImages/SymbolIconEngine.hpp"

#include <QPainter>
#include <QtGlobal>

#include <algorithm>
#include <utility>

#include "OrvelDesign/SymbolImages.hpp"

namespace orvel::orvel_design {

SymbolIconEngine::SymbolIconEngine(std::string symbol, QColor color, SymbolImages::Weight weight)
    : symbol_(std::move(symbol)), color_(std::move(color)), weight_(weight) {}

QPixmap SymbolIconEngine::render(const QSize& size, QIcon::Mode mode, qreal scale) {
    if (size.isEmpty()) return QPixmap();
    const qreal ratio = scale > 0 ? scale : 1.0;
    const auto key = std::make_tuple(size.width(), size.height(), static_cast<int>(mode), qRound(ratio * 100));
    if (auto found = drawn_.find(key); found != drawn_.end()) return found->second;

    QColor ink = color_;
    if (mode == QIcon::Disabled) ink.setAlphaF(ink.alphaF() * disabledOpacity);
    const int points = std::min(size.width(), size.height());
    const QImage glyph = SymbolImages::image(symbol_, points, ink, ratio, weight_);
    QPixmap pixmap;
    if (size.width() == size.height()) {
        pixmap = QPixmap::fromImage(glyph);
    } else {
        // A glyph is square: centre it in a wider or taller pixmap.
        QImage padded(qRound(size.width() * ratio), qRound(size.height() * ratio), QImage::Format_ARGB32_Premultiplied);
        padded.fill(Qt::transparent);
        padded.setDevicePixelRatio(ratio);
        QPainter painter(&padded);
        painter.drawImage(QPointF((size.width() - points) / 2.0, (size.height() - points) / 2.0), glyph);
        painter.end();
        pixmap = QPixmap::fromImage(padded);
    }
    drawn_.emplace(key, pixmap);
    return pixmap;
}

void SymbolIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    painter->drawPixmap(rect, render(rect.size(), mode, ratio));
}

QPixmap SymbolIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) {
    return render(size, mode, 1.0);
}

QPixmap SymbolIconEngine::scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) {
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    // Before Qt 6.8, QIcon asks with the size in device pixels.
    const qreal ratio = scale > 0 ? scale : 1.0;
    return render(QSize(qRound(size.width() / ratio), qRound(size.height() / ratio)), mode, ratio);
#else
    return render(size, mode, scale);
#endif
}

QList<QSize> SymbolIconEngine::availableSizes(QIcon::Mode, QIcon::State) {
    return {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64)};
}

QString SymbolIconEngine::key() const { return QStringLiteral("OrvelSymbol"); }

QString SymbolIconEngine::iconName() { return QString::fromStdString(symbol_); }

bool SymbolIconEngine::isNull() { return false; }

QIconEngine* SymbolIconEngine::clone() const { return new SymbolIconEngine(symbol_, color_, weight_); }

}  // namespace orvel::orvel_design
