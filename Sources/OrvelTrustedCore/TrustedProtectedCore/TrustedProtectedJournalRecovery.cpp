// Replay of the journal on open: pending files swept, every record and the
// chain proven, HEAD reconciled, the state rebuilt from the newest checkpoint.
//
// Each record is read once: proven, then applied at once to the state being
// rebuilt, and dropped. Which record the replay starts from (the newest
// checkpoint at or below HEAD, else the oldest record) is only known at the
// end, so the rebuild starts again from every checkpoint that can be that
// base; only each record's name, sequence, hashes and kind are kept, so a
// journal of 4,096 records of 1 MiB never sits in memory. A failure of the
// rebuild is held until the replay it belongs to would have run, and is
// dropped with the rebuild when a later base starts a new one, so every
// outcome comes in the order of proving the whole journal first and
// replaying from the base afterwards.

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <set>
#include <vector>

#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedFileOperations.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalBody.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::trusted_core {

namespace ops = protected_file_operations;
using FS = TrustedProtectedFilesystem;

namespace {

constexpr std::string_view kCheckpointEventKind = "checkpoint";
constexpr std::string_view kInitializeEventKind = "initialize";

// What the proof of one record keeps.
struct ProvenRecord {
    std::string name;
    std::int64_t sequence = 0;
    std::string receiptHash;
    std::string previousReceiptHash;
    bool checkpoint = false;
    bool initialize = false;
};

// The state rebuilt from one base record onwards, with the first failure of
// rebuilding it.
struct Rebuild {
    std::size_t base = 0;
    TrustedProtectedRecoveredState state;
    std::optional<std::int64_t> checkpointAt;
    std::exception_ptr failure;

