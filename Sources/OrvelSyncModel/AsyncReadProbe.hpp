#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <thread>
#include <vector>

namespace orvel::sync_model {

// A caller's deadline passed before the shared read finished.
class AsyncDeadlineError : public std::runtime_error {
public:
    enum class Case { expired };
    explicit AsyncDeadlineError(Case c = Case::expired) : std::runtime_error("expired"), case_(c) {}
    static AsyncDeadlineError expired() { return AsyncDeadlineError(Case::expired); }
    Case errorCase() const noexcept { return case_; }
    friend bool operator==(const AsyncDeadlineError& a, const AsyncDeadlineError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// Runs a read that may hang with a per-caller deadline, never more than one
// read at once: a caller that arrives while a read is in flight waits for that
// read's result instead of starting another. A caller whose deadline passes
// gets AsyncDeadlineError at once; the read goes on and its result reaches
// every caller still waiting. Blocking: callers run it off the main thread.
template <class T>
class AsyncReadProbe {
public:
    AsyncReadProbe() : state_(std::make_shared<State>()) {}

    // `timeout` must be positive and finite, in seconds.
    T run(double timeout, std::function<T()> operation) {
        auto nanos = static_cast<std::uint64_t>(timeout * 1'000'000'000.0);
        auto waiter = std::make_shared<std::promise<T>>();
        auto result = waiter->get_future();
        std::uint64_t id = 0;
        bool start = false;
        {
            std::lock_guard guard(state_->lock);
            id = state_->nextWaiterID++;
            state_->waiters.emplace(id, waiter);
            if (!state_->operationActive) {
                state_->operationActive = true;
                start = true;
            }
        }
        if (start) {
            // The read holds the probe's state until it ends.
            try {
                std::thread([state = state_, operation = std::move(operation)] { finish(state, operation); }).detach();
            } catch (...) {
                // No read runs: every caller registered so far gets the failure
                // and the probe is idle again, so the next call can try anew.
                auto failure = std::current_exception();
                for (auto& pending : takeWaiters(*state_)) pending->set_exception(failure);
            }
        }
        constexpr std::uint64_t longest = 100ULL * 365 * 24 * 3600 * 1'000'000'000ULL;
        if (result.wait_for(std::chrono::nanoseconds(std::min(nanos, longest))) == std::future_status::ready) {
            return result.get();
        }
        bool expired = false;
        {
            std::lock_guard guard(state_->lock);
            expired = state_->waiters.erase(id) > 0;
        }
        if (expired) throw AsyncDeadlineError::expired();
        // The read finished just now and is handing out its result.
        return result.get();
    }

    bool isIdle() const {
        std::lock_guard guard(state_->lock);
        return !state_->operationActive;
    }

    // The callers waiting for the read in flight.
    std::size_t waitingCallers() const {
        std::lock_guard guard(state_->lock);
        return state_->waiters.size();
    }

private:
    struct State {
        mutable std::mutex lock;
        bool operationActive = false;
        std::uint64_t nextWaiterID = 0;
        std::map<std::uint64_t, std::shared_ptr<std::promise<T>>> waiters;
    };

    static std::vector<std::shared_ptr<std::promise<T>>> takeWaiters(State& state) {
        std::vector<std::shared_ptr<std::promise<T>>> taken;
        std::lock_guard guard(state.lock);
        state.operationActive = false;
        for (auto& [id, waiter] : state.waiters) taken.push_back(std::move(waiter));
        state.waiters.clear();
        return taken;
    }

    static void finish(const std::shared_ptr<State>& state, const std::function<T()>& operation) {
        std::exception_ptr failure;
        std::optional<T> value;
        try {
            value.emplace(operation());
        } catch (...) {
            failure = std::current_exception();
        }
        // No lock is held while the waiters resume.
        for (auto& waiter : takeWaiters(*state)) {
            if (failure) {
                waiter->set_exception(failure);
            } else {
                waiter->set_value(*value);
            }
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace orvel::sync_model
