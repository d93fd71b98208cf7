#pragma once

#include <QColor>
#include <QIconEngine>
#include <QPixmap>

#include <map>
#include <string>
#include <tuple>

#include "OrvelDesign/SymbolImages.hpp"

namespace orvel::orvel_design {

// The engine behind SymbolImages::icon: it draws the symbol's glyph at
// whatever size and pixel ratio a widget asks for, when it asks, and keeps
// what it drew. A disabled icon is the same glyph, fainter. Used on the main
// thread, like every icon.
class SymbolIconEngine final : public QIconEngine {
public:
    // How much of the colour's opacity a disabled icon keeps.
    static constexpr qreal disabledOpacity = 0.4;

    SymbolIconEngine(std::string symbol, QColor color, SymbolImages::Weight weight = SymbolImages::Weight::regular);

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QString key() const override;
    QString iconName() override;
    bool isNull() override;
    QIconEngine* clone() const override;

private:
    // The glyph in a square of `points` (the smaller side of `size`) at
    // `scale`, for the mode.
    QPixmap render(const QSize& size, QIcon::Mode mode, qreal scale);

    std::string symbol_;
    QColor color_;
    SymbolImages::Weight weight_;
    std::map<std::tuple<int, int, int, int>, QPixmap> drawn_;  // width, height, mode, scale * 100
};

}  // namespace orvel::orvel_design
