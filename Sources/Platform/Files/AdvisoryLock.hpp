#pragma once

#include <optional>

namespace orvel::platform::files {

// One flock(2) lock on an open descriptor, released when the object goes away.
// The descriptor stays owned by the caller and must outlive the lock.
class AdvisoryLock {
public:
    enum class Mode { shared, exclusive };

    // Waits for the lock (retrying after signals). Throws PosixError.
    static AdvisoryLock acquire(int descriptor, Mode mode);
    // Never waits: none when another holder is in the way. Throws PosixError
    // for any other failure.
    static std::optional<AdvisoryLock> tryAcquire(int descriptor, Mode mode);

    ~AdvisoryLock();
    AdvisoryLock(AdvisoryLock&& other) noexcept;
    AdvisoryLock& operator=(AdvisoryLock&&) = delete;
    AdvisoryLock(const AdvisoryLock&) = delete;
    AdvisoryLock& operator=(const AdvisoryLock&) = delete;

    Mode mode() const { return mode_; }

private:
    AdvisoryLock(int descriptor, Mode mode) : descriptor_(descriptor), mode_(mode) {}
    int descriptor_;
    Mode mode_;
};

}  // namespace orvel::platform::files
