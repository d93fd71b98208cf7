#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    PendingProjectionRoot() {
        store = root.recovered();
        Access::commit(*store, enrollment(), "enroll");
        Access::commit(*store, abortedProjection("d-2", "tx-1"), "decision");
    }
    // Replaces the in-memory state, keeping the journal position.
    void changeState(const std::function<void(TrustedUnifiedRecoveredState&)>& change) {
        auto state = Access::state(*store);
        change(state);
        Access::setJournalPosition(*store, std::move(state), Access::head(*store),
                                   Access::lastCheckpointSequence(*store));
    }
    Receipt& receipt(TrustedUnifiedRecoveredState& state) { return state.pendingProjectionReceipts.at("tx-1"); }

    JournalRoot root;
    std::unique_ptr<Store> store;
};

TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, PendingReceiptsAreListedBySequenceThenTransaction) {
    PendingProjectionRoot p;
    const Receipt pending = Access::state(*p.store).pendingProjectionReceipts.at("tx-1");
    p.changeState([&](TrustedUnifiedRecoveredState& state) {
        state.pendingProjectionReceipts.clear();
        for (const auto& [transactionID, sequence] :
             std::vector<std::pair<std::string, std::int64_t>>{{"tx-b", 7}, {"tx-z", 5}, {"tx-a", 7}, {"tx-10", 7}}) {
            Receipt receipt = pending;
            receipt.transactionID = transactionID;
            receipt.sequence = sequence;
            state.pendingProjectionReceipts[transactionID] = receipt;
        }
    });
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
    EXPECT_EQ(receipt.sequence, 2);
    EXPECT_EQ(receipt.decisionID, "d-2");
    EXPECT_EQ(p.store->pendingProjectionAuthorityEvidence(),
              (std::vector<TrustedUnifiedProjectionAuthorityEvidence>{
                  TrustedUnifiedProjectionAuthorityEvidence{receipt, p.root.record(2).receiptHash}}));
    EXPECT_EQ(p.root.journalSequences(), (std::vector<std::int64_t>{1, 2})) << "nothing is written";
}

TEST(TrustedUnifiedAuthorityStoreProjectionReceipts, EvidenceRefusesAReceiptItsRecordDoesNotCarry) {
    struct Case {
        const char* name;
        std::function<void(Receipt&)> change;
        Error expected;
    };
    const Error binding = Error::corruptStore("projection receipt WAL binding");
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
        PendingProjectionRoot p;
        p.changeState([&](TrustedUnifiedRecoveredState& state) { c.change(p.receipt(state)); });
        EXPECT_EQ(authorityError([&] { p.store->pendingProjectionAuthorityEvidence(); }), c.expected);
    }
}

}  // namespace trusted_unified_authority_store_projection_receipts_tests
}  // namespace orvel::trusted_core_service
