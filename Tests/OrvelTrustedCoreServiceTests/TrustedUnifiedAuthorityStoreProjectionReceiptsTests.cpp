/*
 * Checks how a store lists pending projection receipts and write-assembly owner retirements, pairs
 * receipts with their journal records, and clears them by acknowledgement. Most tests start from a
 * two-record journal with "tx-1" pending, edit the recovered state in memory where a case needs
 * it, call the store, then compare both the state and the journal's sequence numbers. A successful
 * acknowledgement appends one decision and drops the pending entry; a refused one must leave the
 * journal at records 1 and 2. The last tests open a second store object on the same root to see
 * when it follows commits made through the first, including inside a JournalFollowedForCall scope.
 */
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "UnifiedJournalStoreTestSupport.hpp"
#include "UnifiedStateTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_projection_receipts_tests {

using namespace unified_journal_store_test_support;
using unified_journal_test_support::authorityError;
using unified_journal_test_support::genesisView;
using unified_journal_test_support::repeated;
using Error = TrustedUnifiedAuthorityError;
using Owner = trusted_core::TrustedProjectionWriteAssemblyOwner;
using Receipt = TrustedUnifiedProjectionCommitReceipt;

// A journal of the enrolment (1) and decision "d-2" aborting projection
// "tx-1" (2), whose receipt stays pending; the store object is recovered.
struct PendingProjectionRoot {
    // The order of the two commits matters: the enrolment takes sequence 1 and the decision takes
    // 2, and later expectations such as the identifier "projection-finalized-tx-1-2" depend on
    // those numbers.
    PendingProjectionRoot() {
        store = root.recovered();
        Access::commit(*store, enrollment(), "enroll");
        Access::commit(*store, abortedProjection("d-2", "tx-1"), "decision");
    }
    // Replaces the in-memory state, keeping the journal position.
    void changeState(const std::function<void(TrustedUnifiedRecoveredState&)>& change) {
        // A copy is edited and then put back whole. Head and last checkpoint sequence are passed
        // on as they stand, so the store still regards itself as level with the journal and works
        // from the edited state. The files on disk don't change, which is how a test makes memory
        // and journal disagree.
        auto state = Access::state(*store);
        change(state);
        Access::setJournalPosition(*store, std::move(state), Access::head(*store),
                                   Access::lastCheckpointSequence(*store));
    }
    // Looks in the state it is given, not in the store, so inside changeState it edits the copy
    // about to be installed. at() throws if "tx-1" is no longer pending.
    Receipt& receipt(TrustedUnifiedRecoveredState& state) { return state.pendingProjectionReceipts.at("tx-1"); }

    // Declared before the store so that it is destroyed after it: the store object goes first,
    // while its root still exists.
    JournalRoot root;
    std::unique_ptr<Store> store;
};

TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, PendingReceiptsAreListedBySequenceThenTransaction) {
    PendingProjectionRoot p;
    // A real receipt, copied before the map is cleared, serves as the template, so the four made
    // below differ only in transaction and sequence.
    const Receipt pending = Access::state(*p.store).pendingProjectionReceipts.at("tx-1");
    p.changeState([&](TrustedUnifiedRecoveredState& state) {
        state.pendingProjectionReceipts.clear();
        // Three entries share sequence 7 so that the tie-break shows, and "tx-z" has the lowest
        // sequence but the highest name, so sorting by name alone would put it last instead of
        // first.
        for (const auto& [transactionID, sequence] :
             std::vector<std::pair<std::string, std::int64_t>>{{"tx-b", 7}, {"tx-z", 5}, {"tx-a", 7}, {"tx-10", 7}}) {
            Receipt receipt = pending;
            receipt.transactionID = transactionID;
            receipt.sequence = sequence;
            state.pendingProjectionReceipts[transactionID] = receipt;
        }
    });
    // Only the two sort keys are collected; the receipts' other fields are identical and would add
    // nothing to the comparison.
    std::vector<std::pair<std::string, std::int64_t>> listed;
    for (const auto& receipt : p.store->pendingProjectionCommitReceipts()) {
        listed.emplace_back(receipt.transactionID, receipt.sequence);
    }
    // Equal sequences in plain string order: "tx-10" before "tx-a".
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::int64_t>>{
                          {"tx-z", 5}, {"tx-10", 7}, {"tx-a", 7}, {"tx-b", 7}}));
}

TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, PendingOwnersAreListedByMountThenLease) {
    PendingProjectionRoot p;
    p.changeState([](TrustedUnifiedRecoveredState& state) {
        // An absent lease must sort before a present one on the same mount, and mounts compare as
        // text: "m10" comes before "m2", where a numeric order would reverse them.
        state.pendingWriteAssemblyOwnerRetirements = {Owner{"m2", std::nullopt}, Owner{"m1", "l9"},
                                                      Owner{"m1", std::nullopt}, Owner{"m10", std::nullopt}};
    });
    EXPECT_EQ(p.store->pendingWriteAssemblyOwnerRetirements(),
              (std::vector<Owner>{Owner{"m1", std::nullopt}, Owner{"m1", "l9"}, Owner{"m10", std::nullopt},
                                  Owner{"m2", std::nullopt}}));
}

TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, EvidencePairsTheReceiptWithItsJournalRecord) {
    PendingProjectionRoot p;
    const Receipt receipt = Access::state(*p.store).pendingProjectionReceipts.at("tx-1");
    // The enrolment holds record 1, so the receipt of the aborting decision carries sequence 2.
    // That number is the link by which the evidence finds its journal record.
    EXPECT_EQ(receipt.sequence, 2);
    EXPECT_EQ(receipt.decisionID, "d-2");
    // The expected hash is read from record 2 itself, so the evidence has to carry the stored
    // record's hash beside an unchanged receipt.
    EXPECT_EQ(p.store->pendingProjectionAuthorityEvidence(),
              (std::vector<TrustedUnifiedProjectionAuthorityEvidence>{
                  TrustedUnifiedProjectionAuthorityEvidence{receipt, p.root.record(2).receiptHash}}));
    EXPECT_EQ(p.root.journalSequences(), (std::vector<std::int64_t>{1, 2})) << "nothing is written";
}

