#pragma once

#include <QLocale>
#include <QString>
#include <QTimeZone>

#include "OrvelSyncModel/UnixTime.hpp"

namespace orvel::orvel_menu_bar {

// How the panels write a moment: in one locale's styles, in one time zone.
// Both are given, so a caller (or a test) can fix them; `system()` is the
// user's own.
struct DisplayTime {
    QLocale locale;
    QTimeZone zone;

    static DisplayTime system();

    // The time of day in the locale's short style, no date ("3:05 PM",
    // "15:05").
    QString shortTime(sync_model::UnixTime time) const;
    // The locale's medium date and short time ("Nov 14, 2023, 3:05 PM").
    QString mediumDateShortTime(sync_model::UnixTime time) const;
    // Both are empty for a time that is no number or that no date can hold.
};

}  // namespace orvel::orvel_menu_bar
