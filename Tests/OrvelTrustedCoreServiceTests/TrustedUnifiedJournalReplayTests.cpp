#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalReader.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "UnifiedJournalTestSupport.hpp"
#include "UnifiedStateTestSupport.hpp"
#include "TestSupport/TableSample.hpp"

namespace orvel::trusted_core_service::unified_journal_replay_tests {
namespace {

using namespace unified_journal_test_support;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;

// A journal as the store writes it: each event sealed and chained to the one before.
std::vector<TrustedUnifiedJournalEnvelope> journalOf(const std::vector<TrustedUnifiedJournalEvent>& events) {
    std::vector<TrustedUnifiedJournalEnvelope> records;
    for (const auto& event : events) {
        std::optional<std::pair<std::int64_t, std::string>> previous;
        if (!records.empty()) previous = std::pair{records.back().sequence, records.back().receiptHash};
        records.push_back(TrustedUnifiedJournalEnvelope::next(previous, event));
    }
    return records;
}

// Replays records from the empty state, reading each back through the strict reader.
TrustedUnifiedRecoveredState replay(const std::vector<TrustedUnifiedJournalEnvelope>& records, std::size_t from = 0,
                                    TrustedUnifiedRecoveredState state = {}) {
    for (std::size_t i = from; i < records.size(); ++i) {
        const auto record = TrustedUnifiedJournalReader::envelope(TrustedUnifiedCanonical::data(records[i]));
        state.apply(record.event, record.sequence);
    }
    return state;
}

TEST(TrustedUnifiedJournalVectors, EnrollmentAndFirstDecisionHashAsRecorded) {
    EXPECT_EQ(TrustedUnifiedCanonical::hash(referenceEnrollment()),
              "0d3b114094b47e9a3b35b97e25134efa9c18623a3dbce45fc2a2b0a5350e282b");
    const auto records = journalOf({TrustedUnifiedJournalEvent::enroll(referenceEnrollment()),
                                    TrustedUnifiedJournalEvent::decision(emptyDecision("d-1", repeated('d')))});
    EXPECT_EQ(records[0].receiptHash, "1943e75dc20b41e5f3447c0a22650f185befddbb614e1cfe1ede88cd57c6791f");
    EXPECT_EQ(records[1].receiptHash, "3126c642de674b626eb43cff6a5049d000023b1d7f221c889c6091523717549b");
    EXPECT_EQ(TrustedUnifiedCanonical::hash(replay(records)),
              "c574b6bc0a10b7fe0d2bcb9b252a8abc972ac039e6dcc461b6f15190597a718e");
}

// A mixed run of valid decisions that never moves the published view:
// mounts, leases, renewals and releases, pins and unpins, replay answers and
// acknowledgements, consumed receipts, owner retirements, inode allocations.
std::vector<TrustedUnifiedJournalEvent> mixedEvents(std::uint32_t seed, int count) {
    unified_journal_history::UnifiedDecisionGenerator generator(seed, /*movesViews=*/false);
    std::vector<TrustedUnifiedJournalEvent> events{TrustedUnifiedJournalEvent::enroll(referenceEnrollment())};
    auto state = enrolledState();
    for (int made = 0; made < count; ++made) {
        auto decision = generator.next(state, 1700000000000 + 1000 * made);
        state.apply(decision, static_cast<std::int64_t>(events.size()) + 1);
        events.push_back(TrustedUnifiedJournalEvent::decision(std::move(decision)));
    }
    return events;
}

TEST(TrustedUnifiedJournalReplay, ReplaysToTheSameStateEveryTimeAndFromACheckpoint) {
    const auto events = mixedEvents(7, 200);
    auto records = journalOf(events);
    const auto first = replay(records);
    EXPECT_EQ(replay(records), first);
    EXPECT_EQ(TrustedUnifiedCanonical::data(replay(records)), TrustedUnifiedCanonical::data(first));
    EXPECT_FALSE(first.mounts.empty());
    EXPECT_FALSE(first.replays.empty());

    // Re-applying every decision again at later sequences changes nothing:
    // none of them moved the published view.
    auto again = first;
    for (std::size_t i = 1; i < records.size(); ++i) again.apply(records[i].event, 1000 + static_cast<std::int64_t>(i));
    EXPECT_EQ(again, first);

    // A checkpoint of the state after record 150, then the rest of the records.
    const auto middle = replay({records.begin(), records.begin() + 150});
    auto withCheckpoint = std::vector<TrustedUnifiedJournalEvent>(events.begin(), events.begin() + 150);
    withCheckpoint.push_back(TrustedUnifiedJournalEvent::checkpoint(middle));
    withCheckpoint.insert(withCheckpoint.end(), events.begin() + 150, events.end());
    const auto checkpointed = journalOf(withCheckpoint);
    ASSERT_EQ(checkpointed[150].event.kind(), TrustedUnifiedJournalEvent::Kind::checkpoint);
    // Records after the checkpoint sit one sequence later, which the
    // replay tables record: compare with the same journal replayed whole.
    const auto whole = replay(checkpointed);
    EXPECT_EQ(replay(checkpointed, 150), whole);
    EXPECT_EQ(whole.mounts, first.mounts);
    EXPECT_EQ(whole.leases, first.leases);
}

TEST(TrustedUnifiedJournalReplay, AFailedApplicationOnACopyLeavesTheOriginal) {
    const auto original = replay(journalOf(mixedEvents(11, 60)));
    auto copy = original;
    auto failing = emptyDecision("late");
    failing.lifecycles = {TrustedUnifiedLifecycleSuccessor{Kind::mount, "m-new", "i-1", repeated('1'), std::nullopt,
                                                           std::nullopt, repeated('3'), std::nullopt, std::nullopt,
                                                           std::nullopt}};
    failing.inodeAllocation = unified_record_test_support::nodeBinding("n", 1);  // refused after the mount
    EXPECT_THROW(copy.apply(failing, 99), TrustedUnifiedAuthorityError);
    EXPECT_EQ(TrustedUnifiedCanonical::data(original),
              TrustedUnifiedCanonical::data(replay(journalOf(mixedEvents(11, 60)))));
}

// Histories committed the way the store commits them: random valid
// decisions of every kind the generator makes, a compacted checkpoint every
// 128 sequences, the clock moving on between commits. Every decision passes
// the store's decision check, every checkpoint exact validation with the
// store's decision and enrolment checks, every
// record reads back through the strict reader to the bytes it was written
// as, and replaying the journal from its first record or from any
// checkpoint on gives the state the commits left.
TEST(TrustedUnifiedJournalReplay, CommittedHistoriesReplayFromEveryCheckpointToTheCommittedState) {
    using namespace unified_journal_history;
    using Generator = UnifiedDecisionGenerator;
    struct Case {
        std::uint32_t seed;
        std::int64_t retentionMilliseconds;
        std::size_t records;
    };
    const std::vector<Case> cases{
        {1, 60000, 1000},        // the shortest retention: answers expire between checkpoints
        {2, 604800000, 1000},    // the production retention: answers go only over the limit
        {3, 31536000000, 1000},  // the longest retention
    };
    for (const auto& c : test_support::sampledRows(cases)) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        unified_state_test_support::RecordingStoreChecks doubles;
        doubles.requireProductionRoot = true;
        // The store's own decision and enrolment checks; the inode high-water
        // verifier records what it is handed.
        auto checks = doubles.checks();
        checks.validateDecision = &TrustedUnifiedAuthorityStore::validateDecision;
        checks.validateEnrollmentIfPresent = &TrustedUnifiedAuthorityStore::validateEnrollmentIfPresent;
        UnifiedJournalCommitter committer;
        committer.replayRetentionMilliseconds = c.retentionMilliseconds;
        committer.checks = checks;
        Generator generator(c.seed);
        std::mt19937 clock(c.seed);

        // Recovery's replay runs beside the commits over the bytes written,
        // one record at a time, through the strict reader.
        UnifiedJournalReplay recovery;
        recovery.checks = checks;
        std::vector<TrustedUnifiedJournalEnvelope> journal;
        std::vector<std::size_t> checkpoints;                       // indexes into `journal`
        std::vector<TrustedUnifiedRecoveredState> beforeCheckpoints;  // the replayed state at each
        const auto keep = [&](std::vector<CommittedRecord> batch) {
            for (auto& record : batch) {
                const bool checkpoint = record.envelope.event.kind() == TrustedUnifiedJournalEvent::Kind::checkpoint;
                if (checkpoint) beforeCheckpoints.push_back(recovery.state);
                // The reader refuses bytes that are not the canonical
                // encoding of what they decode to; what they decode to must
                // be what was committed.
                const auto read = recovery.accept(record.bytes);
                ASSERT_EQ(read, record.envelope) << record.envelope.sequence;
                ASSERT_EQ(static_cast<std::size_t>(read.sequence), journal.size() + 1);
                if (checkpoint) {
                    // The checkpoint ends its batch: what it carries is the committed state.
                    ASSERT_EQ(recovery.state, committer.state) << record.envelope.sequence;
                    checkpoints.push_back(journal.size());
                }
                journal.push_back(std::move(record.envelope));
            }
        };
        keep(committer.commit(TrustedUnifiedJournalEvent::enroll(unified_record_test_support::boundEnrollment())));
        while (journal.size() < c.records) {
            committer.nowMilliseconds += static_cast<std::int64_t>(clock() % 3000);
            auto decision = generator.next(committer.state, committer.nowMilliseconds);
            TrustedUnifiedAuthorityStore::validateDecision(decision);  // as the store checks it before applying
            keep(committer.commit(TrustedUnifiedJournalEvent::decision(std::move(decision))));
            if (HasFatalFailure()) return;
        }

        // Every 128 sequences a checkpoint follows the event, at the next sequence.
        ASSERT_GE(checkpoints.size(), 7U);
        for (std::size_t i = 0; i < checkpoints.size(); ++i) {
            const auto& checkpoint = journal[checkpoints[i]];
            EXPECT_EQ(checkpoint.sequence, static_cast<std::int64_t>(129 * (i + 1)));
            const auto& state = std::get<TrustedUnifiedRecoveredState>(checkpoint.event.payload);
            EXPECT_LE(state.replays.size(), 256U);
            EXPECT_LE(state.replayTombstones.size(), 512U);
            EXPECT_LE(state.appliedDecisionHashes.size(), 1024U);
        }
        // The high-water verifier saw each checkpoint's published view and
        // high water, at the commit and at the replay.
        ASSERT_EQ(doubles.verified.size(), 2 * checkpoints.size());
        const auto& newest = std::get<TrustedUnifiedRecoveredState>(journal[checkpoints.back()].event.payload);
        EXPECT_EQ(doubles.verified.back(), std::pair(*newest.publishedView, *newest.allocatedInodeHighWater));
        for (int kind = 0; kind < Generator::kindCount; ++kind) {
            EXPECT_GT(generator.made().count(static_cast<Generator::Kind>(kind)), 0U) << "decision kind " << kind;
        }

        EXPECT_EQ(recovery.checkpoints, static_cast<std::int64_t>(checkpoints.size()));
        EXPECT_EQ(recovery.state, committer.state);
        EXPECT_EQ(TrustedUnifiedCanonical::data(recovery.state), TrustedUnifiedCanonical::data(committer.state));
        // From any checkpoint on, the records give the same state. A
        // checkpoint replaces the whole state, so the replay from one
        // checkpoint joins the replay from record 1 at the next checkpoint:
        // each stretch up to there is replayed and compared at the joint.
        for (std::size_t k = 0; k < checkpoints.size(); ++k) {
            const bool newest = k + 1 == checkpoints.size();
            const std::size_t end = newest ? journal.size() : checkpoints[k + 1];
            TrustedUnifiedRecoveredState state;
            for (std::size_t i = checkpoints[k]; i < end; ++i) state.apply(journal[i].event, journal[i].sequence);
            EXPECT_EQ(state, newest ? committer.state : beforeCheckpoints[k + 1])
                << "from sequence " << checkpoints[k] + 1;
        }
    }
}

}  // namespace
}  // namespace orvel::trusted_core_service::unified_journal_replay_tests
