#pragma once

#include <cstdint>
#include <optional>

#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalRecords.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core_service {

// The journal head a store object last read from "HEAD" and found sound,
// kept with the identity of the file it was read from, so that a later call
// that finds the file with exactly that identity takes the head as read
// instead of opening, checking and decoding the file again.
//
// The identity is everything a stat reports that a change moves: a write or
// truncation (size, modification and change times), a rename over the name
// (another inode), a new link, or a mode, owner, ACL or attribute change (the
// change time, which no caller can set back). A change within the file
// system's timestamp granularity could keep the times, so a head is kept
// only when the file was last changed `settledMarginNanoseconds` or more
// before the clock read that follows the identity's stat and precedes the
// read of its bytes (a head found remembered reads no clock): any change from
// then on stamps a later time, and one made before it is what the read sees.
// A HEAD just published is thus read from the disk again until it has
// settled.
//
// Guarded by the store's process lock, like the head itself.
class TrustedUnifiedJournalHeadMemo {
public:
    // The identity the view store keeps of the files it proved: every field
    // of a stat that a change moves.
    using FileIdentity = trusted_core::TrustedStoredFileIdentity;

    static constexpr std::int64_t settledMarginNanoseconds = FileIdentity::settledMarginNanoseconds;

    // The file system's clock now, as it stamps change times.
    static platform::files::FileTime fileClockNow();

    // The head read from a file of exactly `identity`, when one was kept.
    std::optional<TrustedUnifiedJournalHead> find(const FileIdentity& identity) const;
    // Keeps `head`, read whole from a file whose identity was `identity`
    // both before the read and after it; `observedAt` is the file clock from
    // before the bytes were read (a change from then on stamps a later time).
    // Kept only when the file had settled by then; otherwise whatever was
    // kept goes.
    void remember(const FileIdentity& identity, platform::files::FileTime observedAt, TrustedUnifiedJournalHead head);
    void forget() { remembered_.reset(); }

private:
    struct Remembered {
        FileIdentity identity;
        TrustedUnifiedJournalHead head;
    };
    std::optional<Remembered> remembered_;
};

}  // namespace orvel::trusted_core_service
