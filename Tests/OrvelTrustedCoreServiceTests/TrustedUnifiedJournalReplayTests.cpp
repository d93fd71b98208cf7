#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalReader.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "UnifiedJournalTestSupport.hpp"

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

// A mixed run of decisions: mounts, leases, renewals, pins and unpins,
// releases, replay answers, with the occasional refusal that the store
// would not journal.
std::vector<TrustedUnifiedJournalEvent> mixedEvents(std::uint32_t seed, int count) {
    std::mt19937 random(seed);
    std::vector<TrustedUnifiedJournalEvent> events{TrustedUnifiedJournalEvent::enroll(referenceEnrollment())};
    auto state = enrolledState();
    int next = 0;
    for (int made = 0; made < count;) {
        const std::string id = "d-" + std::to_string(next++);
        auto d = emptyDecision(id);
        TrustedUnifiedLifecycleSuccessor s;
        s.mountID = "m-" + std::to_string(random() % 3);
        s.mountIncarnationID = "i-1";
        s.peerSessionBindingHash = repeated('1');
        s.leaseID = "l-" + std::to_string(random() % 6);
        switch (random() % 5) {
            case 0:
                s.kind = Kind::mount;
                s.rebindCapability = repeated('3');
                s.leaseID.reset();
                break;
            case 1:
                s.kind = Kind::acquire;
                s.leaseExpiresAtMilliseconds = 1000;
                break;
            case 2:
                s.kind = Kind::renew;
                s.leaseExpiresAtMilliseconds = 1000 + next;
                break;
            case 3:
                s.kind = Kind::release;
                break;
            default: {
                TrustedUnifiedReplayKey key{repeated('4'), "handle.read", "stable-" + std::to_string(next), 0};
                d.replayKey = key;
                d.replayCursorRequestID =
                    trusted_ipc::TrustedWireRequestID::minted(1000 + next, key.stableID).rawValue();
                d.replayDigest = repeated('5');
                d.replayResult = TrustedUnifiedReplayResult{};
                break;
            }
        }
        if (!d.replayKey) d.lifecycles = {s};
        auto trial = state;
        try {
            trial.apply(d, static_cast<std::int64_t>(events.size()) + 1);
        } catch (const TrustedUnifiedAuthorityError&) {
            continue;
        }
        state = std::move(trial);
        events.push_back(TrustedUnifiedJournalEvent::decision(d));
        ++made;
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

}  // namespace
}  // namespace orvel::trusted_core_service::unified_journal_replay_tests
