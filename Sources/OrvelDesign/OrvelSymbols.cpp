/*
 * Picks the menu-bar symbol from the icon's state, reading the direction for transfers alone and
 * falling back to the idle symbol for an unlisted state.
 */
#include "OrvelDesign/OrvelSymbols.hpp"

namespace orvel::orvel_design {

std::string_view OrvelSymbols::menuBarIcon(const sync_model::MenuBarIconState& state) {
    switch (state.stateCase()) {
        case sync_model::MenuBarIconState::Case::transfer:
            return state.direction() == sync_model::SyncDirection::down ? download : upload;
        case sync_model::MenuBarIconState::Case::attention: return attention;
        case sync_model::MenuBarIconState::Case::idle: return synced;
    }
    return synced;
}

}  // namespace orvel::orvel_design
