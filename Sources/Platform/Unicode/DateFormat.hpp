#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvel::platform::unicode {

// The identifier of the process's current time zone (from TZ or the system
// setting, as ICU finds it), e.g. "Europe/Berlin"; "Etc/Unknown" when there
// is none.
std::string currentTimeZoneId();

// Whether ICU knows `timeZoneId` (an IANA name such as "Asia/Tokyo", or a
// fixed offset such as "GMT+05:30").
bool isKnownTimeZone(std::string_view timeZoneId);

// The point in time `millisSince1970` (UTC) as the wall clock of
// `timeZoneId` shows it (empty: the current zone), written with the Unicode
// date pattern `pattern` ("yyyy-MM-dd" gives "2026-12-17") in the locale
// `localeName`. Throws UnicodeError for an unknown time zone or a pattern ICU
// refuses.
std::string formatDate(std::int64_t millisSince1970, std::string_view pattern, std::string_view timeZoneId,
                       std::string_view localeName = "en_US_POSIX");

// The length of a date or a time as a locale writes it: `none` leaves that
// part out; the others are ICU's styles (in en_US: short "11/14/23" and
// "10:13 PM", medium "Nov 14, 2023" and "10:13:20 PM").
enum class DateTimeStyle { none, shortStyle, medium, longStyle, full };

// The point in time `millisSince1970` (UTC) on the wall clock of
// `timeZoneId` (empty: the current zone), its date written in `dateStyle`
// and its time in `timeStyle`, joined as the locale `localeName` joins them
// (empty: the process's default locale). Both styles `none` give an empty
// text. Throws UnicodeError for an unknown time zone or a locale ICU cannot
// format in.
std::string formatDateTime(std::int64_t millisSince1970, DateTimeStyle dateStyle, DateTimeStyle timeStyle,
                           std::string_view timeZoneId, std::string_view localeName = {});

// The same formatting made once and used for many moments: ICU's formatter
// is built when this is made (throwing as `formatDateTime` does) and kept.
// Not for several threads at once.
class DateTimeFormatter {
public:
    DateTimeFormatter(DateTimeStyle dateStyle, DateTimeStyle timeStyle, std::string_view timeZoneId,
                      std::string_view localeName = {});
    ~DateTimeFormatter();
    DateTimeFormatter(const DateTimeFormatter&) = delete;
    DateTimeFormatter& operator=(const DateTimeFormatter&) = delete;

    std::string format(std::int64_t millisSince1970) const;

private:
    struct Icu;
    std::unique_ptr<Icu> icu_;
};

}  // namespace orvel::platform::unicode
