#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/System/Scheduler.hpp"

namespace orvel::platform::system {

// A repeating timer on a scheduler: the handler runs at once (as soon as the
// scheduler runs due work) and then every `interval`. Runs never overlap:
// the next run is scheduled when the previous one has returned. Cancelling
// (or destroying) the timer stops it; a run already under way finishes.
class RepeatingTimer {
public:
    RepeatingTimer(std::shared_ptr<Scheduler> scheduler, std::chrono::nanoseconds interval,
                   std::function<void()> handler);
    // The first run comes `initialDelay` from now instead of at once.
    RepeatingTimer(std::shared_ptr<Scheduler> scheduler, std::chrono::nanoseconds initialDelay,
                   std::chrono::nanoseconds interval, std::function<void()> handler);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    // Idempotent; any thread.
    void cancel();
    bool isCancelled() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvel::platform::system
