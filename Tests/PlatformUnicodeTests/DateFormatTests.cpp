/*
 * Checks that moments given as milliseconds since 1970 in UTC are written as dates and times in a
 * named zone and locale. One group uses explicit patterns and the other uses locale styles,
 * through both a function and a reusable formatter. Unknown zones must raise an error, while an
 * empty zone name given to a formatting function means the current zone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Unicode/DateFormat.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::unicode {

TEST(DateFormatTest, DayIsTheInjectedZonesWallClockDay) {
    // The same moment can fall on different days. 23:30 UTC on 4 March is 08:30 on the 5th in
    // Tokyo (+9) and 15:30 on the 4th in Los Angeles (-8).
    struct Case {
        std::int64_t millis;
        const char* zone;
        const char* expected;
    };
    // 2026-03-04T23:30:00Z and 2024-01-01T00:00:00Z.
    const std::vector<Case> cases = {
        {1'772'667'000'000, "UTC", "2026-03-04"},
        {1'772'667'000'000, "Asia/Tokyo", "2026-03-05"},
        {1'772'667'000'000, "America/Los_Angeles", "2026-03-04"},
        {1'704'067'200'000, "UTC", "2024-01-01"},
        {1'704'067'200'000, "America/New_York", "2023-12-31"},
        {1'704'067'200'000, "GMT+05:30", "2024-01-01"},
        {0, "UTC", "1970-01-01"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatDate(c.millis, "yyyy-MM-dd", c.zone), c.expected) << c.zone;
}

TEST(DateFormatTest, UnknownZonesAreRefused) {
    EXPECT_TRUE(isKnownTimeZone("Europe/Berlin"));
    // An empty name is not a known zone, although formatDate accepts it below; a caller that
    // checks names first has to treat it separately.
    EXPECT_FALSE(isKnownTimeZone(""));
    EXPECT_FALSE(isKnownTimeZone("Mars/Olympus"));
    // This byte cannot occur in UTF-8, so the check must cope with ill-formed names and answer
    // false.
    EXPECT_FALSE(isKnownTimeZone("\xff"));
    EXPECT_THROW(formatDate(0, "yyyy-MM-dd", "Mars/Olympus"), UnicodeError);
    EXPECT_FALSE(currentTimeZoneId().empty());
    // The current zone always formats, whatever the system's setting.
    EXPECT_EQ(formatDate(1'704'067'200'000, "yyyy", "").size(), 4u);
}

TEST(DateFormatTest, StylesAreTheLocalesShortTimeAndMediumDateInTheZone) {
    // 2023-11-14T22:13:20Z.
    constexpr std::int64_t millis = 1'700'000'000'000;
    // 22:13 UTC is 07:13 the next day in Tokyo and 23:13 in Berlin, so the zone shifts the date as
    // well as the hour.
    struct Case {
        DateTimeStyle date;
        DateTimeStyle time;
        const char* zone;
        const char* locale;
        const char* expected;
    };
    // ICU writes a narrow no-break space before the day period in English.
    const std::vector<Case> cases = {
        {DateTimeStyle::none, DateTimeStyle::shortStyle, "UTC", "en_US", "10:13\u202fPM"},
        {DateTimeStyle::medium, DateTimeStyle::shortStyle, "UTC", "en_US", "Nov 14, 2023, 10:13\u202fPM"},
        {DateTimeStyle::medium, DateTimeStyle::shortStyle, "Asia/Tokyo", "en_US", "Nov 15, 2023, 7:13\u202fAM"},
        {DateTimeStyle::none, DateTimeStyle::shortStyle, "Europe/Berlin", "de_DE", "23:13"},
        {DateTimeStyle::medium, DateTimeStyle::shortStyle, "Europe/Berlin", "de_DE", "14.11.2023, 23:13"},
        {DateTimeStyle::medium, DateTimeStyle::none, "UTC", "en_GB", "14 Nov 2023"},
        {DateTimeStyle::none, DateTimeStyle::none, "UTC", "en_US", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatDateTime(millis, c.date, c.time, c.zone, c.locale), c.expected) << c.zone << " " << c.locale;
    }
    EXPECT_THROW(formatDateTime(millis, DateTimeStyle::medium, DateTimeStyle::shortStyle, "Mars/Olympus", "en_US"),
                 UnicodeError);
    // The current zone and the default locale always format.
    EXPECT_FALSE(formatDateTime(millis, DateTimeStyle::none, DateTimeStyle::shortStyle, "", "").empty());

    // A formatter made once writes every moment as the function does.
    const DateTimeFormatter kept(DateTimeStyle::medium, DateTimeStyle::shortStyle, "Asia/Tokyo", "en_US");
    // One object is used for all moments, so no call may affect the next. The negative value is
    // one day before 1970, and the last is an hour after the first.
    for (const std::int64_t moment : {millis, std::int64_t{0}, std::int64_t{-86'400'000}, millis + 3'600'000}) {
        EXPECT_EQ(kept.format(moment),
                  formatDateTime(moment, DateTimeStyle::medium, DateTimeStyle::shortStyle, "Asia/Tokyo", "en_US"));
    }
    EXPECT_EQ(DateTimeFormatter(DateTimeStyle::none, DateTimeStyle::none, "UTC", "en_US").format(millis), "");
    // The zone is checked on construction, so a formatter that exists needs no such check at each
    // use.
    EXPECT_THROW(DateTimeFormatter(DateTimeStyle::medium, DateTimeStyle::none, "Mars/Olympus", "en_US"), UnicodeError);
}

}  // namespace orvel::platform::unicode
