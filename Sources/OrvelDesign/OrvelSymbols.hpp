#pragma once

#include <string_view>

#include "OrvelSyncModel/Presentation/MenuBarReducer.hpp"

namespace orvel::orvel_design {

// The symbol names the views share (SymbolImages turns a name into an
// image). A screen that shows a symbol of its own names it itself.
struct OrvelSymbols {
    OrvelSymbols() = delete;
    static constexpr std::string_view upload = "arrow.up.circle";
    static constexpr std::string_view download = "arrow.down.circle";
    static constexpr std::string_view clock = "clock";
    static constexpr std::string_view restore = "arrow.uturn.backward.circle";
    static constexpr std::string_view transferHistory = "clock.arrow.circlepath";
    static constexpr std::string_view restored = "clock.badge.checkmark";
    static constexpr std::string_view panel = "gearshape";
    static constexpr std::string_view repoSettings = "slider.horizontal.3";
    static constexpr std::string_view syncNow = "arrow.clockwise";
    static constexpr std::string_view reconnect = "arrow.triangle.2.circlepath";
    static constexpr std::string_view freeUpSpace = "externaldrive.badge.minus";
    static constexpr std::string_view folder = "folder";
    static constexpr std::string_view search = "magnifyingglass";
    static constexpr std::string_view teams = "person.2";
    static constexpr std::string_view attention = "exclamationmark.triangle.fill";
    static constexpr std::string_view info = "info.circle";
    static constexpr std::string_view synced = "checkmark.circle";

    // Other names of three of the symbols above, as the dropdown's views
    // call them.
    static constexpr std::string_view history = transferHistory;
    static constexpr std::string_view warning = attention;
    static constexpr std::string_view settings = repoSettings;

    // A transfer up: upload, down: download (whatever its progress);
    // attention (whatever its reason): attention; idle: synced.
    static std::string_view menuBarIcon(const sync_model::MenuBarIconState& state);
};

}  // namespace orvel::orvel_design
