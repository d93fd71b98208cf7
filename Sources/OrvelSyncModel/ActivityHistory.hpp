#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "OrvelSyncModel/SyncActivity.hpp"

namespace orvel::sync_model {

// One finished transfer of one project ("activity.history").
struct ActivityHistoryEntry {
    std::string repo;
    SyncActivityEvent event;

    // repo + "#" + "up"/"down" + "@" + the event time in seconds, written as
    // the shortest exact decimal of the double (an integral value keeps ".0").
    std::string id() const;
    bool operator==(const ActivityHistoryEntry&) const = default;
};

// True when the error means that the worker does not offer the request yet:
// DaemonError::unsupported, or a worker error text that holds "unknown_method"
// anywhere or begins with "unsupported" (case-sensitive).
bool isDaemonUnsupportedError(const std::exception& error) noexcept;

struct ActivityHistory {
    ActivityHistory() = delete;
    // The largest limit one "activity.history" request sends.
    static constexpr std::int64_t wireCap = 200;
    static bool isOlderDaemon(const std::exception& error) noexcept { return isDaemonUnsupportedError(error); }
};

}  // namespace orvel::sync_model
