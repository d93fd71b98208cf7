/*
 * Turns colour roles into concrete colours. A hue role goes through onWindow, which asks isDark
 * about the palette's window and picks one half of a Hue; the text roles start from the palette's
 * own text colour instead. The overload without a palette reads the application's palette at each
 * call, and the helpers for status, direction and the menu bar build on it. Their results are
 * plain values, so a caller that keeps one does not follow a later theme change.
 */
#include "OrvelDesign/OrvelColors.hpp"

#include <QApplication>

namespace orvel::orvel_design {

namespace {

// One hue as two opaque values; onWindow picks between them.
struct Hue {
    QRgb light;
    QRgb dark;
};

// The system hues on a light and on a dark window.
constexpr Hue teal{qRgb(0x30, 0xb0, 0xc7), qRgb(0x40, 0xc8, 0xe0)};
constexpr Hue blue{qRgb(0x00, 0x7a, 0xff), qRgb(0x0a, 0x84, 0xff)};
constexpr Hue orange{qRgb(0xff, 0x95, 0x00), qRgb(0xff, 0x9f, 0x0a)};
constexpr Hue red{qRgb(0xff, 0x3b, 0x30), qRgb(0xff, 0x45, 0x3a)};
constexpr Hue green{qRgb(0x34, 0xc7, 0x59), qRgb(0x30, 0xd1, 0x58)};
constexpr Hue yellow{qRgb(0xff, 0xcc, 0x00), qRgb(0xff, 0xd6, 0x0a)};

QColor onWindow(const Hue& hue, const QPalette& palette) {
    return QColor::fromRgb(OrvelColors::isDark(palette) ? hue.dark : hue.light);
}

}  // namespace

std::string_view OrvelColor::name() const noexcept {
    switch (role_) {
        case Role::upload: return "upload";
        case Role::accent: return "accent";
        case Role::warning: return "warning";
        case Role::critical: return "critical";
        case Role::success: return "success";
        case Role::attention: return "attention";
        case Role::live: return "live";
        case Role::secondaryText: return "secondaryText";
        case Role::primaryText: return "primaryText";
    }
    // Reached by a value outside the enumeration; resolved ends the same way, with the primary
    // text colour. The switches have no default label, so a compiler can warn when a new role is
    // left out.
    return "primaryText";
}

QColor OrvelColor::resolved(const QPalette& palette) const {
    switch (role_) {
        case Role::upload: return onWindow(teal, palette);
        case Role::accent: return onWindow(blue, palette);
        case Role::warning: return onWindow(orange, palette);
        case Role::critical: return onWindow(red, palette);
        case Role::success:
        case Role::live: return onWindow(green, palette);
        case Role::attention: return onWindow(yellow, palette);
        case Role::secondaryText: {
            QColor text = palette.color(QPalette::WindowText);
            // The opacity is multiplied in rather than set, so a text colour that is already
            // translucent stays proportionally so: alpha 0.8 becomes 0.8 * 0.55 = 0.44.
            text.setAlphaF(text.alphaF() * OrvelColors::secondaryTextOpacity);
            return text;
        }
        case Role::primaryText: break;
    }
    return palette.color(QPalette::WindowText);
}

QColor OrvelColor::resolved() const { return resolved(QApplication::palette()); }

OrvelColor OrvelColors::menuBarTint(const sync_model::MenuBarIconState& state) noexcept {
    switch (state.stateCase()) {
        // The direction is read in the transfer case alone, the one where it matters for the tint.
        case sync_model::MenuBarIconState::Case::transfer: return transferColor(state.direction());
        case sync_model::MenuBarIconState::Case::attention: return attention;
        case sync_model::MenuBarIconState::Case::idle: return secondaryText;
    }
    return secondaryText;
}

// The comparison is strict, so a lightness of exactly one half counts as light. A window of grey
// 30 has lightness 30 / 255, about 0.12, and is dark.
bool OrvelColors::isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

// These six skip the palette and give the light value even on a dark window, unlike the tokens of
// the same hue.
QColor OrvelColors::systemGreen() { return QColor::fromRgb(green.light); }
QColor OrvelColors::systemBlue() { return QColor::fromRgb(blue.light); }
QColor OrvelColors::systemTeal() { return QColor::fromRgb(teal.light); }
QColor OrvelColors::systemOrange() { return QColor::fromRgb(orange.light); }
QColor OrvelColors::systemRed() { return QColor::fromRgb(red.light); }
QColor OrvelColors::systemYellow() { return QColor::fromRgb(yellow.light); }

QColor OrvelColors::status(sync_model::StatusColorHint hint) { return color(hint).resolved(); }
QColor OrvelColors::direction(sync_model::SyncDirection direction) { return transferColor(direction).resolved(); }
QColor OrvelColors::conflict() { return critical.resolved(); }
QColor OrvelColors::onboardingDone() { return success.resolved(); }
QColor OrvelColors::secondaryLabel() { return secondaryText.resolved(); }

QColor OrvelColors::menuBarTrack() {
    QColor track = secondaryLabel();
    // This scales the opacity the secondary colour already has: with opaque palette text the track
    // ends at 0.55 * 0.35, about 0.19.
    track.setAlphaF(track.alphaF() * 0.35f);
    return track;
}

QColor OrvelColors::menuBarFill() { return accent.resolved(); }

}  // namespace orvel::orvel_design
