/*
 * Looks a symbol name up in one constant table and either reports what its row says or draws it.
 * image() makes a transparent square, scales a painter to the 24-unit canvas and lets the row's
 * glyph function, then its badge, draw in opaque ink; the ink's own opacity is applied last, to
 * the finished picture. icon() draws nothing itself: it hands the name, the resolved colour and
 * the weight to an icon engine. The table is constant and each image() call has its own image and
 * painter, so calls share no changing state here.
 */
#include "OrvelDesign/SymbolImages.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>

#include <algorithm>

#include "OrvelDesign/SymbolImages/Glyphs.hpp"
#include "OrvelDesign/SymbolImages/SymbolIconEngine.hpp"

namespace orvel::orvel_design {

namespace {

using glyphs::Badge;

// Rows are filled in member order, so the order of the fields matters to the whole table. The
// names are views of string literals and the glyph is a plain function pointer, which lets the
// table be built at compile time and keeps names handed to callers valid for the whole run.
struct SymbolEntry {
    std::string_view name;
    std::string_view freedesktopName;  // empty when no desktop icon means the same
    glyphs::Glyph glyph;
    // Rows that leave this out get no badge. It lets one glyph function serve several symbols:
    // glyphs::folder draws both "folder" and, with Badge::plus, "folder.badge.plus".
    Badge badge = Badge::none;
};

// Every symbol the views draw, with the desktop icon of the same meaning.
constexpr SymbolEntry symbolTable[] = {
    // Status and progress.
    {"checkmark.circle", "", glyphs::checkmarkCircle},
    {"checkmark.circle.fill", "", glyphs::checkmarkCircleFill},
    {"circle", "", glyphs::circle},
    {"circle.dashed", "", glyphs::circleDashed},
    {"circle.dotted", "", glyphs::circleDotted},
    {"circle.fill", "", glyphs::circleFill},
    {"info.circle", "dialog-information", glyphs::infoCircle},
    {"hourglass.circle", "", glyphs::hourglassCircle},
    {"pause.circle", "media-playback-pause", glyphs::pauseCircle},
    {"bolt.horizontal.circle", "network-offline", glyphs::boltHorizontalCircle},
    {"exclamationmark.triangle", "dialog-warning", glyphs::exclamationmarkTriangle},
    {"exclamationmark.triangle.fill", "dialog-warning", glyphs::exclamationmarkTriangleFill},
    {"exclamationmark.bubble", "dialog-error", glyphs::exclamationmarkBubble},
    {"questionmark.diamond", "dialog-question", glyphs::questionmarkDiamond},
    {"checkmark.seal", "", glyphs::checkmarkSeal},
    {"checkmark.seal.fill", "", glyphs::checkmarkSealFill},
    {"checkmark.shield", "security-high", glyphs::checkmarkShield},
    {"shield.lefthalf.filled", "security-medium", glyphs::shieldLefthalfFilled},
    {"exclamationmark.shield", "security-low", glyphs::exclamationmarkShield},
    {"lock.shield", "", glyphs::lockShield},
    // Transfers, sync and history.
    {"arrow.down.circle", "go-down", glyphs::arrowDownCircle},
    {"arrow.up.circle", "go-up", glyphs::arrowUpCircle},
    {"arrow.clockwise", "view-refresh", glyphs::arrowClockwise},
    {"arrow.triangle.2.circlepath", "sync-synchronizing", glyphs::arrowTriangleCirclepath},
    {"exclamationmark.arrow.triangle.2.circlepath", "sync-error", glyphs::exclamationmarkArrowTriangleCirclepath},
    {"arrow.uturn.backward.circle", "edit-undo", glyphs::arrowUturnBackwardCircle},
    {"clock", "", glyphs::clock},
    {"clock.arrow.circlepath", "document-open-recent", glyphs::clockArrowCirclepath},
    {"clock.badge.checkmark", "", glyphs::clock, Badge::checkmark},
    {"doc.badge.clock", "document-open-recent", glyphs::doc, Badge::clock},
    {"tray.and.arrow.up", "", glyphs::trayAndArrowUp},
    {"square.and.arrow.down.on.square", "", glyphs::squareAndArrowDownOnSquare},
    {"laptopcomputer.and.arrow.down", "", glyphs::laptopcomputerAndArrowDown},
    // Documents.
    {"doc.text", "text-x-generic", glyphs::docText},
    {"questionmark.text.page", "", glyphs::questionmarkTextPage},
    // Folders and the drive.
    {"folder", "folder", glyphs::folder},
    {"folder.badge.plus", "folder-new", glyphs::folder, Badge::plus},
    {"folder.badge.questionmark", "", glyphs::folder, Badge::questionmark},
    {"folder.badge.gearshape", "", glyphs::folder, Badge::gearshape},
    {"folder.badge.exclamationmark", "", glyphs::folder, Badge::exclamationmark},
    {"questionmark.folder", "", glyphs::questionmarkFolder},
    {"externaldrive", "drive-harddisk", glyphs::externaldrive},
    {"externaldrive.fill", "drive-harddisk", glyphs::externaldriveFill},
    {"externaldrive.connected.to.line.below", "drive-harddisk", glyphs::externaldriveConnectedToLineBelow},
    {"externaldrive.badge.exclamationmark", "", glyphs::externaldrive, Badge::exclamationmark},
    {"externaldrive.badge.minus", "", glyphs::externaldrive, Badge::minus},
    {"externaldrive.badge.questionmark", "", glyphs::externaldrive, Badge::questionmark},
    {"externaldrive.fill.badge.checkmark", "", glyphs::externaldriveFill, Badge::checkmark},
    // People, keys and locks.
    {"person.fill", "", glyphs::personFill},
    {"person.2", "", glyphs::person2},
    {"person.2.fill", "", glyphs::person2Fill},
    {"person.crop.circle", "", glyphs::personCropCircle},
    {"person.crop.circle.badge.checkmark", "", glyphs::personCropCircle, Badge::checkmark},
    {"person.crop.circle.badge.exclamationmark", "", glyphs::personCropCircle, Badge::exclamationmark},
    {"key", "dialog-password", glyphs::key},
    {"key.fill", "dialog-password", glyphs::keyFill},
    {"key.slash", "", glyphs::keySlash},
    {"lock.fill", "changes-prevent", glyphs::lockFill},
    {"lock.open", "changes-allow", glyphs::lockOpen},
    {"lock.badge.plus", "", glyphs::lockFill, Badge::plus},
    {"eye", "", glyphs::eye},
    {"eye.slash", "", glyphs::eyeSlash},
    // Tools and navigation.
    {"magnifyingglass", "edit-find", glyphs::magnifyingglass},
    {"slider.horizontal.3", "preferences-other", glyphs::sliderHorizontal3},
    {"gearshape", "preferences-system", glyphs::gearshape},
    {"wand.and.stars", "", glyphs::wandAndStars},
    {"sparkles", "", glyphs::sparkles},
    {"hand.draw", "", glyphs::handDraw},
    {"ellipsis", "", glyphs::ellipsis},
    {"location.fill", "", glyphs::locationFill},
    {"chevron.left", "go-previous", glyphs::chevronLeft},
    {"chevron.right", "go-next", glyphs::chevronRight},
};

// A linear search for the exact, case-sensitive name; with duplicate rows the first would win. The
// pointer leads into the static table, so it never dangles, and null is what sends image() to its
// fallback.
const SymbolEntry* findSymbol(std::string_view symbol) {
    const auto found = std::find_if(std::begin(symbolTable), std::end(symbolTable),
                                    [&](const SymbolEntry& entry) { return entry.name == symbol; });
    return found == std::end(symbolTable) ? nullptr : &*found;
}

}  // namespace

// Empty for two different reasons: the symbol is unknown, or its row has no desktop name. "circle"
// is known yet yields nothing, while "folder.badge.plus" yields "folder-new". Several symbols may
// share one desktop name, so the mapping cannot be turned round.
std::optional<std::string_view> SymbolImages::freedesktopIconName(std::string_view symbol) {
    const SymbolEntry* entry = findSymbol(symbol);
    if (!entry || entry->freedesktopName.empty()) return std::nullopt;
    return entry->freedesktopName;
}

bool SymbolImages::isKnown(std::string_view symbol) { return findSymbol(symbol) != nullptr; }

// The names come in table order and refer to the table's literals, so they outlive the returned
// vector.
std::vector<std::string_view> SymbolImages::knownSymbols() {
    std::vector<std::string_view> names;
    names.reserve(std::size(symbolTable));
    for (const SymbolEntry& entry : symbolTable) names.push_back(entry.name);
    return names;
}

QImage SymbolImages::image(std::string_view symbol, int points, const QColor& color, qreal devicePixelRatio,
                          Weight weight) {
    // A zero, negative or NaN ratio fails this comparison and becomes 1, so the sizes below stay
    // usable.
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const int logical = std::max(1, points);
    // The pixel size is rounded once and kept at 1 or more, because a painter cannot draw on an
    // empty image: 16 points at ratio 1.5 give 24 pixels, 15 points at 1.25 give 19.
    const int side = std::max(1, qRound(logical * ratio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Set before the painter opens the image, so that the painter works in points. That is why the
    // scale below divides the logical size, not the pixel size, by the canvas side.
    image.setDevicePixelRatio(ratio);

    // The palette is read only for an invalid colour; a valid one keeps this function free of
    // application state.
    const QColor ink = color.isValid() ? color : QGuiApplication::palette().color(QPalette::WindowText);
    // The glyph is drawn opaque so overlapping strokes do not darken, then
    // takes the colour's own opacity as a whole.
    QColor opaque = ink;
    opaque.setAlpha(255);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(logical / glyphs::GlyphCanvas::side, logical / glyphs::GlyphCanvas::side);
    // The boost depends on real pixels, not points: 16 points at ratio 1 get about 1.14, at ratio
    // 2 (32 pixels) exactly 1. Bold multiplies on top, so the small image reaches about 1.83.
    const qreal boost = glyphs::GlyphCanvas::strokeBoostFor(side) * (weight == Weight::bold ? boldStrokeFactor : 1.0);
    glyphs::GlyphCanvas canvas(painter, opaque, boost);
    const SymbolEntry* entry = findSymbol(symbol);
    if (entry) {
        entry->glyph(canvas);
        // The badge must follow the glyph, since it first cuts a gap out of what is already drawn.
        glyphs::drawBadge(canvas, entry->badge);
    } else {
        glyphs::circle(canvas);
    }
    if (ink.alpha() < 255) {
        // Drops the 24-unit scale, so the rectangle below is measured in points.
        painter.resetTransform();
        // Destination-in multiplies the alpha already there by the alpha of the fill and ignores
        // its colour. An ink alpha of 128 leaves every covered pixel about half as opaque,
        // including places where strokes overlap.
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.fillRect(QRectF(0, 0, logical, logical), QColor(0, 0, 0, ink.alpha()));
    }
    // The painter would otherwise still be active on the image at the return.
    painter.end();
    return image;
}

QIcon SymbolImages::icon(std::string_view symbol, const QColor& color, Weight weight) {
    // An invalid colour is resolved now, so the engine receives the palette's text colour as it is
    // at this call.
    const QColor ink = color.isValid() ? color : QGuiApplication::palette().color(QPalette::WindowText);
    // QIcon takes ownership of the engine. The name is copied into a string because the caller's
    // view may not live as long as the icon.
    return QIcon(new SymbolIconEngine(std::string(symbol), ink, weight));
}

}  // namespace orvel::orvel_design
