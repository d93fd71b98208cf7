/*
 * Drives the projection coordinator over a real authority store and view store, and checks that
 * both end up naming the same published view. A candidate is prepared in the view store, its
 * commit or abort is journaled by the authority, the view store is finalised, and the finalisation
 * is journaled as a second record. Most tests read the result back from the journal's sequences
 * and decision identifiers, which start from one initial record at sequence 1. Interrupted work is
 * made by throwing from the step observer or by leaving a candidate undecided, and recover() then
 * has to complete it without repeating anything.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"
#include "UnifiedProjectionCoordinatorTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_projection_coordinator_tests {

using namespace unified_projection_coordinator_test_support;
using Case = CoordinatorError::Case;
using Owner = trusted_core::TrustedProjectionWriteAssemblyOwner;
using trusted_core::TrustedViewStoreError;

// A step observer that stops the operation, as a failure of the next step would.
struct StoppedAtStep : std::runtime_error {
    // A type of its own lets EXPECT_THROW tell the planned stop from a real failure of the stores.
    StoppedAtStep() : std::runtime_error("stopped") {}
};
// The observer runs once the step is done, so stopping at decisionJournaled leaves a decision in
// the journal with no finalisation after it. The exception has to pass out through the coordinator
// to the caller.
Coordinator::StepObserver stopAt(Step stop) {
    return [stop](Step step, const std::string&) {
        if (step == stop) throw StoppedAtStep();
    };
}

// The transaction identifier the view store derives from a request identifier.
std::string transactionOf(const std::string& requestID) {
    // Only the checkout and the request identifier go in, so preparing the same request again
    // gives the same transaction identifier. The tests on reused identifiers depend on this.
    trusted_core::internal::TransactionLocatorIdentity locator;
    locator.checkoutID = kCheckout;
    locator.requestID = requestID;
    return locator.digest();
}

// A request identifier whose transaction the view store lists before `requestID`'s.
std::string requestListedBefore(const std::string& requestID) {
    // Tries genesis-0, genesis-1 and so on until a digest sorts below the other one as text. The
    // digests are deterministic, so each run picks the same name. The loop has no bound, but a
    // smaller digest normally turns up within a few tries.
    for (int i = 0;; ++i) {
        const std::string candidate = "genesis-" + std::to_string(i);
        if (transactionOf(candidate) < transactionOf(requestID)) return candidate;
    }
}

// The sequence is that of the decision being finalised, not of the record that carries this
// identifier: a commit journaled at 2 is finalised by a record ending in "-2" that itself sits at
// 3.
std::string finalizedID(const std::string& transactionID, std::int64_t sequence) {
    return "projection-finalized-" + transactionID + "-" + std::to_string(sequence);
}

// Both stores agree: the view store's pointer names the published view and
// nothing is pending on either side. A commit or abort leaves the pointer at
// its decision's sequence, before the acknowledgement; recovery brings it to
// the journal's head.
void expectAgreedHead(const CoordinatorStores& stores, const CoordinatorStores::Opened& opened,
                      const TrustedUnifiedPublishedView& expected, bool atHead = true) {
    // The view hash is compared on both sides because the authority and the view store's pointer
    // each keep their own record of what is published.
    EXPECT_EQ(opened.authority->publishedView(), expected);
    const auto pointer = stores.pointer();
    EXPECT_EQ(pointer.viewHash, expected.viewHash);
    const auto head = opened.authority->preflight().journalSequence;  // passes: nothing pending
    if (atHead) {
        EXPECT_EQ(pointer.sequence, head);
    } else {
        // For a first commit the decision is record 2 and its acknowledgement record 3. The
        // pointer was written in between, so it says 2 while the head is 3.
        EXPECT_EQ(pointer.sequence, head - 1);
    }
    EXPECT_TRUE(opened.authority->pendingProjectionCommitReceipts().empty());
}

// The authority store operations admitted since the store kept `from`
// cleanup records, in the order they ran: each admitted operation leaves one
// scoped unlock under its own label.
std::vector<std::string> authorityCallsSince(AuthorityStore& authority, std::size_t from) {
    // The count has to be taken just before the operation under test, since it serves as an index
    // into the retained records. This works as long as the earlier records are still kept.
    std::vector<std::string> calls;
    const auto records = authority.retainedLifecycleCleanupRecords();
    for (std::size_t index = from; index < records.size(); ++index) {
        const auto& record = records[index];
        // Records of other cleanup attempts, and those without a scope, do not stand for an
        // admitted operation and would add false entries to the list.
        if (record.attempt == TrustedUnifiedAuthorityCleanupRecord::Attempt::scopedUnlock && record.scope) {
            calls.push_back(record.scope->operation);
        }
    }
    return calls;
}

TEST(TrustedUnifiedProjectionCoordinator, ErrorsAreTheirCaseNames) {
    const std::vector<std::pair<Case, std::string>> cases = {
        {Case::checkoutMismatch, "checkoutMismatch"},
        {Case::missingAuthoritativeBase, "missingAuthoritativeBase"},
        {Case::missingAuthorityEvidence, "missingAuthorityEvidence"},
        {Case::inconsistentAuthorityEvidence, "inconsistentAuthorityEvidence"},
    };
    // A set needs both equality and a hash, so it tests them together.
    std::unordered_set<CoordinatorError> distinct;
    for (const auto& [c, text] : cases) {
        EXPECT_EQ(std::string(CoordinatorError(c).what()), text);
        EXPECT_EQ(CoordinatorError(c).errorCase(), c);
        // Equal and hashed alike by case.
        EXPECT_EQ(CoordinatorError(c), CoordinatorError(c));
        // Inserting each error twice must leave one element per case: eight insertions, four
        // elements. A hash that differed between equal errors could leave more.
        distinct.insert(CoordinatorError(c));
        distinct.insert(CoordinatorError(c));
    }
    EXPECT_EQ(distinct.size(), cases.size());
}

TEST(TrustedUnifiedProjectionCoordinator, AuthorityOfAnotherCheckoutIsRefused) {
    CoordinatorStores stores;
    const auto view = stores.openView();
    CoordinatorStores::Options options;
    // The view store keeps the usual checkout, so the two stores are each valid but do not belong
    // together.
    options.enrolledCheckout = "checkout-2";
    const auto authority = stores.openAuthority(view, options);
    // The refusal comes from the constructor, so a coordinator over mismatched stores never exists
    // and no operation can reach them.
    EXPECT_EQ(coordinatorFailure([&] { Coordinator coordinator(authority, view); }), Case::checkoutMismatch);
}

TEST(TrustedUnifiedProjectionCoordinator, RecoveryWithNothingPendingBringsTheViewStoreToTheHead) {
    CoordinatorStores stores;
    const auto opened = stores.open();
    const auto receipt = opened.coordinator->recover();
    // The two zeros are the finalised and orphan counts. With nothing to do, the receipt still
    // reports the current head: sequence 1 and the hash of that record.
    EXPECT_EQ(receipt, (TrustedUnifiedProjectionRecoveryReceipt{0, 0, stores.basePublished(), 1,
                                                                stores.journal().record(1).receiptHash}));
    // Uses the default atHead, so the pointer must be at sequence 1, the journal's own head.
    expectAgreedHead(stores, opened, stores.basePublished());
    EXPECT_TRUE(stores.decisionIDs().empty()) << "nothing is journaled";
}

TEST(TrustedUnifiedProjectionCoordinator, RecoveryRetiresTheWriteAssembliesOfListedOwners) {
    CoordinatorStores stores;
    const auto opened = stores.open();
    // The assembly belongs to a request that never became a candidate, so no projection decision
    // would lead recovery to it; only its owner's entry does.
    const fs::path assembly = trusted_core::protected_view_store_test_support::seedWriteAssembly(
        stores.viewRoot(), kCheckout, "mutation-9", {kCoordinatorNow + 60000});
    // The journal lists the assembly's owner as retired (a released lease).
    const Owner owner{"mount-1", "lease-1"};
    // The owner is put into a copy of the store's state, and the copy is set back with head and
    // checkpoint unchanged. No record is journaled for this, so the decision list at the end holds
    // just what recovery wrote.
    auto state = Access::state(*opened.authority);
    state.pendingWriteAssemblyOwnerRetirements.insert(owner);
    Access::setJournalPosition(*opened.authority, std::move(state), Access::head(*opened.authority),
                               Access::lastCheckpointSequence(*opened.authority));

    const auto receipt = opened.coordinator->recover();
    // Retiring an owner journals a decision, but it is not a projection and does not count as
    // finalised.
    EXPECT_EQ(receipt.finalized, 0);
    EXPECT_FALSE(fs::exists(assembly));
    EXPECT_TRUE(opened.authority->pendingWriteAssemblyOwnerRetirements().empty());
    // The decision identifier is built from the owner.
    EXPECT_EQ(stores.decisionIDs(),
              (std::vector<std::string>{AuthorityStore::writeAssemblyOwnerRetiredDecisionID(owner)}));
}

TEST(TrustedUnifiedProjectionCoordinator, CommitJournalsFinalizesAndPublishesTheNewView) {
    CoordinatorStores stores;
    const auto opened = stores.open();
    const auto candidate = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
    const auto receipt = commitOnly(*opened.coordinator, "commit-1", candidate, stores.basePublished());
    // The initial record holds sequence 1, so the first decision gets 2.
    EXPECT_EQ(receipt.sequence, 2);
    EXPECT_FALSE(receipt.replayed);
    EXPECT_EQ(receipt.view, newViewOf(candidate));
    // Passes false because a commit ends with its acknowledgement at 3 while the pointer stays at
    // the decision's 2. Only a recovery closes that gap.
    expectAgreedHead(stores, opened, newViewOf(candidate), false);
    EXPECT_TRUE(opened.view->pendingProjectionCandidates().empty());
    EXPECT_FALSE(fs::exists(stores.viewRoot() / "transactions" / candidate.publication.transactionID))
        << "the finalised candidate is reclaimed";
    // Exactly two records follow the initial one, the decision and then its finalisation, which
    // names the decision's sequence 2.
    EXPECT_EQ(stores.decisionIDs(),
              (std::vector<std::string>{"commit-1", finalizedID(candidate.publication.transactionID, 2)}));
}

TEST(TrustedUnifiedProjectionCoordinator, CommitOfAFinalizedDecisionAnswersItsReceiptAndJournalsNothing) {
    CoordinatorStores stores;
    const auto opened = stores.open();
    const auto candidate = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
    const auto first = commitOnly(*opened.coordinator, "commit-1", candidate, stores.basePublished());
    // Taken after the whole commit, so it already includes the finalisation. A second decision or
    // a second finalisation would both show up as a difference.
    const auto records = stores.journal().journalSequences();

    // The candidate's transaction has been reclaimed by now, so this answer cannot come from
    // finalising it again; it comes from the journaled decision.
    const auto again = commitOnly(*opened.coordinator, "commit-1", candidate, stores.basePublished());
    EXPECT_TRUE(again.replayed);
    // Only the views are compared, because the replayed flag differs between the two receipts.
    EXPECT_EQ(again.view, first.view);
    EXPECT_EQ(stores.journal().journalSequences(), records) << "no new decision";
    expectAgreedHead(stores, opened, newViewOf(candidate), false);
}

TEST(TrustedUnifiedProjectionCoordinator, AbortReturnsToThePublishedViewAndReclaimsTheCandidate) {
    CoordinatorStores stores;
    const auto opened = stores.open();
    const auto candidate = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
    abortOnly(*opened.coordinator, "abort-1", inventoryOf(candidate, stores.base()));
    // An abort is journaled and finalised like a commit. The pointer therefore moves to the
    // abort's sequence 2 although it names the same view as before, and the acknowledgement
    // follows at 3.
    expectAgreedHead(stores, opened, stores.basePublished(), false);
    EXPECT_TRUE(opened.view->pendingProjectionCandidates().empty());
    EXPECT_EQ(stores.decisionIDs(),
              (std::vector<std::string>{"abort-1", finalizedID(candidate.publication.transactionID, 2)}));
}

// The refusals of commit and abort; none of them journals anything.
TEST(TrustedUnifiedProjectionCoordinator, RefusedOperationsJournalNothing) {
    // Each row runs on its own stores with a freshly prepared candidate, so a refusal in one row
    // cannot affect the next.
    struct Row {
        const char* name;
        bool viewVerifier;
        // Runs the operation on the stores; the candidate is prepared on `base()`.
        std::function<void(const CoordinatorStores&, Coordinator&, const Candidate&)> operation;
        std::optional<Case> expected;  // absent: the store's or view store's own refusal
    };
    const std::vector<Row> rows = {
        {"abort of a candidate without an old view", true,
         [](const CoordinatorStores&, Coordinator& coordinator, const Candidate& candidate) {
             // The candidate was prepared on a base; only the inventory handed to the abort lacks
             // the old view. The coordinator goes by that inventory, and without an old view there
             // is nothing to return to.
             abortOnly(coordinator, "abort-1", inventoryOf(candidate, std::nullopt));
         },
         Case::missingAuthoritativeBase},
        // Without the store's view verifier the coordinator asks the view
        // store, which refuses a candidate prepared on another view.
        {"commit from another view, no verifier configured", false,
         [](const CoordinatorStores& stores, Coordinator& coordinator, const Candidate& candidate) {
             // Only the hash differs from the published view, so the refusal depends on that
             // comparison and not on some other field.
             auto other = stores.basePublished();
             other.viewHash = trusted_core::protected_view_store_test_support::hashOf("other view");
             commitOnly(coordinator, "commit-1", candidate, other);
         },
         std::nullopt},
        // The view store admits it; the store itself then refuses a
        // projection it has no verifier for.
        {"admitted commit, no verifier configured", false,
         [](const CoordinatorStores& stores, Coordinator& coordinator, const Candidate& candidate) {
             commitOnly(coordinator, "commit-1", candidate, stores.basePublished());
         },
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CoordinatorStores stores;
        CoordinatorStores::Options options;
        options.viewVerifier = row.viewVerifier;
        const auto opened = stores.open(options);
        const auto candidate = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
        // Where the refusal comes from one of the stores, any exception is accepted here. The next
        // test pins the exact types and cases.
        if (row.expected) {
            EXPECT_EQ(coordinatorFailure([&] { row.operation(stores, *opened.coordinator, candidate); }),
                      row.expected);
        } else {
            EXPECT_ANY_THROW(row.operation(stores, *opened.coordinator, candidate));
        }
        // Only the initial record is left, so the refusal came before a decision was written and a
        // later attempt starts from an unchanged journal.
        EXPECT_EQ(stores.journal().journalSequences(), (std::vector<std::int64_t>{1}));
        EXPECT_EQ(opened.view->pendingProjectionCandidates().size(), 1u) << "the candidate stays prepared";
    }
}

// The two attempts differ only in the view they commit from. Their different exception types show
// which store refused: the view store for a foreign view, the authority for the right view when it
// has no verifier.
TEST(TrustedUnifiedProjectionCoordinator, CommitWithoutVerifierPassesTheViewStoreCheckBeforeTheStoreRefuses) {
    CoordinatorStores stores;
    CoordinatorStores::Options options;
    options.viewVerifier = false;
    const auto opened = stores.open(options);
    const auto candidate = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
    auto other = stores.basePublished();
    other.viewHash = trusted_core::protected_view_store_test_support::hashOf("other view");
    try {
        commitOnly(*opened.coordinator, "commit-1", candidate, other);
        // Reached only if the commit returns. An exception of a type other than the one caught
        // below leaves the test and fails it too.
        ADD_FAILURE() << "accepted";
    } catch (const TrustedViewStoreError& error) {
        EXPECT_EQ(error.errorCase(), TrustedViewStoreError::Case::conflict) << error.what();
    }
    try {
        // The decision identifier can be used again because the first attempt was refused before
        // anything was journaled under it.
        commitOnly(*opened.coordinator, "commit-1", candidate, stores.basePublished());
        ADD_FAILURE() << "accepted";
    } catch (const TrustedUnifiedAuthorityError& error) {
        EXPECT_EQ(error.errorCase(), TrustedUnifiedAuthorityError::Case::unprovisioned);
    }
}

TEST(TrustedUnifiedProjectionCoordinator, RecoveryFinalizesJournaledDecisionsAndAbortsOrphans) {
    // What the first opening of the stores leaves behind for the second to recover. The baseless
    // cases hold a candidate with no old view, which recovery must neither abort nor finalise.
    enum class Left { nothing, committedDecision, abortedDecision, orphan, baselessCandidate, baselessAndOrphan };
    struct Row {
        const char* name;
        Left left;
        std::int64_t finalized;
        std::int64_t abortedOrphans;
        bool publishesNewView;
        std::size_t candidatesLeft;  // baseless candidates stay for their genesis import
    };
    // An orphan counts in both columns: recovery first journals an abort for it, then finalises
    // that abort. A decision that was already journaled needs only the finalisation.
    const std::vector<Row> rows = {
        {"nothing pending", Left::nothing, 0, 0, false, 0},
        {"commit journaled, not finalised", Left::committedDecision, 1, 0, true, 0},
        {"abort journaled, not finalised", Left::abortedDecision, 1, 0, false, 0},
        {"prepared, never decided", Left::orphan, 1, 1, false, 0},
        {"prepared without an old view", Left::baselessCandidate, 0, 0, false, 1},
        {"baseless candidate beside an orphan", Left::baselessAndOrphan, 1, 1, false, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CoordinatorStores stores;
        std::string orphanTransaction;
        {
            CoordinatorStores::Options options;
            // Affects just the commit and abort rows. Preparing a candidate journals no decision,
            // so in the orphan rows the observer is never asked to stop.
            options.steps = stopAt(Step::decisionJournaled);
            const auto opened = stores.open(options);
            // Listed first, so that the orphan pass has to pass over it.
            if (row.left == Left::baselessCandidate || row.left == Left::baselessAndOrphan) {
                // The chosen request sorts before mutation-1. If it came after, a recovery that
                // gave up at a baseless candidate would already have handled the orphan, and the
                // last row would prove nothing.
                static_cast<void>(
                    stores.prepare(*opened.view, requestListedBefore("mutation-1"), std::nullopt, "genesis"));
            }
            if (row.left != Left::baselessCandidate && row.left != Left::nothing) {
                const auto candidate = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
                // Kept outside the block because the candidate itself is gone by the time the
                // decision identifiers are checked.
                orphanTransaction = candidate.publication.transactionID;
                if (row.left == Left::committedDecision) {
                    EXPECT_THROW(commitOnly(*opened.coordinator, "commit-1", candidate, stores.basePublished()),
                                 StoppedAtStep);
                }
                if (row.left == Left::abortedDecision) {
                    EXPECT_THROW(abortOnly(*opened.coordinator, "abort-1", inventoryOf(candidate, stores.base())),
                                 StoppedAtStep);
                }
            }
        }
        // Opened again without an observer, so recovery can run through. The first set of stores
        // was closed at the end of the block, and everything recovered here has to come from disk.
        const auto opened = stores.open();
        // The head before recovery is part of the identifier of an orphan's abort, so it has to be
        // read first.
        const auto before = stores.journal().journalSequences().back();
        const auto receipt = opened.coordinator->recover();
        EXPECT_EQ(receipt.finalized, row.finalized);
        EXPECT_EQ(receipt.abortedOrphans, row.abortedOrphans);
        // In the commit row the expected view is read from the store itself, which makes the
        // comparison weak. The check that it differs from the base view makes up for that.
        const auto expected = row.publishesNewView ? opened.authority->publishedView() : stores.basePublished();
        EXPECT_EQ(receipt.authoritativeView, expected);
        EXPECT_EQ(receipt.authoritySequence, stores.journal().journalSequences().back());
        expectAgreedHead(stores, opened, expected);
        if (row.publishesNewView) {
            EXPECT_NE(expected, stores.basePublished());
        }
        const auto left = opened.view->pendingProjectionCandidates();
        ASSERT_EQ(left.size(), row.candidatesLeft);
        for (const auto& candidate : left) EXPECT_FALSE(candidate.oldView);
        if (row.abortedOrphans == 1) {
            const auto decisions = stores.decisionIDs();
            ASSERT_GE(decisions.size(), 2u);
            // With the head at 1 before recovery, the abort's identifier ends in "-1" and is
            // journaled at 2; its finalisation ends in "-2" and is journaled at 3.
            EXPECT_EQ(decisions[decisions.size() - 2], Coordinator::orphanAbortDecisionID(orphanTransaction, before));
            EXPECT_EQ(decisions.back(), finalizedID(orphanTransaction, before + 1));
        }
        // A second run finds nothing to do.
        const auto again = opened.coordinator->recover();
        EXPECT_EQ(again.finalized, 0);
        EXPECT_EQ(again.abortedOrphans, 0);
        // An unchanged sequence shows that the second run wrote no record at all, not merely none
        // that it counts.
        EXPECT_EQ(again.authoritySequence, receipt.authoritySequence);
    }
}

// A crash inside a genesis import leaves the view store to that import: a
// genesis candidate has no old view and stays listed until the import
// finalises it, and until the import is acknowledged the view store refuses
// to be brought to a head, retired or compacted. Recovery at each stage of
// the import journals nothing, never answers missingAuthoritativeBase and
// leaves the view store as it is; once the import is acknowledged recovery
// does all its steps again.
TEST(TrustedUnifiedProjectionCoordinator, RecoveryLeavesAPendingGenesisCandidateToItsImport) {
    namespace genesis = trusted_core::protected_view_store_genesis_import_test_support;
    // The import is carried to a fixed step, and recovery is then run over whatever that step left
    // in the view store.
    struct Row {
        const char* name;
        int importedUpTo;  // the last step of the import done (runImport's numbering)
        bool genesisCandidate;
    };
    // Two rows stop at step 3. They differ in the candidate, which the test prepares itself, so
    // that the state between importing the generation and publishing the first view is covered
    // too.
    const std::vector<Row> rows = {
        {"claimed", 1, false},
        {"generation imported", 3, false},
        {"genesis candidate prepared", 3, true},
        {"first view published", 4, false},
        {"bound", 5, false},
        {"staged", 6, false},
        {"acknowledged", 7, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CoordinatorStores stores;
        const fs::path root = stores.scratch("genesis") / "store";
        // The staging area's parent is its anchor, which the import checks as it does the area.
        trusted_core::protected_view_store_test_support::makeDirectory(root.parent_path());
        trusted_core::protected_view_store_test_support::makeDirectory(root.parent_path() / "staging");
        trusted_core::protected_view_store_test_support::makeDirectory(root);
        const auto view = std::make_shared<const ViewStore>(genesis::genesisConfiguration(root));
        // Runs on the same view store object that the coordinator gets later, so this test covers
        // the states of the import and not a reopening.
        const auto imported = genesis::runImport(*view, row.importedUpTo);
        // The view the authority is enrolled with: the import's once it has one.
        Coordinate genesisView = row.importedUpTo >= 4 ? imported.view : stores.base();
        std::optional<Candidate> candidate;
        if (row.genesisCandidate) {
            candidate = view->prepareGenesisProjectionCandidate(imported.claim.claimDigest, genesis::kGenesisTransaction,
                                                                genesis::kGenesisRequest,
                                                                imported.generation.generationID);
            // Nothing is published yet at this stage. The authority is enrolled with the view that
            // the candidate would publish.
            genesisView = coordinateOf(candidate->publication.newView);
        }
        // Step 7 is the acknowledgement. Below it the view store still belongs to the import, and
        // this flag selects which set of expectations applies.
        const bool open = row.importedUpTo < 7;
        // The full recovery after the import has an orphan to abort.
        if (!open) static_cast<void>(stores.prepare(*view, "mutation-1", imported.view, "second"));
        CoordinatorStores::Options options;
        options.genesisView = genesisView;
        // Opened only now because the enrolled view depends on how far the import got.
        const auto authority = stores.openAuthority(view, options);
        Coordinator coordinator(authority, view);
        const auto before = view->pendingProjectionCandidates();
        // Compared as raw file content, so even a rewrite with an equal view but another sequence
        // would be noticed. An absent value means that no pointer has been written yet, and this
        // too must stay so.
        const auto pointerBefore = fs::exists(root / "published-view.json")
                                       ? std::optional(test_support::readFile(root / "published-view.json"))
                                       : std::nullopt;

        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            std::optional<TrustedUnifiedProjectionRecoveryReceipt> receipt;
            try {
                receipt = coordinator.recover();
            } catch (const std::exception& error) {
                ADD_FAILURE() << "recovery refused: " << error.what();
                // Without a receipt there is nothing to compare; going on would read an empty
                // optional. The second run is still tried.
                continue;
            }
            // Only the acknowledged row has an orphan, and only its first run finds it. That run
            // counts it as aborted and as finalised, so one number serves both checks.
            const std::int64_t orphans = !open && run == 0 ? 1 : 0;
            EXPECT_EQ(receipt->finalized, orphans);
            EXPECT_EQ(receipt->abortedOrphans, orphans);
            EXPECT_EQ(receipt->authoritativeView, publishedOf(genesisView));
            EXPECT_EQ(receipt->authoritySequence, stores.journal().journalSequences().back());
        }
        if (open) {
            EXPECT_TRUE(stores.decisionIDs().empty()) << "nothing is journaled";
            EXPECT_EQ(view->pendingProjectionCandidates(), before) << "the candidates stay as they were";
            const auto pointerAfter = fs::exists(root / "published-view.json")
                                          ? std::optional(test_support::readFile(root / "published-view.json"))
                                          : std::nullopt;
            EXPECT_EQ(pointerAfter, pointerBefore) << "the pointer is the import's";
            // The claim without an acknowledgement is what marks the import as unfinished, and
            // recovery must leave both as they are.
            EXPECT_TRUE(view->genesisImportClaim().has_value());
            EXPECT_FALSE(view->genesisImportAcknowledgement().has_value()) << "the import is still open";
        } else {
            EXPECT_TRUE(view->pendingProjectionCandidates().empty()) << "the orphan is aborted";
            // Read from the import's own root, because that is where this view store lives.
            const auto pointer = trusted_core::TrustedCanonical::decode<trusted_core::TrustedPublishedPointer>(
                test_support::readFile(root / "published-view.json"));
            EXPECT_EQ(pointer.viewHash, imported.view.viewHash);
            // The orphan's abort and finalisation have moved the head on since the import, and
            // recovery has to bring the pointer after it although the view itself is unchanged.
            EXPECT_EQ(pointer.sequence, stores.journal().journalSequences().back()) << "brought to the head";
        }
        if (candidate) {
            // Checks the set-up: the candidate really was listed before recovery ran. Otherwise
            // the unchanged list above could have been an empty one.
            ASSERT_EQ(before.size(), 1u);
            EXPECT_EQ(before[0].transactionID, candidate->publication.transactionID);
            EXPECT_FALSE(before[0].oldView);
        }
    }
}

// The store operations each public operation runs, in their order. A
// finalisation reads the journal's head before the view it publishes.
TEST(TrustedUnifiedProjectionCoordinator, OperationsCallTheAuthorityInTheirOrder) {
    // The part shared by commit, abort and the orphan's abort once the decision is journaled. The
    // reachability snapshot comes after the acknowledgement.
    const std::vector<std::string> finalization = {
        "pendingProjectionAuthorityEvidence()", "projectionRecoveryPreflight()", "publishedView()",
        "acknowledgeProjectionFinalized(transactionID:expectedViewHash:)", "projectionReachabilitySnapshot()"};
    // Takes the first list by value and appends to that copy, so the shared lists can be used
    // again in other rows.
    const auto then = [](std::vector<std::string> first, const std::vector<std::string>& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    // The end of a recovery: read the head, look for retired owners, take a reachability snapshot,
    // and finish with the strict preflight, which passes only when no projection is pending.
    const std::vector<std::string> headAndTail = {
        "projectionRecoveryPreflight()", "publishedView()", "pendingWriteAssemblyOwnerRetirements()",
        "projectionReachabilitySnapshot()", "preflight()"};
    struct Row {
        const char* name;
        std::function<void(const CoordinatorStores&, Coordinator&, const Candidate&)> operation;
        std::vector<std::string> calls;
    };
    // The labels are the store's own operation names and must match exactly. An added, dropped or
    // reordered store call in the coordinator fails the row, even if the final state is the same.
    const std::vector<Row> rows = {
        {"commit",
         [](const CoordinatorStores& stores, Coordinator& coordinator, const Candidate& candidate) {
             // The commit asks for an earlier receipt before it decides, which is how a repeated
             // commit gets its answer without a new record.
             commitOnly(coordinator, "commit-1", candidate, stores.basePublished());
         },
         then({"replayedDecisionReceipt(_:)", "decide(_:)", "pendingProjectionCommitReceipts()"}, finalization)},
        {"abort",
         [](const CoordinatorStores& stores, Coordinator& coordinator, const Candidate& candidate) {
             // The abort reads the published view first, since its decision has to return to that
             // view.
             abortOnly(coordinator, "abort-1", inventoryOf(candidate, stores.base()));
         },
         then({"publishedView()", "decide(_:)"}, finalization)},
        {"recovery of one orphan",
         [](const CoordinatorStores&, Coordinator& coordinator, const Candidate&) {
             // Pending receipts are read three times: at the start, after the interrupted
             // preparations are settled, and once more after the orphan's abort has been
             // finalised.
             static_cast<void>(coordinator.recover());
         },
         // The interrupted preparations are settled at the head before the
         // orphans are looked for.
         then(then({"pendingProjectionCommitReceipts()", "projectionRecoveryPreflight()", "publishedView()",
                    "pendingProjectionCommitReceipts()", "publishedView()", "projectionRecoveryPreflight()",
                    "decide(_:)"},
                   finalization),
              then({"pendingProjectionCommitReceipts()"}, headAndTail))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CoordinatorStores stores;
        const auto opened = stores.open();
        const auto candidate = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
        // Counted after opening and preparing, so that the store calls made by the set-up do not
        // appear in the list.
        const std::size_t before = opened.authority->retainedLifecycleCleanupRecords().size();
        row.operation(stores, *opened.coordinator, candidate);
        EXPECT_EQ(authorityCallsSince(*opened.authority, before), row.calls);
    }
}

TEST(TrustedUnifiedProjectionCoordinator, OrphanAbortIdentifierCarriesTheJournalSequence) {
    // The number is the journal's head before the abort is written, so the abort itself lands at a
    // later sequence, here 8 at the earliest.
    EXPECT_EQ(Coordinator::orphanAbortDecisionID("tx-1", 7), "projection-orphan-abort-tx-1-7");
}

// A mutation retried under the same identifier after its first transaction
// was aborted and reclaimed gets the same transaction identifier again; its
// orphan abort must not meet the first one's decision.
TEST(TrustedUnifiedProjectionCoordinator, TwoOrphansUnderOneMutationIdentifierAreBothAborted) {
    CoordinatorStores stores;
    const auto opened = stores.open();
    std::vector<std::string> transactions;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        transactions.push_back(
            stores.prepare(*opened.view, "mutation-1", stores.base(), "second").publication.transactionID);
        // Each round aborts and reclaims the candidate, which is what allows the next round to
        // prepare the same request again.
        const auto receipt = opened.coordinator->recover();
        EXPECT_EQ(receipt.abortedOrphans, 1);
        EXPECT_EQ(receipt.finalized, 1);
        expectAgreedHead(stores, opened, stores.basePublished());
    }
    // The premise of the test: with different transaction identifiers the two aborts could not
    // collide in the first place.
    ASSERT_EQ(transactions[0], transactions[1]);
    // Round one finds the head at 1 and writes records 2 and 3; round two finds it at 3 and writes
    // 4 and 5. The sequence in the identifier is all that separates the two aborts.
    EXPECT_EQ(stores.decisionIDs(), (std::vector<std::string>{
                                        Coordinator::orphanAbortDecisionID(transactions[0], 1),
                                        finalizedID(transactions[0], 2),
                                        Coordinator::orphanAbortDecisionID(transactions[0], 3),
                                        finalizedID(transactions[0], 4),
                                    }));
}

// An abort identifier used again for the same mutation's next transaction
// meets the earlier decision: the store's refusal passes through unchanged
// and nothing is journaled. This is why orphan aborts carry a sequence.
TEST(TrustedUnifiedProjectionCoordinator, AbortUnderAReusedDecisionIdentifierIsTheStoresReplayConflict) {
    CoordinatorStores stores;
    const auto opened = stores.open();
    const auto first = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
    abortOnly(*opened.coordinator, "abort-1", inventoryOf(first, stores.base()));
    // Holds the initial record, the first abort and its finalisation. The refused second abort
    // must add nothing to them.
    const auto records = stores.journal().journalSequences();
    const auto second = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
    // The second abort names the same transaction as the first, yet it is a conflict and not a
    // replay that would be answered with the old receipt.
    ASSERT_EQ(second.publication.transactionID, first.publication.transactionID);
    try {
        abortOnly(*opened.coordinator, "abort-1", inventoryOf(second, stores.base()));
        ADD_FAILURE() << "accepted";
    } catch (const TrustedUnifiedAuthorityError& error) {
        EXPECT_EQ(error.errorCase(), TrustedUnifiedAuthorityError::Case::replayConflict);
    }
    EXPECT_EQ(stores.journal().journalSequences(), records);
}

TEST(TrustedUnifiedProjectionCoordinator, TwoPendingPiecesOfEvidenceAreInconsistent) {
    CoordinatorStores stores;
    {
        CoordinatorStores::Options options;
        options.steps = stopAt(Step::decisionJournaled);
        const auto opened = stores.open(options);
        const auto candidate = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
        // Leaves the commit's decision at sequence 2 with no finalisation, which gives exactly one
        // pending receipt after reopening.
        EXPECT_THROW(commitOnly(*opened.coordinator, "commit-1", candidate, stores.basePublished()), StoppedAtStep);
    }
    const auto opened = stores.open();
    // The same journaled receipt listed a second time.
    auto state = Access::state(*opened.authority);
    ASSERT_EQ(state.pendingProjectionReceipts.size(), 1u);
    // The same receipt now stands under two transaction identifiers. The entry is added to the
    // opened store's state alone; the journal keeps its two records.
    state.pendingProjectionReceipts.emplace("tx-second", state.pendingProjectionReceipts.begin()->second);
    Access::setJournalPosition(*opened.authority, std::move(state), Access::head(*opened.authority),
                               Access::lastCheckpointSequence(*opened.authority));
    // Recovery cannot tell which entry to finalise, so it has to refuse as a whole instead of
    // picking one.
    EXPECT_EQ(coordinatorFailure([&] { opened.coordinator->recover(); }), Case::inconsistentAuthorityEvidence);
    EXPECT_EQ(stores.journal().journalSequences(), (std::vector<std::int64_t>{1, 2})) << "nothing is finalised";
}

// A recovery started while a commit is between its steps waits for the
// commit to end: it never finalises the commit's decision under it.
TEST(TrustedUnifiedProjectionCoordinator, RecoveryWaitsForACommitInProgress) {
    CoordinatorStores stores;
    // Written by the recovery thread and read by the commit's thread while both run, hence atomic.
    // The optional receipt is not, and is read only after the join.
    std::atomic<bool> recovered{false};
    std::optional<TrustedUnifiedProjectionRecoveryReceipt> concurrent;
    std::thread recovery;
    // The observer has to be handed over before the coordinator exists, so it reaches it through
    // this pointer. It is set once the stores are open and before the commit, the first operation
    // that can reach the step.
    Coordinator* coordinator = nullptr;
    CoordinatorStores::Options options;
    options.steps = [&](Step step, const std::string&) {
        if (step != Step::decisionJournaled) return;
        recovery = std::thread([&] {
            // An exception that escaped the thread's function would end the whole test process, so
            // it is turned into a test failure here.
            try {
                concurrent = coordinator->recover();
            } catch (const std::exception& error) {
                ADD_FAILURE() << "recovery failed: " << error.what();
            }
            recovered = true;
        });
        // Room for the recovery to reach the lock; nothing is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The thread must not be joined here: the commit is still in progress, the recovery waits
        // for it, and a join would block both for good. A slow start of the thread can only make
        // this check pass, never fail it wrongly.
        EXPECT_FALSE(recovered.load()) << "the recovery ran inside the commit";
    };
    const auto opened = stores.open(options);
    coordinator = opened.coordinator.get();
    const auto candidate = stores.prepare(*opened.view, "mutation-1", stores.base(), "second");
    // A failing commit is caught so that the join below is still reached. Destroying a thread that
    // has not been joined terminates the process.
    try {
        commitOnly(*opened.coordinator, "commit-1", candidate, stores.basePublished());
    } catch (const std::exception& error) {
        ADD_FAILURE() << "commit failed: " << error.what();
    }
    // Not joinable if the commit failed before its decision was journaled, because the observer
    // then never started the thread.
    if (recovery.joinable()) recovery.join();
    ASSERT_TRUE(concurrent.has_value());
    // The commit ran to its end first, so the recovery found nothing pending. A count of 1 would
    // mean that it had taken over the decision in the middle of the commit.
    EXPECT_EQ(concurrent->finalized, 0) << "the commit finalised its own decision";
    EXPECT_EQ(concurrent->authoritativeView, newViewOf(candidate));
}

}  // namespace trusted_unified_projection_coordinator_tests
}  // namespace orvel::trusted_core_service
