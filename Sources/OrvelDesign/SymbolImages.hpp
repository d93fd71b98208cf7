#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>

#include <optional>
#include <string_view>
#include <vector>

namespace orvel::orvel_design {

// Turns a symbol name of the views ("folder", "exclamationmark.triangle.fill",
// ...) into an image. Every known name has a glyph drawn here, so what the
// views show (and every screenshot of them) does not depend on an icon
// theme; the table also names the freedesktop icon that means the same, for
// callers that prefer the desktop's theme. An unknown name draws a plain
// circle outline, never nothing.
struct SymbolImages {
    SymbolImages() = delete;

    // The stroke weight of a glyph: bold marks the primary one of several
    // icon buttons, where a font weight would not show.
    enum class Weight { regular, bold };
    // How much thicker a bold glyph's strokes are than regular ones.
    static constexpr qreal boldStrokeFactor = 1.6;

    // The freedesktop icon name of the symbol, when one fits.
    static std::optional<std::string_view> freedesktopIconName(std::string_view symbol);
    // Whether a glyph is drawn for the symbol (false: the fallback circle).
    static bool isKnown(std::string_view symbol);
    // Every symbol name the table knows.
    static std::vector<std::string_view> knownSymbols();

    // The glyph in `color` on a transparent square of `points` device-
    // independent pixels, at `devicePixelRatio`. Small images get slightly
    // thicker strokes so lines stay solid. Any thread may call it with a
    // valid colour (an invalid one reads the application palette).
    static QImage image(std::string_view symbol, int points, const QColor& color, qreal devicePixelRatio = 1.0,
                        Weight weight = Weight::regular);
    // The glyph as an icon in `color` (the palette's text colour when
    // invalid), drawn at the size and pixel ratio each widget asks for; a
    // disabled widget shows it fainter. Its name() is the symbol name. For
    // the main thread.
    static QIcon icon(std::string_view symbol, const QColor& color = QColor(), Weight weight = Weight::regular);
};

}  // namespace orvel::orvel_design
