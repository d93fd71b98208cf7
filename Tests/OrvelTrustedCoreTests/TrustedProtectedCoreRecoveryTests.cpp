/*
 * Plants journals and HEAD files on disk, opens a store over them, and checks whether recovery
 * accepts them and which record it ends on. Planted records come from a chain that links and seals
 * them through the production journal types, so a row can spoil one property and leave the rest
 * consistent. Most tests open the store once to lay out the tree, replace its journal, then open
 * it again; that second open is the one under test. Others let the store write its own records
 * with a small checkpoint interval, and kill it in a child process at named durability points.
 * Each store has to be destroyed before its files are changed or the tree is opened again.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalBody.hpp"
#include "ProtectedCoreTestSupport.hpp"

namespace orvel::trusted_core {
namespace {

namespace fs = std::filesystem;
using protected_core_testing::barrier;
using protected_core_testing::lifecycleOutcome;
using protected_core_testing::plantFile;
using protected_core_testing::StoreTree;
using protected_core_testing::text;
using Point = TrustedProtectedDurabilityPoint;
using Store = TrustedProtectedAuthorityStore;
using Event = TrustedProtectedJournalEvent;

// Shared by the store's clock and the planted records, so a planted initialization or checkpoint
// carries the same time the store reads while it opens.
constexpr std::int64_t kRecoveryNow = 1'700'000'000'000;

class RecoveryClock final : public TrustedProtectedClock {
public:
    std::int64_t nowMilliseconds() const override { return kRecoveryNow; }
};

// The defaults give a store with no durability hook and no enrollment, and an interval of 256 that
// the short planted journals stay far below. Opening is itself the operation under test: it
// recovers what is on disk and, when given an enrollment, may append records before it returns.
// Failures come out of the constructor, so callers wrap the call in lifecycleOutcome.
std::unique_ptr<Store> openRecoveryStore(const StoreTree& tree, TrustedProtectedDurabilityHook hook = {},
                                         std::int64_t interval = 256,
                                         std::optional<TrustedProtectedEnrollment> enrollment = std::nullopt) {
    auto configuration = tree.configuration();
    configuration.checkpointIntervalRecords = interval;
    return std::make_unique<Store>(configuration, "build-1", std::string(lifecycle_testing::kLifecycleCodeIdentity),
                                   TrustedProtectedHostVersion{15, 4, 0}, std::move(enrollment),
                                   std::make_shared<trusted_ipc::TrustedFixedNonceSource>(
                                       platform::crypto::Bytes(32, 0xab)),
                                   std::make_shared<RecoveryClock>(), std::move(hook), barrier());
}

// A chain of records as the writer makes them, for planting journals.
class Chain {
public:
    // Links the event to the newest record, or to nothing when the chain is empty. The event is
    // also applied to state_, so that a later checkpoint() can carry everything added before it.
    Chain& add(Event event) {
        std::optional<TrustedProtectedJournalHead> head;
        if (!records_.empty()) head = records_.back().head();
        state_.apply(event);
        records_.push_back(TrustedProtectedJournalEnvelope::sealing(TrustedProtectedJournalBody::following(head, event)));
        return *this;
    }
    // The store ID is "ab" 32 times, 64 characters. This has to be the first call on a chain if
    // the chain is to start the way a store does.
    Chain& initialize() {
        TrustedProtectedInitialization initialization;
        for (int i = 0; i < 32; ++i) initialization.storeID += "ab";
        initialization.createdAtMilliseconds = kRecoveryNow;
        initialization.createdByBuild = "build-1";
        return add(Event::Factory::initialize(initialization));
    }
    Chain& enroll() { return add(Event::Factory::enroll(lifecycle_testing::lifecycleEnrollment())); }
    // Takes its snapshot of state_ before add() applies the checkpoint itself, so it covers
    // exactly the earlier records. For initialize, enroll, checkpoint, the snapshot in record 3
    // holds the enrollment of record 2, which is why record 3 can later stand alone.
    Chain& checkpoint() {
        auto configuration = TrustedProtectedStoreConfiguration::injected("/stores/v1", 0);
        return add(Event::Factory::checkpoint(state_.checkpoint(kRecoveryNow, configuration)));
    }
    // Indexes start at 0 but sequences at 1, so good[1] is the record with sequence 2. A bad index
    // throws rather than reading past the end.
    const TrustedProtectedJournalEnvelope& operator[](std::size_t index) const { return records_.at(index); }
    std::size_t size() const { return records_.size(); }

private:
    TrustedProtectedRecoveredState state_;
    std::vector<TrustedProtectedJournalEnvelope> records_;
};

// The canonical encoding is what a record file must hold byte for byte; one row below adds a
// single space to it and expects a refusal.
std::string bytesOf(const TrustedProtectedJournalEnvelope& envelope) {
    return text(TrustedProtectedCanonicalText::encode(envelope.toJson()));
}

// Replaces the store's journal and HEAD with the given records and head.
void plantJournal(const StoreTree& tree, const std::vector<TrustedProtectedJournalEnvelope>& records,
                  const std::optional<TrustedProtectedJournalHead>& head) {
    // Clears whatever the earlier open wrote, so that only the given records are left for recovery
    // to judge.
    for (const auto& name : test_support::namesIn(tree.root() / "journal")) fs::remove(tree.root() / "journal" / name);
    for (const auto& record : records) plantFile(tree.root() / "journal" / record.recordFileName(), bytesOf(record));
    // HEAD goes even when no new one is given, so std::nullopt means a store without HEAD, not one
    // that keeps its old HEAD.
    fs::remove(tree.root() / "HEAD");
    if (head) plantFile(tree.root() / "HEAD", text(TrustedProtectedCanonicalText::encode(head->toJson())));
}

// Decodes with the store's own decoder, so a HEAD that recovery rewrote must also be in the form
// the store accepts.
TrustedProtectedJournalHead readRecoveryHead(const StoreTree& tree) {
    return Store::decodeCanonicalHead(platform::crypto::toBytes(test_support::readFile(tree.root() / "HEAD")));
}

TEST(TrustedProtectedCoreRecovery, OutcomesFollowTheRecoveryTable) {
    Chain good;
    // Gives sequences 1 (initialize), 2 (enroll) and 3 (checkpoint), at indexes 0, 1 and 2 in the
    // rows below.
    good.initialize().enroll().checkpoint();
    struct Row {
        const char* name;
        std::function<void(const StoreTree&)> plant;
        const char* outcome;
        // Compared only when the open succeeds; refused rows carry 0 as a filler.
        std::int64_t headAfter;
    };
    const auto records = [&](std::initializer_list<std::size_t> indexes) {
        std::vector<TrustedProtectedJournalEnvelope> out;
        for (const auto index : indexes) out.push_back(good[index]);
        return out;
    };
    // HEAD may lag the newest record by one, the state left when a record became durable before
    // HEAD moved: records 1 and 2 with HEAD on 1 end at 2, but records 1 to 3 with HEAD on 1 are
    // refused. A checkpoint serves as the base only if HEAD has reached it. Records 2 and 3 with
    // HEAD on 2 therefore have no base, while adding record 1 lets the replay start from there and
    // end at 3.
    const std::vector<Row> rows = {
        {"HEAD on the newest record", [&](const StoreTree& t) { plantJournal(t, records({0, 1}), good[1].head()); },
         "ok", 2},
        {"newest one past HEAD", [&](const StoreTree& t) { plantJournal(t, records({0, 1}), good[0].head()); }, "ok",
         2},
        {"two past HEAD", [&](const StoreTree& t) { plantJournal(t, records({0, 1, 2}), good[0].head()); },
         "corruptState", 0},
        {"HEAD naming no record",
         [&](const StoreTree& t) {
             auto head = good[1].head();
             // The hash is still that of record 2, but no planted record has sequence 5.
             head.sequence = 5;
             plantJournal(t, records({0, 1}), head);
         },
         "corruptState", 0},
        {"HEAD with another hash",
         [&](const StoreTree& t) {
             auto head = good[1].head();
             // Here the sequence does match a record, so only comparing hashes can tell this HEAD
             // from a good one.
             head.receiptHash = std::string(64, 'e');
             plantJournal(t, records({0, 1}), head);
         },
         "corruptState", 0},
        {"a checkpoint after a gap is the base", [&](const StoreTree& t) { plantJournal(t, records({0, 2}), good[2].head()); },
         "ok", 3},
        {"a gap after the base",
         [&](const StoreTree& t) {
             // Sequence 3 chained to record 2, with record 2 missing.
             const TrustedProtectedJournalBody body{1, 2, 3, good[1].receiptHash,
                                                    Event::Factory::enroll(lifecycle_testing::lifecycleEnrollment())};
             // Sealed on its own and named by HEAD, this record is consistent in itself; only the
             // missing record 2 between it and the base is wrong.
             const auto third = TrustedProtectedJournalEnvelope::sealing(body);
             plantJournal(t, {good[0], third}, third.head());
         },
         "corruptState", 0},
        {"pruned up to a checkpoint", [&](const StoreTree& t) { plantJournal(t, records({2}), good[2].head()); }, "ok",
         3},
        {"a checkpoint past HEAD is no base",
         [&](const StoreTree& t) { plantJournal(t, records({1, 2}), good[1].head()); }, "corruptState", 0},
        {"a checkpoint past HEAD with the genesis kept",
         [&](const StoreTree& t) { plantJournal(t, records({0, 1, 2}), good[1].head()); }, "ok", 3},
        {"a broken chain",
         [&](const StoreTree& t) {
             TrustedProtectedJournalBody body = good[1].body();
             // The body is sealed again after the change, so the record's name, its hash and HEAD
             // agree with each other and the link to record 1 is the one thing broken.
             body.previousReceiptHash = std::string(64, 'e');
             plantJournal(t, {good[0], TrustedProtectedJournalEnvelope::sealing(body)}, std::nullopt);
             // Written after plantJournal, which has just removed HEAD because it was given none.
             plantFile(t.root() / "HEAD",
                       text(TrustedProtectedCanonicalText::encode(TrustedProtectedJournalEnvelope::sealing(body).head().toJson())));
         },
         "corruptState", 0},
        {"a record with white space",
         [&](const StoreTree& t) {
             plantJournal(t, records({0, 1}), good[1].head());
             // The file keeps its name and HEAD still fits. The extra space would not change the
             // parsed JSON, so the refusal must come from comparing bytes with the canonical form.
             plantFile(t.root() / "journal" / good[1].recordFileName(), bytesOf(good[1]) + " ");
         },
         "corruptState", 0},
        {"a record under another hash",
         [&](const StoreTree& t) {
             plantJournal(t, records({0}), good[0].head());
             std::string name = good[0].recordFileName();
             // The sequence digits and the contents stay as they were; only the hash in the name
             // changes.
             fs::rename(t.root() / "journal" / name, t.root() / "journal" / ("00000000000000000001-" + std::string(64, 'e') + ".json"));
         },
         "corruptState", 0},
        {"an unknown name",
         [&](const StoreTree& t) {
             plantJournal(t, records({0, 1}), good[1].head());
             plantFile(t.root() / "journal" / "notes.json", "{}");
         },
         "corruptState", 0},
        {"a signed sequence the writer never makes",
         [&](const StoreTree& t) {
             plantJournal(t, records({0, 1}), good[1].head());
             // The sign takes the place of the first zero, so the name keeps its length and a
             // lenient number parser would still read 2.
             fs::rename(t.root() / "journal" / good[1].recordFileName(),
                        t.root() / "journal" / ("+" + good[1].recordFileName().substr(1)));
         },
         "corruptState", 0},
        {"no HEAD, two records", [&](const StoreTree& t) { plantJournal(t, records({0, 1}), std::nullopt); },
         "corruptState", 0},
        {"no HEAD, a lone first record that is no initialize",
         [&](const StoreTree& t) {
             // Sequence 1 with the zero hash before it is a proper place for a first record, so
             // only the kind of event is wrong.
             const TrustedProtectedJournalBody body{1, 2, 1, std::string(Store::zeroHash),
                                                    Event::Factory::enroll(lifecycle_testing::lifecycleEnrollment())};
             plantJournal(t, {TrustedProtectedJournalEnvelope::sealing(body)}, std::nullopt);
         },
         "corruptState", 0},
        {"no HEAD, a lone checkpoint", [&](const StoreTree& t) { plantJournal(t, records({2}), std::nullopt); },
         "corruptState", 0},
        {"an oversized record",
         [&](const StoreTree& t) {
             plantJournal(t, records({0, 1}), good[1].head());
             // 1,048,577 is 1,024 × 1,024 + 1, one byte over 1 MiB.
             plantFile(t.root() / "journal" / good[1].recordFileName(), std::string(1'048'577, ' '));
         },
         "corruptState", 0},
        {"an oversized HEAD",
         [&](const StoreTree& t) {
             plantJournal(t, records({0, 1}), good[1].head());
             // 4,097 is one byte over 4 KiB.
             plantFile(t.root() / "HEAD", std::string(4'097, ' '));
         },
         "corruptState", 0},
        // What the file checks find is passed on as they report it.
        {"a record readable by others",
         [&](const StoreTree& t) {
             plantJournal(t, records({0, 1}), good[1].head());
             // Same name and same bytes with mode 0644: the outcome is invalidLayout, not
             // corruptState, because it is the file check that refuses it.
             plantFile(t.root() / "journal" / good[1].recordFileName(), bytesOf(good[1]), 0644);
         },
         "invalidLayout", 0},
        {"a record of another schema",
         [&](const StoreTree& t) {
             TrustedProtectedJournalBody body = good[0].body();
             // Sealed again and named by HEAD, so the schema version is the only thing out of
             // order.
             body.schemaVersion = 2;
             const auto record = TrustedProtectedJournalEnvelope::sealing(body);
             plantJournal(t, {record}, record.head());
         },
         "corruptState", 0},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        // Lays out the tree. The returned store is a temporary that is destroyed at the end of
        // this statement, before the journal is replaced.
        openRecoveryStore(tree);
        row.plant(tree);
        std::unique_ptr<Store> store;
        EXPECT_EQ(lifecycleOutcome([&] { store = openRecoveryStore(tree); }), row.outcome) << row.name;
        // When the open throws, the assignment never happens and store stays null, so refused rows
        // stop at the outcome.
        if (store) {
            // Memory and disk are checked separately, since a row that starts with HEAD one behind
            // must also have HEAD rewritten. The enrollment is expected in every accepted row
            // because each holds the enroll record or a checkpoint taken after it.
            EXPECT_EQ(store->currentHead()->sequence, row.headAfter) << row.name;
            EXPECT_EQ(readRecoveryHead(tree).sequence, row.headAfter) << row.name;
            EXPECT_EQ(store->currentState().enrollment, lifecycle_testing::lifecycleEnrollment()) << row.name;
        }
    }
}

TEST(TrustedProtectedCoreRecovery, AHeadLeftBehindIsAdvancedUnderItsOwnOperation) {
    Chain good;
    good.initialize().enroll();
    StoreTree tree;
    openRecoveryStore(tree);
    plantJournal(tree, {good[0], good[1]}, good[0].head());
    std::vector<std::string> operations;
    openRecoveryStore(tree, [&](std::string_view operation, Point) { operations.emplace_back(operation); });
    // The hook fires three times, each under this name, so moving HEAD forward is the only hooked
    // operation of the open: no record is appended along with it.
    EXPECT_EQ(operations, std::vector<std::string>(3, "recover-head"));
    EXPECT_EQ(readRecoveryHead(tree), good[1].head());
}

TEST(TrustedProtectedCoreRecovery, AJournalOfMoreThan4096NamesIsRefusedWithoutReadingThem) {
    StoreTree tree;
    openRecoveryStore(tree);
    // Plants 4,096 names, sequences 2 to 4097, which with the record left by the first open makes
    // 4,097.
    for (int sequence = 2; sequence <= 4097; ++sequence) {
        char digits[32];
        // Pads to the 20 digits of a real record name, so the names are well formed and cannot be
        // refused for their shape.
        std::snprintf(digits, sizeof digits, "%020d", sequence);
        plantFile(tree.root() / "journal" / (std::string(digits) + "-" + std::string(64, 'a') + ".json"), "");
    }
    EXPECT_EQ(lifecycleOutcome([&] { openRecoveryStore(tree); }), "corruptState");
}

// The entry limit with records that prove: 4,096 open (only the newest
// checkpoint is replayed), one more refuses the journal.
TEST(TrustedProtectedCoreRecovery, AJournalOfExactly4096RecordsOpensAndOneMoreIsRefused) {
    // One record more than the limit is built up front, so that the extra one links properly to
    // the 4,096th.
    Chain chain;
    chain.initialize().enroll();
    while (chain.size() < 4097) chain.checkpoint();
    std::vector<TrustedProtectedJournalEnvelope> records;
    for (std::size_t index = 0; index < 4096; ++index) records.push_back(chain[index]);
    StoreTree tree;
    openRecoveryStore(tree);
    plantJournal(tree, records, records.back().head());
    {
        // The inner scope destroys this store before more files are planted under it.
        std::unique_ptr<Store> store;
        ASSERT_EQ(lifecycleOutcome([&] { store = openRecoveryStore(tree); }), "ok");
        EXPECT_EQ(store->currentHead()->sequence, 4096);
        EXPECT_EQ(store->currentLastCheckpointSequence(), 4096);
        EXPECT_EQ(store->currentState().enrollment, lifecycle_testing::lifecycleEnrollment());
    }
    // chain[4096] has sequence 4097. HEAD is moved onto it as well, so the journal stays
    // consistent and the count alone decides the refusal.
    plantFile(tree.root() / "journal" / chain[4096].recordFileName(), bytesOf(chain[4096]));
    plantFile(tree.root() / "HEAD", text(TrustedProtectedCanonicalText::encode(chain[4096].head().toJson())));
    EXPECT_EQ(lifecycleOutcome([&] { openRecoveryStore(tree); }), "corruptState");
}

TEST(TrustedProtectedCoreRecovery, ACheckpointReplacesTheOlderRecordsAndIsReplayedFrom) {
    StoreTree tree;
    {
        // With an interval of 2, initialize (1) and enroll (2) make the checkpoint due, and it is
        // written as record 3 within the same open.
        auto store = openRecoveryStore(tree, {}, 2, lifecycle_testing::lifecycleEnrollment());
        EXPECT_EQ(store->currentHead()->sequence, 3);
        EXPECT_EQ(store->currentLastCheckpointSequence(), 3);
    }
    const auto names = test_support::namesIn(tree.root() / "journal");
    // Records 1 and 2 are pruned once the checkpoint covers them.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names.front().starts_with("00000000000000000003-"));
    // Opening again with the same enrollment appends nothing: the last checkpoint is still 3. The
    // state can only have come from that checkpoint, as no other record is left.
    auto store = openRecoveryStore(tree, {}, 2, lifecycle_testing::lifecycleEnrollment());
    EXPECT_EQ(store->currentLastCheckpointSequence(), 3);
    EXPECT_EQ(store->currentState().enrollment, lifecycle_testing::lifecycleEnrollment());
    // 2,592,000,000 ms is 30 × 86,400,000, that is 30 days. Nothing in this test sets it, so it
    // has to come through the checkpoint with the rest of the state.
    EXPECT_EQ(store->currentState().checkpointReplayRetentionMilliseconds, 2'592'000'000);
}

TEST(TrustedProtectedCoreRecovery, AnIntervalOfZeroFailsTheTriggeredCheckpoint) {
    StoreTree tree;
    // The open as a whole fails, yet what it appended before the checkpoint stays: initialize and
    // enroll, two files.
    EXPECT_EQ(lifecycleOutcome([&] { openRecoveryStore(tree, {}, 0, lifecycle_testing::lifecycleEnrollment()); }),
              "corruptState");
    // The enroll record that triggered it is durable.
    EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), 2u);
}

// A kill at every point of the first checkpoint: the next open recovers from
// what is on disk, HEAD on its newest record; an interrupted prune leaves older
// records that do no harm.
TEST(TrustedProtectedCoreRecovery, AKillAtEveryCheckpointPointIsHarmless) {
    const Point points[] = {Point::afterRecordFileSync, Point::afterRecordRename,  Point::afterJournalDirectorySync,
                            Point::afterHeadFileSync,   Point::afterHeadRename,    Point::afterRootDirectorySync,
                            Point::duringCheckpointPrune, Point::afterCheckpointPruneDirectorySync};
    for (const Point point : points) {
        StoreTree tree;
        // The kill has to happen in a child because _exit ends the whole process. It runs no
        // destructors, so the tree is left just as it stood at that point.
        const int status = test_support::runInCrashingChild([&] {
            openRecoveryStore(tree,
                              [&](std::string_view operation, Point at) {
                                  // The operation is checked as well as the point, because the
                                  // hook is called for other operations too and the kill must fall
                                  // within the checkpoint.
                                  if (operation == "checkpoint" && at == point) ::_exit(test_support::kCrashedStatus);
                              },
                              2, lifecycle_testing::lifecycleEnrollment());
        });
        // This status also proves that the point was reached; a child that ran to the end would
        // not return it.
        ASSERT_EQ(status, test_support::kCrashedStatus) << rawValue(point);
        if (point == Point::duringCheckpointPrune) {
            // Exactly one older record went before the kill.
            EXPECT_EQ(test_support::namesIn(tree.root() / "journal").size(), 2u);
        }
        std::unique_ptr<Store> store;
        ASSERT_EQ(lifecycleOutcome([&] { store = openRecoveryStore(tree, {}, 2, lifecycle_testing::lifecycleEnrollment()); }),
                  "ok")
            << rawValue(point);
        const auto names = test_support::namesIn(tree.root() / "journal");
        EXPECT_EQ(readRecoveryHead(tree).sequence, store->currentHead()->sequence) << rawValue(point);
        // Nineteen zeros and one digit make up the 20-digit prefix, which works only while the
        // sequence stays below 10. Taking the last name as the newest record relies on namesIn
        // giving the names in ascending order.
        EXPECT_TRUE(names.back().starts_with(
            "0000000000000000000" + std::to_string(store->currentHead()->sequence) + "-"))
            << rawValue(point);
        EXPECT_EQ(store->currentState().enrollment, lifecycle_testing::lifecycleEnrollment()) << rawValue(point);
        // Temporary files of an interrupted write must be gone after recovery.
        for (const auto& name : names) EXPECT_FALSE(name.starts_with(".pending-")) << rawValue(point);
        // Closes the recovered store so that the next open starts from disk alone. That open must
        // leave the list of names unchanged, which shows that the first recovery had nothing left
        // to finish.
        store.reset();
        const auto before = test_support::namesIn(tree.root() / "journal");
        openRecoveryStore(tree, {}, 2, lifecycle_testing::lifecycleEnrollment());
        EXPECT_EQ(test_support::namesIn(tree.root() / "journal"), before) << rawValue(point);
    }
}

// How many times each file of `directory` is opened while `body` runs.
std::map<std::string, int> opensDuring(const fs::path& directory, const std::function<void()>& body) {
    // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
    // of waiting for more events.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(watch, 0);
    // A watch on the directory reports opens of the files in it, and has to be in place before
    // body runs.
    EXPECT_GE(::inotify_add_watch(watch, directory.c_str(), IN_OPEN), 0);
    body();
    std::map<std::string, int> opens;
    // The alignment is needed because the bytes are read in place as inotify_event.
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t offset = 0; offset < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Opening or listing the directory itself raises events too; those have no name or
            // carry IN_ISDIR, and are skipped.
            if (event->len > 0 && (event->mask & IN_ISDIR) == 0) ++opens[event->name];
            // Events vary in size: len counts the name with its padding, so header plus len leads
            // to the next event.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    return opens;
}

// Recovery proves and replays every record from one read of it: each record
// file is opened once, whichever records the replay starts from.
TEST(TrustedProtectedCoreRecovery, EveryRecordIsReadOnceToProveAndReplayIt) {
    Chain good;
    // Four records, of which sequences 3 and 4 (indexes 2 and 3) are checkpoints, so a replay can
    // start from either one or from the genesis.
    good.initialize().enroll().checkpoint().checkpoint();
    struct Row {
        const char* name;
        std::vector<std::size_t> records;
        std::optional<std::size_t> head;  // the record HEAD names
    };
    const std::vector<Row> rows = {
        {"replayed from the genesis", {0, 1}, 1},
        {"replayed from a checkpoint", {0, 1, 2, 3}, 3},
        {"replayed from a checkpoint, one record past HEAD", {0, 1, 2, 3}, 2},
        {"a checkpoint past HEAD with the genesis kept", {0, 1, 2}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StoreTree tree;
        openRecoveryStore(tree);
        std::vector<TrustedProtectedJournalEnvelope> records;
        for (const auto index : row.records) records.push_back(good[index]);
        plantJournal(tree, records,
                     row.head ? std::optional<TrustedProtectedJournalHead>(good[*row.head].head()) : std::nullopt);
        std::unique_ptr<Store> store;
        // Only this open is watched; laying out the tree and planting the records come before it
        // and do not count.
        const auto opens = opensDuring(tree.root() / "journal", [&] {
            EXPECT_EQ(lifecycleOutcome([&] { store = openRecoveryStore(tree); }), "ok");
        });
        ASSERT_TRUE(store);
        std::map<std::string, int> once;
        for (const auto& record : records) once[record.recordFileName()] = 1;
        // Comparing whole maps fails on a record read twice, on one never read, and on any other
        // file opened in the journal directory.
        EXPECT_EQ(opens, once);
        // In the rows where HEAD names an earlier record, this shows that the replay still went on
        // to the newest one.
        EXPECT_EQ(store->currentHead()->sequence, records.back().sequence);
    }
}

}  // namespace
}  // namespace orvel::trusted_core
