/*
 * Builds the restore intent for a selected milestone and the name of the checkpoint that goes with
 * it. `restoreIntent` decides whether there is anything to restore, then hands over to
 * `projectRestoreIntent`, which reads the clock and formats the name. `defaultCheckpointName` has
 * the signature of such a formatter and does its own calendar arithmetic.
 */
#include "OrvelSyncModel/Presentation/TimelineReducer.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace orvel::sync_model {
namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since 1970.
constexpr double kFirstSecond = -62'167'219'200.0;
constexpr double kLastSecond = 253'402'300'799.0;

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civilFromDays(std::int64_t days) noexcept {
    // Moves the origin to 0000-03-01. With years starting in March, the leap day falls at the end
    // of a year. Day 0 becomes 719468, which is era 4, day 135080 of that era.
    days += 719'468;
    // Division truncates toward zero, so negative counts are shifted first to round down: -1 gives
    // era -1, not 0.
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146'097);
    const std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. Day 0 has day-of-year 306, so `mp` is 10, which gives January
    // 1, and the year goes from 1969 to 1970.
    const std::uint64_t mp = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

std::string TimelineReducer::defaultCheckpointName(UnixTime time) {
    double seconds = std::floor(time.secondsSince1970);
    // NaN fails both comparisons below and would reach the integer cast, where the result is
    // undefined.
    if (std::isnan(seconds)) seconds = 0;
    if (seconds < kFirstSecond) seconds = kFirstSecond;
    if (seconds > kLastSecond) seconds = kLastSecond;
    const auto whole = static_cast<std::int64_t>(seconds);

    std::int64_t days = whole / 86'400;
    std::int64_t secondOfDay = whole % 86'400;
    // Times before 1970 leave a negative remainder. For -1 it becomes 86399 on day -1, which is
    // 1969-12-31T23:59:59Z.
    if (secondOfDay < 0) {
        secondOfDay += 86'400;
        days -= 1;
    }
    const CivilDate date = civilFromDays(days);
    const auto second = static_cast<unsigned>(secondOfDay);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02uZ", static_cast<int>(date.year), date.month,
                  date.day, second / 3'600, second / 60 % 60, second % 60);
    return std::string("before-restore @ ") + text;
}

RestoreIntent TimelineReducer::projectRestoreIntent(const std::string& repoID, const TimelineMilestone& target,
                                                    const CheckpointClock& checkpointClock,
                                                    const CheckpointNameFormatter& nameFormatter) {
    RestoreIntent intent;
    intent.repoID = repoID;
    intent.targetSnapshotID = target.snapshotID();
    intent.targetLabel = target.label();
    intent.presentCheckpointName = nameFormatter(checkpointClock());
    intent.selection = RestoreSelection::project();
    intent.willRemove = false;
    intent.confirmationName = std::nullopt;
    return intent;
}

std::optional<RestoreIntent> TimelineReducer::restoreIntent(const TimelineScrubberState& state,
                                                            const CheckpointClock& checkpointClock,
                                                            const CheckpointNameFormatter& nameFormatter) {
    if (state.isAtPresent()) return std::nullopt;
    const TimelineMilestone* target = state.selected();
    if (target == nullptr) return std::nullopt;
    return projectRestoreIntent(state.repoID(), *target, checkpointClock, nameFormatter);
}

}  // namespace orvel::sync_model
