/*
 * Supplies the timeline views with colours, fonts and one column width. A colour travels as a bare
 * role and becomes a QColor only when a caller resolves it against a palette. A text style is
 * asked for through Type directly, or kept as an enum value that the free functions name() and
 * font() translate later. Only the title font is built here, from the application font; the other
 * five are passed on from OrvelType.
 */
#pragma once

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>

#include <string_view>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"

namespace orvel::orvel_menu_bar::scrubber_tokens {

// The colour roles the timeline views paint with, each resolved against the
// palette it is painted with, so the views follow the window's light or
// dark look. `live` and `success` are the same green, yet two roles.
class Color {
public:
    enum class Role { accent, critical, success, live, secondaryText, primaryText };

    constexpr explicit Color(Role role) noexcept : role_(role) {}
    constexpr Role role() const noexcept { return role_; }

    // Each return is a string literal, so the view stays valid after the Color itself is gone.
    std::string_view name() const noexcept {
        switch (role_) {
            case Role::accent: return "accent";
            case Role::critical: return "critical";
            case Role::success: return "success";
            case Role::live: return "live";
            case Role::secondaryText: return "secondaryText";
            case Role::primaryText: return "primaryText";
        }
        // Reached only when role_ holds a value outside the enum, as after a cast. With no default
        // label, a compiler that checks switches can point out a new role that lacks a case.
        return "primaryText";
    }

    QColor resolved(const QPalette& palette) const {
        switch (role_) {
            case Role::accent: return orvel_design::OrvelColors::systemBlue();
            case Role::critical: return orvel_design::OrvelColors::systemRed();
            case Role::success:
            case Role::live: return orvel_design::OrvelColors::systemGreen();
            case Role::secondaryText: {
                QColor text = palette.color(QPalette::WindowText);
                // Scales the palette's own alpha instead of replacing it: opaque text at 1.0
                // becomes 0.55, and text already at 0.8 becomes 0.44.
                text.setAlphaF(text.alphaF() * 0.55f);
                return text;
            }
            case Role::primaryText: break;
        }
        return palette.color(QPalette::WindowText);
    }
    // Takes the application-wide palette, so a widget with a palette of its own must pass that one
    // to the other overload to match its surroundings.
    QColor resolved() const { return resolved(QApplication::palette()); }

    // Compares roles, not painted colours: success and live differ although both resolve to the
    // same green.
    friend constexpr bool operator==(Color, Color) noexcept = default;

private:
    Role role_;
};

struct Colors {
    Colors() = delete;
    static constexpr Color accent{Color::Role::accent};
    static constexpr Color critical{Color::Role::critical};
    static constexpr Color success{Color::Role::success};
    static constexpr Color live{Color::Role::live};
    static constexpr Color secondaryText{Color::Role::secondaryText};
    static constexpr Color primaryText{Color::Role::primaryText};
};

// The text styles, by name.
struct Type {
    Type() = delete;
    static const QFont& title() {
        // Built on the first call and kept until the program ends, so a later change of the
        // application font does not reach it.
        static const QFont font = [] {
            QFont f = QApplication::font();
            // Qt reports a point size of -1 for a font sized in pixels. Such a font counts as 10
            // points and gives a 13 point title, while a 9 point font gives 12.
            const double points = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
            f.setPointSizeF(points + 3.0);
            f.setWeight(QFont::DemiBold);
            return f;
        }();
        return font;
    }
    static const QFont& headline() { return orvel_design::OrvelType::headline(); }
    static const QFont& body() { return orvel_design::OrvelType::body(); }
    static const QFont& caption() { return orvel_design::OrvelType::caption(); }
    static const QFont& caption2() { return orvel_design::OrvelType::caption2(); }
    static const QFont& monoCaption() { return orvel_design::OrvelType::monospacedCaption(); }
};

// The text styles by name, for the views that record which one a text uses.
enum class TextStyle { title, headline, body, caption, caption2, monoCaption };

inline std::string_view name(TextStyle style) noexcept {
    switch (style) {
        case TextStyle::title: return "title";
        case TextStyle::headline: return "headline";
        case TextStyle::body: return "body";
        case TextStyle::caption: return "caption";
        case TextStyle::caption2: return "caption2";
        case TextStyle::monoCaption: return "monoCaption";
    }
    return "body";
}

inline const QFont& font(TextStyle style) {
    switch (style) {
        case TextStyle::title: return Type::title();
        case TextStyle::headline: return Type::headline();
        case TextStyle::body: return Type::body();
        case TextStyle::caption: return Type::caption();
        case TextStyle::caption2: return Type::caption2();
        case TextStyle::monoCaption: return Type::monoCaption();
    }
    return Type::body();
}

// The leading icon column of list rows.
inline constexpr int rowIconWidth = 18;

}  // namespace orvel::orvel_menu_bar::scrubber_tokens
