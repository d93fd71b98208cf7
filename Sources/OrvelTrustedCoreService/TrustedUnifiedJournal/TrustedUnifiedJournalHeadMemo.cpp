/*
 * Holds at most one journal head, handed back only while the file's identity is unchanged.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalHeadMemo.hpp"

#include <utility>

namespace orvel::trusted_core_service {

platform::files::FileTime TrustedUnifiedJournalHeadMemo::fileClockNow() { return FileIdentity::fileClockNow(); }

std::optional<TrustedUnifiedJournalHead> TrustedUnifiedJournalHeadMemo::find(const FileIdentity& identity) const {
    if (!remembered_ || !(remembered_->identity == identity)) return std::nullopt;
    return remembered_->head;
}

void TrustedUnifiedJournalHeadMemo::remember(const FileIdentity& identity, platform::files::FileTime observedAt,
                                             TrustedUnifiedJournalHead head) {
    // The earlier head is dropped too, so an unsettled read leaves nothing remembered and the next
    // lookup misses.
    if (!identity.settledBy(observedAt)) {
        remembered_.reset();
        return;
    }
    remembered_ = Remembered{identity, std::move(head)};
}

}  // namespace orvel::trusted_core_service