// Each case alters one field of the receipt in memory while record 2 on disk stays as committed.
// The evidence call must notice the difference rather than vouch for the altered receipt.
TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, EvidenceRefusesAReceiptItsRecordDoesNotCarry) {
    struct Case {
        const char* name;
        std::function<void(Receipt&)> change;
        Error expected;
    };
    const Error binding = Error::corruptStore("projection receipt WAL binding");
    // The last two cases move the sequence instead of the content. Sequence 1 exists but holds the
    // enrolment, so it fails the binding check; sequence 9 lies past the end of a two-record
    // journal, so the read itself fails and its different error must come through.
    const std::vector<Case> cases = {
        {"other outcome", [](Receipt& r) { r.outcome = Receipt::Outcome::committed; }, binding},
        {"other candidate", [](Receipt& r) { r.candidateDigest = repeated('9'); }, binding},
        {"other decision", [](Receipt& r) { r.decisionID = "d-3"; }, binding},
        {"other transaction", [](Receipt& r) { r.transactionID = "tx-2"; }, binding},
        {"other old view hash", [](Receipt& r) { r.oldViewHash = repeated('1'); }, binding},
        {"other new view generation", [](Receipt& r) { r.newView.generationID = repeated('1'); }, binding},
        {"other authoritative route", [](Receipt& r) { r.authoritativeView.routeHash = repeated('1'); }, binding},
        {"record that is not a decision", [](Receipt& r) { r.sequence = 1; }, binding},
        // The journal read's own refusal passes through.
        {"no record", [](Receipt& r) { r.sequence = 9; }, Error::corruptStore("projection WAL record")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case keeps one altered receipt from affecting the next.
        PendingProjectionRoot p;
        p.changeState([&](TrustedUnifiedRecoveredState& state) { c.change(p.receipt(state)); });
        EXPECT_EQ(authorityError([&] { p.store->pendingProjectionAuthorityEvidence(); }), c.expected);
    }
}

// The decision the journal holds at `sequence`.
TrustedUnifiedDecision decisionAt(const JournalRoot& root, std::int64_t sequence) {
    const auto envelope = root.record(sequence);
    // get_if gives null when the payload holds another kind of event, which lets the helper report
    // the sequence number instead of throwing. The pointer refers into the local envelope, so the
    // decision is returned by value.
    const auto* decision = std::get_if<TrustedUnifiedDecision>(&envelope.event.payload);
    if (decision == nullptr) {
        // This failure doesn't stop the test: the caller goes on with a default decision, and the
        // message explains the mismatch that may follow.
        ADD_FAILURE() << "record " << sequence << " holds no decision";
        return {};
    }
    return *decision;
}

// The identifier ends in the sequence of the receipt being finalised, 2, and not in that of the
// record which finalises it, 3.
TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, FinalizationRecordsOneDecisionNamedByTransactionAndSequence) {
    PendingProjectionRoot p;
    p.store->acknowledgeProjectionFinalized("tx-1", genesisView().viewHash);
    EXPECT_TRUE(Access::state(*p.store).pendingProjectionReceipts.empty());
    // A fatal check, because the next step reads record 3 and needs it to exist.
    ASSERT_EQ(p.root.journalSequences(), (std::vector<std::int64_t>{1, 2, 3}));
    const TrustedUnifiedDecision decision = decisionAt(p.root, 3);
    // Starting from a default decision and setting four fields makes the equality strict: a
    // finalisation that also filled in some other field would fail here.
    TrustedUnifiedDecision expected;
    expected.decisionID = "projection-finalized-tx-1-2";
    expected.expectedViewHash = genesisView().viewHash;
    expected.finalizedProjectionTransactionID = "tx-1";
    expected.replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
    EXPECT_EQ(decision, expected);

    // The receipt is gone: a second acknowledgement is refused and writes nothing.
    EXPECT_EQ(authorityError([&] { p.store->acknowledgeProjectionFinalized("tx-1", genesisView().viewHash); }),
              Error::of(Error::Case::conflict));
    EXPECT_EQ(p.root.journalSequences(), (std::vector<std::int64_t>{1, 2, 3}));
}

