/*
 * Exercises the commit path of the unified authority store on a real directory: each store test
 * sets up a JournalRoot, recovers a store from it, commits or reads through Access, and compares
 * the record files, the HEAD file and the state in memory. Failures are provoked by an injector
 * callback, by directories placed where a rename must land, by damaged record files and by a file
 * size limit in a child process. The question throughout is what a failure leaves behind: which
 * names exist, whether memory moved, and whether the store is poisoned. Where a root is opened a
 * second time, the new store object shows what recovery makes of the files the first one left.
 */
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/ForkedChild.hpp"
#include "UnifiedJournalStoreTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_journal_tests {

using namespace unified_journal_store_test_support;
using unified_journal_test_support::authorityError;
using unified_journal_test_support::emptyDecision;
using unified_journal_test_support::genesisView;
using unified_journal_test_support::repeated;
using unified_journal_test_support::view;
using Failpoint = TrustedUnifiedAuthorityFailpoint;
using Error = TrustedUnifiedAuthorityError;

// Builds dependencies whose injector is told of the points the store reaches and throws only at
// the chosen one. The point is captured by value because the returned object outlives this call.
Access::Dependencies throwingAt(Failpoint point) {
    Access::Dependencies dependencies;
    dependencies.faultInjector = [point](Failpoint reached) {
        if (reached == point) throw Error::injectedFailure(point);
    };
    return dependencies;
}

// The first record has no predecessor, so its previous hash is 64 zero digits. Its file name joins
// the sequence, padded to 20 digits, with the record's own receipt hash.
TEST(TrustedUnifiedAuthorityStoreJournal, FirstCommitWritesRecordOneChainedToTheZeroHashThenHead) {
    JournalRoot root;
    auto store = root.recovered();
    Access::commit(*store, enrollment(), "enroll");

    const auto names = root.journalNames();
    ASSERT_EQ(names.size(), 1u);
    const auto record = root.record(1);
    EXPECT_EQ(names[0], "00000000000000000001-" + record.receiptHash + ".json");
    EXPECT_EQ(names[0], Store::recordName(1, record.receiptHash));
    EXPECT_EQ(record.previousReceiptHash, std::string(64, '0'));
    EXPECT_EQ(record.event, enrollment());
    // Compared byte for byte with the canonical encoding, so a HEAD with the same values in
    // another spelling would fail here.
    EXPECT_EQ(fileBytes(root.head()),
              TrustedUnifiedCanonical::data(TrustedUnifiedJournalHead{2, 2, 1, record.receiptHash}));
    EXPECT_EQ(Access::head(*store), TrustedUnifiedJournalHead::of(record));
    EXPECT_TRUE(Access::state(*store).enrollment.has_value());
    EXPECT_EQ(Access::lastCheckpointSequence(*store), 0);
    EXPECT_FALSE(Access::poisoned(*store));
    EXPECT_TRUE(root.temporaries().empty());
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so 0600 means that nothing
    // beyond owner read and write is set. A link count of 1 shows that the published file has no
    // second name.
    for (const auto& file : {root.head(), root.recordFile(1)}) {
        struct ::stat metadata {};
        ASSERT_EQ(::stat(file.c_str(), &metadata), 0);
        EXPECT_EQ(metadata.st_mode & 07777, 0600u) << file;
        EXPECT_EQ(metadata.st_nlink, 1u) << file;
    }
}

