/*
 * Runs posted closures one by one on a dedicated thread that sleeps on a condition variable.
 * post() appends to the deque in the shared State and run() takes from its front, while drain()
 * posts a marker and waits until its turn has come. The destructor sets `stopping`, which the loop
 * obeys only once the deque is empty.
 */
#include "Platform/System/SerialExecutor.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace orvel::platform::system {

struct SerialExecutor::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread thread;

    // The thread holds the state itself, so a detached thread outlives the
    // executor without touching it.
    static void run(const std::shared_ptr<State>& state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->changed.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty()) return;  // stopping and nothing left
            auto task = std::move(state->tasks.front());
            state->tasks.pop_front();
            // Unlocked while the task runs, so the task can itself call post().
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A failing task ends only itself; the queue goes on.
            }
            // Destroyed before locking again: the destructor of a captured object may post or let
            // go of the executor, and both take this mutex.
            task = nullptr;
            lock.lock();
        }
    }
};

SerialExecutor::SerialExecutor(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->thread = std::thread([state = state_] { State::run(state); });
}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

void SerialExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->changed.notify_all();
}

void SerialExecutor::drain() {
    // Waiting here would block the very thread that has to run the marker.
    if (isExecutorThread()) return;
    std::promise<void> done;
    auto finished = done.get_future();
    post([&done] { done.set_value(); });
    finished.wait();
}

bool SerialExecutor::isExecutorThread() const { return state_->thread.get_id() == std::this_thread::get_id(); }

}  // namespace orvel::platform::system
