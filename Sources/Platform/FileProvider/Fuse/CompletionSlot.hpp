#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/System/Clock.hpp"

namespace orvel::platform::file_provider::fuse {

// Where one extension completion lands while the host waits for it with a
// deadline on the injected monotonic clock. The state is shared with the
// delivering function, so a completion that arrives after the host gave up
// (or after the slot is gone) touches only that state: the waiter never sees
// it. The first such late completion goes to the late function given at
// construction (by default the discard function); a second delivery, late or
// not, goes to the discard function (which, for a fetch, removes the file the
// host would have taken over).
template <class T>
class CompletionSlot {
public:
    explicit CompletionSlot(std::function<void(T&)> discard = {}, std::function<void(T&)> late = {})
        : state_(std::make_shared<State>()) {
        state_->discard = std::move(discard);
        state_->late = std::move(late);
    }

    // The function to hand to the extension's completion.
    std::function<void(T)> deliverer() const {
        return [state = state_](T value) {
            enum class Fate { taken, late, ignored } fate = Fate::taken;
            {
                std::lock_guard lock(state->mutex);
                if (state->value || state->lateSeen) {
                    fate = Fate::ignored;
                } else if (state->abandoned) {
                    fate = Fate::late;
                    state->lateSeen = true;
                } else {
                    state->value = std::move(value);
                }
            }
            if (fate == Fate::taken) {
                state->ready.notify_all();
                return;
            }
            auto& handler = fate == Fate::late && state->late ? state->late : state->discard;
            if (handler) {
                handler(value);
            }
        };
    }

    // The delivered value, or nothing when the clock reached `deadlineMillis`
    // first; from then on the slot is abandoned.
    std::optional<T> wait(system::Clock& clock, std::int64_t deadlineMillis) {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (state_->value) {
                return std::move(state_->value);
            }
            const std::int64_t now = clock.monotonicMillis();
            if (now >= deadlineMillis) {
                state_->abandoned = true;
                return std::nullopt;
            }
            // The injected clock may not move with real time: wake regularly
            // to read it again.
            const auto step = std::chrono::milliseconds(std::min<std::int64_t>(deadlineMillis - now, 20));
            state_->ready.wait_for(lock, step);
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool abandoned = false;
        bool lateSeen = false;
        std::function<void(T&)> discard;
        std::function<void(T&)> late;
    };
    std::shared_ptr<State> state_;
};

}  // namespace orvel::platform::file_provider::fuse