// Interval 2: the commit of sequence 2 writes the event (2) and a checkpoint
// (3), HEAD names 3, and the records before 3 go unless a pending projection
// receipt names them.
TEST(TrustedUnifiedAuthorityStoreJournal, PeriodicCheckpointFollowsTheEventAndPrunesWhatNoReceiptNames) {
    struct Case {
        const char* name;
        TrustedUnifiedJournalEvent event;
        // The sequences still in the journal after the second commit.
        std::vector<std::int64_t> kept;
    };
    const std::vector<Case> cases{
        {"plain decision", decision("d-2"), {3}},
        {"pending projection receipt at 2", abortedProjection("d-2"), {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JournalRoot root;
        auto store = root.recovered(2);
        Access::commit(*store, enrollment(), "enroll");
        EXPECT_EQ(root.journalSequences(), (std::vector<std::int64_t>{1}));  // 1 - 0 is below the interval

        // The last checkpoint is 0, so sequence 2 gives 2 - 0 = 2 and reaches the interval. This
        // one call therefore adds two records, and the next free sequence is 4, not 3.
        Access::commit(*store, c.event, "decide");
        EXPECT_EQ(root.journalSequences(), c.kept);
        EXPECT_EQ(root.headRecord().sequence, 3);
        EXPECT_EQ(Access::head(*store)->sequence, 3);
        EXPECT_EQ(Access::lastCheckpointSequence(*store), 3);
        const auto checkpoint = root.record(3);
        ASSERT_EQ(checkpoint.event.kind(), TrustedUnifiedJournalEvent::Kind::checkpoint);
        // The checkpoint carries the whole state as it is after the event, equal to the one in
        // memory. That is why the records before it are no longer needed to rebuild the state.
        EXPECT_EQ(std::get<TrustedUnifiedRecoveredState>(checkpoint.event.payload), Access::state(*store));
        EXPECT_TRUE(Access::state(*store).appliedDecisionHashes.contains("d-2"));
        EXPECT_TRUE(root.temporaries().empty());
        // Record 2 can be read back only in the case that keeps it; in the plain case its file is
        // gone by now.
        if (c.kept.front() == 2) {
            EXPECT_EQ(Access::journalEnvelope(*store, 2), root.record(2));
            EXPECT_EQ(Access::journalEnvelope(*store, 2).event, c.event);
        }
    }
}

TEST(TrustedUnifiedAuthorityStoreJournal, DecisionEnvelopeOfTheLimitIsWrittenOneByteMoreIsRefusedUntouched) {
    // The envelope of decision `id` at sequence 2 after the enrollment.
    const auto envelopeBytes = [](const std::string& previous, std::size_t idLength) {
        TrustedUnifiedJournalBody body;
        body.sequence = 2;
        body.previousReceiptHash = previous;
        body.event = decision(std::string(idLength, 'x'));
        // The sealed envelope is measured, receipt hash included, since those are the bytes that
        // end up in the file.
        return TrustedUnifiedCanonical::data(TrustedUnifiedJournalEnvelope::sealing(std::move(body))).size();
    };
    for (const std::size_t target : {std::size_t{262144}, std::size_t{262145}}) {
        SCOPED_TRACE(target);
        JournalRoot root;
        auto store = root.recovered();
        Access::commit(*store, enrollment(), "enroll");
        const std::string previous = Access::head(*store)->receiptHash;
        // Each further character of the identifier adds one byte to the envelope. If a
        // one-character identifier gave 1000 bytes, a target of 262144 would need 1 + 262144 -
        // 1000 = 261145 characters, that is 261144 more bytes. The assertion below checks that the
        // sum holds for the real size.
        const std::size_t idLength = 1 + target - envelopeBytes(previous, 1);
        ASSERT_EQ(envelopeBytes(previous, idLength), target);
        const auto headBefore = fileBytes(root.head());
        const auto stateBefore = Access::state(*store);
        const auto event = decision(std::string(idLength, 'x'));
        if (target == 262144) {
            Access::commit(*store, event, "decide");
            EXPECT_EQ(std::filesystem::file_size(root.recordFile(2)), target);
            EXPECT_EQ(Access::head(*store)->sequence, 2);
        } else {
            // The refusal leaves journal, HEAD and memory as they were, so unlike a failed
            // publication it does not poison the store and the caller may go on with a smaller
            // event.
            EXPECT_EQ(authorityError([&] { Access::commit(*store, event, "decide"); }),
                      Error::limitExceeded("journal event bytes"));
            EXPECT_EQ(root.journalSequences(), (std::vector<std::int64_t>{1}));
            EXPECT_EQ(fileBytes(root.head()), headBefore);
            EXPECT_EQ(Access::head(*store)->sequence, 1);
            EXPECT_EQ(Access::state(*store), stateBefore);
            EXPECT_FALSE(Access::poisoned(*store));
        }
        EXPECT_TRUE(root.temporaries().empty());
    }
}

// A failure at each point of the publication: the error is the injector's,
// the store is poisoned, no temporary is left, the record is on disk from
// its rename on and HEAD from its own; memory stays at the old HEAD, the
// state exactly as it was. A new store object recovers to the record once
// it has its name.
TEST(TrustedUnifiedAuthorityStoreJournal, FailureAtEachPublicationPointPoisonsAndLeavesOnlyFinalNames) {
    struct Case {
        Failpoint point;
        bool recordPublished;
        bool headPublished;
    };
    // The two flags switch on at the two renames. From afterDecisionRenamed to afterHeadFileSynced
    // the disk holds a record 2 that HEAD does not name yet, which is the gap that recovery has to
    // close.
    const std::vector<Case> cases{
        {Failpoint::afterCapacityReserved, false, false}, {Failpoint::afterDecisionFileSynced, false, false},
        {Failpoint::afterDecisionRenamed, true, false},   {Failpoint::afterJournalSynced, true, false},
        {Failpoint::afterHeadFileSynced, true, false},    {Failpoint::afterHeadRenamed, true, true},
        {Failpoint::afterRootSynced, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(text(c.point)));
        JournalRoot root;
        // The enrollment is written here, before the store with the throwing injector exists, so
        // the failure strikes the commit of d-2 and not the set-up. The journal then holds record
        // 1 alone.
        root.seed(0);
        const auto headBefore = fileBytes(root.head());
        auto store = root.recovered(128, throwingAt(c.point));
        const auto stateBefore = Access::state(*store);
        EXPECT_EQ(authorityError([&] { Access::commit(*store, decision("d-2"), "decide"); }),
                  Error::injectedFailure(c.point));
        EXPECT_TRUE(Access::poisoned(*store));
        EXPECT_TRUE(root.temporaries().empty());
        // Memory stays at 1 even in the last two cases, where HEAD on disk already names 2. An
        // object in that condition would chain a further record to a stale HEAD, hence the
        // poisoning.
        EXPECT_EQ(Access::head(*store)->sequence, 1);
        EXPECT_EQ(Access::state(*store), stateBefore);
        const std::vector<std::int64_t> published{1, 2};
        const std::vector<std::int64_t> unpublished{1};
        EXPECT_EQ(root.journalSequences(), c.recordPublished ? published : unpublished);
        // Tests both directions: HEAD must be unchanged before its rename and must differ after
        // it.
        EXPECT_EQ(fileBytes(root.head()) == headBefore, !c.headPublished);

        // Recovery rolls HEAD forward to a record that has its final name. With
        // afterJournalSynced, for example, record 2 exists while HEAD still names 1; after this
        // call both the store and the HEAD file say 2. With afterDecisionFileSynced no final name
        // exists, so the decision is lost and both stay at 1.
        auto reopened = root.recovered();
        EXPECT_EQ(Access::head(*reopened)->sequence, c.recordPublished ? 2 : 1);
        EXPECT_EQ(root.headRecord().sequence, c.recordPublished ? 2 : 1);
        EXPECT_EQ(Access::state(*reopened).appliedDecisionHashes.contains("d-2"), c.recordPublished);
        EXPECT_TRUE(root.temporaries().empty());
    }
}

// A rename that fails (a directory holds the final name): the error names
// the commit's operation and the step, the store is poisoned, temporaries go
// and final names stay.
TEST(TrustedUnifiedAuthorityStoreJournal, FailedRenameNamesTheOperationAndLeavesOnlyFinalNames) {
    struct Case {
        const char* name;
        bool blockRecord;  // else HEAD
        const char* error;
        std::vector<std::int64_t> journal;
    };
    const std::vector<Case> cases{
        {"record", true, "decide record rename", {1, 2}},  // 2: the directory in its way
        {"HEAD", false, "decide head rename", {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JournalRoot root;
        auto store = root.recovered();
        Access::commit(*store, enrollment(), "enroll");
        // The name to block contains the receipt hash, so the test seals the same body that the
        // commit will build. Sequence, previous hash and event must all match; otherwise the
        // directory would sit under a name the commit never uses and the rename would succeed.
        TrustedUnifiedJournalBody body;
        body.sequence = 2;
        body.previousReceiptHash = Access::head(*store)->receiptHash;
        body.event = decision("d-2");
        const auto next = TrustedUnifiedJournalEnvelope::sealing(body);
        const auto blocked = c.blockRecord ? root.journal() / Store::recordName(2, next.receiptHash) : root.head();
        // HEAD exists as a file and must go before a directory can take its name. For the record
        // nothing is there yet, and remove just returns false.
        std::filesystem::remove(blocked);
        // Writing a file below the name makes the name a directory, and rename cannot put a
        // regular file over a directory.
        test_support::TemporaryRoots::write(blocked / "x");

        EXPECT_EQ(authorityError([&] { Access::commit(*store, decision("d-2"), "decide"); }),
                  Error::corruptStore(c.error));
        EXPECT_TRUE(Access::poisoned(*store));
        EXPECT_EQ(Access::head(*store)->sequence, 1);
        EXPECT_TRUE(root.temporaries().empty());
        // In the HEAD case the 2 is the real record, published before the rename of HEAD failed.
        EXPECT_EQ(root.journalSequences(), c.journal);
        EXPECT_TRUE(std::filesystem::is_directory(blocked));
    }
}

// A prune failure comes after the batch is durable: memory follows the
// batch, yet the store is poisoned.
TEST(TrustedUnifiedAuthorityStoreJournal, FailureWhilePruningPoisonsAfterTheBatchIsApplied) {
    for (const auto point : {Failpoint::afterCheckpointPruneUnlink, Failpoint::afterCheckpointPruneDirectorySynced}) {
        SCOPED_TRACE(std::string(text(point)));
        JournalRoot root;
        // Interval 2 is used for the seed as well as for the store, so the commit of d-2 at
        // sequence 2 brings the checkpoint at 3 and with it the prune.
        root.seed(0, 2);
        auto store = root.recovered(2, throwingAt(point));
        EXPECT_EQ(authorityError([&] { Access::commit(*store, decision("d-2"), "decide"); }),
                  Error::injectedFailure(point));
        EXPECT_TRUE(Access::poisoned(*store));
        // Memory is at 3 here, while a failure during publication leaves it at the old HEAD. A
        // caller that sees the injected error must not conclude that the decision was lost.
        EXPECT_EQ(Access::head(*store)->sequence, 3);
        EXPECT_EQ(Access::lastCheckpointSequence(*store), 3);
        EXPECT_EQ(root.headRecord().sequence, 3);
        // Only the newest record is checked, since the prune may have stopped halfway through the
        // older ones.
        EXPECT_EQ(root.journalSequences().back(), 3);
    }
}

TEST(TrustedUnifiedAuthorityStoreJournal, PruningWithNothingOlderCallsNoPrunePointAndAStrayNameIsRefused) {
    JournalRoot root;
    std::vector<Failpoint> reached;
    Access::Dependencies dependencies;
    // Notes the points without throwing, so the commit runs to its end. The vector is captured by
    // reference and declared before the store, so it outlives it.
    dependencies.faultInjector = [&reached](Failpoint point) { reached.push_back(point); };
    auto store = root.recovered(128, dependencies);
    Access::commit(*store, enrollment(), "enroll");
    // The enrollment reached publication points of its own; without this they would be mistaken
    // for points of the prune.
    reached.clear();

    // The bound is exclusive: record 1 is not before 1 and stays. With nothing to unlink, the
    // directory sync point is not reached either.
    Access::pruneBefore(*store, 1);
    EXPECT_TRUE(reached.empty());
    EXPECT_EQ(root.journalSequences(), (std::vector<std::int64_t>{1}));

    // The inventory is checked even when there is nothing to prune, and one name that is not a
    // record's refuses the whole call.
    test_support::TemporaryRoots::write(root.journal() / "notes.txt");
    EXPECT_EQ(authorityError([&] { Access::pruneBefore(*store, 1); }), Error::corruptStore("journal inventory"));
}

TEST(TrustedUnifiedAuthorityStoreJournal, SequenceThatCannotBeContinuedIsRefusedAndPoisons) {
    // With the largest value less one, the event could still take the largest number, but a
    // checkpoint after it would have none, so this HEAD is refused as well. The value -1 covers
    // the range below zero.
    for (const std::int64_t current : {std::numeric_limits<std::int64_t>::max() - 1,
                                       std::numeric_limits<std::int64_t>::max(), std::int64_t{-1}}) {
        SCOPED_TRACE(current);
        JournalRoot root;
        auto store = root.recovered();
        // Set in memory only, so the root stays empty and a name found in the journal afterwards
        // could only come from the commit.
        Access::setHead(*store, TrustedUnifiedJournalHead{2, 2, current, repeated('a')});
        EXPECT_EQ(authorityError([&] { Access::commit(*store, enrollment(), "enroll"); }),
                  Error::corruptStore("sequence overflow"));
        EXPECT_TRUE(Access::poisoned(*store));
        EXPECT_TRUE(root.journalNames().empty());
    }
}

TEST(TrustedUnifiedAuthorityStoreJournal, EventThatDoesNotApplyWritesNothingAndDoesNotPoison) {
    JournalRoot root;
    auto store = root.recovered();
    // No enrollment yet, so no published view for the decision to expect.
    EXPECT_EQ(authorityError([&] { Access::commit(*store, decision("d-1"), "decide"); }),
              Error::of(Error::Case::conflict));
    EXPECT_EQ(Access::state(*store), TrustedUnifiedRecoveredState{});
    // A conflict with the state is an answer to the caller and not a storage failure, so the store
    // stays usable. Neither a record nor HEAD has appeared.
    EXPECT_FALSE(Access::poisoned(*store));
    EXPECT_TRUE(root.journalNames().empty());
    EXPECT_FALSE(std::filesystem::exists(root.head()));
}

TEST(TrustedUnifiedAuthorityStoreJournal, ReadingARecordBackRequiresExactlyOneMatchingFile) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas of the table cannot capture and must work from
        // the root they are given.
        void (*damage)(const JournalRoot&);
        std::int64_t sequence;
        std::optional<Error> error;
    };
    // Two different errors are expected: bytes that decode but are not the canonical encoding,
    // such as a trailing blank, give "journal record bytes", while a missing, doubled or
    // mismatched record gives "projection WAL record".
    const std::vector<Case> cases{
        {"present", [](const JournalRoot&) {}, 2, std::nullopt},
        {"absent", [](const JournalRoot&) {}, 4, Error::corruptStore("projection WAL record")},
        {"two files",
         [](const JournalRoot& r) {
             // The copy has sequence 2 under another hash, so two names claim the same sequence
             // and neither may be chosen.
             std::filesystem::copy_file(r.recordFile(2), r.journal() / Store::recordName(2, repeated('a')));
         },
         2, Error::corruptStore("projection WAL record")},
        {"another record's bytes",
         [](const JournalRoot& r) { replaceFile(r.recordFile(2), fileBytes(r.recordFile(3))); }, 2,
         Error::corruptStore("projection WAL record")},
        {"a changed byte",
         [](const JournalRoot& r) {
             auto bytes = fileBytes(r.recordFile(2));
             // Turns "d-2" into "d-9". Length and syntax stay intact, so it is the receipt hash
             // that no longer fits the content.
             bytes[bytes.find("d-2") + 2] = '9';
             replaceFile(r.recordFile(2), bytes);
         },
         2, Error::corruptStore("projection WAL record")},
        {"not in canonical form",
         [](const JournalRoot& r) { replaceFile(r.recordFile(2), fileBytes(r.recordFile(2)) + " "); }, 2,
         Error::corruptStore("journal record bytes")},
        {"another schema version under its own name",
         [](const JournalRoot& r) {
             // Sealed anew after the edit, so hash, name and content agree and the schema version
             // is what remains to be refused.
             auto body = r.record(2).body();
             body.schemaVersion = 3;
             const auto envelope = TrustedUnifiedJournalEnvelope::sealing(std::move(body));
             // Without the removal two files would carry sequence 2, and the case would be refused
             // for that reason instead.
             std::filesystem::remove(r.recordFile(2));
             replaceFile(r.journal() / Store::recordName(2, envelope.receiptHash),
                         TrustedUnifiedCanonical::data(envelope));
         },
         2, Error::corruptStore("projection WAL record")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JournalRoot root;
        root.seed(2);
        // Recovered before the damage is done, so recovery sees intact files and the damage is met
        // by the read alone.
        auto store = root.recovered();
        const auto expected = root.record(2);
        c.damage(root);
        if (c.error) {
            EXPECT_EQ(authorityError([&] { (void)Access::journalEnvelope(*store, c.sequence); }), *c.error);
        } else {
            EXPECT_EQ(Access::journalEnvelope(*store, c.sequence), expected);
        }
        // A failed read changes nothing in memory or on disk, so it does not poison the store.
        EXPECT_FALSE(Access::poisoned(*store));
    }
}

TEST(TrustedUnifiedAuthorityStore, ParseRecordNameAcceptsOnlyTheRecordForm) {
    // 32 + 31 + 1 = 64 characters, beginning with a letter so that the upper-case variant below
    // really differs.
    const std::string hash = repeated('a', 32) + repeated('0', 31) + "f";
    // The largest 64-bit value has 19 digits, so even it needs one leading zero to fill the 20
    // places.
    const std::string largest = "09223372036854775807";
    struct Case {
        std::string name;
        std::optional<std::int64_t> sequence;
    };
    // The sign and blank cases keep the number 20 characters wide, so a length test followed by a
    // lenient integer parser would let them through.
    const std::vector<Case> cases{
        {"00000000000000000001-" + hash + ".json", 1},
        {largest + "-" + hash + ".json", std::numeric_limits<std::int64_t>::max()},
        {"00000000000000000001-" + repeated('A', 1) + hash.substr(1) + ".json", std::nullopt},  // upper case
        {"0000000000000000001-" + hash + ".json", std::nullopt},                              // 19 digits
        {"000000000000000000001-" + hash + ".json", std::nullopt},                            // 21 digits
        {"00000000000000000000-" + hash + ".json", std::nullopt},                             // zero
        {"00000000000000000001-" + hash, std::nullopt},                                       // no ".json"
        {"00000000000000000001-" + hash + ".JSON", std::nullopt},
        {"00000000000000000001-" + hash.substr(1) + ".json", std::nullopt},  // 63 characters
        {"00000000000000000001-" + hash + "0.json", std::nullopt},           // 65 characters
        {"09223372036854775808-" + hash + ".json", std::nullopt},            // beyond 64 bits
        {"-0000000000000000001-" + hash + ".json", std::nullopt},
        {"+0000000000000000001-" + hash + ".json", std::nullopt},
        {" 0000000000000000001-" + hash + ".json", std::nullopt},
        {"00000000000000000001_" + hash + ".json", std::nullopt},
        {"00000000000000000001-" + repeated('g') + ".json", std::nullopt},
        {".pending-00000000000000000001-" + hash + ".json", std::nullopt},
        {"", std::nullopt},
        {".json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = Store::parseRecordName(c.name);
        ASSERT_EQ(parsed.has_value(), c.sequence.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->first, *c.sequence);
            EXPECT_EQ(parsed->second, hash);
            // The name is rebuilt exactly from the parsed parts, so an accepted record has one
            // spelling only.
            EXPECT_EQ(Store::recordName(parsed->first, parsed->second), c.name);
        }
    }
}

// The full disk: the first record's reservation cannot claim its bytes (a
// file size limit in a child process stands in for the disk). The commit
// fails with capacityUnavailable, leaves no temporary and the journal and
// HEAD as they were, yet poisons the store.
constexpr int kFullDiskPassed = 0;
// Exit codes of the child. Each outcome has its own, so a failed comparison in the parent tells
// what went wrong.
constexpr int kFullDiskOtherError = 10;
constexpr int kFullDiskNoError = 11;
constexpr int kFullDiskNotPoisoned = 12;

// Registered during static initialisation under the name that the test below passes to
// ForkedChild; the two strings must stay the same. The first argument is the path of the root.
const test_support::ForkedChild::RegisterRole fullDiskRole(
    "unified-journal-full-disk", [](const test_support::ForkedChild::Channel&, const std::vector<std::string>& args) {
        // Opened and recovered before the limit is set, so that the commit alone meets it.
        auto store = Access::openNonProduction(Access::configuration(args.at(0)));
        Access::recover(*store);
        ::signal(SIGXFSZ, SIG_IGN);
        // Writing beyond RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the
        // signal ignored, the system call fails instead and the store can report the error.
        struct ::rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit is lowered; the hard limit keeps the value just read.
        limit.rlim_cur = 65536;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return kFullDiskOtherError;
        try {
            // With 100000 characters the envelope exceeds the 65536 bytes allowed, yet stays under
            // the journal's own limit of 262144, which would otherwise refuse it first.
            Access::commit(*store, decision(std::string(100000, 'x')), "decide");
        } catch (const TrustedUnifiedAuthorityError& error) {
            if (!(error == Error::of(Error::Case::capacityUnavailable))) return kFullDiskOtherError;
            return Access::poisoned(*store) ? kFullDiskPassed : kFullDiskNotPoisoned;
        } catch (...) {
            return kFullDiskOtherError;
        }
        return kFullDiskNoError;
    });

TEST(TrustedUnifiedAuthorityStoreJournal, FullDiskDuringReservationLeavesNothingAndPoisons) {
    JournalRoot root;
    root.seed(1);
    const auto headBefore = fileBytes(root.head());
    const auto namesBefore = root.journalNames();

    // The limit holds for a whole process, so it is set in a child and cannot disturb the other
    // tests. The parent has no store open on the root and only compares the files before and
    // after.
    test_support::ForkedChild child("unified-journal-full-disk", {root.root().string()});
    EXPECT_EQ(child.wait(), kFullDiskPassed);
    EXPECT_EQ(root.journalNames(), namesBefore);
    EXPECT_EQ(fileBytes(root.head()), headBefore);
    EXPECT_TRUE(root.temporaries().empty());
}

}  // namespace trusted_unified_authority_store_journal_tests
}  // namespace orvel::trusted_core_service
