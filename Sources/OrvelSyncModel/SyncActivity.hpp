#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/UnixTime.hpp"

namespace orvel::sync_model {

// Whether files are being sent (`up`) or received (`down`).
enum class SyncDirection { up, down };

constexpr std::string_view rawValue(SyncDirection d) noexcept { return d == SyncDirection::up ? "up" : "down"; }
constexpr std::optional<SyncDirection> syncDirectionFromRaw(std::string_view raw) noexcept {
    if (raw == "up") return SyncDirection::up;
    if (raw == "down") return SyncDirection::down;
    return std::nullopt;
}

// One finished transfer.
struct SyncActivityEvent {
    SyncDirection direction = SyncDirection::up;
    std::int64_t files = 0;
    std::int64_t ms = 0;  // duration in milliseconds
    UnixTime at;
    bool operator==(const SyncActivityEvent&) const = default;
};

// A project's transfer under way, or only the last finished one (then
// `direction` and the progress fields are absent).
struct SyncActivity {
    enum class Phase { scanning, pushing, pulling };

    std::optional<SyncDirection> direction;
    std::optional<Phase> phase;
    std::optional<std::int64_t> files;
    std::optional<std::int64_t> filesDone;
    std::optional<UnixTime> startedAt;
    std::optional<SyncActivityEvent> lastEvent;

    bool isActive() const noexcept { return direction.has_value(); }
    bool operator==(const SyncActivity&) const = default;

    // How a transfer is shown: symbol, short text, spoken label.
    struct Presentation {
        std::string symbolName;
        std::string text;
        std::string accessibilityLabel;
        bool operator==(const Presentation&) const = default;
    };

    // The transfer under way, else the last finished one; nothing when
    // neither is known.
    std::optional<Presentation> presentation(UnixTime now) const;

    // "1 file", else "<n> files".
    static std::string fileCount(std::int64_t count);
    // Whole seconds from `from` to `to`, at least 0: "42s", "2m 5s" (no hours).
    static std::string elapsed(UnixTime from, UnixTime to);
    // "just now" below 5 seconds (also when `from` is later), then "5s ago",
    // "1m ago", "1h ago", "1d ago".
    static std::string ago(UnixTime from, UnixTime to);
};

constexpr std::string_view rawValue(SyncActivity::Phase p) noexcept {
    switch (p) {
        case SyncActivity::Phase::scanning: return "scanning";
        case SyncActivity::Phase::pushing: return "pushing";
        case SyncActivity::Phase::pulling: return "pulling";
    }
    return "";
}
constexpr std::optional<SyncActivity::Phase> syncPhaseFromRaw(std::string_view raw) noexcept {
    if (raw == "scanning") return SyncActivity::Phase::scanning;
    if (raw == "pushing") return SyncActivity::Phase::pushing;
    if (raw == "pulling") return SyncActivity::Phase::pulling;
    return std::nullopt;
}

}  // namespace orvel::sync_model
