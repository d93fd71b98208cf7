#pragma once

#include <QFont>

namespace orvel::orvel_design {

// The text styles of the views, each made once on first use from the
// application's font (so call them after the application exists, on the
// main thread).
struct OrvelType {
    OrvelType() = delete;
    static const QFont& headline();           // the headline style: body size, semibold
    static const QFont& body();               // the application's font
    static const QFont& caption();            // smaller than body
    static const QFont& caption2();           // smaller than caption
    static const QFont& monospacedCaption();  // caption size, fixed pitch
};

}  // namespace orvel::orvel_design
