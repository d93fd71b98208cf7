/*
 * Turns one event into durable journal records and only then lets the in-memory state keep it.
 * commitLocked applies the event to state_ under an undo, seals it into a record chained to the
 * previous receipt hash, and adds a checkpoint record when one is due. appendBatch first reserves
 * disk space for the whole batch through prepareWrite, then fills, renames and syncs the files one
 * by one, a record before the HEAD that names it. Once the batch is durable, head_ and state_ move
 * forward together, and a checkpoint lets pruneJournalBeforeCheckpoint delete older records.
 * journalEnvelope reads a single record back and checks its hash.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalReader.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedStateMachine/TrustedUnifiedStateUndo.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;
using unified_store_internal::trustedUnifiedFullSynchronize;

using unified_store_internal::kLargestSequence;

// Checkpoint compaction limits: replies, tombstones, applied decisions.
constexpr std::int64_t kCheckpointReplayLimit = 256;
constexpr std::int64_t kCheckpointTombstoneLimit = 512;
constexpr std::int64_t kCheckpointAppliedDecisionLimit = 1024;

// Listing bounds of the journal: record inventory and pruning, then listings
// that may also meet temporaries.
constexpr std::int64_t kInventoryCount = 100000;
// Equals kInventoryCount * 255, and the pending pair below keeps the same ratio (100064 * 255 =
// 25516320), so a changed count calls for a changed byte bound. The pending count leaves room for
// 64 further names.
constexpr std::int64_t kInventoryBytes = 25500000;
constexpr std::int64_t kPendingInventoryCount = 100064;
constexpr std::int64_t kPendingInventoryBytes = 25516320;

// Reported while space is being reserved, when no file of the batch has reached its final name
// yet. Failures from writePrepared onward are reported as corruptStore instead.
Error capacityUnavailable() { return Error::of(Error::Case::capacityUnavailable); }

using unified_store_internal::compactionNow;

// Claims `length` bytes of the file for real: fallocate, or zeros written
// where the file system cannot preallocate, so that a full disk fails here.
bool preallocate(int fd, off_t length) {
    // Only an interrupted call is retried, and only EOPNOTSUPP leads to the zero-filling below.
    // Every other failure, such as ENOSPC, returns at once with errno still describing it.
    for (;;) {
        if (::fallocate(fd, 0, 0, length) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EOPNOTSUPP) return false;
        break;
    }
    static constexpr std::array<char, 65536> zeros{};
    off_t offset = 0;
    while (offset < length) {
        // The last chunk is cut to what remains: a length of 100000 is written as 65536 and then
        // 34464 bytes.
        const auto chunk = static_cast<std::size_t>(std::min<off_t>(length - offset, zeros.size()));
        const ssize_t written = ::pwrite(fd, zeros.data(), chunk, offset);
        if (written < 0 && errno == EINTR) continue;
        // A result of zero counts as failure too, since offset would not advance and the loop
        // could not end.
        if (written <= 0) return false;
        offset += written;
    }
    return true;
}

// Raises the error of a failed directory sync with errno set to its code.
[[noreturn]] void directorySyncFailed(const platform::files::PosixError& failure, std::string text) {
    // A failure that carries code 0 becomes EIO, so errno does not read as "no error" while an
    // exception is on its way.
    errno = failure.code() != 0 ? failure.code() : EIO;
    throw Error::corruptStore(std::move(text));
}

// A rename survives a crash only once its directory is synced, so this follows each renameOrFail
// in appendBatch. Exceptions other than PosixError pass through unchanged.
void synchronizeDirectory(int descriptor, const std::string& failureText) {
    try {
        trusted_durability::TrustedDurabilityBarrier::system().synchronize(descriptor);
    } catch (const platform::files::PosixError& failure) {
        directorySyncFailed(failure, failureText);
    }
}

// Both names lie in the same directory, so the rename atomically replaces an existing target. That
// is how a new HEAD takes the place of the old one without a moment in which HEAD is absent.
void renameOrFail(int directoryFD, const std::string& from, const std::string& to, const std::string& failureText) {
    if (::renameat(directoryFD, from.c_str(), directoryFD, to.c_str()) != 0) throw Error::corruptStore(failureText);
}

}  // namespace

// An fd of -1 means that writePrepared or prepareWrite has closed it already. The file itself is
// left in place; removing temporaries is up to appendBatch and prepareWrite.
TrustedUnifiedAuthorityStore::PreparedWrite::~PreparedWrite() {
    if (fd >= 0) ::close(fd);
}

// Works on the state passed in, not on state_, so commitLocked can compact a copy and drop it if a
// later step fails.
void TrustedUnifiedAuthorityStore::compactForCheckpoint(TrustedUnifiedRecoveredState& state,
                                                        std::int64_t sequence) const {
    const std::int64_t retention = configuration_.replayRetentionMilliseconds;
    state.compactForCheckpoint(sequence, compactionNow(now_(), retention), retention, kCheckpointReplayLimit,
                               kCheckpointTombstoneLimit, kCheckpointAppliedDecisionLimit);
}

// The inverse of recordName: 20 digits, a hyphen, 64 lower-case hex digits and ".json". Other
// names, temporaries among them, give nullopt rather than an error, and the caller decides whether
// such a name is acceptable.
std::optional<std::pair<std::int64_t, std::string>> TrustedUnifiedAuthorityStore::parseRecordName(
    std::string_view name) {
    constexpr std::string_view suffix = ".json";
    if (!name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    const auto hyphen = name.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(0, hyphen);
    const std::string_view hash = name.substr(hyphen + 1);
    if (digits.size() != 20 || hash.size() != 64) return std::nullopt;
    std::int64_t sequence = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, because 20 digits can exceed the 19-digit maximum
        // 9223372036854775807. After 922337203685477580, a final 7 still passes, while an 8 lowers
        // the bound to 922337203685477579 and is refused.
        if (sequence > (kLargestSequence - digit) / 10) return std::nullopt;
        sequence = sequence * 10 + digit;
    }
    // The first record has sequence 1, so an all-zero number cannot name a record.
    if (sequence <= 0) return std::nullopt;
    for (const char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return std::pair{sequence, std::string(hash)};
}

// Padding to 20 digits makes the order of names the order of sequences, which pruning relies on
// when it sorts. Sequence 42 becomes 00000000000000000042, followed by the hyphen, the hash and
// the suffix.
std::string TrustedUnifiedAuthorityStore::recordName(std::int64_t sequence, const std::string& receiptHash) {
    std::array<char, 32> digits{};
    std::snprintf(digits.data(), digits.size(), "%020lld", static_cast<long long>(sequence));
    return std::string(digits.data()) + "-" + receiptHash + ".json";
}

// The event is taken by value because a checkpoint's payload is moved into state_ at the end. A
// failure before appendBatch leaves the state as it was; a failure in appendBatch or in pruning
// also poisons the store. The operation text only prefixes error messages.
void TrustedUnifiedAuthorityStore::commitLocked(TrustedUnifiedJournalEvent event, const std::string& operation) {
    using Kind = TrustedUnifiedJournalEvent::Kind;
    using State = TrustedUnifiedRecoveredState;
    // Without a head the journal is empty, and the first record gets sequence 1.
    const std::int64_t current = head_ ? head_->sequence : 0;
    // The largest sequence is never written: recovery refuses a journal that
    // reaches it, so a record there could never be opened again.
    if (current < 0 || current >= kLargestSequence - 1) {
        poisoned_ = true;
        throw Error::corruptStore("sequence overflow");
    }
    const std::int64_t next = current + 1;

    // The event is applied to the state itself; until the batch is durable
    // the undo can take it back, and any failure before then does. A
    // checkpoint replaces the whole state: its payload is only checked here
    // and becomes the state once durable.
    TrustedUnifiedStateUndo undo(state_);
    std::optional<TrustedUnifiedJournalEvent> checkpoint;
    if (event.kind() == Kind::checkpoint) {
        validateRecoveredState(std::get<State>(event.payload), next, true, recoveredStateChecks());
    } else {
        state_.apply(event, next, undo);
        // With an interval of 100 and the last checkpoint at 200, event 300 triggers a checkpoint
        // that is written as 301. The next one is then due with event 401.
        if (next - lastCheckpointSequence_ >= configuration_.checkpointInterval) {
            // The checkpoint would take next + 1, which must stay below the largest sequence as
            // well.
            if (next >= kLargestSequence - 1) {
                poisoned_ = true;
                throw Error::corruptStore("sequence overflow");
            }
            // A copy taken after the event was applied, so the checkpoint includes it. state_
            // keeps its uncompacted form until both records are durable.
            State compacted = state_;
            compactForCheckpoint(compacted, next);
            validateRecoveredState(compacted, next + 1, true, recoveredStateChecks());
            checkpoint = TrustedUnifiedJournalEvent::checkpoint(std::move(compacted));
        }
    }

    std::vector<TrustedUnifiedJournalRecordBytes> records;
    records.reserve(checkpoint ? 2 : 1);
    // Each record carries the receipt hash of the one before it: the batch's previous record, else
    // the current head, else the genesis hash. Sequences follow from the count sealed so far, for
    // example 300 for the event and 301 for its checkpoint.
    const auto seal = [&](const TrustedUnifiedJournalEvent& sealed) {
        const std::string& previous =
            !records.empty() ? records.back().receiptHash
            : head_          ? head_->receiptHash
                             : trustedUnifiedGenesisReceiptHash();
        auto record = TrustedUnifiedJournalRecordBytes::sealing(next + static_cast<std::int64_t>(records.size()),
                                                               previous, sealed);
        const std::int64_t limit = sealed.kind() == Kind::checkpoint
                                       ? TrustedUnifiedAuthorityFormat::maximumCheckpointBytes
                                       : TrustedUnifiedAuthorityFormat::maximumDecisionBytes;
        // Thrown before any file is created, so the undo alone restores the state and the store is
        // not poisoned.
        if (static_cast<std::int64_t>(record.bytes.size()) > limit) throw Error::limitExceeded("journal event bytes");
        records.push_back(std::move(record));
    };
    seal(event);
    if (checkpoint) seal(*checkpoint);
    const std::int64_t last = records.back().sequence;
    // Names the batch's last record, which is the checkpoint when there is one.
    TrustedUnifiedJournalHead newHead{TrustedUnifiedAuthorityFormat::schemaVersion,
                                      TrustedUnifiedAuthorityFormat::protocolFloor, last, records.back().receiptHash};

    try {
        appendBatch(records, operation);
    } catch (...) {
        // The record, or even its HEAD, may already stand under its final name although the undo
        // takes the event back. Memory and disk can then disagree, so the store is marked
        // unusable.
        poisoned_ = true;
        throw;
    }

    // Must wait for appendBatch to return: after this call the event can no longer be taken back.
    undo.keep();
    if (event.kind() == Kind::checkpoint) state_ = std::move(std::get<State>(event.payload));
    if (checkpoint) state_ = std::move(std::get<State>(checkpoint->payload));
    head_ = std::move(newHead);
    if (event.kind() == Kind::checkpoint || checkpoint) {
        lastCheckpointSequence_ = last;
        try {
            // The durable checkpoint holds the whole state, so older records are no longer needed
            // to rebuild it. An exception from here does not mean the event was lost, since its
            // batch is already on disk.
            pruneJournalBeforeCheckpoint(lastCheckpointSequence_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }
}

// Moves the bytes out of the records, so afterwards the caller can rely only on their sequences
// and receipt hashes.
void TrustedUnifiedAuthorityStore::appendBatch(std::vector<TrustedUnifiedJournalRecordBytes>& records,
                                               const std::string& operation) {
    struct Pair {
        std::unique_ptr<PreparedWrite> record;
        std::unique_ptr<PreparedWrite> head;
    };
    std::vector<Pair> pairs;
    pairs.reserve(records.size());
    try {
        for (auto& record : records) {
            const TrustedUnifiedJournalHead head{TrustedUnifiedAuthorityFormat::schemaVersion,
                                                 TrustedUnifiedAuthorityFormat::protocolFloor, record.sequence,
                                                 record.receiptHash};
            Pair pair;
            pair.record = prepareWrite(journalFD_, ".pending-" + randomUUID_(),
                                       recordName(record.sequence, record.receiptHash), std::move(record.bytes));
            // Stored before the head is prepared, so that if that step throws, the handler below
            // finds the record's temporary and removes it. The head pointer is still null then,
            // hence the null test there.
            pairs.push_back(std::move(pair));
            pairs.back().head =
                prepareWrite(rootFD_, ".pending-head-" + randomUUID_(), "HEAD", TrustedUnifiedCanonical::data(head));
        }
        // Nothing has been renamed yet, so a failed sync here still counts as lacking capacity and
        // leaves the old journal and HEAD untouched.
        if (!trustedUnifiedFullSynchronize(journalFD_) || !trustedUnifiedFullSynchronize(rootFD_)) {
            throw capacityUnavailable();
        }
        faultInjector_(TrustedUnifiedAuthorityFailpoint::afterCapacityReserved);

        // The order within a pair is what makes a crash recoverable: the record is durable under
        // its final name before a HEAD naming it is moved into place. A crash in between leaves
        // HEAD at the previous record. With two pairs, HEAD for 300 is durable before record 301
        // is renamed.
        for (auto& pair : pairs) {
            PreparedWrite& record = *pair.record;
            writePrepared(record);
            faultInjector_(TrustedUnifiedAuthorityFailpoint::afterDecisionFileSynced);
            renameOrFail(journalFD_, record.temporaryName, record.finalName, operation + " record rename");
            faultInjector_(TrustedUnifiedAuthorityFailpoint::afterDecisionRenamed);
            synchronizeDirectory(journalFD_, operation + " journal sync");
            faultInjector_(TrustedUnifiedAuthorityFailpoint::afterJournalSynced);

            PreparedWrite& head = *pair.head;
            writePrepared(head);
            faultInjector_(TrustedUnifiedAuthorityFailpoint::afterHeadFileSynced);
            renameOrFail(rootFD_, head.temporaryName, head.finalName, operation + " head rename");
            faultInjector_(TrustedUnifiedAuthorityFailpoint::afterHeadRenamed);
            synchronizeDirectory(rootFD_, operation + " root sync");
            faultInjector_(TrustedUnifiedAuthorityFailpoint::afterRootSynced);
        }
    } catch (...) {
        // A temporary already moved to its final name is simply absent here;
        // final names are never removed.
        const int savedErrno = errno;
        for (const auto& pair : pairs) {
            for (const auto* write : {pair.record.get(), pair.head.get()}) {
                if (write != nullptr) ::unlinkat(write->directoryFD, write->temporaryName.c_str(), 0);
            }
        }
        // Closes the remaining descriptors while errno is still saved. Left to stack unwinding,
        // close could overwrite the code that tells callers about a full disk.
        pairs.clear();
        errno = savedErrno;
        throw;
    }
}

std::unique_ptr<TrustedUnifiedAuthorityStore::PreparedWrite> TrustedUnifiedAuthorityStore::prepareWrite(
    std::int32_t directoryFD, std::string temporaryName, std::string finalName, std::string bytes) {
    // O_EXCL makes an existing name an error instead of reusing a file left there by someone else.
    const int fd = ::openat(directoryFD, temporaryName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);
    if (fd < 0) throw capacityUnavailable();
    auto write = std::make_unique<PreparedWrite>(directoryFD, std::move(temporaryName), std::move(finalName),
                                                 std::move(bytes), fd);
    const auto length = static_cast<off_t>(write->bytes.size());
    // The chain stops at the first failure, so errno belongs to that step. fchmod repeats the mode
    // because openat's is subject to the umask. fallocate refuses a length of zero, so at least
    // one byte is claimed, and ftruncate then sets the exact size.
    const bool reserved = ::fchown(fd, configuration_.expectedOwnerID, static_cast<gid_t>(-1)) == 0 &&
                          ::fchmod(fd, 0600) == 0 && preallocate(fd, std::max<off_t>(length, 1)) &&
                          ::ftruncate(fd, length) == 0 && trustedUnifiedFullSynchronize(fd);
    if (!reserved) {
        const int savedErrno = errno;
        ::close(write->fd);
        // Keeps the destructor from closing the descriptor again. The temporary has to be removed
        // here, because appendBatch has not received this write and cannot clean it up.
        write->fd = -1;
        ::unlinkat(directoryFD, write->temporaryName.c_str(), 0);
        errno = savedErrno;
        throw capacityUnavailable();
    }
    return write;
}

// Fills the space reserved by prepareWrite, so the file keeps its size. It may run once per write,
// as the descriptor is closed at the end.
void TrustedUnifiedAuthorityStore::writePrepared(PreparedWrite& write) {
    if (::lseek(write.fd, 0, SEEK_SET) != 0) throw Error::corruptStore("prepared seek");
    std::size_t offset = 0;
    while (offset < write.bytes.size()) {
        const ssize_t written = ::write(write.fd, write.bytes.data() + offset, write.bytes.size() - offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        offset += static_cast<std::size_t>(written);
    }
    // On a short write or failed sync the descriptor stays open for the destructor, and the
    // temporary keeps its name for appendBatch to remove.
    if (offset != write.bytes.size() || !trustedUnifiedFullSynchronize(write.fd)) {
        throw Error::corruptStore("prepared write");
    }
    ::close(write.fd);
    write.fd = -1;
}

void TrustedUnifiedAuthorityStore::pruneJournalBeforeCheckpoint(std::int64_t checkpointSequence) {
    // Records a pending projection receipt names are still read back.
    std::set<std::int64_t> keep;
    for (const auto& [transactionID, receipt] : state_.pendingProjectionReceipts) keep.insert(receipt.sequence);

    auto names = boundedDescriptorRelativeNames(journalFD_, kInventoryCount, kInventoryBytes,
                                                ListingContext::authority("journal inventory"));
    // Oldest first, so an interrupted prune leaves the newer records in place.
    std::sort(names.begin(), names.end());
    bool removed = false;
    for (const auto& name : names) {
        const auto parsed = parseRecordName(name);
        // Stricter than journalEnvelope, which skips foreign names: a leftover temporary or
        // unknown file stops the prune with an error.
        if (!parsed) throw Error::corruptStore("journal inventory");
        // The checkpoint's own record stays. With a checkpoint at 301 and a pending receipt at
        // 120, record 119 is deleted while 120 and 301 remain.
        if (parsed->first >= checkpointSequence || keep.contains(parsed->first)) continue;
        // A file that is already gone counts as removed.
        if (::unlinkat(journalFD_, name.c_str(), 0) != 0 && errno != ENOENT) {
            throw Error::corruptStore("checkpoint journal prune");
        }
        removed = true;
        faultInjector_(TrustedUnifiedAuthorityFailpoint::afterCheckpointPruneUnlink);
    }
    // One directory sync covers all the unlinks, and none is needed when nothing was deleted.
    if (!removed) return;
    if (!trustedUnifiedFullSynchronize(journalFD_)) throw Error::corruptStore("checkpoint journal prune sync");
    faultInjector_(TrustedUnifiedAuthorityFailpoint::afterCheckpointPruneDirectorySynced);
}

// Callers know only the sequence, while the file name also contains the hash, so the record is
// found by listing the directory.
TrustedUnifiedJournalEnvelope TrustedUnifiedAuthorityStore::journalEnvelope(std::int64_t sequence) {
    const auto names = boundedDescriptorRelativeNames(journalFD_, kPendingInventoryCount, kPendingInventoryBytes,
                                                      ListingContext::authority("projection WAL inventory"));
    std::optional<std::pair<std::string, std::string>> found;  // name, receipt hash
    for (const auto& name : names) {
        const auto parsed = parseRecordName(name);
        if (!parsed || parsed->first != sequence) continue;
        // Two files with one sequence leave no way to tell which belongs to the journal, so
        // neither is used.
        if (found) throw Error::corruptStore("projection WAL record");
        found = std::pair{name, parsed->second};
    }
    if (!found) throw Error::corruptStore("projection WAL record");
    const auto bytes = readFile(journalFD_, found->first, TrustedUnifiedAuthorityFormat::maximumCheckpointBytes,
                                configuration_.expectedOwnerID);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto envelope = TrustedUnifiedJournalReader::canonicalEnvelope(text);
    // The hash in the file name, the one in the envelope and the one recomputed from the text must
    // all agree. A record stored under another record's name, or whose content changed, is
    // therefore refused.
    if (envelope.schemaVersion != TrustedUnifiedAuthorityFormat::schemaVersion ||
        envelope.protocolFloor != TrustedUnifiedAuthorityFormat::protocolFloor || envelope.sequence != sequence ||
        envelope.receiptHash != found->second ||
        TrustedUnifiedJournalReader::receiptHash(envelope, text) != envelope.receiptHash) {
        throw Error::corruptStore("projection WAL record");
    }
    return envelope;
}

}  // namespace orvel::trusted_core_service
