#pragma once

#include <memory>
#include <string>

#include "OrvelSyncModel/UnixTime.hpp"

namespace orvel::orvel_menu_bar {

// How the timeline writes a milestone's moment: in a locale's short time
// style, alone or after its medium date style, on the wall clock of a time
// zone. Both are given (a locale name such as "en_US" and a time zone name
// such as "UTC"), so a caller or a test can fix them; empty names mean the
// process's own locale and zone, which `system()` uses.
//
// The formatters are made at a value's first use and kept; copies made
// after it share them. Main thread only.
struct MilestoneTimeFormat {
    std::string localeName;
    std::string timeZoneId;

    static MilestoneTimeFormat system() { return {}; }

    // The time of day ("10:13 PM" in en_US).
    std::string time(sync_model::UnixTime moment) const;
    // The medium date and the time ("Nov 14, 2023, 10:13 PM" in en_US).
    std::string dateAndTime(sync_model::UnixTime moment) const;
    // Both are empty for a moment that is no number or that no calendar
    // date holds, and when the locale or the zone cannot be used.

    struct Formatters;
    mutable std::shared_ptr<Formatters> formatters = nullptr;
};

}  // namespace orvel::orvel_menu_bar
