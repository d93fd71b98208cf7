#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core {

// The store's folders and its lock file that the disk checks proved, each
// remembered by its identity (device, inode, size, mode, owner, group, links,
// modification and change times), so that a later call which finds the
// object with exactly that identity takes the proof as made instead of
// reading the object's ACL, inode flags and attributes again.
//
// What a proof reads of an object beyond its stat (its ACL, its inode flags,
// its extended attributes) can change only by a call that also sets the
// object's change time, which no caller can set back; a rename over the name
// or a new object is another inode; a mode, owner or link change shows in the
// stat itself. The identity is taken before the proof reads anything, so a
// change during or after the proof moves it. A change within the file
// system's timestamp granularity can keep the change time, so a proof is
// remembered only when the object was last changed
// `TrustedStoredFileIdentity::settledMarginNanoseconds` or more before the
// file clock read after its identity is taken and before the proof reads
// anything (a proof found remembered reads no clock): any change from then
// on stamps a later time, and one made before it is what the proof sees.
// An object changed just now is thus proved afresh on each call until it has
// settled.
//
// What the proof compares with the running process (the effective user, the
// lock's group) is compared again on every use. Bounded (the oldest proof
// goes first) and shared by every call and thread of one store object, under
// one mutex.
class TrustedVerifiedStoreObjects {
public:
    enum class Proof : std::uint8_t {
        // A private directory of the running user with no ACL entries.
        operationalDirectory,
        // The store lock file as the lock's entry proves it: regular, one
        // link, empty, mode 0600, no inode flags, no ACL, tolerated
        // attributes only.
        storeLock,
    };

    static constexpr std::size_t maximumProofs = 64;

    // Whether an object of exactly `identity` was proved so.
    bool proven(Proof proof, const TrustedStoredFileIdentity& identity) const;
    // Remembers the proof of the object whose identity, taken before the
    // proof read anything, is `identity`; `observedAt` is the file clock read
    // after that identity was taken and before the proof read anything. Kept
    // only when the object had settled by then; an unsettled one forgets any
    // proof of the same object.
    void remember(Proof proof, const TrustedStoredFileIdentity& identity, platform::files::FileTime observedAt);
    // How many proofs are remembered.
    std::size_t count() const;

private:
    struct Entry {
        Proof proof;
        TrustedStoredFileIdentity identity;
    };
    mutable std::mutex lock_;
    std::vector<Entry> entries_;  // oldest first
};

}  // namespace orvel::trusted_core
