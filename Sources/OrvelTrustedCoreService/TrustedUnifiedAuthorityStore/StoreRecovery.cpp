#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <variant>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalReader.hpp"
#include "Platform/Files/FileSystemCalls.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;
using EventKind = TrustedUnifiedJournalEvent::Kind;
using unified_store_internal::trustedUnifiedFullSynchronize;

using unified_store_internal::kLargestSequence;

using unified_store_internal::textOf;

bool isCheckpoint(const TrustedUnifiedJournalEnvelope& record) { return record.event.kind() == EventKind::checkpoint; }

// Removes every name of `directoryFD` that starts with one of `prefixes`.
void removeTemporaries(int directoryFD, const std::vector<std::string>& names,
                       std::initializer_list<std::string_view> prefixes, const char* failureText) {
    for (const auto& name : names) {
        const bool temporary =
            std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
        if (!temporary) continue;
        if (::unlinkat(directoryFD, name.c_str(), 0) != 0 && errno != ENOENT) throw Error::corruptStore(failureText);
    }
}

}  // namespace

TrustedUnifiedJournalEnvelope TrustedUnifiedAuthorityStore::verifiedJournalRecord(std::string_view name,
                                                                                  std::string_view bytes) {
    const auto parsed = parseRecordName(name);
    if (!parsed) throw Error::corruptStore("journal inventory");
    // Bytes that are not a canonical envelope are the reader's refusal; an
    // envelope that is not the record its name describes is this check's.
    auto record = TrustedUnifiedJournalReader::canonicalEnvelope(bytes);
    if (record.schemaVersion != TrustedUnifiedAuthorityFormat::schemaVersion ||
        record.protocolFloor != TrustedUnifiedAuthorityFormat::protocolFloor || record.sequence != parsed->first ||
        record.receiptHash != parsed->second ||
        TrustedUnifiedJournalReader::receiptHash(record, bytes) != record.receiptHash) {
        throw Error::corruptStore("journal record");
    }
    return record;
}

void TrustedUnifiedAuthorityStore::cleanupPending() {
    const auto rootNames =
        boundedDescriptorRelativeNames(rootFD_, 256, 65280, ListingContext::authority("root pending inventory"));
    removeTemporaries(rootFD_, rootNames, {".pending-", ".reservation-"}, "pending root artifact");
    const auto journalNames = boundedDescriptorRelativeNames(journalFD_, 100064, 25516320,
                                                             ListingContext::authority("journal pending inventory"));
    removeTemporaries(journalFD_, journalNames, {".pending-"}, "pending journal artifact");
}

std::optional<TrustedUnifiedJournalHead> TrustedUnifiedAuthorityStore::readHead() {
    using Identity = TrustedUnifiedJournalHeadMemo::FileIdentity;
    platform::files::FileStat metadata;
    if (platform::files::statAt(rootFD_, "HEAD", metadata) != 0) {
        headMemo_.forget();
        if (errno == ENOENT) return std::nullopt;
        throw Error::corruptStore("HEAD stat");
    }
    if (!metadata.isRegular() || metadata.linkCount != 1) throw Error::corruptStore("HEAD metadata");
    const auto identity = Identity::of(metadata);
    // The very file read and found sound before: its bytes, owner, mode and
    // ACL cannot have changed without moving its identity.
    if (auto remembered = headMemo_.find(identity)) return remembered;
    // The clock before the bytes are read: a change after it stamps a later
    // time than one the memo takes as settled by then, so a file changed
    // while it is read never keeps the identity remembered with its bytes.
    const auto observedAt = TrustedUnifiedJournalHeadMemo::fileClockNow();
    const auto bytes = readFile(rootFD_, "HEAD", 4096, configuration_.expectedOwnerID);
    // Its versions are checked with its agreement with the records.
    auto head = TrustedUnifiedJournalReader::canonicalHead(textOf(bytes));
    // Kept only when the name still holds that file, unchanged, after the read.
    if (Identity::ofName(rootFD_, "HEAD") == identity) {
        headMemo_.remember(identity, observedAt, head);
    } else {
        headMemo_.forget();
    }
    return head;
}

void TrustedUnifiedAuthorityStore::appendRecoveredHead(const TrustedUnifiedJournalEnvelope& record) {
    const std::string text = TrustedUnifiedCanonical::data(TrustedUnifiedJournalHead::of(record));
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const std::string name = ".pending-head-recovery-" + randomUUID_();
    writeNewFile(rootFD_, name, bytes, configuration_.expectedOwnerID);
    if (::renameat(rootFD_, name.c_str(), rootFD_, "HEAD") != 0 || !trustedUnifiedFullSynchronize(rootFD_)) {
        ::unlinkat(rootFD_, name.c_str(), 0);
        throw Error::corruptStore("recovery HEAD");
    }
}

