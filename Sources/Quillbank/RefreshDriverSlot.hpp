#pragma once

#include <memory>
#include <mutex>

namespace orvel::quillbank {

// A running refresh of the drive: its subscription token or timer.
class RefreshDriver {
public:
    virtual ~RefreshDriver() = default;
    // Stops the driver; only the first call has an effect.
    virtual void cancel() = 0;
};

// A process-wide place for at most one driver. Storing a new one releases
// the previous one (the caller cancels it first where it must). The lock is
// held only to swap the pointer, never while a driver is called.
class RefreshDriverSlot {
public:
    std::shared_ptr<RefreshDriver> current() const {
        std::lock_guard lock(mutex_);
        return driver_;
    }
    // Stores `driver`, returning the previous one.
    std::shared_ptr<RefreshDriver> store(std::shared_ptr<RefreshDriver> driver) {
        std::lock_guard lock(mutex_);
        driver_.swap(driver);
        return driver;
    }
    // Cancels the held driver, if any, and empties the slot.
    void cancelAndClear() {
        if (const auto previous = store(nullptr)) {
            previous->cancel();
        }
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<RefreshDriver> driver_;
};

}  // namespace orvel::quillbank
