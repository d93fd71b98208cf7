#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orvel::system_end_to_end {

class VirtualDesktop;

// What the executable's main sets up for the cases: the desktop, and the
// temporary folder (TMPDIR) every part of the system below makes its files
// in, so that a file left behind anywhere in it is seen.
struct EndToEndProcess {
    // Null while listing the cases.
    static VirtualDesktop* desktop;
    static std::filesystem::path temporaryFolder;
};

// The process's main thread, lent to the tray application. A Qt
// application lives on the thread that made it, and the program's entry
// runs its event loop there until the user quits; so main serves entries
// here while the cases run on a thread of their own and hand each tray
// application's entry over.
class MainThread {
public:
    static MainThread& shared();

    // On the main thread: runs each entry handed over, one at a time, until
    // finish() is called.
    void serve();
    // From the cases' thread, once they are all done.
    void finish();

    // From the cases' thread: runs `entry` on the main thread and returns at
    // once; false when an entry still runs there. Answers the launch's
    // number for `returned`.
    std::optional<std::uint64_t> launch(std::function<void()> entry);
    // Whether the entry of that launch has returned.
    bool returned(std::uint64_t launch) const;
    // Waits (bounded) until it has.
    bool waitForReturn(std::uint64_t launch, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::function<void()> pending_;
    bool running_ = false;
    bool finished_ = false;
    std::uint64_t launched_ = 0;
    std::uint64_t returnedCount_ = 0;
};

}  // namespace orvel::system_end_to_end
