#pragma once

#include <functional>

namespace orvel::trusted_durability {

// Makes one descriptor durable: a full flush, falling back to the weaker
// flush only when the file system says it cannot do the full one. Both calls
// are stored so that a barrier with other functions (crash injection) can be
// built in place of the production one.
class TrustedDurabilityBarrier {
public:
    // Shape of fsync: 0 on success, anything else a failure with errno set.
    using SyncCall = std::function<int(int)>;

    TrustedDurabilityBarrier(SyncCall fullSyncCall, SyncCall fallbackSyncCall);

    // Production: fsync (which on Linux also flushes the device cache), then
    // fdatasync as the fallback.
    static const TrustedDurabilityBarrier& system();

    // Throws PosixError. One full flush and at most one fallback, no retry.
    void synchronize(int descriptor) const;

    const SyncCall& fullSyncCall() const { return fullSyncCall_; }
    const SyncCall& fallbackSyncCall() const { return fallbackSyncCall_; }

private:
    SyncCall fullSyncCall_;
    SyncCall fallbackSyncCall_;
};

}  // namespace orvel::trusted_durability
