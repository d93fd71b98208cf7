#pragma once

#include <string_view>

#include "OrvelSyncModel/MenuBarReducer.hpp"

namespace orvel::orvel_design {

// The symbol names the views draw (SymbolImages turns a name into an image).
struct OrvelSymbols {
    OrvelSymbols() = delete;
    static constexpr std::string_view search = "magnifyingglass";
    static constexpr std::string_view folder = "folder";
    static constexpr std::string_view restore = "arrow.uturn.backward.circle";
    static constexpr std::string_view history = "clock.arrow.circlepath";
    static constexpr std::string_view upload = "arrow.up.circle";
    static constexpr std::string_view download = "arrow.down.circle";
    static constexpr std::string_view warning = "exclamationmark.triangle.fill";
    static constexpr std::string_view restored = "clock.badge.checkmark";
    static constexpr std::string_view settings = "slider.horizontal.3";
    static constexpr std::string_view info = "info.circle";

    // "arrow.down.circle" for a transfer down, "arrow.up.circle" for a
    // transfer up, "exclamationmark.triangle.fill" for attention,
    // "checkmark.circle" for idle.
    static std::string_view menuBarIcon(const sync_model::MenuBarIconState& state);
};

}  // namespace orvel::orvel_design
