/*
 * Writes moments given in milliseconds since 1970 as text through ICU, either by an explicit
 * pattern or by a locale's own date and time styles. Both ways get their zone from zoneFor(),
 * which turns an unknown name into a UnicodeError. Patterns and zone names enter ICU's UTF-16
 * strings through icuText(), and results come back through utf8Of().
 */
#include "Platform/Unicode/DateFormat.hpp"

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::unicode {

namespace {

std::string utf8Of(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString icuText(std::string_view text) {
    // Checked first because fromUTF8() puts U+FFFD in place of ill-formed bytes instead of
    // reporting them. The limit counts bytes, lets exactly 4096 through and keeps the cast to
    // int32_t exact.
    if (!isValidUtf8(text) || text.size() > 4096) throw UnicodeError("the text is not a short UTF-8 text");
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// The zone named `timeZoneId`, or null when ICU does not know the name (ICU
// answers such names with its "unknown" zone instead of failing).
std::unique_ptr<icu::TimeZone> knownZone(std::string_view timeZoneId) {
    // These cases count as unknown names, so icuText() does not throw below and isKnownTimeZone()
    // can answer false.
    if (timeZoneId.empty() || !isValidUtf8(timeZoneId) || timeZoneId.size() > 256) return nullptr;
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icuText(timeZoneId)));
    if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
    return zone;
}

icu::DateFormat::EStyle icuStyle(DateTimeStyle style) {
    switch (style) {
        case DateTimeStyle::none: return icu::DateFormat::kNone;
        case DateTimeStyle::shortStyle: return icu::DateFormat::kShort;
        case DateTimeStyle::medium: return icu::DateFormat::kMedium;
        case DateTimeStyle::longStyle: return icu::DateFormat::kLong;
        case DateTimeStyle::full: return icu::DateFormat::kFull;
    }
    // Reached only by a value that is no enumerator, such as one cast from an integer; it is
    // treated like `none`.
    return icu::DateFormat::kNone;
}

// The zone to write in: the current one for an empty name.
std::unique_ptr<icu::TimeZone> zoneFor(std::string_view timeZoneId) {
    // Both branches must yield the same raw pointer type, hence the release(); a null from
    // knownZone() stays null and throws below.
    std::unique_ptr<icu::TimeZone> zone(timeZoneId.empty() ? icu::TimeZone::createDefault()
                                                           : knownZone(timeZoneId).release());
    if (!zone) throw UnicodeError("unknown time zone");
    return zone;
}

}  // namespace

std::string currentTimeZoneId() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    if (zone) zone->getID(id);
    return id.isEmpty() ? std::string("Etc/Unknown") : utf8Of(id);
}

bool isKnownTimeZone(std::string_view timeZoneId) { return knownZone(timeZoneId) != nullptr; }

std::string formatDate(std::int64_t millisSince1970, std::string_view pattern, std::string_view timeZoneId,
                       std::string_view localeName) {
    // The current zone is whatever ICU finds, even its "unknown" zone (which
    // keeps UTC): formatting in it never fails.
    std::unique_ptr<icu::TimeZone> zone = zoneFor(timeZoneId);
    UErrorCode status = U_ZERO_ERROR;
    // Copied into a std::string because ICU wants a terminated name and a string_view need not end
    // in a zero byte.
    const icu::Locale locale = icu::Locale::createFromName(std::string(localeName).c_str());
    icu::SimpleDateFormat format(icuText(pattern), locale, status);
    if (U_FAILURE(status)) throw UnicodeError(std::string("date pattern: ") + u_errorName(status));
    // ICU takes ownership here. The release waits until the status check has passed, so that a
    // throw before it still frees the zone.
    format.adoptTimeZone(zone.release());
    icu::UnicodeString out;
    // UDate also counts milliseconds since 1970, as a double, so nothing is scaled: 0 with the
    // pattern "HH:mm" in "GMT+05:30" gives "05:30".
    format.format(static_cast<UDate>(millisSince1970), out);
    return utf8Of(out);
}

struct DateTimeFormatter::Icu {
    std::unique_ptr<icu::DateFormat> format;
};

DateTimeFormatter::DateTimeFormatter(DateTimeStyle dateStyle, DateTimeStyle timeStyle, std::string_view timeZoneId,
                                     std::string_view localeName)
    : icu_(std::make_unique<Icu>()) {
    if (dateStyle == DateTimeStyle::none && timeStyle == DateTimeStyle::none) return;
    std::unique_ptr<icu::TimeZone> zone = zoneFor(timeZoneId);
    if (!isValidUtf8(localeName) || localeName.size() > 256) throw UnicodeError("locale name");
    const icu::Locale locale =
        localeName.empty() ? icu::Locale::getDefault() : icu::Locale::createFromName(std::string(localeName).c_str());
    icu_->format.reset(icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), locale));
    // This ICU factory has no status argument and reports failure by a null pointer.
    if (!icu_->format) throw UnicodeError("no date format for the locale");
    // Until it is given a zone, a new format writes in the default one.
    icu_->format->adoptTimeZone(zone.release());
}

// Defined here, where Icu is complete, since the unique_ptr must be able to delete it.
DateTimeFormatter::~DateTimeFormatter() = default;

std::string DateTimeFormatter::format(std::int64_t millisSince1970) const {
    // Null only when both styles were `none`; the constructor throws whenever it fails to get a
    // format.
    if (!icu_->format) return {};
    icu::UnicodeString out;
    icu_->format->format(static_cast<UDate>(millisSince1970), out);
    return utf8Of(out);
}

std::string formatDateTime(std::int64_t millisSince1970, DateTimeStyle dateStyle, DateTimeStyle timeStyle,
                           std::string_view timeZoneId, std::string_view localeName) {
    return DateTimeFormatter(dateStyle, timeStyle, timeZoneId, localeName).format(millisSince1970);
}

}  // namespace orvel::platform::unicode
