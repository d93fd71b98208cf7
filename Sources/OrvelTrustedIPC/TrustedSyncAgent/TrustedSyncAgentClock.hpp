#pragma once

#include <cstdint>
#include <memory>

#include "Platform/System/Clock.hpp"

namespace orvel::trusted_ipc {

// Where the sync-agent trust policy reads the time: milliseconds since
// 1970-01-01 UTC. Implementations are safe to call from any thread.
class TrustedSyncAgentClock {
public:
    virtual ~TrustedSyncAgentClock() = default;
    virtual std::int64_t nowMilliseconds() const = 0;
};

// The wall clock of a platform clock (the system's by default); 0 for any
// time before 1970-01-01T00:00:00.001Z.
class TrustedSyncSystemClock final : public TrustedSyncAgentClock {
public:
    explicit TrustedSyncSystemClock(std::shared_ptr<const platform::system::Clock> clock = nullptr);
    std::int64_t nowMilliseconds() const override;

private:
    std::shared_ptr<const platform::system::Clock> clock_;
};

// Always the same instant.
class TrustedSyncFixedClock final : public TrustedSyncAgentClock {
public:
    explicit TrustedSyncFixedClock(std::int64_t value) : value(value) {}
    std::int64_t nowMilliseconds() const override { return value; }

    const std::int64_t value;
};

}  // namespace orvel::trusted_ipc
