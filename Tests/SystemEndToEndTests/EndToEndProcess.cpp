/*
 * Passes entries from one thread to the thread that sits in serve(), through a single pending slot
 * guarded by one mutex. launch() fills the slot and answers a number, serve() empties it and
 * counts the return, and waitForReturn() compares the two. One condition variable wakes both
 * sides.
 */
#include "SystemEndToEndTests/EndToEndProcess.hpp"

#include <exception>
#include <iostream>
#include <utility>

namespace orvel::system_end_to_end {

VirtualDesktop* EndToEndProcess::desktop = nullptr;
std::filesystem::path EndToEndProcess::temporaryFolder;

MainThread& MainThread::shared() {
    static MainThread thread;
    return thread;
}

void MainThread::serve() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return finished_ || pending_; });
        // A pending entry wins over finished_, so one handed over before finish() still runs.
        if (!pending_) return;
        std::function<void()> entry = std::exchange(pending_, nullptr);
        running_ = true;
        lock.unlock();
        try {
            entry();
        } catch (const std::exception& error) {
            std::cerr << "the tray application's entry threw: " << error.what() << '\n';
        } catch (...) {
            std::cerr << "the tray application's entry threw\n";
        }
        // Destroys what the entry captured before its return is counted, so a waiter finds those
        // captures released.
        entry = nullptr;
        lock.lock();
        running_ = false;
        ++returnedCount_;
        changed_.notify_all();
    }
}

void MainThread::finish() {
    const std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

std::optional<std::uint64_t> MainThread::launch(std::function<void()> entry) {
    const std::lock_guard lock(mutex_);
    if (running_ || pending_ || finished_) return std::nullopt;
    pending_ = std::move(entry);
    ++launched_;
    changed_.notify_all();
    return launched_;
}

bool MainThread::returned(std::uint64_t launch) const {
    const std::lock_guard lock(mutex_);
    // Entries run singly, so counting is enough: launch 2 has returned once the count reaches 2.
    return returnedCount_ >= launch;
}

bool MainThread::waitForReturn(std::uint64_t launch, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return returnedCount_ >= launch; });
}

}  // namespace orvel::system_end_to_end