// A transaction identifier comes back once its candidate was aborted and
// reclaimed; its new receipt must be finalisable, not meet the earlier
// finalisation's identifier with another digest.
TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, FinalizationOfAReusedTransactionIdentifierCommits) {
    PendingProjectionRoot p;
    p.store->acknowledgeProjectionFinalized("tx-1", genesisView().viewHash);
    // The same transaction becomes pending again through a new decision at record 4. Its
    // finalisation is therefore named with suffix 4 while the earlier one keeps suffix 2, and the
    // two identifiers can't collide.
    Access::commit(*p.store, abortedProjection("d-4", "tx-1"), "decision");
    ASSERT_EQ(Access::state(*p.store).pendingProjectionReceipts.at("tx-1").sequence, 4);

    p.store->acknowledgeProjectionFinalized("tx-1", genesisView().viewHash);
    EXPECT_TRUE(Access::state(*p.store).pendingProjectionReceipts.empty());
    ASSERT_EQ(p.root.journalSequences(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(decisionAt(p.root, 3).decisionID, "projection-finalized-tx-1-2");
    EXPECT_EQ(decisionAt(p.root, 5).decisionID, "projection-finalized-tx-1-4");
    EXPECT_EQ(p.store->preflight().journalSequence, 5) << "nothing is left pending";
}

TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, FinalizationRefusesWhatIsNotPendingAtThatViewAndWritesNothing) {
    const Error conflict = Error::of(Error::Case::conflict);
    struct Case {
        const char* name;
        std::string transactionID;
        std::string expectedViewHash;
        std::function<void(TrustedUnifiedRecoveredState&)> change;
        std::optional<Error> expected;  // absent: the wire refusal of "projection.transactionID"
    };
    // The view hash is checked from two sides: the caller's hash must match the published view,
    // and so must the receipt's own authoritative view. Changing either one to repeated('7') is
    // enough for a conflict. The malformed and empty identifiers are refused earlier, with a wire
    // error that names the field.
    const std::vector<Case> cases = {
        {"not pending", "tx-2", genesisView().viewHash, {}, conflict},
        {"view hash not the published one", "tx-1", repeated('7'), {}, conflict},
        {"receipt's authoritative view elsewhere", "tx-1", genesisView().viewHash,
         [](TrustedUnifiedRecoveredState& s) { s.pendingProjectionReceipts.at("tx-1").authoritativeView.viewHash = repeated('7'); },
         conflict},
        {"no published view", "tx-1", genesisView().viewHash,
         [](TrustedUnifiedRecoveredState& s) { s.publishedView.reset(); }, conflict},
        {"malformed transaction", "tx..1", genesisView().viewHash, {}, std::nullopt},
        {"empty transaction", "", genesisView().viewHash, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingProjectionRoot p;
        // Cases without a state change leave this function empty, and calling an empty
        // std::function would throw.
        if (c.change) p.changeState(c.change);
        // Taken after the case's own change, so the comparison at the end measures only what the
        // refused call did.
        const TrustedUnifiedRecoveredState before = Access::state(*p.store);
        const auto call = [&] { p.store->acknowledgeProjectionFinalized(c.transactionID, c.expectedViewHash); };
        if (c.expected) {
            EXPECT_EQ(authorityError(call), *c.expected);
        } else {
            // The wire refusal is a TrustedXPCError, not an authority error, so it is caught here
            // by its own type. Any other exception leaves the block and fails the test.
            try {
                call();
                ADD_FAILURE() << "accepted";
            } catch (const trusted_ipc::TrustedXPCError& error) {
                EXPECT_EQ(error.field(), "projection.transactionID");
            }
        }
        EXPECT_EQ(p.root.journalSequences(), (std::vector<std::int64_t>{1, 2}));
        // Checked besides the journal because a refusal that had already dropped the receipt in
        // memory would write nothing and still lose it.
        EXPECT_EQ(Access::state(*p.store), before);
    }
}

TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, OwnerRetirementDecisionHashesMountAndLeaseOrTheEmptyText) {
    // hashFields(["m1", ""]): SHA-256 of the field domain, NUL, "m1", NUL, NUL.
    EXPECT_EQ(Store::writeAssemblyOwnerRetiredDecisionID(Owner{"m1", std::nullopt}),
              "write-assembly-owner-retired-bb8614c460a516c08ed53e90cb525a737628876d9af8785b74774c1129b107d6");
    // The lease takes part in the hash, so two owners on one mount get separate decision
    // identifiers. With the mount alone, retiring "m1" without a lease and "m1" with "l9" would
    // share one.
    EXPECT_EQ(Store::writeAssemblyOwnerRetiredDecisionID(Owner{"m1", "l9"}),
              "write-assembly-owner-retired-" + Store::hashFields({"m1", "l9"}));
    EXPECT_NE(Store::writeAssemblyOwnerRetiredDecisionID(Owner{"m1", "l9"}),
              Store::writeAssemblyOwnerRetiredDecisionID(Owner{"m1", std::nullopt}));
}

TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, OwnerRetirementRemovesThePendingOwnerWithOneDecision) {
    PendingProjectionRoot p;
    // Both owners are on mount "m1", so the acknowledgement has to match the lease as well.
    // Matching by mount alone could remove the wrong entry or both.
    p.changeState([](TrustedUnifiedRecoveredState& state) {
        state.pendingWriteAssemblyOwnerRetirements = {Owner{"m1", std::nullopt}, Owner{"m1", "l9"}};
    });
    p.store->acknowledgeWriteAssemblyOwnerRetired(Owner{"m1", std::nullopt});
    EXPECT_EQ(p.store->pendingWriteAssemblyOwnerRetirements(), (std::vector<Owner>{Owner{"m1", "l9"}}));
    ASSERT_EQ(p.root.journalSequences(), (std::vector<std::int64_t>{1, 2, 3}));
    TrustedUnifiedDecision expected;
    // An absent lease goes into the hash as empty text, while the decision's owner field below
    // keeps it absent.
    expected.decisionID = "write-assembly-owner-retired-" + Store::hashFields({"m1", ""});
    // The caller passes no view hash for an owner retirement; the decision takes it from the
    // published view.
    expected.expectedViewHash = genesisView().viewHash;
    expected.finalizedWriteAssemblyOwnerRetirement = Owner{"m1", std::nullopt};
    EXPECT_EQ(decisionAt(p.root, 3), expected);
}

TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, OwnerRetirementRefusesAnOwnerNotPendingAndWritesNothing) {
    struct Case {
        const char* name;
        Owner owner;
        std::function<void(TrustedUnifiedRecoveredState&)> change;
    };
    // Owners must match exactly, with absent and empty leases kept apart: Owner{"m1", ""} doesn't
    // match a pending Owner{"m1", nullopt}, although absence is hashed as empty text.
    const std::vector<Case> cases = {
        {"nothing pending", Owner{"m1", std::nullopt}, [](TrustedUnifiedRecoveredState&) {}},
        {"only the mount's lease pending", Owner{"m1", std::nullopt},
         [](TrustedUnifiedRecoveredState& s) { s.pendingWriteAssemblyOwnerRetirements = {Owner{"m1", "l9"}}; }},
        {"an empty lease is not an absent one", Owner{"m1", ""},
         [](TrustedUnifiedRecoveredState& s) { s.pendingWriteAssemblyOwnerRetirements = {Owner{"m1", std::nullopt}}; }},
        {"no published view", Owner{"m1", std::nullopt},
         [](TrustedUnifiedRecoveredState& s) {
             // The owner is pending here, so the missing published view is the only reason left
             // for the conflict.
             s.pendingWriteAssemblyOwnerRetirements = {Owner{"m1", std::nullopt}};
             s.publishedView.reset();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingProjectionRoot p;
        p.changeState(c.change);
        EXPECT_EQ(authorityError([&] { p.store->acknowledgeWriteAssemblyOwnerRetired(c.owner); }),
                  Error::of(Error::Case::conflict));
        EXPECT_EQ(p.root.journalSequences(), (std::vector<std::int64_t>{1, 2}));
    }
}

TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, AcknowledgementsOfAPoisonedStoreFailUnderTheirLabels) {
    PendingProjectionRoot p;
    // The poisoned state must be reported before the arguments are looked at. The owner in the
    // second call isn't pending and would otherwise give a conflict, yet corruptStore is expected
    // for both calls.
    Access::setPoisoned(*p.store, true);
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"acknowledgeProjectionFinalized(transactionID:expectedViewHash:)",
         [&] { p.store->acknowledgeProjectionFinalized("tx-1", genesisView().viewHash); }},
        {"acknowledgeWriteAssemblyOwnerRetired(_:)",
         [&] { p.store->acknowledgeWriteAssemblyOwnerRetired(Owner{"m1", std::nullopt}); }},
    };
    for (const auto& [label, call] : calls) {
        SCOPED_TRACE(label);
        EXPECT_EQ(authorityError(call), Error::corruptStore("poisoned"));
        // The failure just caused is the last one retained, so back() belongs to this call. Its
        // operation text must equal the label exactly, including the argument names and colons.
        EXPECT_EQ(p.store->retainedLifecycleFailureProducts().back().scope->operation, label);
    }
    EXPECT_EQ(p.root.journalSequences(), (std::vector<std::int64_t>{1, 2}));
}

