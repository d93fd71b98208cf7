/*
 * Recovery is exercised by seeding a real journal directory, changing its files by hand and
 * letting a new store object read them back. The cases fall into three groups: damage that must be
 * refused, leftovers of an interrupted publication that must be repaired, and checkpoints that are
 * added or used as the replay start. Files are changed before the recovery under test, except
 * where a dependency callback plants an obstacle in the middle of it. Checks cover both sides, the
 * head and state in memory and the names and bytes on disk, because a refused recovery must leave
 * the store object empty.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "UnifiedJournalStoreTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_recovery_tests {

using namespace unified_journal_store_test_support;
using unified_journal_test_support::authorityError;
using unified_journal_test_support::repeated;
using Error = TrustedUnifiedAuthorityError;
using test_support::TemporaryRoots;

// A rename over a path gives it another inode, while a rewrite in place keeps the old one, so
// comparing two results tells these apart. The check is EXPECT because ASSERT cannot be used in a
// function that returns a value; if stat fails, the zeroed struct yields 0.
std::uint64_t inodeOf(const std::filesystem::path& file) {
    struct ::stat metadata {};
    EXPECT_EQ(::stat(file.c_str(), &metadata), 0) << file;
    return metadata.st_ino;
}

// A valid record file at `sequence` chained to `previous`.
void plantRecord(const JournalRoot& root, std::int64_t sequence, std::string previous, TrustedUnifiedJournalEvent event) {
    TrustedUnifiedJournalBody body;
    body.sequence = sequence;
    body.previousReceiptHash = std::move(previous);
    body.event = std::move(event);
    // Sealing comes before naming, since the file name carries the receipt hash of the sealed
    // envelope.
    const auto envelope = TrustedUnifiedJournalEnvelope::sealing(std::move(body));
    replaceFile(root.journal() / Store::recordName(sequence, envelope.receiptHash),
                TrustedUnifiedCanonical::data(envelope));
}

// Replaces the record at `sequence` with one of the same chain position and
// event at other versions, sealed and named by its own hash.
void plantRecordOfVersion(const JournalRoot& root, std::int64_t sequence, std::int64_t schemaVersion,
                          std::int64_t protocolFloor) {
    // The body is taken while the old file still exists; its event and previous hash carry over
    // unchanged, so only the versions can be the ground for a refusal.
    auto body = root.record(sequence).body();
    body.schemaVersion = schemaVersion;
    body.protocolFloor = protocolFloor;
    const auto envelope = TrustedUnifiedJournalEnvelope::sealing(std::move(body));
    // Another hash means another file name, so writing the new record would not replace the old
    // one. Without this removal the journal would hold two files for one sequence.
    std::filesystem::remove(root.recordFile(sequence));
    replaceFile(root.journal() / Store::recordName(sequence, envelope.receiptHash),
                TrustedUnifiedCanonical::data(envelope));
}

// Nothing here checks that the head names an existing record, which lets callers write a HEAD that
// is too old, too new or names no record.
void pointHeadAt(const JournalRoot& root, const TrustedUnifiedJournalHead& head) {
    replaceFile(root.head(), TrustedUnifiedCanonical::data(head));
}

TEST(TrustedUnifiedAuthorityStoreRecovery, EmptyRootRecoversFreshAndWritesNothing) {
    JournalRoot root;
    auto store = root.recovered();
    EXPECT_FALSE(Access::head(*store).has_value());
    // A recovery without records must equal the default state, with no head and 0 as the
    // checkpoint sequence, the value that stands for no checkpoint.
    EXPECT_EQ(Access::state(*store), TrustedUnifiedRecoveredState());
    EXPECT_EQ(Access::lastCheckpointSequence(*store), 0);
    EXPECT_FALSE(std::filesystem::exists(root.head()));
    EXPECT_TRUE(root.journalNames().empty());
}

// A journal of records 1 (enrollment) to 4, damaged one way per row; the
// next store object refuses it and opens nothing.
TEST(TrustedUnifiedAuthorityStoreRecovery, DamageThatNoCrashLeavesIsCorruption) {
    // Each damage runs on a seeded journal before the store is opened. The error is compared with
    // its detail text, so a row passes only if the intended check refuses the journal, not just
    // some check.
    struct Case {
        const char* name;
        std::function<void(const JournalRoot&)> damage;
        Error error;
    };
    // The two rows with a temporary that cannot be removed put a file "x" below the temporary's
    // name, which makes it a directory with content instead of a plain leftover file.
    const std::vector<Case> cases{
        {"stray name in the journal", [](const JournalRoot& r) { TemporaryRoots::write(r.journal() / "notes.txt"); },
         Error::corruptStore("journal inventory")},
        {"reservation name in the journal",
         [](const JournalRoot& r) { TemporaryRoots::write(r.journal() / ".reservation-1"); },
         Error::corruptStore("journal inventory")},
        {"flipped byte in a middle record's event",
         [](const JournalRoot& r) {
             // Decision names follow the sequence, so record 2 holds "d-2" and becomes "d-7". The
             // length stays the same and the file keeps its name, so the content no longer fits
             // the hash it was sealed with.
             auto bytes = fileBytes(r.recordFile(2));
             bytes[bytes.find("d-2") + 2] = '7';
             replaceFile(r.recordFile(2), bytes);
         },
         Error::corruptStore("journal record")},
        {"a middle record not in canonical form",
         [](const JournalRoot& r) { replaceFile(r.recordFile(2), fileBytes(r.recordFile(2)) + " "); },
         Error::corruptStore("journal record bytes")},
        {"a middle record of another schema version under its own name",
         [](const JournalRoot& r) { plantRecordOfVersion(r, 2, 3, 2); },
         Error::corruptStore("journal record")},
        {"a middle record of another protocol floor under its own name",
         [](const JournalRoot& r) { plantRecordOfVersion(r, 2, 2, 1); },
         Error::corruptStore("journal record")},
        {"HEAD of another schema version",
         [](const JournalRoot& r) {
             // The seeded versions are 2 and 2. Sequence and hash still name record 4 here, so
             // only the schema version is off.
             auto head = r.headRecord();
             head.schemaVersion = 3;
             pointHeadAt(r, head);
         },
         Error::corruptStore("HEAD")},
        {"HEAD of another protocol floor",
         [](const JournalRoot& r) {
             // This is the counterpart for the floor, 3 instead of 2, with the rest of HEAD still
             // matching record 4.
             auto head = r.headRecord();
             head.protocolFloor = 3;
             pointHeadAt(r, head);
         },
         Error::corruptStore("HEAD")},
        {"record under another record's name",
         [](const JournalRoot& r) { replaceFile(r.recordFile(2), fileBytes(r.recordFile(3))); },
         Error::corruptStore("journal record")},
        {"record under a name with another hash",
         [](const JournalRoot& r) {
             // The record's bytes stay intact; only the hash in the name disagrees with the one
             // sealed inside.
             std::filesystem::rename(r.recordFile(2), r.journal() / Store::recordName(2, repeated('a')));
         },
         Error::corruptStore("journal record")},
        {"deleted middle record", [](const JournalRoot& r) { std::filesystem::remove(r.recordFile(3)); },
         Error::corruptStore("journal chain")},
        {"deleted HEAD", [](const JournalRoot& r) { std::filesystem::remove(r.head()); },
         Error::corruptStore("missing HEAD")},
        {"HEAD with mode 0644",
         [](const JournalRoot& r) {
             std::filesystem::permissions(r.head(), std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                          std::filesystem::perm_options::add);
         },
         Error::corruptStore("file metadata")},
        {"a record with mode 0644",
         [](const JournalRoot& r) {
             std::filesystem::permissions(r.recordFile(1), std::filesystem::perms::group_read,
                                          std::filesystem::perm_options::add);
         },
         Error::corruptStore("file metadata")},
        {"a temporary in the root that cannot be removed",
         [](const JournalRoot& r) { TemporaryRoots::write(r.root() / ".pending-head-1" / "x"); },
         Error::corruptStore("pending root artifact")},
        {"a temporary in the journal that cannot be removed",
         [](const JournalRoot& r) { TemporaryRoots::write(r.journal() / ".pending-1" / "x"); },
         Error::corruptStore("pending journal artifact")},
        {"HEAD with two links",
         [](const JournalRoot& r) { std::filesystem::create_hard_link(r.head(), r.root() / "HEAD-link"); },
         Error::corruptStore("HEAD metadata")},
        {"HEAD a directory",
         [](const JournalRoot& r) {
             // The file has to go first, since create_directory does not replace an existing file.
             std::filesystem::remove(r.head());
             std::filesystem::create_directory(r.head());
         },
         Error::corruptStore("HEAD metadata")},
        {"HEAD a symbolic link",
         [](const JournalRoot& r) {
             // The link target is relative and so resolves beside the link, reaching the intact
             // former HEAD. Its content would be acceptable, so the refusal concerns the link
             // itself.
             std::filesystem::rename(r.head(), r.root() / "HEAD-target");
             std::filesystem::create_symlink("HEAD-target", r.head());
         },
         Error::corruptStore("HEAD metadata")},
        {"HEAD naming no record",
         [](const JournalRoot& r) { pointHeadAt(r, TrustedUnifiedJournalHead{2, 2, 4, repeated('a')}); },
         Error::corruptStore("HEAD")},
        {"HEAD beyond the records",
         [](const JournalRoot& r) {
             const auto last = r.headRecord();
             // The journal now ends at 3 while HEAD names 4. A missing last record is not taken as
             // a reason to move HEAD back.
             std::filesystem::remove(r.recordFile(4));
             pointHeadAt(r, last);
         },
         Error::corruptStore("HEAD")},
        {"two records beyond HEAD",
         [](const JournalRoot& r) { pointHeadAt(r, TrustedUnifiedJournalHead::of(r.record(2))); },
         Error::corruptStore("HEAD")},
        {"one record beyond HEAD, not linked to it",
         [](const JournalRoot& r) {
             // Record 4 is removed before its substitute is planted, as the substitute's hash
             // gives it a different name. HEAD then names 3 with one record beyond it, the shape a
             // crash may leave, but the previous hash of the new record does not match record 3,
             // so it is a chain error and not an adoption.
             std::filesystem::remove(r.recordFile(4));
             plantRecord(r, 4, repeated('b'), decision("d-9"));
             pointHeadAt(r, TrustedUnifiedJournalHead::of(r.record(3)));
         },
         Error::corruptStore("journal chain")},
        {"HEAD not canonical",
         [](const JournalRoot& r) { replaceFile(r.head(), fileBytes(r.head()) + " "); },
         Error::corruptStore("journal record bytes")},
        {"a journal at the largest sequence",
         [](const JournalRoot& r) {
             // No sequence can follow this one. The planted record also leaves a gap after 4 and
             // links to nothing, so the expected error shows that the sequence limit is reported
             // ahead of a chain break.
             plantRecord(r, std::numeric_limits<std::int64_t>::max(), repeated('c'), decision("d-9"));
         },
         Error::corruptStore("journal sequence exhausted")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JournalRoot root;
        root.seed(3);
        c.damage(root);
        // The store is opened without recovering, so the error below comes from the recover call
        // alone.
        auto store = root.open();
        EXPECT_EQ(authorityError([&] { Access::recover(*store); }), c.error);
        // A refusal must not leave partly replayed records behind: head and state are still those
        // of a store that has read nothing.
        EXPECT_FALSE(Access::head(*store).has_value());
        EXPECT_EQ(Access::state(*store), TrustedUnifiedRecoveredState());
    }
}

// What an interrupted publication leaves is removed; names the store does
// not own in the root are left alone.
TEST(TrustedUnifiedAuthorityStoreRecovery, TemporariesAreRemovedAndStrayRootNamesIgnored) {
    JournalRoot root;
    root.seed(1);
    const auto headBefore = fileBytes(root.head());
    // A reservation name is a removable leftover here in the root, whereas the same kind of name
    // inside the journal is refused as corruption.
    for (const char* name : {".pending-head-1", ".pending-head-recovery-2", ".reservation-3", ".pending-4"}) {
        TemporaryRoots::write(root.root() / name);
    }
    TemporaryRoots::write(root.journal() / ".pending-5");
    TemporaryRoots::write(root.root() / "notes.txt");

    auto store = root.recovered();
    EXPECT_TRUE(root.temporaries().empty());
    EXPECT_TRUE(std::filesystem::exists(root.root() / "notes.txt"));
    // One enrollment and one decision make 2. With no record beyond it, HEAD is also left byte for
    // byte as it was.
    EXPECT_EQ(Access::head(*store)->sequence, 2);
    EXPECT_EQ(fileBytes(root.head()), headBefore);
}

// The record beyond HEAD that a crash between the record rename and the HEAD
// rename leaves: HEAD is republished to it through a new file.
TEST(TrustedUnifiedAuthorityStoreRecovery, OneLinkedRecordBeyondHeadIsAdoptedByANewHead) {
    JournalRoot root;
    root.seed(2);
    // These bytes name record 3, the last one seeded. The commit below adds record 4 and moves
    // HEAD on to it.
    const auto oldHead = fileBytes(root.head());
    {
        auto store = root.recovered();
        Access::commit(*store, decision("d-4"), "decide");
    }
    // Putting the old bytes back produces the state of the crash: record 4 is complete and linked
    // to 3, while HEAD still names 3.
    replaceFile(root.head(), oldHead);
    // The inode is read after the old bytes are restored, because that step may itself give HEAD a
    // new file.
    const auto inodeBefore = inodeOf(root.head());

    auto store = root.recovered();
    EXPECT_EQ(Access::head(*store), TrustedUnifiedJournalHead::of(root.record(4)));
    EXPECT_EQ(root.headRecord(), TrustedUnifiedJournalHead::of(root.record(4)));
    EXPECT_NE(inodeOf(root.head()), inodeBefore);
    // Record 4 is not just named by the new HEAD; its decision is replayed into the state as well.
    EXPECT_TRUE(Access::state(*store).appliedDecisionHashes.contains("d-4"));
    EXPECT_TRUE(root.temporaries().empty());
    struct ::stat metadata {};
    ASSERT_EQ(::stat(root.head().c_str(), &metadata), 0);
    // The mask drops the file type and keeps the permission and special bits. A looser mode would
    // make the next recovery refuse HEAD for its metadata.
    EXPECT_EQ(metadata.st_mode & 07777, 0600u);
}

// The republication goes through ".pending-head-recovery-" and a fresh
// UUID: a name taken meanwhile fails it as the file routine reports it, a
// HEAD that cannot be replaced fails it with "recovery HEAD"; either way HEAD
// and the records stay as found and no temporary is left.
TEST(TrustedUnifiedAuthorityStoreRecovery, FailedHeadRepublicationLeavesHeadAndRecordsAsFound) {
    struct Case {
        const char* name;
        std::function<void(const JournalRoot&)> plant;  // just before the new HEAD file is made
        Error error;
    };
    const std::vector<Case> cases{
        {"temporary name taken",
         [](const JournalRoot& r) {
             // The name is the prefix followed by the UUID that the callback below returns; the
             // two literals must stay equal or the collision does not happen.
             std::filesystem::create_directory(r.root() / ".pending-head-recovery-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
         },
         Error::corruptStore("create file")},
        {"HEAD cannot be replaced",
         [](const JournalRoot& r) {
             // A file cannot be renamed over a directory, so the last step of the republication
             // fails. HEAD has already been read by the time this runs; a directory found there at
             // the start would give "HEAD metadata" instead.
             std::filesystem::remove(r.head());
             test_support::TemporaryRoots::write(r.head() / "x");
         },
         Error::corruptStore("recovery HEAD")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JournalRoot root;
        root.seed(2);
        const auto oldHead = fileBytes(root.head());
        {
            auto store = root.recovered();
            Access::commit(*store, decision("d-4"), "decide");
        }
        replaceFile(root.head(), oldHead);
        const auto namesBefore = root.journalNames();

        // The flag confines the planting to the recovery, so a UUID drawn while the store is being
        // opened would plant nothing. The callback holds references to the flag, the row and the
        // root, which must outlive the store.
        bool armed = false;
        Access::Dependencies dependencies;
        dependencies.randomUUID = [&] {
            if (armed) c.plant(root);
            return std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
        };
        auto store = root.open(128, std::move(dependencies));
        armed = true;
        EXPECT_EQ(authorityError([&] { Access::recover(*store); }), c.error);
        EXPECT_FALSE(Access::head(*store).has_value());
        EXPECT_EQ(root.journalNames(), namesBefore);
        // In the second row HEAD is now the planted directory, so its bytes can be compared only
        // in the first row.
        if (std::filesystem::is_regular_file(root.head())) {
            EXPECT_EQ(fileBytes(root.head()), oldHead);
        }
        for (const auto& name : root.temporaries()) {
            EXPECT_TRUE(std::filesystem::is_directory(root.root() / name)) << name;  // only the planted one
        }
    }
}

// checkpointInterval or more records after the newest checkpoint (after 0
// when there is none): recovery appends a checkpoint and prunes before it.
TEST(TrustedUnifiedAuthorityStoreRecovery, LoweredIntervalAddsARecoveryCheckpointAndPrunes) {
    struct Case {
        std::int64_t interval;
        std::vector<std::int64_t> journal;
        std::int64_t head;
    };
    // Seeding leaves records 1 to 4 and no checkpoint, so 4 records count from 0. Intervals 2 and
    // 4 are reached (4 >= 4 is enough), which appends checkpoint 5 and prunes 1 to 4; interval 5
    // is not reached and the journal stays as it is.
    const std::vector<Case> cases{{2, {5}, 5}, {4, {5}, 5}, {5, {1, 2, 3, 4}, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        JournalRoot root;
        root.seed(3);
        auto store = root.recovered(c.interval);
        EXPECT_EQ(root.journalSequences(), c.journal);
        EXPECT_EQ(Access::head(*store)->sequence, c.head);
        EXPECT_EQ(root.headRecord().sequence, c.head);
        EXPECT_EQ(Access::lastCheckpointSequence(*store), c.head == 5 ? 5 : 0);
        // The decisions must still be known after their records are pruned, so the checkpoint has
        // to carry them.
        for (const char* id : {"d-2", "d-3", "d-4"}) EXPECT_TRUE(Access::state(*store).appliedDecisionHashes.contains(id));

        // A second recovery changes nothing: no record follows checkpoint 5, and in the last row 4
        // is still below 5. In the pruned rows the equal state is rebuilt from the checkpoint
        // alone.
        auto again = root.recovered(c.interval);
        EXPECT_EQ(Access::state(*again), Access::state(*store));
        EXPECT_EQ(Access::head(*again), Access::head(*store));
        EXPECT_EQ(root.journalSequences(), c.journal);
    }
}

// Replay starts at the newest checkpoint at or below HEAD: older records are
// still verified, but a gap before the start is no longer a chain break.
TEST(TrustedUnifiedAuthorityStoreRecovery, ReplayStartsAtTheNewestCheckpointYetVerifiesEveryRecord) {
    JournalRoot root;
    root.seed(0, 2);
    {
        auto store = root.recovered(2);
        // 2: the decision, 3: the checkpoint; 2 stays for its pending receipt.
        auto d = unified_journal_test_support::emptyDecision("d-2");
        d.projection = TrustedUnifiedProjectionSuccessor{
            "t-1",
            repeated('8'),
            unified_journal_test_support::genesisView().viewHash,
            unified_journal_test_support::genesisView(),
            unified_journal_test_support::view('7'),
            unified_journal_test_support::genesisView(),
            TrustedUnifiedProjectionSuccessor::Outcome::aborted};
        // The enrollment is 1 and this decision 2, which reaches the interval of 2 and brings
        // checkpoint 3. The next decision becomes 4, only one record after the checkpoint, so no
        // further one is added.
        Access::commit(*store, TrustedUnifiedJournalEvent::decision(d), "decide");
        Access::commit(*store, decision("d-4"), "decide");
    }
    // The rest depends on this layout: record 1 is pruned, and record 2 survives ahead of the
    // checkpoint.
    ASSERT_EQ(root.journalSequences(), (std::vector<std::int64_t>{2, 3, 4}));
    // Record 2 now links to a record that is gone. This is accepted because replay begins at 3,
    // and the pending receipt checked below comes from the checkpoint's state.
    auto store = root.recovered();
    EXPECT_EQ(Access::head(*store)->sequence, 4);
    EXPECT_EQ(Access::lastCheckpointSequence(*store), 3);
    EXPECT_TRUE(Access::state(*store).pendingProjectionReceipts.contains("t-1"));

    // Record 2 adds nothing to the replay, yet a changed byte in it must still stop recovery.
    auto bytes = fileBytes(root.recordFile(2));
    bytes[bytes.find("d-2") + 2] = '7';
    replaceFile(root.recordFile(2), bytes);
    EXPECT_EQ(authorityError([&] { Access::recover(*root.open()); }), Error::corruptStore("journal record"));
}

}  // namespace trusted_unified_authority_store_recovery_tests
}  // namespace orvel::trusted_core_service
