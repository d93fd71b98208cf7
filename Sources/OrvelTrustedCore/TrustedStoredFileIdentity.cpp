/*
 * Builds file identities from stat results and decides whether one is old enough, against a clock
 * reading, to be relied on. A caller takes the identity, then reads fileClockNow, then passes that
 * reading to settledBy.
 */
#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include "OrvelTrustedCore/TrustedFileClockObserver.hpp"
#include "Platform/Files/FileSystemCalls.hpp"

namespace orvel::trusted_core {

using platform::files::FileStat;
using platform::files::FileTime;

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// `time` in nanoseconds, saturating far outside any real clock.
std::int64_t nanosecondsOf(const FileTime& time) {
    // 9,000,000,000 s is 9.0e18 ns, below the int64 limit of about 9.22e18, which leaves room for
    // the nanoseconds and the margin subtracted in settledBy.
    constexpr std::int64_t kSecondsBound = 9'000'000'000;
    const std::int64_t seconds = std::clamp<std::int64_t>(time.seconds, -kSecondsBound, kSecondsBound);
    return seconds * kNanosecondsPerSecond + time.nanoseconds;
}

TrustedFileClockObserver::Observer& clockObserver() {
    static TrustedFileClockObserver::Observer observer;
    return observer;
}

}  // namespace

// Hands back the previous observer so that a caller can put it back later.
TrustedFileClockObserver::Observer TrustedFileClockObserver::exchange(Observer observer) {
    return std::exchange(clockObserver(), std::move(observer));
}

TrustedStoredFileIdentity TrustedStoredFileIdentity::of(const FileStat& status) {
    // The values are matched to fields by position, so this order must follow the declaration
    // order.
    return {status.device, status.inode,     status.size,
            status.mode,   status.owner,     status.group,
            status.linkCount, status.modificationTime, status.statusChangeTime};
}

std::optional<TrustedStoredFileIdentity> TrustedStoredFileIdentity::ofName(int directory, const char* name) {
    FileStat status;
    if (platform::files::statAt(directory, name, status) != 0) {
        return std::nullopt;
    }
    return of(status);
}

FileTime TrustedStoredFileIdentity::fileClockNow() {
    // Runs before the clock is read, so whatever the observer does precedes the returned time.
    if (const auto& observer = clockObserver()) {
        observer();
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

bool TrustedStoredFileIdentity::settledBy(FileTime observedAt) const {
    // Observed at 100 s, latest is 97.9 s: times of 97.8 s settle, while a time of exactly 97.9 s
    // does not.
    const std::int64_t latest = nanosecondsOf(observedAt) - settledMarginNanoseconds;
    return nanosecondsOf(modificationTime) < latest && nanosecondsOf(statusChangeTime) < latest;
}

}  // namespace orvel::trusted_core
