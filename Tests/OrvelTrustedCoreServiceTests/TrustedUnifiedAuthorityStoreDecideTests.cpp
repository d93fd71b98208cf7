/*
 * Drives a store over a temporary journal and checks what decide() and the calls beside it answer,
 * refuse and write. A fresh DecisionRoot already holds record 1, so the first accepted decision
 * lands at sequence 2, and an unchanged last sequence proves that a call wrote nothing. Results
 * are read in three places: the receipt, the error that authorityError catches, and the journal or
 * the in-memory state reached through Access. Later tests fill the tables of applied decisions
 * (1024) and stored replies (256) to see what is given up when they are full. Several tests open a
 * second store on the same root, so the answers must survive a restart.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "UnifiedDecisionTestSupport.hpp"
#include "UnifiedMountTestSupport.hpp"
#include "UnifiedStateTestSupport.hpp"

// The decide path: idempotence by identifier and by request, the capacity
// checkpoints and the checks of a decision against the state.
namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_decide_tests {

using namespace unified_decision_test_support;
using Error = TrustedUnifiedAuthorityError;
using Retention = TrustedUnifiedReplayRetention;
using Outcome = TrustedUnifiedProjectionSuccessor::Outcome;
using unified_journal_test_support::authorityError;
using unified_journal_test_support::emptyDecision;
using unified_journal_test_support::genesisView;
using unified_journal_test_support::view;

// For error cases that carry no text. Errors with a detail, such as limitExceeded or corruptStore,
// are built by their own factories, so a comparison with them also checks the detail.
Error errorOf(Error::Case c) { return Error::of(c); }

// The kinds of the records with sequences above `after`.
std::vector<TrustedUnifiedJournalEvent::Kind> kindsAfter(const JournalRoot& root, std::int64_t after) {
    // Reads what the journal holds now, in the order journalSequences() gives. Records that a
    // checkpoint has dropped do not appear, which the capacity test below relies on.
    std::vector<TrustedUnifiedJournalEvent::Kind> kinds;
    for (const auto sequence : root.journalSequences()) {
        if (sequence > after) kinds.push_back(root.record(sequence).event.kind());
    }
    return kinds;
}

// The first call commits at sequence 2; the repeat must be recognised by its identifier and
// contents and answered without a record 3.
TEST(TrustedUnifiedAuthorityStoreDecide, SameDecisionTwiceIsAnsweredFromTheJournalOnce) {
    DecisionRoot root;
    auto store = root.store();
    const auto decision = keyedDecision(1);
    const auto first = store->decide(decision);
    EXPECT_FALSE(first.replayed);
    EXPECT_EQ(first.sequence, 2);
    EXPECT_EQ(first.replayResult, decision.replayResult);
    EXPECT_EQ(first.view, genesisView());

    // The receipts agree in all but the replayed flag, which is how a caller tells a repeated
    // answer from a fresh commit.
    const auto second = store->decide(decision);
    EXPECT_TRUE(second.replayed);
    EXPECT_EQ(second.sequence, first.sequence);
    EXPECT_EQ(second.receiptHash, first.receiptHash);
    EXPECT_EQ(second.view, first.view);
    EXPECT_EQ(second.replayResult, first.replayResult);
    EXPECT_EQ(root.journalSequences(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(store->replayedDecisionReceipt(decision), second);

    // After another record the replayed receipt names the current head.
    const auto other = store->decide(emptyDecision("decision-other"));
    const auto third = store->decide(decision);
    EXPECT_EQ(third.sequence, other.sequence);
    EXPECT_EQ(third.receiptHash, other.receiptHash);

    // A new object over the same root answers the same.
    auto reopened = root.store();
    // The first store is still alive and knows the decision, so equality here shows that the
    // second object rebuilt both the stored reply and the head from the root alone.
    EXPECT_EQ(reopened->decide(decision), third);
}

// The identifier stays the same while one part of the replay data changes. Answering such a
// decision from the journal would hand the caller a reply to something it did not ask, so both the
// writing and the reading call must refuse it.
TEST(TrustedUnifiedAuthorityStoreDecide, SameIdentifierWithAnyChangedFieldIsAReplayConflict) {
    DecisionRoot root;
    auto store = root.store();
    const auto decision = keyedDecision(1);
    store->decide(decision);
    // The last row clears key, digest and result together because they form one tuple: a decision
    // with only some of them is refused as malformed before its identifier is compared with the
    // journal.
    const std::vector<std::pair<const char*, std::function<void(TrustedUnifiedDecision&)>>> changes{
        {"digest", [](auto& d) { d.replayDigest = repeated('9'); }},
        {"result", [](auto& d) { d.replayResult->message = "other"; }},
        {"key", [](auto& d) { d.replayKey->stableID = requestID(kNow, 99); }},
        {"no key", [](auto& d) {
             d.replayKey.reset();
             d.replayDigest.reset();
             d.replayResult.reset();
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // Each row starts from a fresh copy, so the changes do not pile up and a failure points to
        // one field.
        auto changed = decision;
        change(changed);
        EXPECT_EQ(authorityError([&] { store->decide(changed); }), errorOf(Error::Case::replayConflict));
        EXPECT_EQ(authorityError([&] { store->replayedDecisionReceipt(changed); }),
                  errorOf(Error::Case::replayConflict));
    }
    // Eight refused calls, two for each of four rows, leave record 2 as the last one.
    EXPECT_EQ(root.journalSequences().back(), 2);
    // An identifier and request never seen give an empty result, not an error. Callers can thus
    // tell "not decided yet" from a conflict.
    EXPECT_EQ(store->replayedDecisionReceipt(keyedDecision(2)), std::nullopt);
}

// Here the match is made by request, not by decision identifier: the retry has a new identifier
// but the same replay key and digest as the first decision.
TEST(TrustedUnifiedAuthorityStoreDecide, StoredReplyAnswersANewDecisionOfTheSameRequest) {
    DecisionRoot root;
    auto store = root.store();
    const auto first = store->decide(keyedDecision(1));
    auto retry = keyedDecision(1);
    retry.decisionID = "decision-retry";
    // A different result makes it visible whose answer comes back. The stored one must win, since
    // the first caller may already have acted on it.
    retry.replayResult = okResult("a different answer");
    const auto again = store->decide(retry);
    EXPECT_TRUE(again.replayed);
    EXPECT_EQ(again.replayResult, okResult());
    EXPECT_EQ(again.sequence, first.sequence);
    // The retry is answered but not applied, so its identifier takes no place in the table of
    // applied decisions and no record is written.
    EXPECT_FALSE(Access::state(*store).appliedDecisionHashes.contains("decision-retry"));
    EXPECT_EQ(root.journalSequences().back(), 2);
}

// Decisions the state refuses: nothing is written and the head stays.
TEST(TrustedUnifiedAuthorityStoreDecide, DecisionsThatDoNotFitTheStateAreRefused) {
    DecisionRoot root;
    auto store = root.store();
    const auto published = genesisView();
    // Fills in a projection from the published view to `next`. The authoritative view must follow
    // the outcome: a commit makes it the next view, an abort leaves it at the published one.
    const auto projection = [&](Outcome outcome, const TrustedUnifiedPublishedView& next) {
        TrustedUnifiedProjectionSuccessor p;
        p.transactionID = "tx-1";
        p.candidateDigest = repeated('a');
        p.oldViewHash = published.viewHash;
        p.oldView = published;
        p.newView = next;
        p.authoritativeView = outcome == Outcome::committed ? next : published;
        p.outcome = outcome;
        return p;
    };
    struct Row {
        const char* name;
        std::function<void(TrustedUnifiedDecision&)> change;
        Error error;
    };
    const std::vector<Row> rows{
        {"stale expected view", [](auto& d) { d.expectedViewHash = repeated('1'); }, errorOf(Error::Case::conflict)},
        {"next view without projection", [](auto& d) { d.nextView = view('2'); }, errorOf(Error::Case::conflict)},
        {"committed onto the published view",
         [&](auto& d) {
             // A commit has to move to another view. Here old and next are both the published
             // view, so nothing would change.
             d.nextView = published;
             d.projection = projection(Outcome::committed, published);
         },
         errorOf(Error::Case::conflict)},
        {"aborted with a next view",
         [&](auto& d) {
             d.nextView = view('2');
             d.projection = projection(Outcome::aborted, view('2'));
         },
         errorOf(Error::Case::conflict)},
        {"committed old view not published",
         [&](auto& d) {
             // View and hash are replaced together, so the old view still agrees with its own hash
             // and differs only from what the store has published.
             d.nextView = view('2');
             d.projection = projection(Outcome::committed, view('2'));
             d.projection->oldView = view('3');
             d.projection->oldViewHash = view('3').viewHash;
         },
         errorOf(Error::Case::conflict)},
        {"retirement not pending",
         [](auto& d) { d.finalizedWriteAssemblyOwnerRetirement = {"mount-1", std::nullopt}; },
         errorOf(Error::Case::conflict)},
        {"advance of an unknown lease",
         [](auto& d) {
             d.nextView = view('2');
             d.leaseViewAdvances = {{"mount-1", "lease-1", std::nullopt, std::nullopt, repeated('d'), repeated('2')}};
         },
         errorOf(Error::Case::conflict)},
        // Without a view verifier every view successor is refused.
        {"committed projection, no view verifier",
         [&](auto& d) {
             // Unlike the rows above, this projection starts at the published view, moves to a new
             // one and agrees with nextView. It gets past the conflict checks, and the error
             // changes to unprovisioned.
             d.nextView = view('2');
             d.projection = projection(Outcome::committed, view('2'));
         },
         errorOf(Error::Case::unprovisioned)},
    };
    // All rows share one store, so each refusal must leave it usable: the head stays at 1 and the
    // store is not poisoned, or the next row would fail for the wrong reason.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The same identifier serves every row. That works only because a refused decision is not
        // remembered; otherwise the second row would report a replay conflict.
        auto decision = emptyDecision("decision-refused");
        row.change(decision);
        EXPECT_EQ(authorityError([&] { store->decide(decision); }), row.error);
        EXPECT_EQ(Access::head(*store)->sequence, 1);
        EXPECT_FALSE(Access::poisoned(*store));
    }
    EXPECT_EQ(root.journalSequences(), (std::vector<std::int64_t>{1}));
}

// Sixty-five closes are one more than the limit. Nothing in this test has mounted these
// identifiers, yet the expected error is the batch limit, so the count is checked before the
// mounts are looked up.
TEST(TrustedUnifiedAuthorityStoreDecide, MoreThan64LifecyclesInOneDecisionAreRefused) {
    DecisionRoot root;
    auto store = root.store();
    auto decision = emptyDecision("decision-batch");
    for (int i = 0; i < 65; ++i) {
        TrustedUnifiedLifecycleSuccessor close;
        close.kind = TrustedUnifiedLifecycleSuccessor::Kind::close;
        close.mountID = "mount-" + std::to_string(i);
        close.mountIncarnationID = repeated('2');
        close.peerSessionBindingHash = repeated('3');
        decision.lifecycles.push_back(close);
    }
    EXPECT_EQ(authorityError([&] { store->decide(decision); }), Error::limitExceeded("lifecycle batch"));
    EXPECT_EQ(root.journalSequences(), (std::vector<std::int64_t>{1}));
}

// A plain JournalRoot is recovered without an enrolment. Both ways to store a reply must then be
// refused, whatever the request holds.
TEST(TrustedUnifiedAuthorityStoreDecide, UnenrolledStoreIsUnprovisioned) {
    JournalRoot root;
    auto store = root.recovered(128, fixedClock());
    EXPECT_EQ(authorityError([&] { store->decide(keyedDecision(1)); }), errorOf(Error::Case::unprovisioned));
    EXPECT_EQ(authorityError([&] { store->bindExternalReplay("decision-1", syncKey(1), repeated('8'), okResult()); }),
              errorOf(Error::Case::unprovisioned));
}

// bindExternalReplay records a reply whose effect took place outside the store. The replay key and
// digest decide the answer, not the decision identifier: the same digest returns the first reply,
// another digest under the same key is a conflict.
TEST(TrustedUnifiedAuthorityStoreDecide, ExternalRepliesAreBoundOnceAndOnlyForSyncOperations) {
    DecisionRoot root;
    auto store = root.store();
    const auto first = store->bindExternalReplay("decision-1", syncKey(1), repeated('8'), okResult("pushed"));
    EXPECT_FALSE(first.replayed);
    // Both the identifier and the offered result differ from the first call, yet "pushed" comes
    // back and the journal stays at record 2.
    const auto again = store->bindExternalReplay("decision-2", syncKey(1), repeated('8'), okResult("other"));
    EXPECT_TRUE(again.replayed);
    EXPECT_EQ(again.replayResult, okResult("pushed"));
    EXPECT_EQ(root.journalSequences().back(), 2);
    EXPECT_EQ(authorityError([&] { store->bindExternalReplay("decision-3", syncKey(1), repeated('9'), okResult()); }),
              errorOf(Error::Case::replayConflict));

    // A well-formed key of a lifecycle operation, never used before in this test, so the refusal
    // comes from the kind of operation and not from a clash with a stored reply.
    auto lifecycle = Store::lifecycleReplayKey("renew", requestID(kNow, 5), unified_record_test_support::boundEnrollment());
    EXPECT_EQ(authorityError([&] { store->bindExternalReplay("decision-4", lifecycle, repeated('8'), okResult()); }),
              Error::invalidDecision("external replay operation"));
}

TEST(TrustedUnifiedAuthorityStoreDecide, PoisonedStoreRefusesEveryOperation) {
    DecisionRoot root;
    auto store = root.store();
    // Commits one keyed decision before the store is poisoned, so that replay and
    // acknowledgeReplay below ask for a key that really has a stored reply. Without the poison
    // check they would have something to find.
    store->decide(mutationDecision(1));
    Access::setPoisoned(*store, true);
    const auto key = mutationDecision(1).replayKey.value();
    // The table mixes calls that write with calls that only read. Reads are refused too, because
    // the state in memory can no longer be relied on. A new public operation of this kind belongs
    // here as well.
    const std::vector<std::pair<const char*, std::function<void()>>> operations{
        {"decide", [&] { store->decide(keyedDecision(2)); }},
        {"replayedDecisionReceipt", [&] { store->replayedDecisionReceipt(keyedDecision(2)); }},
        {"bindExternalReplay", [&] { store->bindExternalReplay("decision-3", syncKey(3), repeated('8'), okResult()); }},
        {"replay", [&] { store->replay(key, repeated('8'), std::nullopt); }},
        {"acknowledgeReplay", [&] { store->acknowledgeReplay(key, repeated('8'), "ack-1"); }},
        {"consumedAuthorityReceipt", [&] { store->consumedAuthorityReceipt("receipt-1", "repo-1", repeated('b')); }},
        {"authorityEpochHighWater", [&] { store->authorityEpochHighWater("repo-1"); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_EQ(authorityError(operation), Error::corruptStore("poisoned"));
    }
    // Record 2 is the decision made before poisoning, so none of the seven calls reached the
    // journal.
    EXPECT_EQ(root.journalSequences().back(), 2);
}

TEST(TrustedUnifiedAuthorityStoreDecide, FullDecisionTableCommitsACapacityCheckpointFirst) {
    DecisionRoot root(100000);
    auto store = root.store();
    // Identifiers 0 to 1023 fill the table exactly; no checkpoint is needed until the next
    // decision arrives.
    for (int i = 0; i < 1024; ++i) store->decide(emptyDecision("decision-" + std::to_string(i)));
    ASSERT_EQ(Access::state(*store).appliedDecisionHashes.size(), 1024u);
    const std::int64_t before = Access::head(*store)->sequence;

    const auto receipt = store->decide(emptyDecision("decision-next"));
    using Kind = TrustedUnifiedJournalEvent::Kind;
    // The bound is before - 1, not before, so record `before` would be listed if it were still
    // there. Only the checkpoint at before + 1 and the decision at before + 2 are, which shows
    // that the checkpoint replaced the older records.
    EXPECT_EQ(kindsAfter(root, before - 1), (std::vector<Kind>{Kind::checkpoint, Kind::decision}));
    EXPECT_EQ(receipt.sequence, before + 2);
    // Compacted to three quarters of the table, then the decision itself.
    EXPECT_EQ(Access::state(*store).appliedDecisionHashes.size(), 769u);
    // Both ends are checked because the count alone would not show which entries went: of 1024 the
    // checkpoint keeps 768, the newest stays and the oldest is dropped.
    EXPECT_TRUE(Access::state(*store).appliedDecisionHashes.contains("decision-1023"));
    EXPECT_FALSE(Access::state(*store).appliedDecisionHashes.contains("decision-0"));
}

// One capacity checkpoint serves many decisions: past 1024 applied
// decisions (and past 256 stored replies) a checkpoint is written once per
// quarter of the table, not before every decision.
TEST(TrustedUnifiedAuthorityStoreDecide, CapacityCheckpointsAreFewOverManyDecisions) {
    DecisionRoot root(100000);
    auto store = root.store();
    constexpr int kDecisions = 2000;
    for (int i = 0; i < kDecisions; ++i) store->decide(keyedDecision(static_cast<std::uint64_t>(i)));
    // Each decision and each checkpoint takes one sequence, so the head less the initial record
    // and the 2000 decisions leaves the checkpoints. The bound below is 27 + 1 for the replies
    // (1744 / 64) and 3 + 1 for the decisions (976 / 256), 32 in all, where one before every
    // decision would give hundreds.
    const std::int64_t checkpoints = Access::head(*store)->sequence - 1 - kDecisions;
    // Replies: one checkpoint per 64 new ones past 256; decisions: one per 256 past 1024.
    EXPECT_LE(checkpoints, (kDecisions - 256) / 64 + 1 + (kDecisions - 1024) / 256 + 1);
    // Guards the upper bound against passing for nothing: if no checkpoint had been written, the
    // tables would never have reached their limits.
    EXPECT_GE(checkpoints, 1);
    EXPECT_LE(Access::state(*store).replays.size(), 256u);
    // The newest replies are still answered.
    EXPECT_TRUE(store->decide(keyedDecision(kDecisions - 1)).replayed);
}

// Replies held until acknowledged that nobody acknowledges: once the table
// is full of them the oldest are retired, so new requests still commit.
TEST(TrustedUnifiedAuthorityStoreDecide, UnacknowledgedRepliesNeverBlockNewRequests) {
    DecisionRoot root(100000);
    auto store = root.store();
    // 300 distinct keys go past the 256 places, so retirement has to start inside this loop
    // already, not only at the decision that follows.
    for (std::uint64_t i = 0; i < 300; ++i) {
        store->bindExternalReplay("sync-" + std::to_string(i), syncKey(i), repeated('8'), okResult());
    }
    const auto fresh = store->decide(mutationDecision(1000));
    EXPECT_FALSE(fresh.replayed);
    EXPECT_LE(Access::state(*store).replays.size(), 256u);
    // The oldest was retired: a late retry gets no second effect.
    EXPECT_EQ(authorityError([&] {
                  // Key 0 with its first digest is neither replayed nor committed as new. The
                  // store still knows that the request was once answered but no longer has the
                  // reply, so refusing is the only answer that cannot repeat the effect.
                  store->bindExternalReplay("sync-late", syncKey(0), repeated('8'), okResult());
              }),
              errorOf(Error::Case::capacityUnavailable));
    // Key 299 was the last one bound, so its reply is still held and is returned under a new
    // decision identifier.
    EXPECT_EQ(store->bindExternalReplay("sync-299-again", syncKey(299), repeated('8'), okResult()).replayed, true);

    // The same across a restart.
    auto reopened = root.store();
    // A key not used before, so it must commit as new in a store recovered with a crowded reply
    // table.
    EXPECT_FALSE(reopened->decide(mutationDecision(1001)).replayed);
}

// Lease renewals keep their replies until acknowledged under the enrolment's
// lifecycle identity, which no client acknowledges: 300 of them must not
// leave the store refusing every new keyed request, now or after a restart.
TEST(TrustedUnifiedAuthorityStoreDecide, ThreeHundredRenewalsLeaveRoomForNewKeyedDecisions) {
    namespace mounts = unified_mount_test_support;
    mounts::MountStore s(100000);
    const auto access = s.store->mount(mounts::mountRequest("m-1", mounts::binding('a')), repeated('7'));
    const auto lease =
        s.store->acquire(mounts::acquireRequest("a-1", mounts::binding('a'), access.mountID), mounts::kNow);
    // Each index gives another request identifier for the same lease, so every renewal stores a
    // reply of its own, while a repeated index is a retry.
    const auto renewal = [&](int i) {
        return mounts::renewRequest("r-" + std::to_string(i), mounts::binding('a'), access.mountID, lease.leaseID);
    };
    // Time moves on by one with each renewal, which makes r-0 the oldest reply and the first to be
    // given up.
    for (int i = 0; i < 300; ++i) s.store->renew(renewal(i), mounts::kNow + 1 + i);
    EXPECT_LE(s.state().replays.size(), 256u);

    std::int64_t head = s.head();
    // Index 300 is new, so it must write a record; a head that stands still would mean it was
    // refused or taken for a retry.
    s.store->renew(renewal(300), mounts::kNow + 301);
    EXPECT_GT(s.head(), head);
    // The oldest renewal's reply was given up: its retry is refused, never renewed twice.
    head = s.head();
    EXPECT_EQ(authorityError([&] { s.store->renew(renewal(0), mounts::kNow + 302); }),
              errorOf(Error::Case::capacityUnavailable));
    EXPECT_EQ(s.head(), head);

    s.reopen();
    // `head` still holds the value from before the reopening, so the check below also needs the
    // recovered store to continue the old journal and not start a new one.
    s.store->renew(renewal(301), mounts::kNow + 303);
    EXPECT_GT(s.head(), head);
}

TEST(TrustedUnifiedAuthorityStoreDecide, RetiringUnacknowledgedRepliesTakesLifecycleRepliesFirst) {
    using unified_state_test_support::putReplay;
    using unified_state_test_support::replayAt;
    // Works on a bare state without a store or journal, so the order of retirement can be seen by
    // itself.
    TrustedUnifiedRecoveredState state;
    // Lifecycle replies newer than the others, and one reply that expires.
    for (int i = 0; i < 4; ++i) {
        // At 5000 and later these are newer than the sync replies at 1000 and later. Taking the
        // oldest first regardless of kind would remove all the sync replies before any of these.
        putReplay(state, replayAt(TrustedUnifiedReplayKey{repeated('7'), "lifecycle.renew", "l-" + std::to_string(i), 0},
                                  5000 + i, Retention::retainedUntilAcknowledged));
    }
    for (int i = 0; i < 4; ++i) {
        putReplay(state, replayAt(TrustedUnifiedReplayKey{repeated('7'), "sync.push", "s-" + std::to_string(i), 0},
                                  1000 + i, Retention::retainedUntilAcknowledged));
    }
    // The oldest reply of all, at 1, but kept until it expires and not until acknowledged, so this
    // retirement must pass it over.
    putReplay(state, replayAt(TrustedUnifiedReplayKey{repeated('7'), "view.lookup", "q", 0}, 1, Retention::retainedUntilExpiry));
    // Nine replies have to shrink to four, so five go: the four lifecycle replies, then s-0 as the
    // oldest sync reply.
    Access::retireUnacknowledgedReplies(state, 40, 4);
    std::vector<std::string> kept;
    for (const auto& [hash, replay] : state.replays) kept.push_back(replay.key.stableID);
    // The replies are stored by hash, so their order says nothing about age or name; sorting makes
    // the comparison stable.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"q", "s-1", "s-2", "s-3"}));
    ASSERT_EQ(state.replayTombstones.size(), 5u);
    // Every retired reply leaves a tombstone stamped with the sequence passed in, so that a late
    // retry can be told from a new request.
    for (const auto& [hash, tombstone] : state.replayTombstones) EXPECT_EQ(tombstone.retiredAtSequence, 40);
}

}  // namespace trusted_unified_authority_store_decide_tests
}  // namespace orvel::trusted_core_service
