#pragma once

#include <cstdint>

namespace orvel::platform::xpc {

// The kernel facts of the process at the other end of a connection. On Linux
// they come from SO_PEERCRED (pid, euid, egid), the peer's audit session and
// the start time of its pid when the connection was accepted (0: unknown),
// which tells the connecting process apart from a later one given its pid.
struct XpcConnectionFacts {
    std::int32_t auditSessionIdentifier = 0;
    std::uint32_t effectiveUserIdentifier = 0;
    std::uint32_t effectiveGroupIdentifier = 0;
    std::int32_t processIdentifier = 0;
    std::uint64_t processStartTime = 0;

    friend bool operator==(const XpcConnectionFacts&, const XpcConnectionFacts&) = default;
};

}  // namespace orvel::platform::xpc
