#pragma once

// A nested type of TrustedUnifiedAuthorityStore, defined after the class:
// TrustedUnifiedAuthorityStore.hpp includes this file at its end; include
// that header instead.

namespace orvel::trusted_core_service {

// One backend call's reads of this store object on the calling thread,
// while it lives: the first preflight() or publishedView() of the call
// follows the journal as every operation does, and the later ones answer
// from what it found together with what this object itself commits
// meanwhile. A commit another store object makes in between is seen by
// the next call, as it would be had it come after this one. Every other
// operation follows the journal itself, inside a call or not.
class TrustedUnifiedAuthorityStore::JournalFollowedForCall {
public:
    explicit JournalFollowedForCall(const TrustedUnifiedAuthorityStore& store) noexcept;
    ~JournalFollowedForCall();
    JournalFollowedForCall(const JournalFollowedForCall&) = delete;
    JournalFollowedForCall& operator=(const JournalFollowedForCall&) = delete;

private:
    friend class TrustedUnifiedAuthorityStore;
    // The innermost running call of the store with this serial on this
    // thread, or none.
    static JournalFollowedForCall* of(std::uint64_t storeSerial) noexcept;
    std::uint64_t storeSerial_;
    bool followed_ = false;
    JournalFollowedForCall* enclosing_;
};

}  // namespace orvel::trusted_core_service
