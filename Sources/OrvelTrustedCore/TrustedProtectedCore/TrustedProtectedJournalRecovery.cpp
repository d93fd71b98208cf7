// Replay of the journal on open: pending files swept, every record and the
// chain proven, HEAD reconciled, the state rebuilt from the newest checkpoint.
//
// Only each record's name, sequence and hashes are kept while the journal is
// proven; the replay reads every record it applies a second time and proves
// it again, so a journal of 4,096 records of 1 MiB never sits in memory.

#include <algorithm>
#include <cerrno>
#include <set>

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

    std::vector<ProvenRecord> records;
    for (const auto& name : names) {
        const auto parsed = parseRecordName(name);
        if (!parsed || parsed->first < 1 || (!records.empty() && parsed->first <= records.back().sequence)) {
            ops::failCorrupt();
        }
        const TrustedProtectedJournalEnvelope envelope =
            protected_journal_recovery::readProvenRecord(journalFD_, owner, name, parsed->first, parsed->second);
        records.push_back({name, parsed->first, parsed->second, envelope.previousReceiptHash,
                           envelope.event.kind == kCheckpointEventKind});
    }

    std::optional<std::int64_t> replayedCheckpointAt;
    const auto replay = [&](std::size_t base) {
        TrustedProtectedRecoveredState replayed;
        for (std::size_t index = base; index < records.size(); ++index) {
            const ProvenRecord& record = records[index];
            if (record.sequence != records[base].sequence + static_cast<std::int64_t>(index - base)) {
                ops::failCorrupt();
            }
            const TrustedProtectedJournalEnvelope envelope = protected_journal_recovery::readProvenRecord(
                journalFD_, owner, record.name, record.sequence, record.receiptHash);
            if (index > base && envelope.previousReceiptHash != records[index - 1].receiptHash) {
                ops::failCorrupt();
            }
            replayed.apply(envelope.event);
            if (envelope.event.checkpoint) {
                replayedCheckpointAt = envelope.event.checkpoint->checkpointAtMilliseconds;
            }
        }
        return replayed;
    };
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
        const TrustedProtectedJournalEnvelope first = protected_journal_recovery::readProvenRecord(
            journalFD_, owner, records.front().name, 1, records.front().receiptHash);
        if (first.event.kind != kInitializeEventKind) {
            ops::failCorrupt();
        }
        TrustedProtectedRecoveredState replayed = replay(0);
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
    std::optional<std::size_t> base;
    for (std::size_t index = records.size() - 1; index >= 1; --index) {
        if (records[index].sequence <= head->sequence && records[index].checkpoint) {
            base = index;
            break;
        }
    }
    if (!base) {
        const ProvenRecord& oldest = records.front();
        const bool checkpointBase = oldest.checkpoint && oldest.sequence <= head->sequence;
        const bool genesisBase = oldest.sequence == 1 && oldest.previousReceiptHash == zeroHash;
        if (!checkpointBase && !genesisBase) {
            ops::failCorrupt();
        }
        base = 0;
    }
    TrustedProtectedRecoveredState replayed = replay(*base);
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
