#pragma once

namespace orvel::orvel_design {

// The spacing steps of the views, in points (device-independent pixels).
struct OrvelSpacing {
    OrvelSpacing() = delete;
    static constexpr double hairline = 1;  // the smallest gap
    static constexpr double xxs = 2;
    static constexpr double xs = 4;
    static constexpr double s = 6;
    static constexpr double m = 8;
    static constexpr double l = 12;
    static constexpr double xl = 16;
};

}  // namespace orvel::orvel_design