// Two store objects on one root: each list and each acknowledgement follows
// what the other object committed, so nothing is finalised twice.
TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, ListsAndAcknowledgementsFollowAnotherStoreObject) {
    PendingProjectionRoot p;
    // Opened before the acknowledgement, so this object recovers with "tx-1" pending and has to
    // learn of record 3 later.
    auto other = p.root.recovered();
    ASSERT_EQ(other->pendingProjectionCommitReceipts().size(), 1u);
    p.store->acknowledgeProjectionFinalized("tx-1", genesisView().viewHash);
    EXPECT_TRUE(other->pendingProjectionCommitReceipts().empty());
    EXPECT_EQ(other->projectionRecoveryPreflight().journalSequence, 3);
    // Acting on its older state, this object would finalise "tx-1" a second time. It follows
    // record 3 first, finds nothing pending and refuses.
    EXPECT_EQ(authorityError([&] { other->acknowledgeProjectionFinalized("tx-1", genesisView().viewHash); }),
              Error::of(Error::Case::conflict));
    EXPECT_EQ(p.root.journalSequences(), (std::vector<std::int64_t>{1, 2, 3}));
}

// A store object that takes a settled HEAD by its file's identity still
// follows what another store object commits on the root: the new HEAD, of the
// same size, is another file, read and followed at once.
TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, ASettledHeadTakenByItsIdentityStillFollowsAnotherStoreObject) {
    PendingProjectionRoot p;
    auto other = p.root.recovered();
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // past the settle margin since HEAD was written
    int reads = 0;
    // The hook counts metadata checks made while a file is being read, so a count of zero means
    // that HEAD wasn't opened again.
    unified_store_internal::secureRootSeams().afterFileMetadataChecked = [&](int) { ++reads; };
    // The hook lives outside the test and refers to the local counter. Resetting it in a
    // destructor also covers the early return of a failed ASSERT, and since this object is
    // declared after the counter, the hook is gone before the counter is.
    struct ClearSeams {
        ~ClearSeams() { unified_store_internal::secureRootSeams() = {}; }
    } clearSeams;
    ASSERT_EQ(other->pendingProjectionCommitReceipts().size(), 1u);
    // The first listing may still have to read HEAD, so counting starts afresh and only the second
    // listing is measured.
    reads = 0;
    ASSERT_EQ(other->pendingProjectionCommitReceipts().size(), 1u);
    EXPECT_EQ(reads, 0);  // taken by its identity

    // This commit replaces HEAD with another file, so the identity remembered by the other object
    // no longer matches and its next listing must read again.
    p.store->acknowledgeProjectionFinalized("tx-1", genesisView().viewHash);
    EXPECT_TRUE(other->pendingProjectionCommitReceipts().empty());
    EXPECT_EQ(other->projectionRecoveryPreflight().journalSequence, 3);
    EXPECT_EQ(authorityError([&] { other->acknowledgeProjectionFinalized("tx-1", genesisView().viewHash); }),
              Error::of(Error::Case::conflict));
}

