// Checkpoint records, pruning of the records before them, and the bound on
// the largest checkpoint record.

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>

#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedFileOperations.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::trusted_core {

namespace ops = protected_file_operations;

namespace {

// The largest signed 64-bit value prints as 19 digits, so filling the times and the sequence below
// with it gives each its longest non-negative decimal form.
constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
// These counts fix the shape of the measured record: 16 + 32 = 48 mounts, 64 + 64 = 128 leases, 16
// * 8 = 128 tombstones and 128 * 8 = 1024 renew replays. Raising one of them raises the computed
// bound.
constexpr int kWorstLiveMounts = 16;
constexpr int kWorstRetiredMounts = 32;
constexpr int kWorstLiveLeases = 64;
constexpr int kWorstRetiredLeases = 64;
constexpr int kWorstTombstonesPerMount = 8;
constexpr int kWorstRenewsPerLease = 8;

// The placeholders of the largest checkpoint the format allows.
struct WorstCase {
    std::string identifier = std::string(255, 'z');
    std::string hash = std::string(64, 'f');
    // Comes to 86 characters: 8 for "request-", 13 digits, a hyphen and 64 hash characters.
    std::string requestID = "request-9999999999999-" + std::string(64, 'f');
    std::string version = "9223372036854775807.9223372036854775807.9223372036854775807";
};

TrustedProtectedMountRecord worstMountRecord(const WorstCase& w) {
    return {w.hash,       w.hash,       w.requestID,  w.identifier, w.identifier, w.identifier,
            w.identifier, w.version,    w.hash,       w.identifier, w.identifier, w.identifier,
            w.hash,       w.hash,       w.hash,       w.hash};
}

// Builds the envelope field by field instead of sealing it: the hashes are filler and do not
// chain, because only the length of the encoded text is used.
TrustedProtectedJournalEnvelope worstCheckpointEnvelope() {
    const WorstCase w;
    const TrustedProtectedMountRecord mountRecord = worstMountRecord(w);
    TrustedProtectedCheckpoint checkpoint;
    checkpoint.checkpointAtMilliseconds = kLargest;
    checkpoint.replayRetentionMilliseconds = kLargest;
    checkpoint.replayFloor = TrustedProtectedReplayCursor{kLargest, w.requestID};
    checkpoint.initialization = {w.hash, kLargest, w.identifier};
    checkpoint.enrollment = TrustedProtectedEnrollment{w.identifier, w.identifier, w.identifier, w.hash,
                                                       w.hash,       w.hash,       w.identifier};
    for (int index = 0; index < kWorstLiveMounts; ++index) {
        TrustedProtectedMountSnapshot live;
        live.record = mountRecord;
        live.activePeerSessionBindingHash = w.hash;
        // A live mount carries an active and a detached binding at once, so that both optional
        // parts count towards the size.
        live.detachedPeerSessionBindingHashes = {w.hash};
        live.detachedAtMilliseconds = kLargest;
        live.lastRebindRecord = TrustedProtectedRebindRecord{w.hash, w.requestID, w.hash, w.hash,
                                                             w.hash, w.hash,      w.hash};
        live.rebindRequestTombstones.assign(kWorstTombstonesPerMount,
                                            TrustedProtectedRequestDigestTombstone{w.requestID, w.hash});
        live.retired = false;
        checkpoint.mounts.push_back(std::move(live));
    }
    // Retired mounts leave out the active binding, the last rebind and the tombstones, so each one
    // adds less than a live mount.
    for (int index = 0; index < kWorstRetiredMounts; ++index) {
        TrustedProtectedMountSnapshot retired;
        retired.record = mountRecord;
        retired.detachedPeerSessionBindingHashes = {w.hash};
        retired.detachedAtMilliseconds = kLargest;
        retired.retired = true;
        checkpoint.mounts.push_back(std::move(retired));
    }
    const TrustedProtectedAcquireRecord acquire{w.hash, w.requestID, w.hash, w.hash, w.hash, w.hash,
                                                kLargest, kLargest};
    const TrustedProtectedRenewRecord renew{w.hash, w.requestID, w.hash, w.hash, kLargest, kLargest};
    // One loop makes both kinds of lease: indexes 0 to 63 stay live, 64 to 127 also get a release
    // replay and the released and retired flags. Both kinds carry the full set of renew replays.
    for (int index = 0; index < kWorstLiveLeases + kWorstRetiredLeases; ++index) {
        TrustedProtectedLeaseSnapshot lease;
        lease.acquire = acquire;
        lease.expiresAtMilliseconds = kLargest;
        lease.renewReplays.assign(kWorstRenewsPerLease, renew);
        if (index >= kWorstLiveLeases) {
            lease.released = true;
            lease.releaseReplay = TrustedProtectedReleaseRecord{w.hash, w.requestID, w.hash, w.hash};
            lease.retired = true;
        }
        checkpoint.leases.push_back(std::move(lease));
    }
    TrustedProtectedJournalEnvelope envelope;
    envelope.schemaVersion = 1;
    envelope.protocolFloor = 2;
    envelope.sequence = kLargest;
    envelope.previousReceiptHash = w.hash;
    envelope.event = TrustedProtectedJournalEvent::Factory::checkpoint(std::move(checkpoint));
    envelope.receiptHash = w.hash;
    return envelope;
}

}  // namespace

