#pragma once

#include <cstdint>

namespace orvel::trusted_ipc {

// The kernel facts of a connected peer process.
struct TrustedXPCPeerFacts {
    std::int32_t auditSessionIdentifier = 0;
    std::uint32_t effectiveUserIdentifier = 0;
    std::uint32_t effectiveGroupIdentifier = 0;
    std::int32_t processIdentifier = 0;

    // A real process (pid 1 or more) with real user and group identifiers;
    // the audit session is never tested.
    bool isValid() const noexcept {
        return processIdentifier >= 1 && effectiveUserIdentifier != 0xffffffffu &&
               effectiveGroupIdentifier != 0xffffffffu;
    }
    friend bool operator==(const TrustedXPCPeerFacts&, const TrustedXPCPeerFacts&) = default;
};

}  // namespace orvel::trusted_ipc
