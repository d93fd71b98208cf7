/*
 * Checks how DisplayTime writes one instant as a short time and as a medium date with a short
 * time, across several locales and fixed offsets, and that a number of seconds no date can hold
 * gives empty text. Every DisplayTime is built by one helper, and results are compared as whole
 * UTF-8 strings.
 */
#include <gtest/gtest.h>

#include <QLocale>
#include <QTimeZone>

#include <cmath>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/DisplayTime.hpp"

namespace display_time_tests {

using orvel::orvel_menu_bar::DisplayTime;
namespace sm = orvel::sync_model;

// Tuesday 14 November 2023, 15:05:00 UTC.
constexpr sm::UnixTime afternoon{1'699'974'300};

// The offset counts seconds east of UTC, so places to the west are negative. A fixed offset has no
// daylight saving: 3600 turns 15:05 into 16:05 on any date.
DisplayTime in(QLocale::Language language, QLocale::Territory territory, int offsetSeconds = 0) {
    return {QLocale(language, territory), offsetSeconds == 0 ? QTimeZone::utc() : QTimeZone(offsetSeconds)};
}

TEST(DisplayTime, WritesTheLocalesShortTimeAndMediumDateInItsZone) {
    struct Case {
        const char* name;
        DisplayTime time;
        std::string shortTime;
        std::string mediumDateShortTime;
    };
    const std::vector<Case> cases = {
        {"US English, UTC", in(QLocale::English, QLocale::UnitedStates), "3:05 PM", "Nov 14, 2023, 3:05 PM"},
        {"British English, UTC", in(QLocale::English, QLocale::UnitedKingdom), "15:05", "14 Nov 2023, 15:05"},
        {"German, an hour east", in(QLocale::German, QLocale::Germany, 3600), "16:05", "14. Nov. 2023, 16:05"},
        {"the next day ten hours east", in(QLocale::English, QLocale::UnitedKingdom, 36000), "01:05",
         "15 Nov 2023, 01:05"},
        {"the day before nine hours west", in(QLocale::English, QLocale::UnitedStates, -9 * 3600), "6:05 AM",
         "Nov 14, 2023, 6:05 AM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.time.shortTime(afternoon).toStdString(), c.shortTime);
        EXPECT_EQ(c.time.mediumDateShortTime(afternoon).toStdString(), c.mediumDateShortTime);
    }
}

TEST(DisplayTime, ATimeNoDateCanHoldWritesNothing) {
    const DisplayTime time = in(QLocale::English, QLocale::UnitedStates);
    // 9.0e15 seconds is 9.0e18 milliseconds, still below the signed 64-bit limit of about 9.22e18,
    // so a check for overflow alone would let it through.
    for (const double seconds : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300, 9.0e15}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(time.shortTime(sm::UnixTime{seconds}).toStdString(), "");
        EXPECT_EQ(time.mediumDateShortTime(sm::UnixTime{seconds}).toStdString(), "");
    }
}

}  // namespace display_time_tests
