/*
 * Turns a transfer's state and the current time into the symbol, text and spoken label that show
 * it. A transfer under way takes precedence over the last finished one. Both paths count files
 * through fileCount and take their times from wholeSeconds, which makes any pair of times a
 * defined integer before the formatting divides it.
 */
#include "OrvelSyncModel/SyncActivity.hpp"

#include <cmath>
#include <limits>

namespace orvel::sync_model {
namespace {

// Seconds from `from` to `to`, truncated toward zero. An interval beyond the
// 64-bit range (far-apart or infinite times) is held at the nearest end and a
// NaN one reads as 0, so the conversion is always defined.
std::int64_t wholeSeconds(UnixTime from, UnixTime to) noexcept {
    const double interval = to.secondsSince1970 - from.secondsSince1970;
    if (std::isnan(interval)) return 0;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // 2^63 itself does not fit the signed type, so it is clamped here, while -2^63 does fit and
    // passes the next test.
    if (interval >= limit) return std::numeric_limits<std::int64_t>::max();
    if (interval < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(interval);
}

constexpr std::string_view ellipsis = "\u2026";
constexpr std::string_view middleDot = " \u00B7 ";

}  // namespace

std::string SyncActivity::fileCount(std::int64_t count) {
    if (count == 1) return "1 file";
    return std::to_string(count) + " files";
}

std::string SyncActivity::elapsed(UnixTime from, UnixTime to) {
    std::int64_t s = wholeSeconds(from, to);
    // A start later than `to`, as after a clock change, shows as "0s".
    if (s < 0) s = 0;
    if (s < 60) return std::to_string(s) + "s";
    // 125 seconds give 125 / 60 = 2 and 125 % 60 = 5, so "2m 5s"; 3725 give "62m 5s".
    return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
}

std::string SyncActivity::ago(UnixTime from, UnixTime to) {
    const std::int64_t s = wholeSeconds(from, to);
    // Negative intervals land here too, so no clamp is needed. Later units round down: 7199
    // seconds read "1h ago".
    if (s < 5) return "just now";
    if (s < 60) return std::to_string(s) + "s ago";
    if (s < 3600) return std::to_string(s / 60) + "m ago";
    if (s < 86400) return std::to_string(s / 3600) + "h ago";
    return std::to_string(s / 86400) + "d ago";
}

std::optional<SyncActivity::Presentation> SyncActivity::presentation(UnixTime now) const {
    if (!direction) {
        if (!lastEvent) return std::nullopt;
        const SyncActivityEvent& event = *lastEvent;
        const bool sent = event.direction == SyncDirection::up;
        const std::string files = fileCount(event.files);
        const std::string when = ago(event.at, now);
        Presentation shown;
        shown.symbolName = "checkmark.circle";
        shown.text = std::string(sent ? "\u2191" : "\u2193") + " " + files + std::string(middleDot) + when;
        shown.accessibilityLabel = "Last sync: " + std::string(sent ? "sent" : "received") + " " + files + ", " + when + ".";
        return shown;
    }

    const std::optional<std::string> files = this->files ? std::optional<std::string>(fileCount(*this->files)) : std::nullopt;
    Presentation shown;
    // Direction is tested before phase, so a download reads "Pulling" in any phase.
    if (*direction == SyncDirection::down) {
        shown.text = files ? "Pulling " + *files + std::string(ellipsis) : "Pulling" + std::string(ellipsis);
    } else if (phase == Phase::pushing) {
        shown.text = files ? "Pushing " + *files + std::string(ellipsis) : "Pushing" + std::string(ellipsis);
    } else {
        // An upload that is scanning, or has no phase, shows no file count even when one is known.
        shown.text = "Saving changes" + std::string(ellipsis);
    }
    const std::optional<std::string> took = startedAt ? std::optional<std::string>(elapsed(*startedAt, now)) : std::nullopt;
    if (took) shown.text += std::string(middleDot) + *took;

    shown.accessibilityLabel = "Sync in progress: ";
    // Only the receiving label carries the count; without one it says "receiving files".
    shown.accessibilityLabel += *direction == SyncDirection::up ? "sending changes" : "receiving " + (files ? *files : "files");
    if (took) shown.accessibilityLabel += ", started " + *took + " ago";
    shown.accessibilityLabel += ".";
    shown.symbolName = *direction == SyncDirection::up ? "arrow.up.circle" : "arrow.down.circle";
    return shown;
}

}  // namespace orvel::sync_model
