#pragma once

#include <utility>

#include "OrvelTrustedCore/TrustedFileClockObserver.hpp"

namespace orvel::test_support {

// Runs `observer` just before each reading of the stores' file clock while
// the scope lasts, then restores whatever ran before: a test changes a file
// at the moment a proof dates its reads, and so finds whether the proof reads
// that file before the clock or after it.
class FileClockObserverScope {
public:
    explicit FileClockObserverScope(trusted_core::TrustedFileClockObserver::Observer observer)
        : previous_(trusted_core::TrustedFileClockObserver::exchange(std::move(observer))) {}
    ~FileClockObserverScope() { trusted_core::TrustedFileClockObserver::exchange(std::move(previous_)); }
    FileClockObserverScope(const FileClockObserverScope&) = delete;
    FileClockObserverScope& operator=(const FileClockObserverScope&) = delete;

private:
    trusted_core::TrustedFileClockObserver::Observer previous_;
};

}  // namespace orvel::test_support