    // Applies the record at `index`, proven as `envelope`, after those from
    // `base`; a failure is kept, and ends the rebuild.
    void apply(const std::vector<ProvenRecord>& records, std::size_t index,
               const TrustedProtectedJournalEnvelope& envelope) {
        if (failure) return;
        try {
            if (records[index].sequence != records[base].sequence + static_cast<std::int64_t>(index - base)) {
                ops::failCorrupt();
            }
            if (index > base && envelope.previousReceiptHash != records[index - 1].receiptHash) {
                ops::failCorrupt();
            }
            state.apply(envelope.event);
            if (envelope.event.checkpoint) {
                checkpointAt = envelope.event.checkpoint->checkpointAtMilliseconds;
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // The rebuilt state, or the failure that stopped it.
    TrustedProtectedRecoveredState take() {
        if (failure) std::rethrow_exception(failure);
        return std::move(state);
    }
};

void syncOrCorruptDirectory(const trusted_durability::TrustedDurabilityBarrier& barrier, int descriptor) {
    try {
        barrier.synchronize(descriptor);
    } catch (const platform::files::PosixError&) {
        ops::failCorrupt();
    }
}

}  // namespace

namespace protected_journal_recovery {

// Reads and proves one record file against the sequence and hash its name
// gives.
TrustedProtectedJournalEnvelope readProvenRecord(int journalFD, std::uint32_t owner, const std::string& name,
                                                 std::int64_t sequence, const std::string& receiptHash) {
    const auto bytes =
        FS::readRegularFile(journalFD, name, owner, TrustedProtectedAuthorityStore::maximumRecordBytes);
    TrustedProtectedJournalEnvelope envelope = TrustedProtectedAuthorityStore::decodeCanonicalEnvelope(bytes);
    if (envelope.schemaVersion != 1 || envelope.protocolFloor != 2 || envelope.sequence != sequence ||
        envelope.receiptHash != receiptHash) {
        ops::failCorrupt();
    }
    const TrustedProtectedJournalBody body{1, 2, sequence, envelope.previousReceiptHash, envelope.event};
    if (body.receiptHash() != receiptHash) {
        ops::failCorrupt();
    }
    envelope.event.validateShape();
    return envelope;
}

}  // namespace protected_journal_recovery

void TrustedProtectedAuthorityStore::recover(bool legacyAdoption) {
    const std::uint32_t owner = configuration_.expectedOwnerID;
    FS::validateRootContents(configuration_.systemRoot, configuration_.rootURL, owner);
    if (!legacyAdoption) {
        cleanupPending(rootFD_, true);
        cleanupPending(journalFD_, false);
    }
    std::optional<TrustedProtectedJournalHead> head;
    const std::string headName(FS::headName);
    if (FS::entryExists(rootFD_, headName)) {
        head = decodeCanonicalHead(FS::readRegularFile(rootFD_, headName, owner, maximumHeadBytes));
    }

    // At most one name past the limit is read (two in an adoption, whose one
    // pending record is still in place): any more cannot change the outcome.
    const std::size_t listingLimit = static_cast<std::size_t>(maximumJournalEntries) + (legacyAdoption ? 2 : 1);
    std::vector<std::string> names = FS::directoryNames(journalFD_, listingLimit);
    if (names.size() >= listingLimit) {
        ops::failCorrupt();
    }
    std::sort(names.begin(), names.end());
    if (legacyAdoption) {
        std::erase_if(names, [](const std::string& name) { return name.starts_with(FS::pendingRecordPrefix); });
    }
    if (head && (head->schemaVersion != 1 || head->protocolFloor != 2 || head->sequence < 1 ||
                 !TrustedProtectedValidation::hashExpression(head->receiptHash))) {
        ops::failCorrupt();
    }
    if (static_cast<std::int64_t>(names.size()) > maximumJournalEntries) {
        ops::failCorrupt();
    }

    // Proving a record and applying it to the rebuild are one step. A
    // checkpoint after the oldest record, at or below HEAD, may be the replay
    // base: the rebuild starts again from it.
    std::vector<ProvenRecord> records;
    Rebuild rebuild;
    for (const auto& name : names) {
        const auto parsed = parseRecordName(name);
        if (!parsed || parsed->first < 1 || (!records.empty() && parsed->first <= records.back().sequence)) {
            ops::failCorrupt();
        }
        const TrustedProtectedJournalEnvelope envelope =
            protected_journal_recovery::readProvenRecord(journalFD_, owner, name, parsed->first, parsed->second);
        const bool checkpoint = envelope.event.kind == kCheckpointEventKind;
        records.push_back({name, parsed->first, parsed->second, envelope.previousReceiptHash, checkpoint,
                           envelope.event.kind == kInitializeEventKind});
        const std::size_t index = records.size() - 1;
        if (head && index >= 1 && checkpoint && parsed->first <= head->sequence) {
            rebuild = Rebuild{};
            rebuild.base = index;
        }
        rebuild.apply(records, index, envelope);
    }

    const auto lastCheckpoint = [&] {
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (it->checkpoint) return it->sequence;
        }
        return std::int64_t{0};
    };

    if (!head) {
        if (records.empty()) {
            if (legacyAdoption) {
                ops::failCorrupt();
            }
            state_ = TrustedProtectedRecoveredState();
            head_.reset();
            lastCheckpointSequence_ = 0;
            lastCheckpointAtMilliseconds_.reset();
            return;
        }
        if (legacyAdoption || records.size() != 1 || records.front().sequence != 1 ||
            records.front().previousReceiptHash != zeroHash) {
            ops::failCorrupt();
        }
        if (!records.front().initialize) {
            ops::failCorrupt();
        }
        TrustedProtectedRecoveredState replayed = rebuild.take();
        syncOrCorruptDirectory(durabilityBarrier_, journalFD_);
        const TrustedProtectedJournalHead recoveredHead{1, 2, 1, records.front().receiptHash};
        writeHead(recoveredHead, "recover-head", std::nullopt);
        state_ = std::move(replayed);
        head_ = recoveredHead;
        lastCheckpointSequence_ = 0;
        lastCheckpointAtMilliseconds_.reset();
        return;
    }

    const auto headRecord = std::find_if(records.begin(), records.end(),
                                         [&](const ProvenRecord& r) { return r.sequence == head->sequence; });
    if (headRecord == records.end() || headRecord->receiptHash != head->receiptHash) {
        ops::failCorrupt();
    }
    const ProvenRecord& newest = records.back();
    if (newest.sequence != head->sequence && newest.sequence != head->sequence + 1) {
        ops::failCorrupt();
    }
    // The rebuild's base is the newest checkpoint after the oldest record at
    // or below HEAD; without one it is the oldest record, which must be such
    // a checkpoint or the genesis.
    if (rebuild.base == 0) {
        const ProvenRecord& oldest = records.front();
        const bool checkpointBase = oldest.checkpoint && oldest.sequence <= head->sequence;
        const bool genesisBase = oldest.sequence == 1 && oldest.previousReceiptHash == zeroHash;
        if (!checkpointBase && !genesisBase) {
            ops::failCorrupt();
        }
    }
    const std::optional<std::int64_t> replayedCheckpointAt = rebuild.checkpointAt;
    TrustedProtectedRecoveredState replayed = rebuild.take();
    if (legacyAdoption) {
        if (!replayed.initialization || !replayed.enrollment) {
            ops::failCorrupt();
        }
        cleanupPending(rootFD_, true);
        cleanupPending(journalFD_, false);
    }
    if (newest.sequence == head->sequence) {
        syncOrCorruptDirectory(durabilityBarrier_, rootFD_);
    } else {
        if (newest.previousReceiptHash != head->receiptHash) {
            ops::failCorrupt();
        }
        syncOrCorruptDirectory(durabilityBarrier_, journalFD_);
        writeHead({1, 2, newest.sequence, newest.receiptHash}, "recover-head", std::nullopt);
    }
    state_ = std::move(replayed);
    head_ = TrustedProtectedJournalHead{1, 2, newest.sequence, newest.receiptHash};
    lastCheckpointSequence_ = lastCheckpoint();
    lastCheckpointAtMilliseconds_ = replayedCheckpointAt;
}

void TrustedProtectedAuthorityStore::cleanupPending(int directoryFD, bool root) {
    const std::string_view prefix = root ? FS::pendingHeadPrefix : FS::pendingRecordPrefix;
    for (const auto& name : FS::directoryNames(directoryFD)) {
        if (!name.starts_with(prefix)) {
            continue;
        }
        FS::validateRegularFile(directoryFD, name, configuration_.expectedOwnerID, 0600);
        if (::unlinkat(directoryFD, name.c_str(), 0) != 0) {
            ops::failLayout();
        }
    }
    ops::synchronizeOrLayout(durabilityBarrier_, directoryFD);
}

void TrustedProtectedAuthorityStore::detachRecoveredSessionsBeforeActivation() {
    std::set<std::string> bindings;
    for (const auto& [mountID, mount] : state_.mounts) {
        if (mount.activePeerSessionBindingHash) {
            bindings.insert(*mount.activePeerSessionBindingHash);
        }
    }
    for (const auto& binding : bindings) {
        TrustedProtectedDetachRecord record;
        for (const auto& [mountID, mount] : state_.mounts) {
            if (mount.activePeerSessionBindingHash == binding) {
                record.mountIDs.push_back(mountID);
            }
        }
        record.detachedPeerSessionBindingHash = binding;
        record.detachedAtMilliseconds = clock_->nowMilliseconds();
        commit(TrustedProtectedJournalEvent::Factory::detach(std::move(record)), "startup-detach", std::nullopt);
    }
}

}  // namespace orvel::trusted_core
