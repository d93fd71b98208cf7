#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalHeadMemo.hpp"

#include <ctime>
#include <limits>
#include <utility>

namespace orvel::trusted_core_service {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// `time` in nanoseconds, saturating far outside any real clock.
std::int64_t nanosecondsOf(const platform::files::FileTime& time) {
    const std::int64_t seconds = time.seconds;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max() / kNanosecondsPerSecond - 1;
    if (seconds > largest) return std::numeric_limits<std::int64_t>::max();
    if (seconds < -largest) return std::numeric_limits<std::int64_t>::min();
    return seconds * kNanosecondsPerSecond + time.nanoseconds;
}

}  // namespace

platform::files::FileTime TrustedUnifiedJournalHeadMemo::fileClockNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

std::optional<TrustedUnifiedJournalHead> TrustedUnifiedJournalHeadMemo::find(const FileIdentity& identity) const {
    if (!remembered_ || !(remembered_->identity == identity)) return std::nullopt;
    return remembered_->head;
}

void TrustedUnifiedJournalHeadMemo::remember(const FileIdentity& identity, platform::files::FileTime observedAt,
                                             TrustedUnifiedJournalHead head) {
    const std::int64_t latest = nanosecondsOf(observedAt) - settledMarginNanoseconds;
    const bool settled = nanosecondsOf(identity.modificationTime) <= latest &&
                         nanosecondsOf(identity.statusChangeTime) <= latest;
    if (!settled) {
        remembered_.reset();
        return;
    }
    remembered_ = Remembered{identity, std::move(head)};
}

}  // namespace orvel::trusted_core_service
