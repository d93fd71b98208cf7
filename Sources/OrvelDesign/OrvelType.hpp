#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvel::orvel_design {

// The text styles of the views. Every style is made from the application's
// font (the monospaced ones from the platform's fixed font, set in a family
// of fixed pitch on this machine: MonospacedFamily) by one table of sizes
// relative to it, once on first use, and then shared: call them after the
// application exists, on the main thread.
struct OrvelType {
    OrvelType() = delete;

    enum class Style : std::uint8_t { title, headline, body, caption, caption2, monoCaption, monoBody };

    // One row of the table: how a style is made.
    struct Spec {
        Style style;
        std::string_view name;
        // Points added to the application font's size (0 with a
        // proportional font: its size as it is).
        double pointsFromBody;
        // The style is never set smaller than this.
        double minimumPoints;
        // The weight, or the font's own.
        std::optional<QFont::Weight> weight;
        // From the platform's fixed font rather than the application's.
        bool monospaced;
    };

    // The size of a font given in pixels, or in no unit, taken as its
    // point size when a style is made from it.
    static constexpr double fallbackBodyPoints = 10.0;

    static constexpr std::array<Spec, 7> table = {{
        {Style::title, "title", 3.0, 8.0, QFont::DemiBold, false},
        {Style::headline, "headline", 0.0, 0.0, QFont::DemiBold, false},
        {Style::body, "body", 0.0, 0.0, std::nullopt, false},
        {Style::caption, "caption", -1.5, 7.0, std::nullopt, false},
        {Style::caption2, "caption2", -2.5, 6.5, std::nullopt, false},
        {Style::monoCaption, "monoCaption", -1.5, 7.0, std::nullopt, true},
        {Style::monoBody, "monoBody", 0.0, 0.0, std::nullopt, true},
    }};

    static constexpr const Spec& spec(Style style) { return table[static_cast<std::size_t>(style)]; }

    // The style as the table makes it from these two fonts (no caching).
    static QFont make(Style style, const QFont& applicationFont, const QFont& fixedFont);

    // The style made from the application's font and the platform's fixed
    // font, once, on first use.
    static const QFont& font(Style style);

    static const QFont& title();        // semibold, larger than body
    static const QFont& headline();     // body size, semibold
    static const QFont& body();         // the application's font
    static const QFont& caption();      // smaller than body
    static const QFont& caption2();     // smaller than caption
    static const QFont& monoCaption();  // caption size, fixed pitch (paths, codes, diff lines)
    static const QFont& monoBody();     // body size, fixed pitch (recovery keys)
    // The same font as monoCaption.
    static const QFont& monospacedCaption() { return monoCaption(); }
};

// `metrics.elidedText(text, mode, width)` that never cuts a character in two:
// Qt's cut can fall inside a surrogate pair (a supplementary character
// joined to the next one, as in some emoji sequences); the half it leaves
// goes with the rest of that character.
QString elidedText(const QFontMetrics& metrics, const QString& text, Qt::TextElideMode mode, int width);

// How far below the font's descent a glyph that hangs below the baseline
// (an underscore, a descender) draws, in pixel rows: at some sizes a font
// draws the underscore one row past its descent, where a box as tall as the
// ascent and descent cuts it off.
int inkBelowDescent(const QFontMetrics& metrics);
// The height of a row holding one line of text drawn centred in it: the
// ascent and the descent, and room on both sides for what hangs below the
// descent, so that centring keeps it.
int textLineHeight(const QFontMetrics& metrics);

// `text` with each U+009C STRING TERMINATOR replaced by U+FFFD. Qt's text
// layout takes one for the separator of a text's length variants and draws
// only the text before the first (in labels, buttons, painted and elided
// text), so a text from outside holding one would hide the rest of itself
// and of any sentence around it.
QString withoutStringTerminators(QString text);

// The text drawn for a text from outside: withoutStringTerminators, and, when
// it holds right-to-left text or directional formatting characters, set
// apart as a directional isolate (sync_model::DirectionalIsolation), so that
// a U+202E in a name reorders neither the rest of its label nor the text
// drawn around it. Not for a field the user edits: what is drawn there is
// read back.
QString shownWhole(QString text);

}  // namespace orvel::orvel_design
