/*
 * Builds the identifier of a history entry and recognises the errors by which a worker says it
 * does not offer a request.
 */
#include "OrvelSyncModel/ActivityHistory.hpp"

#include <charconv>
#include <cmath>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"

namespace orvel::sync_model {
namespace {

// The platform's own double description: the shortest digits that read back
// as the same double, positional with at least one fractional digit
// ("1700000000.0", "1.25") from 0.0001 up to 2^54, exponential outside
// ("1e-05", "3e+20").
std::string shortestDouble(double value) {
    char buffer[64];
    const double magnitude = std::fabs(value);
    const bool positional = value == 0 || !std::isfinite(value) ||
                            (magnitude >= 0.0001 && magnitude <= 18014398509481984.0);
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   positional ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // 1700000000 is written as "1700000000" and gains ".0" here, while 1.25 already has its point.
    // The finite test keeps the suffix off "inf" and "nan".
    if (positional && std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string ActivityHistoryEntry::id() const {
    return repo + "#" + std::string(rawValue(event.direction)) + "@" + shortestDouble(event.at.secondsSince1970);
}

bool isDaemonUnsupportedError(const std::exception& error) noexcept {
    if (const auto* e = dynamic_cast<const DaemonError*>(&error)) {
        return e->errorCase() == DaemonError::Case::unsupported;
    }
    if (const auto* e = dynamic_cast<const DaemonProtocolError*>(&error)) {
        // The text counts only for an error reported by the worker; other protocol errors are
        // refused whatever their text says.
        if (e->errorCase() != DaemonProtocolError::Case::daemonError) return false;
        const std::string& text = e->text();
        // rfind from position 0 is a prefix test: "unsupported call" matches, "call unsupported"
        // does not.
        return text.find("unknown_method") != std::string::npos || text.rfind("unsupported", 0) == 0;
    }
    return false;
}

}  // namespace orvel::sync_model