// Measures by encoding the filled envelope with the same encoder that append uses for real
// records, so the count includes keys and punctuation.
std::int64_t TrustedProtectedAuthorityStore::computeWorstCaseCheckpointRecordBytes() {
    return static_cast<std::int64_t>(TrustedProtectedCanonicalText::encode(worstCheckpointEnvelope().toJson()).size());
}

std::int64_t TrustedProtectedAuthorityStore::worstCaseCheckpointRecordByteCount() {
    static std::once_flag once;
    static std::int64_t count = 0;
    static std::exception_ptr failure;
    // The exception is caught inside the callback because one that left call_once would keep the
    // flag unset and the next caller would build everything again. Kept this way, a failure is
    // remembered and rethrown to every caller.
    std::call_once(once, [] {
        try {
            count = computeWorstCaseCheckpointRecordBytes();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
    return count;
}

// Writes a checkpoint through commit, then deletes the journal records before it. commit calls
// this once enough records have piled up; the nested commit returns early for a checkpoint event,
// so the two do not recurse further. An exception from here makes that outer commit poison the
// store.
void TrustedProtectedAuthorityStore::performCheckpoint() {
    using Point = TrustedProtectedDurabilityPoint;
    // With an interval of 0, a distance of one record would already pass the test in commit, so
    // such a configuration is refused here before anything is written.
    if (configuration_.checkpointIntervalRecords <= 0) {
        ops::failCorrupt();
    }
    // A checkpoint is never dated before the one it follows. After the wall
    // clock steps back, a checkpoint dated by the clock alone would hold the
    // leases the last one retired as expired but expiring after its own time,
    // which no checkpoint may (it would not rebuild), and the store would
    // stop until the clock caught up. A reading before 1970 is refused by the
    // builder as it stands.
    std::int64_t at = clock_->nowMilliseconds();
    // With the last checkpoint at 5000 and the clock at 4200, the new one is dated 5000; a reading
    // of -1 stays -1.
    if (at >= 0 && lastCheckpointAtMilliseconds_ && *lastCheckpointAtMilliseconds_ > at) {
        at = *lastCheckpointAtMilliseconds_;
    }
    TrustedProtectedCheckpoint checkpoint = state_.checkpoint(at, configuration_);
    // Must come before the pruning: when it returns, the record and HEAD are durable. Deleting
    // first could leave, after a crash, neither the old records nor the checkpoint that replaces
    // them.
    commit(TrustedProtectedJournalEvent::Factory::checkpoint(std::move(checkpoint)), "checkpoint", std::nullopt);
    // commit has just set both values; the cut below relies on HEAD naming the new checkpoint.
    if (!head_ || head_->sequence != lastCheckpointSequence_) {
        ops::failCorrupt();
    }
    std::vector<std::string> names = TrustedProtectedFilesystem::directoryNames(journalFD_);
    // Sequences are 20 digits wide with leading zeros, so text order is numeric order and the
    // oldest records go first.
    std::sort(names.begin(), names.end());
    bool removedOne = false;
    for (const auto& name : names) {
        const auto parsed = parseRecordName(name);
        if (!parsed) {
            ops::failCorrupt();
        }
        // For a checkpoint at sequence 120, record 119 is removed and 120 stays. The loop goes on
        // instead of stopping, so later names are still checked for their form.
        if (parsed->first >= lastCheckpointSequence_) {
            continue;
        }
        if (::unlinkat(journalFD_, name.c_str(), 0) != 0) {
            ops::failCorrupt();
        }
        // The hook runs once, after the first removal and before any directory sync, and not at
        // all when nothing was removed.
        if (!removedOne) {
            removedOne = true;
            callHook("checkpoint", Point::duringCheckpointPrune);
        }
    }
    // One sync of the directory covers all the removals, and it runs even when there were none.
    try {
        durabilityBarrier_.synchronize(journalFD_);
    } catch (const platform::files::PosixError&) {
        ops::failCorrupt();
    }
    callHook("checkpoint", Point::afterCheckpointPruneDirectorySync);
}

}  // namespace orvel::trusted_core