// Within one call the first preflight follows what another store object
// committed; the call's later preflights and published-view reads answer
// from what it found, as if the other object's next commit came after the
// call; every other operation follows the journal itself, and the next call
// follows again. Calls of another store object change nothing of this one.
TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, ACallsLaterReadsTakeTheJournalItsFirstReadFollowed) {
    using Call = Store::JournalFollowedForCall;
    PendingProjectionRoot p;
    auto other = p.root.recovered();
    const Error conflict = Error::of(Error::Case::conflict);
    // preflight refuses with a conflict while a projection receipt is pending. The tests below use
    // that to tell which journal position an object is answering from: a conflict means a pending
    // receipt, a number means none.
    ASSERT_EQ(authorityError([&] { other->preflight(); }), conflict);  // tx-1 pending

    p.store->acknowledgeProjectionFinalized("tx-1", genesisView().viewHash);  // record 3
    {
        const Call call(*other);
        // A call open on the first store object at the same time must not disturb what the second
        // object's call has found.
        const Call another(*p.store);
        EXPECT_EQ(other->preflight().journalSequence, 3);  // the call's first read follows
        Access::commit(*p.store, abortedProjection("d-4", "tx-2"), "decision");  // record 4: tx-2 pending
        // Still 3 although the journal has reached 4. Had the second object followed record 4,
        // "tx-2" would be pending and this would be a conflict.
        EXPECT_EQ(other->preflight().journalSequence, 3);
        EXPECT_EQ(other->publishedView(), other->publishedView());
    }
    // The next call follows: tx-2 is pending.
    EXPECT_EQ(authorityError([&] { other->preflight(); }), conflict);
    {
        const Call call(*other);
        // As the first read of a new call, this one follows record 4, and its finding of "tx-2"
        // pending then holds for the later preflights of the call.
        EXPECT_EQ(authorityError([&] { other->preflight(); }), conflict);
        p.store->acknowledgeProjectionFinalized("tx-2", genesisView().viewHash);  // record 5
        EXPECT_EQ(authorityError([&] { other->preflight(); }), conflict);  // as the call found it
        // Any other operation follows the journal itself, and this object's
        // state with it.
        EXPECT_TRUE(other->pendingProjectionCommitReceipts().empty());
        // The listing moved this object on to record 5, where nothing is pending, so the same call
        // now answers 5 instead of repeating its earlier conflict.
        EXPECT_EQ(other->preflight().journalSequence, 5);
    }
    EXPECT_EQ(other->preflight().journalSequence, 5);
}

// A call answers later reads only from a first read that found the journal
// sound, and only for the store object it was opened for: a HEAD refused by
// the call's first read is refused by every later one until it is sound
// again, and another store object's reads follow the journal while a call of
// this one runs.
TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, ACallTakesOnlyASoundFirstReadOfItsOwnStoreObject) {
    using Call = Store::JournalFollowedForCall;
    PendingProjectionRoot p;
    p.store->acknowledgeProjectionFinalized("tx-1", genesisView().viewHash);  // record 3
    auto other = p.root.recovered();
    const Error conflict = Error::of(Error::Case::conflict);
    {
        const Call call(*other);
        const auto twin = p.root.root() / "HEAD-link";
        // A second hard link leaves HEAD's bytes alone but changes its metadata, its link count
        // among them, and the store refuses to read it in that condition.
        std::filesystem::create_hard_link(p.root.head(), twin);
        // Two rounds through both operations show that a refused first read isn't kept as the
        // call's answer, and that neither operation falls back on the state recovered earlier.
        for (int read = 0; read < 2; ++read) {
            EXPECT_EQ(authorityError([&] { other->preflight(); }), Error::corruptStore("HEAD metadata")) << read;
            EXPECT_EQ(authorityError([&] { other->publishedView(); }), Error::corruptStore("HEAD metadata")) << read;
        }
        std::filesystem::remove(twin);
        // Still inside the same call: once the link is gone, the next read succeeds and can serve
        // as the sound first read.
        EXPECT_EQ(other->preflight().journalSequence, 3);
    }
    {
        // This scope belongs to the first store object only. Reads by the second one in the block
        // must follow records 4 and 5 as they appear.
        const Call call(*p.store);
        EXPECT_EQ(p.store->preflight().journalSequence, 3);
        Access::commit(*p.store, abortedProjection("d-4", "tx-2"), "decision");  // record 4: tx-2 pending
        EXPECT_EQ(authorityError([&] { other->preflight(); }), conflict);
        // The first object isn't told of this commit. Its call found record 3 and added its own
        // record 4, so "tx-2" stays pending from its point of view even though the journal has
        // settled it.
        other->acknowledgeProjectionFinalized("tx-2", genesisView().viewHash);  // record 5
        EXPECT_EQ(other->preflight().journalSequence, 5);
        // As its call found it, with its own commit.
        EXPECT_EQ(authorityError([&] { p.store->preflight(); }), conflict);
    }
}

}  // namespace trusted_unified_authority_store_projection_receipts_tests
}  // namespace orvel::trusted_core_service
