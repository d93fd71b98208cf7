#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalHeadMemo.hpp"

#include <limits>
#include <utility>

namespace orvel::trusted_core_service {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// `seconds` and `nanoseconds` as nanoseconds, saturating far outside any real clock.
std::int64_t nanosecondsOf(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max() / kNanosecondsPerSecond - 1;
    if (seconds > largest) return std::numeric_limits<std::int64_t>::max();
    if (seconds < -largest) return std::numeric_limits<std::int64_t>::min();
    return seconds * kNanosecondsPerSecond + nanoseconds;
}

}  // namespace

TrustedUnifiedJournalHeadMemo::FileIdentity TrustedUnifiedJournalHeadMemo::FileIdentity::of(
    const struct ::stat& status) {
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),     static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::int64_t>(status.st_size),     static_cast<std::uint32_t>(status.st_mode),
                        static_cast<std::uint32_t>(status.st_uid),     static_cast<std::uint32_t>(status.st_gid),
                        static_cast<std::uint64_t>(status.st_nlink),   static_cast<std::int64_t>(status.st_mtim.tv_sec),
                        static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                        static_cast<std::int64_t>(status.st_ctim.tv_sec),
                        static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

timespec TrustedUnifiedJournalHeadMemo::fileClockNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

std::optional<TrustedUnifiedJournalHead> TrustedUnifiedJournalHeadMemo::find(const FileIdentity& identity) const {
    if (!remembered_ || !(remembered_->identity == identity)) return std::nullopt;
    return remembered_->head;
}

void TrustedUnifiedJournalHeadMemo::remember(const FileIdentity& identity, timespec observedAt,
                                             TrustedUnifiedJournalHead head) {
    const std::int64_t latest = nanosecondsOf(observedAt.tv_sec, observedAt.tv_nsec) - settledMarginNanoseconds;
    const bool settled = nanosecondsOf(identity.modificationSeconds, identity.modificationNanoseconds) <= latest &&
                         nanosecondsOf(identity.changeSeconds, identity.changeNanoseconds) <= latest;
    if (!settled) {
        remembered_.reset();
        return;
    }
    remembered_ = Remembered{identity, std::move(head)};
}

}  // namespace orvel::trusted_core_service
