#pragma once

namespace orvel::orvel_design {

// The sizes the views share, in points (device-independent pixels).
struct OrvelMetrics {
    OrvelMetrics() = delete;
    // The status icons of the setup window and its permissions section.
    static constexpr double statusIconWidth = 22;
    // The menu-bar dropdown.
    static constexpr double dropdownWidth = 360;
    // The leading icon column of list rows (drive, project, search hit,
    // teams and timeline rows).
    static constexpr double rowIconWidth = 18;
    // The progress track under the menu-bar icon; its corners are rounded
    // with a radius of half its height.
    static constexpr double menuBarProgressWidth = 16;
    static constexpr double menuBarProgressHeight = 2;
    // The accent-coloured segment the track shows while the progress of a
    // transfer is unknown.
    static constexpr double menuBarProgressSegmentWidth = 5;
};

}  // namespace orvel::orvel_design
