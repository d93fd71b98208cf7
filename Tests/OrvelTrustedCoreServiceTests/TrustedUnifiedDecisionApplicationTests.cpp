/*
 * Checks how a recovered state applies journal events and decisions: what an accepted one changes,
 * and that a refused one changes nothing. The helpers build parts around the same few IDs ("m-1",
 * "l-1", "o-1") that fit together, so a test can alter one field and provoke one refusal.
 * enrolledState, mountedState and pinnedState build on each other through real applications at
 * rising sequences. Refusals mostly go through `applying`, which works on a copy and compares the
 * whole state afterwards. The last two tests pack many parts into one decision to check the order
 * of the steps and the way back from a late refusal.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "UnifiedJournalTestSupport.hpp"

namespace orvel::trusted_core_service::unified_decision_application_tests {
namespace {

using namespace unified_journal_test_support;
using unified_record_test_support::nodeBinding;
using Case = TrustedUnifiedAuthorityError::Case;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;
using PinKind = TrustedUnifiedOpenPinChange::Kind;
using Outcome = TrustedUnifiedProjectionSuccessor::Outcome;
using Owner = trusted_core::TrustedProjectionWriteAssemblyOwner;

// The one session hash used by the lifecycle successors here, so that later ones match the mount
// they act on; a rebind has to name it as the previous session.
const std::string peer = repeated('1');

TrustedUnifiedAuthorityError error(Case c) { return TrustedUnifiedAuthorityError::of(c); }

// Fills in just the fields that belong to the kind: a rebind capability for a mount, a lease ID
// for acquire, renew and release, and an expiry for acquire. A renew comes without an expiry, so a
// test that wants to move it must set one.
TrustedUnifiedLifecycleSuccessor lifecycle(Kind kind, std::string leaseID = "l-1") {
    TrustedUnifiedLifecycleSuccessor s;
    s.kind = kind;
    s.mountID = "m-1";
    s.mountIncarnationID = "i-1";
    s.peerSessionBindingHash = peer;
    if (kind == Kind::mount) s.rebindCapability = repeated('3');
    if (kind == Kind::acquire || kind == Kind::renew || kind == Kind::release) s.leaseID = std::move(leaseID);
    if (kind == Kind::acquire) s.leaseExpiresAtMilliseconds = 1000;
    return s;
}

// Pins and unpins share these defaults, so an unpin built here matches the pin built here. An
// unpin that differs from the stored pin is refused. View 'd' is the genesis view, the one lease
// "l-1" starts on.
TrustedUnifiedOpenPinChange pinChange(PinKind kind, std::string openID = "o-1", std::string leaseID = "l-1") {
    TrustedUnifiedOpenPinChange c;
    c.kind = kind;
    c.openID = std::move(openID);
    c.mountID = "m-1";
    c.leaseID = std::move(leaseID);
    c.viewHash = repeated('d');
    c.logicalID = "node-1";
    c.inode = 7;
    c.handleID = "h-1";
    c.nodeMode = 420;
    c.itemVersion = repeated('c');
    c.contentDigest = repeated('a');
    return c;
}

// The stable ID is a request ID minted from a fixed time and seed, so repeated calls give equal
// keys, and the cursor derived from it falls at millisecond 1000.
TrustedUnifiedReplayKey replayKey(std::string operation = "handle.open") {
    return TrustedUnifiedReplayKey{repeated('4'), std::move(operation),
                                   trusted_ipc::TrustedWireRequestID::minted(1000, "seed").rawValue(), 0};
}

// Key, digest and result form one unit; a decision that carries only some of them is refused as
// corrupt.
TrustedUnifiedDecision replayDecision(std::string decisionID, std::string digest = repeated('5')) {
    auto d = emptyDecision(std::move(decisionID));
    d.replayKey = replayKey();
    d.replayDigest = std::move(digest);
    d.replayResult = TrustedUnifiedReplayResult{};
    d.replayResult->ok = true;
    return d;
}

// Both outcomes go from the genesis view towards view '7'. They differ in the authoritative view:
// the next view once committed, the old one once aborted.
TrustedUnifiedProjectionSuccessor projection(Outcome outcome, std::string transactionID = "t-1") {
    const auto next = view('7');
    return TrustedUnifiedProjectionSuccessor{std::move(transactionID), repeated('8'), genesisView().viewHash,
                                             genesisView(), next,
                                             outcome == Outcome::committed ? next : genesisView(), outcome};
}

// nextView repeats the projection's next view. A commit needs both and they must agree, while an
// abort must leave nextView empty.
TrustedUnifiedDecision committing(std::string decisionID) {
    auto d = emptyDecision(std::move(decisionID));
    d.projection = projection(Outcome::committed);
    d.nextView = view('7');
    return d;
}

// Enrolled, with mount "m-1" attached and its lease "l-1" on the genesis view.
TrustedUnifiedRecoveredState mountedState() {
    auto state = enrolledState();
    auto d = emptyDecision("setup");
    // Applied in list order: the mount has to exist before a lease can be acquired on it.
    d.lifecycles = {lifecycle(Kind::mount), lifecycle(Kind::acquire)};
    state.apply(d, 2);
    return state;
}

TrustedUnifiedRecoveredState pinnedState() {
    auto state = mountedState();
    auto d = emptyDecision("pin");
    // Opens "o-1" on lease "l-1". While this pin stands, the lease cannot be released.
    d.openPinChanges = {pinChange(PinKind::pin)};
    state.apply(d, 3);
    return state;
}

// The refusal of `decision` applied to `state` itself, which it must leave
// exactly as it was.
TrustedUnifiedAuthorityError applying(TrustedUnifiedRecoveredState state, const TrustedUnifiedDecision& decision,
                                      std::int64_t sequence = 9) {
    // The state is a parameter copy, so the caller's state survives, and a second copy records it
    // before the attempt. Comparing whole states catches a leftover in any table, not just the one
    // the refusal is about.
    const auto before = state;
    const auto refusal = authorityError([&] { state.apply(decision, sequence); });
    EXPECT_EQ(state, before) << "the refused decision left a change";
    return refusal;
}

TEST(TrustedUnifiedJournalEventApplication, EnrollsOnceAndReplacesTheStateAtACheckpoint) {
    const auto state = enrolledState();
    EXPECT_EQ(state.enrollment, referenceEnrollment());
    EXPECT_EQ(state.publishedView, genesisView());
    EXPECT_EQ(state.protectedViews.at(repeated('d')), genesisView());
    EXPECT_EQ(state.allocatedInodeHighWater, 4096u);
    // The genesis maximum inode is 4096, so the high water starts there and the first inode to
    // hand out is 4097.
    EXPECT_EQ(state.nextInode, 4097u);

    auto twice = state;
    EXPECT_EQ(authorityError([&] { twice.apply(TrustedUnifiedJournalEvent::enroll(referenceEnrollment()), 2); }),
              TrustedUnifiedAuthorityError::corruptStore("duplicate enrollment"));
    auto overflow = referenceEnrollment();
    // The next inode would be UINT64_MAX + 1, which wraps to 0, so the enrollment must be refused
    // before that sum is used.
    overflow.genesisMaximumInode = UINT64_MAX;
    // An empty state, so that the duplicate enrollment check cannot be what refuses it.
    TrustedUnifiedRecoveredState empty;
    EXPECT_EQ(authorityError([&] { empty.apply(TrustedUnifiedJournalEvent::enroll(overflow), 1); }),
              TrustedUnifiedAuthorityError::corruptStore("genesis inode overflow"));

    auto restored = mountedState();
    // A checkpoint replaces the state and is not merged into it: the mount, the lease and the
    // applied decision "setup" are gone afterwards.
    restored.apply(TrustedUnifiedJournalEvent::checkpoint(state), 40);
    EXPECT_EQ(restored, state);
}

// The view binding runs before idempotence: a decision applied before is
// answered from the applied table only while the view it expects is still
// published, which is what the store relies on when it consults that table.
TEST(TrustedUnifiedDecisionApplication, ChecksTheViewBindingBeforeRecognisingAnAppliedDecision) {
    auto state = enrolledState();
    const auto commit = committing("d-1");
    state.apply(commit, 2);
    EXPECT_EQ(state.publishedView, view('7'));
    // The commit expected view 'd' but has itself published '7'. Its own repeat therefore fails on
    // the view, although its ID and content are in the applied table.
    EXPECT_EQ(applying(state, commit, 3), error(Case::conflict));

    auto changed = commit;
    changed.projection->candidateDigest = repeated('9');
    EXPECT_EQ(applying(state, changed, 3), error(Case::conflict));  // not replayConflict: step 1 first

    // The second argument of emptyDecision is the expected view: '7' is refused while 'd' is
    // published. The state below has no published view, so there the default expectation fails as
    // well.
    EXPECT_EQ(applying(enrolledState(), emptyDecision("d-2", repeated('7'))), error(Case::conflict));
    TrustedUnifiedRecoveredState unenrolled;
    EXPECT_EQ(applying(unenrolled, emptyDecision("d-3")), error(Case::conflict));
}

TEST(TrustedUnifiedDecisionApplication, ReappliesAnAppliedDecisionWithoutChangeAndRefusesAnotherUnderItsID) {
    auto state = pinnedState();
    auto release = emptyDecision("d-1");
    // An unpin and a release leave the published view alone, so the repeat gets past the view
    // binding and reaches the idempotence check.
    release.openPinChanges = {pinChange(PinKind::unpin)};
    release.lifecycles = {lifecycle(Kind::release)};
    state.apply(release, 4);
    const auto after = state;
    // Every step after the idempotence check would now fail; none runs.
    state.apply(release, 17);
    EXPECT_EQ(state, after);
    // The entry keeps sequence 4 from the first application, not 17, together with the hash of the
    // whole decision.
    EXPECT_EQ(state.appliedDecisionHashes.at("d-1"),
              (TrustedUnifiedAppliedDecisionState{"d-1", TrustedUnifiedCanonical::hash(release), 4}));
    auto other = release;
    // Same ID but different content gives a different hash, which is a conflict and not a repeat.
    other.lifecycles.clear();
    EXPECT_EQ(applying(state, other), error(Case::replayConflict));
}

TEST(TrustedUnifiedDecisionApplication, RecordsReplaysAndRefusesConflictingOnes) {
    auto state = enrolledState();
    state.apply(replayDecision("d-1"), 2);
    ASSERT_EQ(state.replays.size(), 1u);
    const auto& replay = state.replays.at(replayKey().keyHash());
    // The time of the cursor is read out of the minted request ID in the stable ID, which is why
    // it is 1000.
    EXPECT_EQ(replay.cursor, (TrustedUnifiedReplayCursor{1000, replayKey().stableID}));
    EXPECT_EQ(replay.decisionSequence, 2);
    // "handle.open" is not a lifecycle operation, so neither a successor nor the expected view is
    // stored with the answer.
    EXPECT_FALSE(replay.lifecycle);
    EXPECT_FALSE(replay.expectedViewHash);

    // The same answer again is left as it is.
    auto same = state;
    // A new decision ID with the same key, digest and result. Just the replay tables are compared,
    // because the applied table does gain "d-2"; the answer keeps its decision sequence of 2.
    same.apply(replayDecision("d-2"), 3);
    EXPECT_EQ(same.replays, state.replays);

    struct Row {
        const char* name;
        std::function<void(TrustedUnifiedDecision&)> edit;
        TrustedUnifiedAuthorityError expected;
    };
    // The first two rows are complete and clash with the answer already stored under the key. The
    // other three are refused for their shape: a digest or result without a key, or a key without
    // its result.
    const std::vector<Row> rows{
        {"other digest", [](auto& d) { d.replayDigest = repeated('6'); }, error(Case::replayConflict)},
        {"other result", [](auto& d) { d.replayResult->message = "x"; }, error(Case::replayConflict)},
        {"unkeyed digest", [](auto& d) { d.replayKey.reset(); d.replayResult.reset(); },
         TrustedUnifiedAuthorityError::corruptStore("unkeyed replay decision")},
        {"unkeyed result", [](auto& d) { d.replayKey.reset(); d.replayDigest.reset(); },
         TrustedUnifiedAuthorityError::corruptStore("unkeyed replay decision")},
        {"partial", [](auto& d) { d.replayResult.reset(); },
         TrustedUnifiedAuthorityError::corruptStore("partial replay decision")},
    };
    for (const auto& row : rows) {
        auto d = replayDecision("d-3");
        row.edit(d);
        EXPECT_EQ(applying(state, d), row.expected) << row.name;
    }

    // A new key whose cursor text is an identifier but not a request identifier.
    auto badCursor = replayDecision("d-4");
    // Without a separate cursor request ID the stable ID has to supply the time, and "stable-1"
    // has none to read.
    badCursor.replayKey->stableID = "stable-1";
    EXPECT_EQ(applying(state, badCursor), error(Case::invalidReplayCursor));
    // A cursor request ID given on its own takes the place of the stable ID, so the answer is
    // recorded at millisecond 2000 although its key still says "stable-1".
    badCursor.replayCursorRequestID = trusted_ipc::TrustedWireRequestID::minted(2000, "other").rawValue();
    // Applied to a copy, so that the key is still new to `state` in the malformed case below.
    auto recorded = state;
    recorded.apply(badCursor, 5);
    EXPECT_EQ(recorded.replays.at(badCursor.replayKey->keyHash()).cursor.milliseconds, 2000);
    badCursor.replayCursorRequestID = "not an identifier";
    // This refusal comes from the IPC layer as a TrustedXPCError and not as an authority error, so
    // it is caught by hand instead of through `applying`.
    try {
        auto copy = state;
        copy.apply(badCursor, 5);
        ADD_FAILURE() << "accepted";
    } catch (const trusted_ipc::TrustedXPCError& refusal) {
        EXPECT_EQ(refusal, trusted_ipc::TrustedXPCError::invalidRequest("replay requestID"));
    }
}

TEST(TrustedUnifiedDecisionApplication, KeepsTheFirstLifecycleOnlyForLifecycleReplays) {
    auto state = enrolledState();
    auto d = replayDecision("d-1");
    d.replayKey = replayKey("lifecycle.mount");
    // Two successors, of which the stored answer keeps the first.
    d.lifecycles = {lifecycle(Kind::mount), lifecycle(Kind::acquire)};
    state.apply(d, 2);
    const auto& replay = state.replays.at(d.replayKey->keyHash());
    EXPECT_EQ(replay.lifecycle, lifecycle(Kind::mount));
    EXPECT_EQ(replay.expectedViewHash, repeated('d'));

    auto without = enrolledState();
    // No successor at all: the answer then has none, but the expected view is still recorded. The
    // operation in the key decides that, not the presence of successors.
    auto bare = replayDecision("d-2");
    bare.replayKey = replayKey("lifecycle.detach");
    without.apply(bare, 2);
    EXPECT_FALSE(without.replays.at(bare.replayKey->keyHash()).lifecycle);
    EXPECT_EQ(without.replays.at(bare.replayKey->keyHash()).expectedViewHash, repeated('d'));
}

TEST(TrustedUnifiedDecisionApplication, AcknowledgesOnlyAnswersKeptUntilAcknowledged) {
    auto kept = replayDecision("d-1");
    kept.replayRetention = TrustedUnifiedReplayRetention::retainedUntilAcknowledged;
    auto state = enrolledState();
    state.apply(kept, 2);
    auto ack = emptyDecision("d-2");
    // The digest must match the stored answer: '6' against the recorded '5' is refused, and the
    // answer stays.
    ack.replayAcknowledgement = TrustedUnifiedReplayAcknowledgement{replayKey(), repeated('6')};
    EXPECT_EQ(applying(state, ack), error(Case::conflict));
    ack.replayAcknowledgement->digest = repeated('5');
    state.apply(ack, 7);
    EXPECT_TRUE(state.replays.empty());
    // The tombstone takes sequence 7 from the acknowledging decision, not 2 from the one that
    // recorded the answer, and keeps the answer's cursor.
    EXPECT_EQ(state.replayTombstones.at(replayKey().keyHash()),
              (TrustedUnifiedReplayTombstone{replayKey(), repeated('5'), 7, {1000, replayKey().stableID}}));
    // The tombstoned request again: the answer is gone; with another digest, a conflict.
    EXPECT_EQ(applying(state, replayDecision("d-3")), error(Case::capacityUnavailable));
    EXPECT_EQ(applying(state, replayDecision("d-3", repeated('6'))), error(Case::replayConflict));

    auto expiring = enrolledState();
    // The default retention is not the acknowledged one, so even an acknowledgement with the right
    // digest is refused.
    expiring.apply(replayDecision("d-1"), 2);
    ack.replayAcknowledgement->digest = repeated('5');
    EXPECT_EQ(applying(expiring, ack), error(Case::conflict));
}

TEST(TrustedUnifiedDecisionApplication, ConsumesAuthorityReceiptsOnceWithRisingEpochs) {
    const auto consuming = [](std::string decisionID, std::string receiptID, std::int64_t epoch) {
        auto d = emptyDecision(std::move(decisionID));
        TrustedUnifiedAuthorityReceiptConsumption c;
        c.receiptID = std::move(receiptID);
        c.repositoryID = "repo-1";
        c.operation = "op";
        c.authorityEpoch = epoch;
        c.receiptDigest = repeated('a');
        c.resultDigest = repeated('b');
        d.authorityReceiptConsumption = c;
        return d;
    };
    auto state = enrolledState();
    // Epoch 0 is allowed as the first epoch of a repository; the negative one tried further down
    // is not.
    state.apply(consuming("d-1", "r-1", 0), 2);
    EXPECT_EQ(state.authorityEpochHighWater.at("repo-1"), 0);
    state.apply(consuming("d-2", "r-2", 5), 3);
    // The high water is 5, so 4 is refused. An equal epoch is accepted, which the loop below
    // relies on.
    EXPECT_EQ(applying(state, consuming("d-3", "r-3", 4)), error(Case::conflict));
    const auto before = state;
    state.apply(consuming("d-4", "r-2", 5), 4);  // an identical repeat changes no table
    EXPECT_EQ(state.consumedAuthorityReceipts, before.consumedAuthorityReceipts);
    // The same receipt ID with another epoch is a different consumption, so it is a replay
    // conflict even though epoch 6 would be high enough.
    EXPECT_EQ(applying(state, consuming("d-5", "r-2", 6)), error(Case::replayConflict));
    EXPECT_EQ(applying(enrolledState(), consuming("d-6", "r-1", -1)), error(Case::conflict));

    // Two receipts are already stored, so 254 more fill the table to its limit of 256.
    for (int i = 0; i < 254; ++i) state.apply(consuming("f-" + std::to_string(i), "x-" + std::to_string(i), 5), 10 + i);
    ASSERT_EQ(state.consumedAuthorityReceipts.size(), 256u);
    // A fresh receipt ID at an accepted epoch, so a lack of room is the only ground left for
    // refusing it.
    EXPECT_EQ(applying(state, consuming("d-7", "r-257", 5)), error(Case::capacityUnavailable));
}

TEST(TrustedUnifiedDecisionApplication, AppliesProjectionOutcomesOneAtATime) {
    auto committed = enrolledState();
    committed.apply(committing("d-1"), 2);
    EXPECT_EQ(committed.publishedView, view('7'));
    EXPECT_TRUE(committed.protectedViews.contains(repeated('7')));
    // A commit leaves a pending receipt, made from the projection, the decision ID and the
    // sequence. It stays until a later decision finalizes its transaction.
    EXPECT_EQ(committed.pendingProjectionReceipts.at("t-1"),
              TrustedUnifiedProjectionCommitReceipt::of(projection(Outcome::committed), "d-1", 2));

    auto aborted = enrolledState();
    auto abort = emptyDecision("d-1");
    abort.projection = projection(Outcome::aborted);
    aborted.apply(abort, 2);
    // An abort leaves the genesis view published, yet it also records a receipt that has to be
    // finalized.
    EXPECT_EQ(aborted.publishedView, genesisView());
    EXPECT_TRUE(aborted.protectedViews.contains(repeated('7')));  // the new view is still kept
    EXPECT_EQ(aborted.pendingProjectionReceipts.at("t-1").outcome, Outcome::aborted);

    struct Row {
        const char* name;
        TrustedUnifiedRecoveredState state;
        std::function<void(TrustedUnifiedDecision&)> edit;
        TrustedUnifiedAuthorityError expected;
    };
    // Each row spoils one condition of an otherwise valid commit. The pending-receipt row starts
    // from the aborted state because the genesis view is still published there, so the decision
    // passes the view binding and fails on the receipt. The row with another old view changes the
    // hash too, so that the two still agree with each other.
    const std::vector<Row> rows{
        {"authoritative view differs from the next view", enrolledState(),
         [](auto& d) { d.projection->authoritativeView = view('6'); }, error(Case::conflict)},
        {"new view differs from the next view", enrolledState(), [](auto& d) { d.nextView = view('6'); },
         error(Case::conflict)},
        {"old view is not the published one", enrolledState(),
         [](auto& d) { d.projection->oldView = view('6'); d.projection->oldViewHash = repeated('6'); },
         error(Case::conflict)},
        {"old view hash differs from the old view", enrolledState(),
         [](auto& d) { d.projection->oldViewHash = repeated('6'); }, error(Case::conflict)},
        {"committed without a next view", enrolledState(), [](auto& d) { d.nextView.reset(); }, error(Case::conflict)},
        {"aborted with a next view", enrolledState(), [](auto& d) { d.projection = projection(Outcome::aborted); },
         error(Case::conflict)},
        {"a receipt is pending", aborted, [](auto& d) { d.projection->transactionID = "t-2"; }, error(Case::conflict)},
        {"also finalizing", enrolledState(), [](auto& d) { d.finalizedProjectionTransactionID = "t-0"; },
         error(Case::conflict)},
        {"publication without projection", enrolledState(), [](auto& d) { d.projection.reset(); },
         TrustedUnifiedAuthorityError::corruptStore("publication without projection")},
    };
    for (const auto& row : rows) {
        // Uses "d-2" because the aborted state has already applied a "d-1".
        auto d = committing("d-2");
        row.edit(d);
        EXPECT_EQ(applying(row.state, d), row.expected) << row.name;
    }

    // Has to expect view '7', which the commit has published by now.
    auto finalize = emptyDecision("d-3", repeated('7'));
    finalize.finalizedProjectionTransactionID = "t-1";
    auto finalized = committed;
    finalized.apply(finalize, 3);
    EXPECT_TRUE(finalized.pendingProjectionReceipts.empty());
    // A new decision ID is needed here: under "d-3" this would be an accepted repeat. As a new
    // decision it finds no pending receipt for "t-1" and is refused.
    EXPECT_EQ(applying(finalized, [&] { auto d = finalize; d.decisionID = "d-4"; return d; }()),
              error(Case::conflict));
}

TEST(TrustedUnifiedDecisionApplication, AllocatesInodesOnlyFromTheNextOne) {
    // Builds a consistent batch: consecutive inodes from `first`, the last being first + count -
    // 1, and a digest over the nodes. The cases below then break one of these at a time.
    const auto batchOf = [](std::size_t count, std::uint64_t first) {
        std::vector<TrustedUnifiedNodeBinding> nodes;
        for (std::size_t i = 0; i < count; ++i) nodes.push_back(nodeBinding("n-" + std::to_string(i), first + i));
        return TrustedUnifiedInodeAllocationBatch{first, first + count - 1, TrustedUnifiedCanonical::hash(nodes),
                                                  nodes};
    };
    auto state = enrolledState();
    auto single = emptyDecision("d-1");
    // The next inode is 4097, so 4098 would leave a gap.
    single.inodeAllocation = nodeBinding("n", 4098);
    EXPECT_EQ(applying(state, single), error(Case::conflict));
    single.inodeAllocation->inode = 4097;
    state.apply(single, 2);
    EXPECT_EQ(state.allocatedInodeHighWater, 4097u);
    EXPECT_EQ(state.nextInode, 4098u);

    auto full = emptyDecision("d-2");
    // A batch may hold up to 1024 nodes. This one covers 4098 to 5121, so the next inode becomes
    // 5122.
    full.inodeAllocationBatch = batchOf(1024, 4098);
    auto accepted = state;
    accepted.apply(full, 3);
    EXPECT_EQ(accepted.allocatedInodeHighWater, 4098u + 1023);
    EXPECT_EQ(accepted.nextInode, 4098u + 1024);

    full.inodeAllocationBatch = batchOf(1025, 4098);
    EXPECT_EQ(applying(state, full), error(Case::conflict));
    full.inodeAllocationBatch = batchOf(5, 4098);
    // Moves the third node from 4100 to 4101, which the fourth already has. The digest is computed
    // again afterwards, so the broken sequence is what gets refused, not the digest.
    full.inodeAllocationBatch->nodes[2].inode += 1;
    full.inodeAllocationBatch->inventoryDigest = TrustedUnifiedCanonical::hash(full.inodeAllocationBatch->nodes);
    EXPECT_EQ(applying(state, full), error(Case::conflict));
    full.inodeAllocationBatch = batchOf(5, 4098);
    full.inodeAllocationBatch->inventoryDigest = repeated('0');
    EXPECT_EQ(applying(state, full), error(Case::conflict));
    full.inodeAllocationBatch = batchOf(5, 4098);
    // Each allocation would be valid by itself, but one decision may not carry both a single one
    // and a batch.
    full.inodeAllocation = nodeBinding("n", 4098);
    EXPECT_EQ(applying(state, full), error(Case::conflict));
}

TEST(TrustedUnifiedDecisionApplication, UnpinsFirstAndPinsLast) {
    auto state = pinnedState();
    // Unpin, then release the lease it held, in one decision.
    auto release = emptyDecision("d-1");
    release.openPinChanges = {pinChange(PinKind::unpin)};
    release.lifecycles = {lifecycle(Kind::release)};
    auto released = state;
    released.apply(release, 4);
    EXPECT_TRUE(released.openPins.empty());
    // A released lease stays in the table with its flag set, and its write assembly owner is
    // queued for retirement.
    EXPECT_TRUE(released.leases.at("l-1").released);
    EXPECT_TRUE(released.pendingWriteAssemblyOwnerRetirements.contains(Owner{"m-1", "l-1"}));
    // Without the unpin the release is refused.
    auto alone = release;
    // With the pin still in place, the lease it holds cannot be released.
    alone.openPinChanges.clear();
    EXPECT_EQ(applying(state, alone), error(Case::conflict));

    // Unpin and pin the same open ID again.
    auto repin = emptyDecision("d-2");
    auto moved = pinChange(PinKind::pin);
    moved.handleID = "h-2";
    // The pin is listed first, yet the unpin takes effect before it. The kind of change sets the
    // order, not the list; otherwise "o-1" would still be taken.
    repin.openPinChanges = {moved, pinChange(PinKind::unpin)};
    auto repinned = state;
    repinned.apply(repin, 4);
    EXPECT_EQ(repinned.openPins.at("o-1").handleID, "h-2");

    auto differing = emptyDecision("d-3");
    auto unpin = pinChange(PinKind::unpin);
    // An unpin must describe the stored pin. One missing its content digest does not, although the
    // open ID is right.
    unpin.contentDigest.reset();
    differing.openPinChanges = {unpin};
    EXPECT_EQ(applying(state, differing), error(Case::conflict));

    auto many = mountedState();
    auto pins = emptyDecision("d-4");
    // Fills the pin table to its limit with "o-0" to "o-1023", so that one more is refused.
    for (int i = 0; i < 1024; ++i) pins.openPinChanges.push_back(pinChange(PinKind::pin, "o-" + std::to_string(i)));
    many.apply(pins, 3);
    auto extra = emptyDecision("d-5");
    extra.openPinChanges = {pinChange(PinKind::pin, "o-1024")};
    EXPECT_EQ(applying(many, extra), error(Case::conflict));
    extra.openPinChanges = {pinChange(PinKind::pin, "o-7")};
    // Leaves 1023 pins, one below the limit, so the next refusal is due to the open ID and not to
    // a lack of room.
    many.openPins.erase("o-0");
    EXPECT_EQ(applying(many, extra), error(Case::conflict));  // the open ID is taken
}

TEST(TrustedUnifiedDecisionApplication, RecordsAndFinalizesOwnerRetirements) {
    auto state = mountedState();
    auto close = emptyDecision("d-1");
    close.lifecycles = {lifecycle(Kind::close)};
    state.apply(close, 3);
    // Closing a mount queues an owner with no lease ID, which stands apart from the owner of a
    // single lease on that mount.
    EXPECT_TRUE(state.pendingWriteAssemblyOwnerRetirements.contains(Owner{"m-1", std::nullopt}));

    auto finalize = emptyDecision("d-2");
    finalize.finalizedWriteAssemblyOwnerRetirement = Owner{"m-1", "l-1"};
    EXPECT_EQ(applying(state, finalize), error(Case::conflict));  // never pending
    finalize.finalizedWriteAssemblyOwnerRetirement = Owner{"m-1", std::nullopt};
    // A valid finalization is refused once it shares its decision with a lifecycle successor.
    auto withLifecycle = finalize;
    withLifecycle.lifecycles = {lifecycle(Kind::detach)};
    EXPECT_EQ(applying(state, withLifecycle), error(Case::conflict));
    state.apply(finalize, 4);
    EXPECT_TRUE(state.pendingWriteAssemblyOwnerRetirements.empty());

    auto full = mountedState();
    // Fills the queue to its limit of 256, so the release below, which needs one more entry, is
    // refused for capacity.
    for (int i = 0; i < 256; ++i) full.pendingWriteAssemblyOwnerRetirements.insert(Owner{"x-" + std::to_string(i), {}});
    auto more = emptyDecision("d-3");
    more.lifecycles = {lifecycle(Kind::release)};
    EXPECT_EQ(applying(full, more), error(Case::capacityUnavailable));
}

// Lifecycle successors act on the view published before the decision's
// projection; lease view advances see the view after it.
TEST(TrustedUnifiedDecisionApplication, AdvancesLeasesToTheViewTheProjectionPublished) {
    auto state = mountedState();
    auto d = committing("d-1");
    // Acquired before the projection runs, so "l-2" starts on view 'd'. That is why its advance
    // below names 'd' as the old view.
    d.lifecycles = {lifecycle(Kind::acquire, "l-2")};
    // The first advance has an expiry but no successor ID, so "l-1" moves to view '7' in place and
    // keeps its expiry of 1000. The second has both, so it hands "l-2" on to a new lease "l-3".
    d.leaseViewAdvances = {TrustedUnifiedLeaseViewAdvance{"m-1", "l-1", std::nullopt, 5000, repeated('d'),
                                                          repeated('7')},
                           TrustedUnifiedLeaseViewAdvance{"m-1", "l-2", "l-3", 5000, repeated('d'), repeated('7')}};
    state.apply(d, 3);
    EXPECT_EQ(state.leases.at("l-1"), (TrustedUnifiedLeaseState{"l-1", "m-1", repeated('7'), 1000, false}));
    // The lease that was handed on keeps its old view and is marked released; the successor
    // carries the new view and the expiry of 5000.
    EXPECT_EQ(state.leases.at("l-2"), (TrustedUnifiedLeaseState{"l-2", "m-1", repeated('d'), 1000, true}));
    EXPECT_EQ(state.leases.at("l-3"), (TrustedUnifiedLeaseState{"l-3", "m-1", repeated('7'), 5000, false}));
    // A successor lease ID without its expiry hands nothing on: the lease advances in place.
    auto inPlace = mountedState();
    auto idOnly = committing("d-1");
    idOnly.leaseViewAdvances = {
        TrustedUnifiedLeaseViewAdvance{"m-1", "l-1", "l-4", std::nullopt, repeated('d'), repeated('7')}};
    inPlace.apply(idOnly, 3);
    EXPECT_EQ(inPlace.leases.at("l-1"), (TrustedUnifiedLeaseState{"l-1", "m-1", repeated('7'), 1000, false}));
    EXPECT_FALSE(inPlace.leases.contains("l-4"));

    struct Row {
        const char* name;
        TrustedUnifiedLeaseViewAdvance advance;
    };
    // These decisions carry no projection, so 'd' stays published. An advance from 'd' to 'd' is
    // then valid in itself, and each row fails on the one thing its name gives.
    const std::vector<Row> rows{
        {"unknown lease", {"m-1", "l-9", std::nullopt, std::nullopt, repeated('d'), repeated('d')}},
        {"other mount", {"m-2", "l-1", std::nullopt, std::nullopt, repeated('d'), repeated('d')}},
        {"old view differs", {"m-1", "l-1", std::nullopt, std::nullopt, repeated('7'), repeated('d')}},
        {"new view is not published", {"m-1", "l-1", std::nullopt, std::nullopt, repeated('d'), repeated('7')}},
        {"successor taken", {"m-1", "l-1", "l-1", 5000, repeated('d'), repeated('d')}},
    };
    for (const auto& row : rows) {
        auto advance = emptyDecision("d-2");
        advance.leaseViewAdvances = {row.advance};
        EXPECT_EQ(applying(mountedState(), advance), error(Case::conflict)) << row.name;
    }
    // A released lease advances only when this decision unpinned it.
    auto released = pinnedState();
    // Set by hand, because a release through a decision is refused while the pin stands.
    released.leases.at("l-1").released = true;
    auto advance = emptyDecision("d-3");
    advance.leaseViewAdvances = {{"m-1", "l-1", std::nullopt, std::nullopt, repeated('d'), repeated('d')}};
    EXPECT_EQ(applying(released, advance), error(Case::conflict));
    // With the unpin in the same decision the released lease may advance. The unpin has to run
    // before the advance for this to be seen.
    advance.openPinChanges = {pinChange(PinKind::unpin)};
    released.apply(advance, 4);
    EXPECT_TRUE(released.openPins.empty());
}

// One decision with a part for every step, refused at each step in turn
// after the steps before it changed the state: each refusal takes every
// earlier change back (checked by `applying`), and the whole decision applies.
TEST(TrustedUnifiedDecisionApplication, ARefusalAtAnyStepTakesTheEarlierStepsBack) {
    auto state = pinnedState();
    auto kept = replayDecision("d-0");
    // Gives the big decision an answer it can acknowledge. Answers with the default retention
    // could not be.
    kept.replayRetention = TrustedUnifiedReplayRetention::retainedUntilAcknowledged;
    state.apply(kept, 4);

    auto full = committing("d-1");
    // A different key from the one being acknowledged, so the decision records one answer and
    // retires another.
    full.replayKey = replayKey("overlay.create");
    full.replayDigest = repeated('6');
    full.replayResult = TrustedUnifiedReplayResult{};
    full.replayAcknowledgement = TrustedUnifiedReplayAcknowledgement{replayKey(), repeated('5')};
    TrustedUnifiedAuthorityReceiptConsumption consumption;
    consumption.receiptID = "r-1";
    consumption.repositoryID = "repo-1";
    consumption.operation = "op";
    consumption.receiptDigest = repeated('a');
    consumption.resultDigest = repeated('b');
    full.authorityReceiptConsumption = consumption;
    // The kind is left at its default, which is prepare; the following test sets commit and abort
    // explicitly.
    TrustedUnifiedProvisionalMountChange prepare;
    prepare.provisionalID = "p-1";
    prepare.mountID = "m-9";
    prepare.mountIncarnationID = "i-9";
    prepare.leaseID = "l-9";
    full.provisionalMountChanges = {prepare};
    // Acquires "l-2" and releases "l-1". The release works because the unpin of "o-1", listed
    // further down, runs before the lifecycles.
    full.lifecycles = {lifecycle(Kind::acquire, "l-2"), lifecycle(Kind::release)};
    // Needs two earlier steps of the same decision: the acquire that creates "l-2" and the
    // projection that publishes view '7'.
    full.leaseViewAdvances = {{"m-1", "l-2", "l-3", 5000, repeated('d'), repeated('7')}};
    full.inodeAllocation = nodeBinding("n", 4097);
    // Pins the lease "l-3", which the advance creates, on view '7'. It can succeed only if pins
    // come after the advances.
    auto pin = pinChange(PinKind::pin, "o-2", "l-3");
    pin.viewHash = repeated('7');
    full.openPinChanges = {pinChange(PinKind::unpin), pin};

    auto applied = state;
    applied.apply(full, 9);
    EXPECT_TRUE(applied.replays.contains(full.replayKey->keyHash()));
    EXPECT_TRUE(applied.replayTombstones.contains(replayKey().keyHash()));
    EXPECT_TRUE(applied.consumedAuthorityReceipts.contains("r-1"));
    EXPECT_TRUE(applied.provisionalMounts.contains("p-1"));
    EXPECT_TRUE(applied.leases.at("l-1").released);
    EXPECT_TRUE(applied.pendingWriteAssemblyOwnerRetirements.contains(Owner{"m-1", "l-1"}));
    EXPECT_EQ(applied.publishedView, view('7'));
    // Acquired and handed on within the same decision, so "l-2" ends up released with "l-3" in its
    // place.
    EXPECT_TRUE(applied.leases.at("l-2").released);
    EXPECT_EQ(applied.leases.at("l-3").viewHash, repeated('7'));
    EXPECT_EQ(applied.nextInode, 4098u);
    EXPECT_FALSE(applied.openPins.contains("o-1"));
    EXPECT_TRUE(applied.openPins.contains("o-2"));
    EXPECT_TRUE(applied.appliedDecisionHashes.contains("d-1"));

    // The queue is already full, so the unchanged decision fails when the release of "l-1" adds
    // its owner.
    auto crowded = state;
    for (int i = 0; i < 256; ++i) crowded.pendingWriteAssemblyOwnerRetirements.insert(Owner{"x-" + std::to_string(i), {}});
    struct Row {
        const char* step;
        std::function<void(TrustedUnifiedDecision&)> edit;
        Case expected;
        // The state to start from; null stands for the shared `state`. It points at a local
        // declared before the rows, which therefore outlives them.
        const TrustedUnifiedRecoveredState* from = nullptr;
    };
    // The number in each name is the step that refuses. Each edit leaves the earlier parts valid,
    // so those steps have already changed the state when the refusal comes and must be undone.
    const std::vector<Row> rows{
        {"8: a second prepare of the same mount", [&](auto& d) { d.provisionalMountChanges.push_back(prepare); },
         Case::conflict},
        {"9: a release of a lease already released",
         [](auto& d) { d.lifecycles.push_back(lifecycle(Kind::release)); }, Case::conflict},
        {"10: owner retirements past their limit", [](auto&) {}, Case::capacityUnavailable, &crowded},
        {"13: an authoritative view other than the next", [](auto& d) { d.projection->authoritativeView = view('6'); },
         Case::conflict},
        {"14: a successor lease that exists", [](auto& d) { d.leaseViewAdvances[0].successorLeaseID = "l-1"; },
         Case::conflict},
        {"15: an inode past the next one", [](auto& d) { d.inodeAllocation->inode = 4098; }, Case::conflict},
        {"16: the same open ID pinned twice", [&](auto& d) { d.openPinChanges.push_back(pin); }, Case::conflict},
    };
    for (const auto& row : rows) {
        // Starts from the full decision each time, so edits do not add up.
        auto d = full;
        row.edit(d);
        EXPECT_EQ(applying(row.from != nullptr ? *row.from : state, d), error(row.expected)) << row.step;
    }
}

// Every kind of lifecycle successor and provisional mount change, each in a
// decision that applies, and then in the same decision refused later (at
// its inode allocation): the refusal takes back every change the successor
// or the mount change made (checked by `applying`).
TEST(TrustedUnifiedDecisionApplication, ARefusalAfterAnyLifecycleChangeTakesItBack) {
    // Has a lease but no pin, so release, detach, close and revoke can be applied without an
    // unpin.
    const auto state = mountedState();
    const auto with = [](Kind kind, auto edit) {
        auto s = lifecycle(kind);
        edit(s);
        return s;
    };
    const auto same = [](auto&) {};
    // Names the current session as the previous one and moves the mount to session '2'. In the
    // rows it follows a detach in the same decision.
    auto rebind = with(Kind::rebind, [](auto& s) {
        s.previousPeerSessionBindingHash = peer;
        s.peerSessionBindingHash = repeated('2');
    });
    TrustedUnifiedProvisionalMountChange prepare;
    prepare.provisionalID = "p-1";
    prepare.mountID = "m-9";
    prepare.mountIncarnationID = "i-9";
    prepare.leaseID = "l-9";
    // Commit and abort copy the prepared change, so they name the same provisional mount,
    // incarnation and lease as the prepare before them.
    auto commit = prepare;
    commit.kind = TrustedUnifiedProvisionalMountChange::Kind::commit;
    auto abort = prepare;
    abort.kind = TrustedUnifiedProvisionalMountChange::Kind::abort;

    struct Row {
        const char* name;
        std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles;
        std::vector<TrustedUnifiedProvisionalMountChange> provisionalMountChanges;
    };
    // Rows with two entries depend on their order: a rebind follows its detach, and a commit or
    // abort follows its prepare. The renew sets an expiry of 2000, since the helper leaves it out
    // and the lease stands at 1000.
    const std::vector<Row> rows{
        {"mount", {with(Kind::mount, [](auto& s) { s.mountID = "m-2"; })}, {}},
        {"detach, rebind", {lifecycle(Kind::detach), rebind}, {}},
        {"acquire", {lifecycle(Kind::acquire, "l-2")}, {}},
        {"renew", {with(Kind::renew, [](auto& s) { s.leaseExpiresAtMilliseconds = 2000; })}, {}},
        {"release", {lifecycle(Kind::release)}, {}},
        {"detach", {lifecycle(Kind::detach)}, {}},
        {"close", {with(Kind::close, same)}, {}},
        {"revoke", {with(Kind::revoke, same)}, {}},
        {"prepare, commit", {}, {prepare, commit}},
        {"prepare, abort", {}, {prepare, abort}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto d = emptyDecision("d-1");
        d.lifecycles = row.lifecycles;
        d.provisionalMountChanges = row.provisionalMountChanges;
        // Enrollment has set nextInode, so it can be dereferenced. Using it exactly makes the
        // allocation valid, and the first application must succeed as a whole.
        d.inodeAllocation = nodeBinding("n", *state.nextInode);
        auto applied = state;
        applied.apply(d, 9);
        // The successors change a mount or a lease; a prepared mount that
        // ends in the same decision leaves no trace but the undo's.
        EXPECT_TRUE(applied.mounts != state.mounts || applied.leases != state.leases ||
                    !row.provisionalMountChanges.empty());
        // One past the next inode is refused. Allocation runs after the mount and lifecycle steps,
        // so their changes are already made and have to be taken back.
        d.inodeAllocation->inode = *state.nextInode + 1;
        EXPECT_EQ(applying(state, d), error(Case::conflict));
    }
}

}  // namespace
}  // namespace orvel::trusted_core_service::unified_decision_application_tests
