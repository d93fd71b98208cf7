#pragma once

#include <QColor>
#include <QPalette>

#include <array>
#include <cstdint>
#include <string_view>

#include "OrvelSyncModel/Presentation/MenuBarReducer.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/SyncActivity.hpp"

namespace orvel::orvel_design {

// A colour of the views, named by its role. A token is an identity, not a
// value: it takes its value when it is painted, from the palette it is
// painted with, so a view follows a light or dark theme without being
// rebuilt. Two roles of the same hue stay two tokens (`live` and `success`
// are both green, yet different tokens).
class OrvelColor {
public:
    enum class Role : std::uint8_t {
        upload,
        accent,
        warning,
        critical,
        success,
        attention,
        live,
        secondaryText,
        primaryText,
    };

    constexpr explicit OrvelColor(Role role) noexcept : role_(role) {}

    constexpr Role role() const noexcept { return role_; }
    // The token's name: "upload", "accent", ..., "primaryText".
    std::string_view name() const noexcept;

    // The value on a window of `palette`: the hue roles take their light or
    // dark value by the window's lightness, the text roles the palette's own
    // text colour (the secondary one softened). Any thread.
    QColor resolved(const QPalette& palette) const;
    // The value on a window of the application's palette. Main thread.
    QColor resolved() const;

    friend constexpr bool operator==(OrvelColor, OrvelColor) noexcept = default;

private:
    Role role_;
};

// The colour tokens of the views and the choice of a token for a status,
// a transfer direction and the menu-bar icon.
struct OrvelColors {
    OrvelColors() = delete;

    static constexpr OrvelColor upload{OrvelColor::Role::upload};        // teal: transfers going up
    static constexpr OrvelColor accent{OrvelColor::Role::accent};        // blue: info, transfers down, selection
    static constexpr OrvelColor warning{OrvelColor::Role::warning};      // orange: the warning hint
    static constexpr OrvelColor critical{OrvelColor::Role::critical};    // red: critical, deleted lines, errors
    static constexpr OrvelColor success{OrvelColor::Role::success};      // green: added lines, successful results
    static constexpr OrvelColor attention{OrvelColor::Role::attention};  // yellow: the menu-bar tint for attention
    static constexpr OrvelColor live{OrvelColor::Role::live};            // green: the neutral hint, live state
    static constexpr OrvelColor secondaryText{OrvelColor::Role::secondaryText};  // secondary texts and icons
    static constexpr OrvelColor primaryText{OrvelColor::Role::primaryText};      // primary texts

    // Every token, in the order above.
    static constexpr std::array<OrvelColor, 9> all = {upload,    accent, warning,       critical,   success,
                                                      attention, live,   secondaryText, primaryText};

    // How opaque the secondary text is over the palette's text colour.
    static constexpr float secondaryTextOpacity = 0.55f;

    // neutral: live, info: accent, warning: warning, critical: critical,
    // muted: secondaryText.
    static constexpr OrvelColor color(sync_model::StatusColorHint hint) noexcept {
        switch (hint) {
            case sync_model::StatusColorHint::neutral: return live;
            case sync_model::StatusColorHint::info: return accent;
            case sync_model::StatusColorHint::warning: return warning;
            case sync_model::StatusColorHint::critical: return critical;
            case sync_model::StatusColorHint::muted: return secondaryText;
        }
        return secondaryText;
    }
    // up: upload, down: accent.
    static constexpr OrvelColor transferColor(sync_model::SyncDirection direction) noexcept {
        return direction == sync_model::SyncDirection::up ? upload : accent;
    }
    // A transfer takes its direction's colour (whatever its progress),
    // attention (whatever its reason) the attention colour, idle the
    // secondary text colour.
    static OrvelColor menuBarTint(const sync_model::MenuBarIconState& state) noexcept;

    // Whether the palette's window is dark (its lightness below one half):
    // the hue tokens then take their dark values.
    static bool isDark(const QPalette& palette);

    // Resolved values over the application's palette, for the views that
    // set a colour once (main thread).
    static QColor status(sync_model::StatusColorHint hint);           // color(hint)
    static QColor direction(sync_model::SyncDirection direction);     // transferColor(direction)
    static QColor conflict();                                          // critical
    static QColor onboardingDone();                                    // success
    static QColor secondaryLabel();                                    // secondaryText
    static QColor menuBarTrack();  // the secondary text colour at opacity 0.35
    static QColor menuBarFill();   // accent

    // The light values of the system hues.
    static QColor systemGreen();
    static QColor systemBlue();
    static QColor systemTeal();
    static QColor systemOrange();
    static QColor systemRed();
    static QColor systemYellow();
};

}  // namespace orvel::orvel_design