void TrustedUnifiedAuthorityStore::recoverLocked() {
    cleanupPending();

    auto names = boundedDescriptorRelativeNames(journalFD_, 100000, 25500000,
                                                ListingContext::authority("journal inventory"));
    std::sort(names.begin(), names.end());

    // Every record is verified, also those that will not be replayed: a
    // record reaches its name only written and synced, so damage is corruption.
    std::vector<TrustedUnifiedJournalEnvelope> records;
    records.reserve(names.size());
    for (const auto& name : names) {
        if (!parseRecordName(name)) throw Error::corruptStore("journal inventory");
        const auto bytes =
            readFile(journalFD_, name, TrustedUnifiedAuthorityFormat::maximumCheckpointBytes,
                     configuration_.expectedOwnerID);
        records.push_back(verifiedJournalRecord(name, textOf(bytes)));
    }
    // A journal at the largest sequence has no next record.
    if (!records.empty() && records.back().sequence == kLargestSequence) {
        throw Error::corruptStore("journal sequence exhausted");
    }

    const auto recordedHead = readHead();
    // The first record of a journal reaches its name before any HEAD exists,
    // so a crash between the two leaves record 1 alone, linked to the
    // genesis. It stands one beyond the genesis as a record beyond HEAD
    // stands beyond HEAD, and is adopted the same way. Any other journal
    // without HEAD was damaged.
    const bool firstRecordBeyondGenesis = !recordedHead && records.size() == 1 && records.front().sequence == 1 &&
                                          records.front().previousReceiptHash == trustedUnifiedGenesisReceiptHash();
    if (!recordedHead && !firstRecordBeyondGenesis) {
        if (!records.empty()) throw Error::corruptStore("missing HEAD");
        state_ = TrustedUnifiedRecoveredState();
        head_.reset();
        lastCheckpointSequence_ = 0;
        return;
    }
    std::int64_t headSequence = 0;
    std::string headReceiptHash = trustedUnifiedGenesisReceiptHash();
    auto named = records.end();
    if (recordedHead) {
        const TrustedUnifiedJournalHead& headRecord = *recordedHead;
        if (headRecord.schemaVersion != TrustedUnifiedAuthorityFormat::schemaVersion ||
            headRecord.protocolFloor != TrustedUnifiedAuthorityFormat::protocolFloor || records.empty()) {
            throw Error::corruptStore("HEAD");
        }
        named = std::find_if(records.begin(), records.end(), [&](const auto& record) {
            return record.sequence == headRecord.sequence && record.receiptHash == headRecord.receiptHash;
        });
        if (named == records.end()) throw Error::corruptStore("HEAD");
        headSequence = headRecord.sequence;
        headReceiptHash = headRecord.receiptHash;
    }
    const TrustedUnifiedJournalEnvelope& last = records.back();
    // The named record exists, so the head's sequence is below the largest one.
    const bool lastAtHead = last.sequence == headSequence;
    const bool lastBeyondHead = last.sequence == headSequence + 1;
    if (!lastAtHead && !lastBeyondHead) throw Error::corruptStore("HEAD");

    // Replay from the newest checkpoint at or below HEAD, else from the first record.
    std::size_t start = 0;
    for (std::size_t i = records.size(); i-- > 0;) {
        if (records[i].sequence <= headSequence && isCheckpoint(records[i])) {
            start = i;
            break;
        }
    }
    const auto checks = recoveredStateChecks();
    TrustedUnifiedRecoveredState working;
    std::int64_t expectedSequence = records[start].sequence;
    std::string expectedPrevious = records[start].previousReceiptHash;
    for (std::size_t i = start; i < records.size(); ++i) {
        const auto& record = records[i];
        if (record.sequence != expectedSequence || record.previousReceiptHash != expectedPrevious) {
            throw Error::corruptStore("journal chain");
        }
        if (isCheckpoint(record)) {
            validateRecoveredState(std::get<TrustedUnifiedRecoveredState>(record.event.payload), expectedSequence,
                                   true, checks);
        }
        working.apply(record.event, expectedSequence);
        expectedPrevious = record.receiptHash;
        ++expectedSequence;
    }
    validateRecoveredState(working, last.sequence, false, checks);

    if (lastBeyondHead) {
        if (last.previousReceiptHash != headReceiptHash) throw Error::corruptStore("unanchored suffix");
        appendRecoveredHead(last);
    } else if (named->receiptHash != last.receiptHash) {
        throw Error::corruptStore("HEAD tail mismatch");
    }

    state_ = std::move(working);
    head_ = TrustedUnifiedJournalHead::of(last);
    lastCheckpointSequence_ = 0;
    for (std::size_t i = records.size(); i-- > 0;) {
        if (isCheckpoint(records[i])) {
            lastCheckpointSequence_ = records[i].sequence;
            break;
        }
    }
    records.clear();

    if (head_->sequence - lastCheckpointSequence_ >= configuration_.checkpointInterval) {
        TrustedUnifiedRecoveredState compacted = state_;
        compactForCheckpoint(compacted, head_->sequence);
        commitLocked(TrustedUnifiedJournalEvent::checkpoint(std::move(compacted)), "recovery-checkpoint");
    }
    if (lastCheckpointSequence_ > 0) pruneJournalBeforeCheckpoint(lastCheckpointSequence_);
}

}  // namespace orvel::trusted_core_service
