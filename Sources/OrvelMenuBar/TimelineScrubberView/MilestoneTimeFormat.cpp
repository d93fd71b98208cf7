/*
 * Writes a moment as localized text by turning its seconds into whole milliseconds and handing
 * them to a formatter kept with the format value. Both public methods go through one helper, which
 * chooses a slot by date style and fills it when first needed. These const calls fill shared state
 * without a lock.
 */
#include "OrvelMenuBar/TimelineScrubberView/MilestoneTimeFormat.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

#include "Platform/Unicode/DateFormat.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::orvel_menu_bar {

namespace unicode = platform::unicode;

namespace {

// The range of moments a calendar date is written for: about 274,000 years
// either side of 1970.
constexpr double milestoneMaxMillis = 8.64e15;

std::optional<std::int64_t> millisOf(sync_model::UnixTime moment) {
    if (!std::isfinite(moment.secondsSince1970)) return std::nullopt;
    const double millis = std::round(moment.secondsSince1970 * 1000.0);
    // Also catches a product that overflowed to infinity, so the cast below stays within range.
    if (!(std::fabs(millis) <= milestoneMaxMillis)) return std::nullopt;
    return static_cast<std::int64_t>(millis);
}

}  // namespace

// The two formatters, each made at its first use; none when the locale or
// the zone cannot be used.
struct MilestoneTimeFormat::Formatters {
    // The outer optional is empty until a first try; a null pointer inside it records a failed
    // one, so failure isn't retried on each call.
    std::optional<std::unique_ptr<unicode::DateTimeFormatter>> time;
    std::optional<std::unique_ptr<unicode::DateTimeFormatter>> dateAndTime;
};

namespace {

std::string written(const MilestoneTimeFormat& format, sync_model::UnixTime moment, unicode::DateTimeStyle date) {
    const auto millis = millisOf(moment);
    if (!millis) return {};
    if (!format.formatters) format.formatters = std::make_shared<MilestoneTimeFormat::Formatters>();
    auto& slot = date == unicode::DateTimeStyle::none ? format.formatters->time : format.formatters->dateAndTime;
    if (!slot) {
        try {
            // The names are read only here: changing them later doesn't affect a slot already
            // filled.
            slot = std::make_unique<unicode::DateTimeFormatter>(date, unicode::DateTimeStyle::shortStyle,
                                                                format.timeZoneId, format.localeName);
        } catch (const unicode::UnicodeError&) {
            slot = std::unique_ptr<unicode::DateTimeFormatter>();
        }
    }
    return *slot ? (*slot)->format(*millis) : std::string();
}

}  // namespace

std::string MilestoneTimeFormat::time(sync_model::UnixTime moment) const {
    return written(*this, moment, unicode::DateTimeStyle::none);
}

std::string MilestoneTimeFormat::dateAndTime(sync_model::UnixTime moment) const {
    return written(*this, moment, unicode::DateTimeStyle::medium);
}

}  // namespace orvel::orvel_menu_bar
