/*
 * Requests are looked up, decided and acknowledged against one store, with the journal's last
 * sequence showing which calls write a record. A key moves from new, to answered by a stored
 * reply, to retired by an acknowledgement, and a different digest for a known key is a conflict in
 * both later stages. Where a state is awkward to reach through decisions, the tests copy the
 * current state, edit the copy and install it with setJournalPosition, keeping head and checkpoint
 * as they were.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "UnifiedDecisionTestSupport.hpp"

// Replay lookups, the freshness of new requests, acknowledgements and the
// sync bookkeeping lookups.
namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_replay_tests {

using namespace unified_decision_test_support;
using Error = TrustedUnifiedAuthorityError;
using unified_journal_test_support::authorityError;

Error errorOf(Error::Case c) { return Error::of(c); }

TEST(TrustedUnifiedAuthorityStoreReplay, FreshRequestIsNewUntilItsDecisionIsCommitted) {
    DecisionRoot root;
    auto store = root.store();
    const auto decision = keyedDecision(1);
    EXPECT_EQ(store->replay(*decision.replayKey, repeated('8'), std::nullopt), std::nullopt);
    // A lookup that finds nothing reserves nothing either: the journal still holds only record 1.
    EXPECT_EQ(root.journalSequences(), (std::vector<std::int64_t>{1}));
    store->decide(decision);
    EXPECT_EQ(store->replay(*decision.replayKey, repeated('8'), std::nullopt), okResult());
    // The key now belongs to the first digest, so the same key with another digest is neither new
    // nor answered.
    EXPECT_EQ(authorityError([&] { store->replay(*decision.replayKey, repeated('9'), std::nullopt); }),
              errorOf(Error::Case::replayConflict));
}

TEST(TrustedUnifiedAuthorityStoreReplay, AcknowledgedReplyIsRetiredOnce) {
    DecisionRoot root;
    auto store = root.store();
    // The reply to this kind of decision can be retired by an acknowledgement; the one from
    // keyedDecision is kept until expiry, as the next test shows.
    const auto decision = mutationDecision(1);
    const auto& key = *decision.replayKey;
    store->decide(decision);
    store->acknowledgeReplay(key, repeated('8'), "ack-1");
    // Record 1 was there, the decision is 2 and the acknowledgement 3.
    EXPECT_EQ(root.journalSequences().back(), 3);
    EXPECT_TRUE(Access::state(*store).replayTombstones.contains(key.keyHash()));

    // The reply is gone but its digest is still remembered: the matching digest gets
    // capacityUnavailable, another one a conflict. Reporting the key as new would let the request
    // run twice.
    EXPECT_EQ(authorityError([&] { store->replay(key, repeated('8'), std::nullopt); }),
              errorOf(Error::Case::capacityUnavailable));
    EXPECT_EQ(authorityError([&] { store->replay(key, repeated('9'), std::nullopt); }),
              errorOf(Error::Case::replayConflict));
    // The retired request is not answered by a new decision either.
    auto retry = decision;
    // A new decision ID ensures that the refusal comes from the replay key and not from a repeated
    // decision.
    retry.decisionID = "decision-retry";
    EXPECT_EQ(authorityError([&] { store->decide(retry); }), errorOf(Error::Case::capacityUnavailable));

    // Repeating the acknowledgement under another ID succeeds without a record, so the sequence
    // stays 3. The digest must still match.
    store->acknowledgeReplay(key, repeated('8'), "ack-2");
    EXPECT_EQ(root.journalSequences().back(), 3);
    EXPECT_EQ(authorityError([&] { store->acknowledgeReplay(key, repeated('9'), "ack-3"); }),
              errorOf(Error::Case::replayConflict));
}

TEST(TrustedUnifiedAuthorityStoreReplay, AcknowledgementsThatDoNotMatchAStoredReplyConflict) {
    DecisionRoot root;
    auto store = root.store();
    store->decide(keyedDecision(1));
    store->decide(mutationDecision(2));
    const auto query = *keyedDecision(1).replayKey;
    const auto mutation = *mutationDecision(2).replayKey;
    struct Row {
        const char* name;
        TrustedUnifiedReplayKey key;
        std::string digest;
    };
    // The first row has the right key and digest and fails only because its reply is not of the
    // kind that can be acknowledged. The last key was never decided.
    const std::vector<Row> rows{
        {"reply retained until expiry", query, repeated('8')},
        {"other digest", mutation, repeated('9')},
        {"unknown key", *mutationDecision(3).replayKey, repeated('8')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(authorityError([&] { store->acknowledgeReplay(row.key, row.digest, "ack-x"); }),
                  errorOf(Error::Case::conflict));
    }
    // Record 1 and two decisions make 3, so none of the refused acknowledgements wrote anything.
    EXPECT_EQ(root.journalSequences().back(), 3);
}

TEST(TrustedUnifiedAuthorityStoreReplay, NewRequestsMustLieWithinTheRetentionWindow) {
    DecisionRoot root;
    auto store = root.store();
    struct Row {
        const char* name;
        std::string requestID;
        // No error means that the lookup reports the request as new.
        std::optional<Error> error;
    };
    // The window includes the clock and excludes its old edge: kNow - kRetention is refused, one
    // later is accepted. Too new and too old are different errors, invalidReplayCursor and
    // capacityUnavailable.
    const std::vector<Row> rows{
        {"one above the clock", requestID(kNow + 1), errorOf(Error::Case::invalidReplayCursor)},
        {"at the clock", requestID(kNow), std::nullopt},
        {"at the retention edge", requestID(kNow - kRetention), errorOf(Error::Case::capacityUnavailable)},
        {"one after the edge", requestID(kNow - kRetention + 1), std::nullopt},
        {"not a request identifier", "lookup-1", errorOf(Error::Case::invalidReplayCursor)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TrustedUnifiedReplayKey key{repeated('7'), "view.lookup", row.requestID, 0};
        if (row.error) {
            EXPECT_EQ(authorityError([&] { store->replay(key, repeated('8'), std::nullopt); }), *row.error);
        } else {
            EXPECT_EQ(store->replay(key, repeated('8'), std::nullopt), std::nullopt);
        }
    }
    // An identifier the wire refuses fails with the wire error.
    const TrustedUnifiedReplayKey key{repeated('7'), "view.lookup", requestID(kNow), 0};
    EXPECT_THROW(store->replay(key, repeated('8'), std::string("bad id")), trusted_ipc::TrustedXPCError);
}

TEST(TrustedUnifiedAuthorityStoreReplay, NewRequestsMustSortAfterTheReplayFloor) {
    DecisionRoot root;
    auto store = root.store();
    auto state = Access::state(*store);
    // This time lies inside the retention window, as the accepted lookup below confirms, so the
    // floor alone decides the outcomes.
    const std::int64_t t = kNow - 1000;
    state.replayFloor = TrustedUnifiedReplayCursor{t, requestID(t, 5)};
    Access::setJournalPosition(*store, state, Access::head(*store), Access::lastCheckpointSequence(*store));
    // All keys share the floor's time and differ only in the serial. Against a floor at serial 5,
    // 6 is new, while 5 itself and 4 are refused.
    const auto lookup = [&](std::uint64_t serial) {
        return TrustedUnifiedReplayKey{repeated('7'), "view.lookup", requestID(t, serial), 0};
    };
    EXPECT_EQ(store->replay(lookup(6), repeated('8'), std::nullopt), std::nullopt);
    EXPECT_EQ(authorityError([&] { store->replay(lookup(5), repeated('8'), std::nullopt); }),
              errorOf(Error::Case::capacityUnavailable));
    EXPECT_EQ(authorityError([&] { store->replay(lookup(4), repeated('8'), std::nullopt); }),
              errorOf(Error::Case::capacityUnavailable));
}

TEST(TrustedUnifiedAuthorityStoreReplay, SyncBookkeepingLookups) {
    DecisionRoot root;
    auto store = root.store();
    // An unknown repository has the high water 0 and is not an error, but a malformed identifier
    // throws.
    EXPECT_EQ(store->authorityEpochHighWater("repo-unknown"), 0);
    EXPECT_THROW(store->authorityEpochHighWater("not an id"), trusted_ipc::TrustedXPCError);
    EXPECT_EQ(store->consumedAuthorityReceipt("receipt-1", "repo-1", repeated('b')), std::nullopt);
    // The digest's form is checked even though no receipt is stored yet that it could be compared
    // with.
    EXPECT_THROW(store->consumedAuthorityReceipt("receipt-1", "repo-1", "short"), trusted_ipc::TrustedXPCError);

    auto state = Access::state(*store);
    TrustedUnifiedAuthorityReceiptConsumption consumption;
    consumption.receiptID = "receipt-1";
    consumption.repositoryID = "repo-1";
    consumption.operation = "push";
    consumption.authorityEpoch = 3;
    consumption.receiptDigest = repeated('b');
    // The map key has to equal the entry's own receipt ID, since lookups go by that ID.
    state.consumedAuthorityReceipts["receipt-1"] = consumption;
    state.authorityEpochHighWater["repo-1"] = 3;
    Access::setJournalPosition(*store, state, Access::head(*store), Access::lastCheckpointSequence(*store));
    EXPECT_EQ(store->authorityEpochHighWater("repo-1"), 3);
    EXPECT_EQ(store->consumedAuthorityReceipt("receipt-1", "repo-1", repeated('b')), consumption);
    // A consumed receipt is bound to its repository and digest; a mismatch in either one is a
    // conflict, not an unconsumed receipt.
    EXPECT_EQ(authorityError([&] { store->consumedAuthorityReceipt("receipt-1", "repo-2", repeated('b')); }),
              errorOf(Error::Case::replayConflict));
    EXPECT_EQ(authorityError([&] { store->consumedAuthorityReceipt("receipt-1", "repo-1", repeated('c')); }),
              errorOf(Error::Case::replayConflict));
}

}  // namespace trusted_unified_authority_store_replay_tests
}  // namespace orvel::trusted_core_service
