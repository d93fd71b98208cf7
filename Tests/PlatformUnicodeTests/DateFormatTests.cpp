#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Unicode/DateFormat.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::unicode {

TEST(DateFormatTest, DayIsTheInjectedZonesWallClockDay) {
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
    EXPECT_FALSE(isKnownTimeZone(""));
    EXPECT_FALSE(isKnownTimeZone("Mars/Olympus"));
    EXPECT_FALSE(isKnownTimeZone("\xff"));
    EXPECT_THROW(formatDate(0, "yyyy-MM-dd", "Mars/Olympus"), UnicodeError);
    EXPECT_FALSE(currentTimeZoneId().empty());
    // The current zone always formats, whatever the system's setting.
    EXPECT_EQ(formatDate(1'704'067'200'000, "yyyy", "").size(), 4u);
}

}  // namespace orvel::platform::unicode
