#pragma once

#include <QFont>

#include <functional>
#include <memory>

#include "OrvelFileProviderUI/FileProviderUIPreparedState.hpp"

class QWidget;

namespace orvel::orvel_file_provider_ui {

// The action's sheet for a prepared state: a plain view 440 wide and at
// least 190 high (higher when its text needs it), and inside it, 24 from
// its leading, trailing and top edges and at least 24 from its bottom, a
// leading-aligned column, 10 apart, of
//   "title"         the title on one line, bold, 15 points where body text
//                   is 13 (scaled to the application's font);
//   "detail"        the detail, wrapping at words;
//   "selectedItem"  only with an item: "Selected item: " and the item,
//                   wrapping at words, in the secondary label colour;
//   "close"         a push button "Close", which calls `close`; it has the
//                   keyboard focus when the sheet is shown, and is the
//                   sheet's default: Return and Enter press it too.
// Texts are shown as written, never as markup; a word too long for a line
// is broken where it must.
struct ConflictResolveSheet {
    ConflictResolveSheet() = delete;

    static constexpr int width = 440;
    static constexpr int minimumHeight = 190;
    static constexpr int inset = 24;
    static constexpr int spacing = 10;
    // The title's size against the system's body size.
    static constexpr double titlePoints = 15;
    static constexpr double bodyPoints = 13;

    static std::unique_ptr<QWidget> make(const FileProviderUIPreparedState& state, std::function<void()> close);

    // The title's font, from the application's.
    static QFont titleFont();
};

}  // namespace orvel::orvel_file_provider_ui
