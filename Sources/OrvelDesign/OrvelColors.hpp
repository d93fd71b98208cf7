#pragma once

#include <QColor>

#include "OrvelSyncModel/RepoStatus.hpp"
#include "OrvelSyncModel/SyncActivity.hpp"

namespace orvel::orvel_design {

// The colours of the views, each over a system colour of the palette the
// application runs with (fixed values where a palette has no such role).
struct OrvelColors {
    OrvelColors() = delete;
    // neutral green, info blue, warning orange, critical red, muted the
    // secondary label colour.
    static QColor status(sync_model::StatusColorHint hint);
    // up teal, down blue.
    static QColor direction(sync_model::SyncDirection direction);
    static QColor conflict();           // red
    static QColor onboardingDone();     // green
    static QColor secondaryLabel();     // open onboarding steps, the search symbol, muted texts
    static QColor menuBarTrack();       // the secondary label colour at opacity 0.35
    static QColor menuBarFill();        // blue

    static QColor systemGreen();
    static QColor systemBlue();
    static QColor systemTeal();
    static QColor systemOrange();
    static QColor systemRed();
};

}  // namespace orvel::orvel_design
