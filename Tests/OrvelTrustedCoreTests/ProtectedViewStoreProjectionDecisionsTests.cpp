/*
 * Takes prepared candidates through three calls: verifyPreparedProjection, which admits a
 * candidate without writing, and finalizeProjection or abortProjection, which apply a decision.
 * The inherited fixture supplies the store, a base view and helpers that prepare candidates and
 * build decisions. Applying a decision leaves a terminal marker, drops the pending entry and then
 * derives published-view.json. Refusals are checked by the exact error text, in several tests
 * together with a snapshot of the root before and after, so that a refusal that wrote something
 * fails too. Cases that the public calls do not reach go through Internals or files written by
 * hand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreProjectionTestSupport.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// Admission of prepared candidates and the authority's decisions on them:
// what each transaction state admits, the terminal markers, the content a
// candidate adds or changes, and the published pointer derived from the
// decision, which never goes back to an older one.

namespace orvel::trusted_core::protected_view_store_projection_decisions_tests {

using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;

using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Coordinate = TrustedProjectionViewCoordinate;
using Decision = TrustedProjectionAuthorityDecision;
using Outcome = TrustedProjectionAuthorityOutcome;
using Failpoint = TrustedViewStoreFailpoint;

using protected_view_store_projection_test_support::coordinateOf;
using protected_view_store_projection_test_support::generationInput;
using protected_view_store_projection_test_support::kCheckout;

// Adds nothing to the inherited fixture; it gives these tests a suite name of their own.
class ProtectedViewStoreProjectionDecisionsTest
    : public protected_view_store_projection_test_support::ProjectionStoreTest {};

// --- Admission --------------------------------------------------------------------------------

// Only the content the candidate adds or changes is proved: a rename
// proves nothing, a replaced file one object, no expected view every file.
TEST_F(ProtectedViewStoreProjectionDecisionsTest, AdmissionProvesOnlyTheContentTheCandidateAddsOrChanges) {
    const auto changed = prepare("changed");
    const auto receipt = admit(changed, base);
    EXPECT_EQ(receipt.transactionID, changed.publication.transactionID);
    EXPECT_EQ(receipt.candidateDigest, changed.candidateDigest);
    EXPECT_EQ(receipt.expectedView, std::optional(base));
    EXPECT_EQ(receipt.view, coordinateOf(changed.publication.newView));
    EXPECT_EQ(receipt.overlayCheckpointHash, changed.publication.newView.overlayCheckpointHash);
    // The default target replaces one of the two files that base holds, so one object is proved.
    // The fresh candidate below has the same target but no expected view, so both files are
    // proved.
    EXPECT_EQ(receipt.verifiedObjectCount, 1);

    // The contents are those already in base, under another file name. The name is not part of the
    // content reference, so nothing is left to prove.
    const auto renamedGeneration = store->prepareGeneration(generationInput("first", "renamed.txt")).generationID;
    const auto renamed = prepare("renamed", base, renamedGeneration);
    EXPECT_EQ(admit(renamed, base).verifiedObjectCount, 0);

    const auto fresh = prepare("fresh", std::nullopt);
    EXPECT_EQ(admit(fresh, std::nullopt).verifiedObjectCount, 2);
    EXPECT_EQ(admit(fresh, std::nullopt).expectedView, std::nullopt);
}

// A file's content counts as unchanged only when its reference is equal in
// every field: one differing in the chunk size alone is proved again (and
// here fails, the content store holding no such layout).
TEST_F(ProtectedViewStoreProjectionDecisionsTest, AReferenceDifferingOnlyInChunkSizeIsVerifiedAgain) {
    // Starting from the manifest of base's own generation keeps the node IDs and references equal
    // to those of base, except for what the lambda changes.
    const auto manifest = TrustedCanonical::decode<TrustedGenerationManifest>(
        test_support::readFile(root() / "generations" / base.generationID / "manifest.json"));
    const auto viewOfManifest = [&](const std::string& label, std::int64_t chunkSize) {
        auto copy = manifest;
        // A commit ID of its own makes each copy a generation distinct from base, even when its
        // nodes stay as they were.
        copy.semanticCommitID = hashOf(label);
        for (auto& node : copy.nodes) {
            if (node.logicalID == idOf("notes")) node.contentReference->chunkSize = chunkSize;
        }
        // The digest is taken over the nodes, so it has to be computed again after the edit; the
        // old one would contradict the changed chunk size.
        copy.inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(copy.nodes);
        const auto generation = protected_view_store_test_support::sealGenerationByHand(root(), kCheckout, copy);
        const auto route = Internals::buildOverlayRoute(*store, generation, {});
        return coordinateOf(Internals::persistView(*store, generation, route));
    };
    const std::int64_t chunkSize = TrustedChunkedContentAuthority::chunkSize;
    // The control case: a manifest sealed by hand with the usual chunk size proves 0 files against
    // base and 2 against no view. The failure further down therefore comes from the changed chunk
    // size and not from the way the generation was sealed.
    const auto same = viewOfManifest("same references", chunkSize);
    EXPECT_EQ(Internals::verifyProjectionDeltaLocked(*store, base, same).verifiedObjectCount, 0);
    EXPECT_EQ(Internals::verifyProjectionDeltaLocked(*store, std::nullopt, same).verifiedObjectCount, 2);
    const auto otherChunks = viewOfManifest("other chunk size", chunkSize / 2);
    // rfind with position 0 is a prefix test: it returns 0 when the text starts with
    // corruptObject( and npos otherwise. The detail after the bracket is left open.
    EXPECT_EQ(outcomeOf([&] { Internals::verifyProjectionDeltaLocked(*store, base, otherChunks); }).rfind(
                  "corruptObject(", 0),
              0u);
}

// The old view's files are met in logical ID order beside the new view's:
// whatever IDs the two share, add or drop, a file is proved unless the old
// view holds the same ID with the same reference. Every file here holds the
// same bytes, so only a file met under its own ID counts as unchanged.
TEST_F(ProtectedViewStoreProjectionDecisionsTest, AdmissionProvesEveryFileNotInTheOldViewUnderItsID) {
    using protected_view_store_test_support::bytesOf;
    using protected_view_store_test_support::meta;
    using Entry = TrustedGenerationEntryInput;
    using protected_view_store_projection_test_support::kRootID;
    // A label, as a file of the shared bytes or, with a trailing '/', as a
    // directory; "*" before the label gives the file other bytes, "~" another name.
    const auto viewWith = [&](const std::string& label, const std::vector<std::string>& nodes) {
        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        // The label goes into the commit ID, so a case's old and new views come from different
        // generations even when both list the same nodes.
        input.semanticCommitID = hashOf(label);
        input.entries = {Entry::directory(kRootID, std::nullopt, "", meta(2))};
        std::uint64_t inode = 10;
        // The loop variable is a copy because the marks are stripped from it. Stripping comes
        // before idOf, so "~a" and "a" share an ID and differ in name alone. One leading mark is
        // read per node: "*d" is file d with other bytes, "b/" is directory b.
        for (std::string node : nodes) {
            const bool otherBytes = node.front() == '*';
            const bool otherName = node.front() == '~';
            if (otherBytes || otherName) node.erase(0, 1);
            const bool directory = node.back() == '/';
            if (directory) node.pop_back();
            const std::string name = otherName ? node + "-renamed" : node;
            // Just one arm of the conditional is evaluated, so inode rises by one per node (10,
            // 11, 12 and so on) and stays apart from the root's 2.
            input.entries.push_back(directory ? Entry::directory(idOf(node), kRootID, name, meta(inode++))
                                              : Entry::file(idOf(node), kRootID, name,
                                                            bytesOf(otherBytes ? "other" : "shared"),
                                                            meta(inode++, 0644)));
        }
        return viewOf(input);
    };
    const std::vector<std::string> letters = {"a", "b", "c", "d", "e", "f", "g", "h"};
    // The proved column counts the files in now that have no file with the same ID and reference
    // in old. With b, e and h kept out of eight files, 8 - 3 = 5 remain. A directory that became a
    // file counts 1, since a directory offers no content to match. Removed files and new
    // directories count 0.
    const struct {
        const char* name;
        std::vector<std::string> old;
        std::vector<std::string> now;
        std::int64_t proved;
    } cases[] = {
        {"the same files", letters, letters, 0},
        {"files added among the old ones", {"b", "e", "h"}, letters, 5},
        {"files removed", letters, {"c", "f"}, 0},
        {"no file kept", {"a", "b", "c", "d"}, {"e", "f", "g", "h"}, 4},
        {"one file's bytes changed", letters, {"a", "b", "c", "*d", "e", "f", "g", "h"}, 1},
        {"renamed files", letters, {"~a", "b", "~c", "d", "e", "f", "g", "~h"}, 0},
        {"a directory that became a file", {"a", "b/", "c"}, {"a", "b", "c"}, 1},
        {"a file that became a directory", {"a", "b", "c"}, {"a", "b/", "c"}, 0},
        {"an old view of directories only", {"a/", "b/", "c/", "d/"}, letters, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto old = viewWith(std::string("old ") + c.name, c.old);
        const auto now = viewWith(std::string("new ") + c.name, c.now);
        // The count depends on the two views alone, so the internal routine is called directly and
        // no transaction has to be prepared for each case.
        EXPECT_EQ(Internals::verifyProjectionDeltaLocked(*store, old, now).verifiedObjectCount, c.proved);
    }
}

TEST_F(ProtectedViewStoreProjectionDecisionsTest, AdmissionWritesNothingAndACommittedCandidateIsAdmittedAgain) {
    const auto candidate = prepare("request-1");
    const auto before = snapshot(root());
    const auto first = admit(candidate, base);
    EXPECT_EQ(snapshot(root()), before);
    // The commit publishes the new view, yet the same admission with base still gives an equal
    // receipt. The expected view is thus held against the candidate's own base and not against the
    // view published at the moment.
    static_cast<void>(store->finalizeProjection(committed(candidate)));
    EXPECT_EQ(admit(candidate, base), first);
}

TEST_F(ProtectedViewStoreProjectionDecisionsTest, AdmissionRefusals) {
    const auto candidate = prepare("request-1");
    const auto fresh = prepare("fresh", std::nullopt);
    const std::string id = candidate.publication.transactionID;
    const std::string digest = candidate.candidateDigest;
    const Coordinate view = coordinateOf(candidate.publication.newView);
    std::string upper = id;
    upper[0] = 'A';
    // The ID is well formed and has a directory, but nothing was prepared in it. Admission answers
    // transactionAborted here, whereas a commit on such a directory is refused as a corrupt store.
    makeDirectory(root() / "transactions" / hashOf("unprepared"));
    // Each row spoils one thing in an otherwise valid call, so the message tells which check
    // refused it. In "other expected view" the candidate's new view is passed as the expected one:
    // well formed, but not the base the candidate was prepared on.
    const struct {
        const char* label;
        std::function<void()> call;
        std::string expected;
    } rows[] = {
        {"upper-case transaction id", [&] { store->verifyPreparedProjection(upper, digest, base, view); },
         R"(invalidInput("transaction id"))"},
        {"short transaction id", [&] { store->verifyPreparedProjection(id.substr(1), digest, base, view); },
         R"(invalidInput("transaction id"))"},
        {"malformed digest", [&] { store->verifyPreparedProjection(id, "digest", base, view); },
         R"(invalidInput("projection candidate digest"))"},
        {"no transaction", [&] { store->verifyPreparedProjection(hashOf("none"), digest, base, view); },
         "transactionNotFound"},
        {"not prepared", [&] { store->verifyPreparedProjection(hashOf("unprepared"), digest, base, view); },
         "transactionAborted"},
        {"expected view missing", [&] { store->verifyPreparedProjection(id, digest, std::nullopt, view); },
         R"(conflict("projection authority expectation mismatch"))"},
        {"expected view on a candidate without base",
         [&] { admit(fresh, base); }, R"(conflict("projection authority expectation mismatch"))"},
        {"other expected view", [&] { store->verifyPreparedProjection(id, digest, view, view); },
         R"(conflict("projection authority expectation mismatch"))"},
        {"other digest", [&] { store->verifyPreparedProjection(id, hashOf("other"), base, view); },
         R"(conflict("projection candidate digest mismatch"))"},
        {"other new view", [&] { store->verifyPreparedProjection(id, digest, base, base); },
         R"(conflict("projection authority candidate mismatch"))"},
    };
    // Taken after the setup, so both candidates and the empty directory belong to the state that
    // the ten refusals must leave unchanged.
    const auto before = snapshot(root());
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf(row.call), row.expected) << row.label;
    }
    EXPECT_EQ(snapshot(root()), before);
}

// --- What each state admits ----------------------------------------------------------------------

TEST_F(ProtectedViewStoreProjectionDecisionsTest, EachTransactionStateAdmitsWhatTheTableSays) {
    // The state reclaiming is an aborted transaction with a RECLAIMING file added, and gone is an
    // ID that has no transaction directory.
    enum class State { prepared, committed, aborted, reclaiming, gone };
    // The last three columns hold the expected result of each call. The table is not symmetric: an
    // abort after a commit is a corrupt store, because authority and marker contradict each other,
    // while a commit after an abort is just transactionAborted. Repeating the outcome already
    // recorded is accepted, but once RECLAIMING is present even a repeated abort is refused.
    const struct {
        State state;
        const char* label;
        std::string admission;
        std::string commit;
        std::string abort;
    } rows[] = {
        {State::prepared, "prepared", "ok", "ok", "ok"},
        {State::committed, "committed", "ok", "ok", R"(corruptStore("authority abort contradicts commit marker"))"},
        {State::aborted, "aborted", "transactionAborted", "transactionAborted", "ok"},
        {State::reclaiming, "reclaiming", "transactionAborted", "transactionAborted", "transactionAborted"},
        {State::gone, "gone", "transactionNotFound", "transactionNotFound", "transactionNotFound"},
    };
    enum class Operation { admission, commit, abort };
    // Numbers the requests of the 5 x 3 = 15 cases, so each gets a candidate of its own and meets
    // no marker set by another case.
    int request = 0;
    // Every decision newer than the last, so the pointer follows each.
    std::int64_t sequence = 0;
    for (const auto& row : rows) {
        for (const Operation operation : {Operation::admission, Operation::commit, Operation::abort}) {
            SCOPED_TRACE(std::string(row.label) + " / " + std::to_string(static_cast<int>(operation)));
            auto candidate = prepare("request-" + std::to_string(++request));
            // The setup decision takes one sequence and the operation under test the next. A
            // repeated commit thus arrives with a higher number than the one that wrote the
            // marker, and is still accepted.
            if (row.state == State::committed) {
                static_cast<void>(store->finalizeProjection(committed(candidate, ++sequence)));
            }
            if (row.state == State::aborted || row.state == State::reclaiming) {
                store->abortProjection(aborted(candidate, ++sequence));
            }
            if (row.state == State::reclaiming) {
                // Written by hand beside the ABORTED marker that the abort just above has left, so
                // both files are present when the operation runs.
                test_support::writeFile(directoryOf(candidate) / "RECLAIMING", "RECLAIMING", 0400);
            }
            if (row.state == State::gone) candidate.publication.transactionID = hashOf("gone");
            // Noted before the operation, so a marker left by the setup can be told from one that
            // the operation writes.
            const bool hadCommitted = isPresent(directoryOf(candidate) / "COMMITTED");
            const bool hadAborted = isPresent(directoryOf(candidate) / "ABORTED");

            std::string outcome;
            std::string expected;
            switch (operation) {
            case Operation::admission:
                outcome = outcomeOf([&] { admit(candidate, base); });
                expected = row.admission;
                break;
            case Operation::commit:
                outcome = outcomeOf([&] { store->finalizeProjection(committed(candidate, ++sequence)); });
                expected = row.commit;
                break;
            case Operation::abort:
                outcome = outcomeOf([&] { store->abortProjection(aborted(candidate, ++sequence)); });
                expected = row.abort;
                break;
            }
            EXPECT_EQ(outcome, expected);
            // The candidate now carries the replaced ID, under which there are no markers or
            // pending entry to examine.
            if (row.state == State::gone) continue;
            // Never both markers; a marker only from a decision on a prepared
            // transaction; no pending entry once a decision was applied.
            const bool hasCommitted = isPresent(directoryOf(candidate) / "COMMITTED");
            const bool hasAborted = isPresent(directoryOf(candidate) / "ABORTED");
            EXPECT_FALSE(hasCommitted && hasAborted);
            // A marker must be there if the setup left it or if this very call was an accepted
            // decision of its kind. A commit on an aborted transaction, for instance, has to end
            // with hasCommitted false and hasAborted true.
            EXPECT_EQ(hasCommitted, hadCommitted || (operation == Operation::commit && expected == "ok"));
            EXPECT_EQ(hasAborted, hadAborted || (operation == Operation::abort && expected == "ok"));
            // The pending entry exists exactly as long as neither marker does. Admitting a
            // prepared candidate therefore leaves it in place, while a commit or an abort of that
            // candidate removes it.
            EXPECT_EQ(isPresent(pendingOf(candidate)), !hasCommitted && !hasAborted);
        }
    }
}

// The decision routine itself says whether it wrote the marker.
TEST_F(ProtectedViewStoreProjectionDecisionsTest, ADecisionAppliedAgainWritesNoMarkerButRewritesThePointer) {
    const auto candidate = prepare("request-1");
    const Decision decision = committed(candidate, 4);
    // The result is true when this call wrote the marker and false when the marker was already
    // there. Both calls succeed, so the return value is what tells a first application from a
    // repeated one.
    EXPECT_TRUE(Internals::applyProjectionDecisionLocked(*store, decision));
    EXPECT_FALSE(Internals::applyProjectionDecisionLocked(*store, decision));

    // The list collects the failpoints the store passes, so it is emptied before the call whose
    // steps are to be seen.
    passed->clear();
    const auto view = store->finalizeProjection(decision);
    EXPECT_EQ(coordinateOf(view), coordinateOf(candidate.publication.newView));
    // No marker failpoint appears, because the marker already stands. The pointer is nevertheless
    // replaced on each repetition, which is how the same decision can restore a pointer that a
    // crash kept from being written.
    const std::vector<Failpoint> rewrite{Failpoint::beforePublishedPointerReplace,
                                         Failpoint::afterMutableStateTemporaryDurable,
                                         Failpoint::afterPublishedPointerDurable};
    EXPECT_EQ(*passed, rewrite);
    passed->clear();
    EXPECT_EQ(store->finalizeProjection(decision), view);
    EXPECT_EQ(*passed, rewrite);
}

TEST_F(ProtectedViewStoreProjectionDecisionsTest, AFirstDecisionPassesItsFailpointsInOrder) {
    const auto first = prepare("request-1");
    passed->clear();
    static_cast<void>(store->finalizeProjection(committed(first)));
    // The marker is durable before the pointer is touched. A crash between the two then leaves a
    // recorded decision from which the pointer can still be derived; in the reverse order the
    // pointer could name a view whose decision was not recorded.
    EXPECT_EQ(*passed, (std::vector<Failpoint>{Failpoint::afterCommittedMarkerDurable,
                                               Failpoint::beforePublishedPointerReplace,
                                               Failpoint::afterMutableStateTemporaryDurable,
                                               Failpoint::afterPublishedPointerDurable}));
    const auto second = prepare("request-2");
    passed->clear();
    store->abortProjection(aborted(second, 2));
    // An abort goes through the same three pointer steps as a commit, since the pointer is also
    // written for the view that the authority keeps.
    EXPECT_EQ(*passed, (std::vector<Failpoint>{Failpoint::afterAbortedMarkerDurable,
                                               Failpoint::beforePublishedPointerReplace,
                                               Failpoint::afterMutableStateTemporaryDurable,
                                               Failpoint::afterPublishedPointerDurable}));
    EXPECT_TRUE(temporariesBelow(root()).empty());
}

// --- Refusals of a decision ----------------------------------------------------------------------

TEST_F(ProtectedViewStoreProjectionDecisionsTest, MalformedOrMismatchedDecisionsAreRefusedBeforeAnythingIsWritten) {
    const auto candidate = prepare("request-1");
    const auto fresh = prepare("fresh", std::nullopt);
    makeDirectory(root() / "transactions" / hashOf("unprepared"));
    // Builds a valid decision on the candidate and lets the callback spoil it, so a row shows just
    // the field that is wrong. The outcome is a commit unless a row asks for an abort.
    const auto with = [&](const std::function<void(Decision&)>& change, Outcome outcome = Outcome::committed) {
        Decision decision = decisionOn(candidate, base, outcome);
        change(decision);
        return decision;
    };
    // The other fields stay those of base, but no view is stored under this hash, so the decision
    // is refused when the view's file is read.
    Coordinate unknown = base;
    unknown.viewHash = hashOf("unknown view");
    // Similar faults give different errors. An abort without an expected view is invalid input by
    // itself, while a commit without one is legal for a candidate that has no base, so it fails
    // only in the comparison with this candidate. A commit to base names a view that is stored and
    // readable, and is refused because it is not the candidate's new view.
    const struct {
        const char* label;
        Decision decision;
        std::string expected;
    } rows[] = {
        {"empty decision id", with([](Decision& d) { d.authorityDecisionID.clear(); }),
         R"(invalidInput("authority decision id"))"},
        {"decision id of 129", with([](Decision& d) { d.authorityDecisionID = std::string(129, 'd'); }),
         R"(invalidInput("authority decision id"))"},
        {"sequence 0", with([](Decision& d) { d.authoritySequence = 0; }), R"(invalidInput("authority sequence"))"},
        {"negative sequence", with([](Decision& d) { d.authoritySequence = -1; }),
         R"(invalidInput("authority sequence"))"},
        {"upper-case receipt hash", with([](Decision& d) { d.authorityReceiptHash[3] = 'F'; }),
         R"(invalidInput("authority receipt hash"))"},
        {"short transaction id", with([](Decision& d) { d.transactionID.pop_back(); }),
         R"(invalidInput("transaction id"))"},
        {"malformed digest", with([](Decision& d) { d.candidateDigest = "x"; }),
         R"(invalidInput("projection candidate digest"))"},
        {"unknown authoritative view", with([&](Decision& d) { d.authoritativeView = unknown; }),
         R"(corruptStore("invalid regular file"))"},
        {"abort without expected view", with([](Decision& d) { d.expectedView.reset(); }, Outcome::aborted),
         R"(invalidInput("aborted projection expected view"))"},
        {"no transaction", with([](Decision& d) { d.transactionID = hashOf("none"); }), "transactionNotFound"},
        {"not prepared", with([](Decision& d) { d.transactionID = hashOf("unprepared"); }),
         R"(corruptStore("transaction is not prepared"))"},
        {"no expected view", with([](Decision& d) { d.expectedView.reset(); }),
         R"(conflict("projection authority expectation mismatch"))"},
        {"expected view on a candidate without base", decisionOn(fresh, base, Outcome::committed),
         R"(conflict("projection authority expectation mismatch"))"},
        {"other digest", with([](Decision& d) { d.candidateDigest = hashOf("other"); }),
         R"(conflict("projection candidate digest mismatch"))"},
        {"commit to another view", with([&](Decision& d) { d.authoritativeView = base; }),
         R"(conflict("projection authority candidate mismatch"))"},
    };
    const auto before = snapshot(root());
    for (const auto& row : rows) {
        // The method has to fit the row's outcome, otherwise the outcome check would refuse the
        // call before the fault under test is reached.
        const auto call = [&] {
            if (row.decision.outcome == Outcome::committed) {
                static_cast<void>(store->finalizeProjection(row.decision));
            } else {
                store->abortProjection(row.decision);
            }
        };
        EXPECT_EQ(outcomeOf(call), row.expected) << row.label;
    }
    // The outcome must fit the method, checked before the decision is read.
    EXPECT_EQ(outcomeOf([&] { store->finalizeProjection(aborted(candidate)); }),
              R"(invalidInput("projection authority outcome"))");
    // The decision is valid in itself and differs only in outcome, so this refusal shows that
    // abortProjection will not carry out a commit.
    EXPECT_EQ(outcomeOf([&] { store->abortProjection(committed(candidate)); }),
              R"(invalidInput("projection authority outcome"))");
    EXPECT_EQ(snapshot(root()), before);
}

// Puts both markers into one prepared transaction by hand, since applying decisions leaves at most
// one. Neither a commit nor an abort may then choose between them, even though each finds the
// marker it would have written.
TEST_F(ProtectedViewStoreProjectionDecisionsTest, ARouteOtherThanItsViewsOrBothMarkersAreCorrupt) {
    const auto candidate = prepare("request-1");
    test_support::writeFile(directoryOf(candidate) / "COMMITTED", "COMMITTED", 0400);
    test_support::writeFile(directoryOf(candidate) / "ABORTED", "ABORTED", 0400);
    const auto before = snapshot(root());
    // The transaction reader refuses the contradictory inventory first.
    EXPECT_EQ(outcomeOf([&] { store->finalizeProjection(committed(candidate)); }),
              R"(corruptStore("transaction inventory"))");
    EXPECT_EQ(outcomeOf([&] { store->abortProjection(aborted(candidate)); }),
              R"(corruptStore("transaction inventory"))");
    // The unchanged snapshot also shows that the pending entry was not removed and no pointer was
    // written.
    EXPECT_EQ(snapshot(root()), before);
}

TEST_F(ProtectedViewStoreProjectionDecisionsTest, APendingGenesisImportRefusesEveryDecision) {
    // The qualification with this-> is needed: the local variable hides the method of the same
    // name already within its own initializer.
    const fs::path genesisRoot = this->genesisRoot();
    const Store genesisStore = pendingGenesisStore();
    // Without a pending import the calls below could be refused for some other reason, so this
    // precondition ends the test if it does not hold.
    ASSERT_TRUE(Internals::validatedGenesisImportIsPending(genesisStore));
    const auto candidate = prepare("request-1");
    const auto before = snapshot(genesisRoot);
    EXPECT_EQ(outcomeOf([&] { genesisStore.finalizeProjection(committed(candidate)); }),
              R"(conflict("genesis import is pending"))");
    EXPECT_EQ(outcomeOf([&] { genesisStore.abortProjection(aborted(candidate)); }),
              R"(conflict("genesis import is pending"))");
    EXPECT_EQ(snapshot(genesisRoot), before);
}

// --- The derived pointer -------------------------------------------------------------------------

TEST_F(ProtectedViewStoreProjectionDecisionsTest, PointerIdentityVector) {
    // Pins the digest of one fixed set of values. Tests that compute the expected hash with the
    // same code would still pass if the encoding changed, but this one would not, and such a
    // change would make pointers already on disk fail verification.
    internal::PointerIdentity identity;
    identity.checkoutID = "checkout-1";
    identity.sequence = 7;
    identity.viewHash = std::string(64, 'b');
    identity.previousViewHash = std::string(64, 'a');
    EXPECT_EQ(identity.digest(), "4db373e38cf68d691c8ebd303f77e025da39721aa9cad8b52fe8996395a2c0f5");
    // Sealing fills in pointerHash with the digest of the remaining values, so the hash does not
    // cover itself.
    EXPECT_EQ(identity.sealed().pointerHash, identity.digest());
}

TEST_F(ProtectedViewStoreProjectionDecisionsTest, ThePointerCarriesTheDecisionsSequenceAndExpectedView) {
    const auto candidate = prepare("request-1");
    const auto view = store->finalizeProjection(committed(candidate, 7));
    const auto written = pointer();
    EXPECT_EQ(written.version, 1);
    EXPECT_EQ(written.checkoutID, kCheckout);
    EXPECT_EQ(written.sequence, 7);
    EXPECT_EQ(written.viewHash, view.viewHash);
    EXPECT_EQ(written.previousViewHash, std::optional(base.viewHash));
    // The expected pointer is put together here from its values and compared down to the stored
    // bytes, so an additional field or another order of keys would be noticed as well.
    internal::PointerIdentity identity;
    identity.checkoutID = kCheckout;
    identity.sequence = 7;
    identity.viewHash = view.viewHash;
    identity.previousViewHash = base.viewHash;
    EXPECT_EQ(written.pointerHash, identity.digest());
    EXPECT_EQ(pointerBytes(), TrustedCanonical::encode(identity.sealed()));
    EXPECT_EQ(store->currentView(), std::optional(view));

    // Without a previous view the key is left out.
    const auto fresh = prepare("fresh", std::nullopt);
    // Sequence 8 follows the 7 stored above. With a lower one the old pointer would stay in place
    // and the next two checks would read the wrong decision's file.
    static_cast<void>(store->finalizeProjection(decisionOn(fresh, std::nullopt, Outcome::committed, 8)));
    EXPECT_EQ(pointerBytes().find("previousViewHash"), std::string::npos);
    EXPECT_EQ(pointer().sequence, 8);

    // An abort derives the pointer from the view the authority keeps.
    const auto third = prepare("request-3");
    store->abortProjection(aborted(third, 9));
    // Both hashes are the same here, as base is at once the view that the candidate expected and
    // the view that the abort keeps.
    EXPECT_EQ(pointer().viewHash, base.viewHash);
    EXPECT_EQ(pointer().previousViewHash, std::optional(base.viewHash));
    EXPECT_EQ(pointer().sequence, 9);
}

// A repeated or late decision older than the stored pointer leaves it
// byte for byte; its marker steps still complete.
TEST_F(ProtectedViewStoreProjectionDecisionsTest, AnOlderDecisionNeverMovesThePointerBack) {
    const auto older = prepare("older");
    const auto late = prepare("late");
    // A third generation gives the newer candidate a view different from the older one's, so a
    // pointer moved back would show in its bytes.
    const auto newerGeneration = store->prepareGeneration(generationInput("third")).generationID;
    const auto newer = prepare("newer", base, newerGeneration);
    static_cast<void>(store->finalizeProjection(committed(older, 5)));
    // This candidate was prepared on base, like the older one, and is accepted although the older
    // view has been published meanwhile. The sequence decides what the pointer shows; the expected
    // view is checked against the candidate.
    static_cast<void>(store->finalizeProjection(committed(newer, 9)));
    const std::string stored = pointerBytes();
    ASSERT_EQ(pointer().sequence, 9);

    // The rows carry the sequences 5, 3, 3 and 8, all below the stored 9. Each call still returns
    // ok: arriving late is no error, and the pointer step simply leaves the file alone.
    const struct {
        const char* label;
        std::function<void()> call;
    } rows[] = {
        {"repeated older commit", [&] { store->finalizeProjection(committed(older, 5)); }},
        {"late abort", [&] { store->abortProjection(aborted(late, 3)); }},
        {"repeated late abort", [&] { store->abortProjection(aborted(late, 3)); }},
        {"older repair", [&] { Internals::repairDerivedPointer(*store, 8, base.viewHash, base); }},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf(row.call), "ok") << row.label;
        EXPECT_EQ(pointerBytes(), stored) << row.label;
    }
    // The late abort at 3 did not reach the pointer, but its transaction is closed all the same,
    // with its marker written and its pending entry gone.
    EXPECT_TRUE(isPresent(directoryOf(late) / "ABORTED"));
    EXPECT_FALSE(isPresent(pendingOf(late)));

    // The same sequence must name the same view: rewritten when it does,
    // refused when it does not.
    EXPECT_EQ(outcomeOf([&] { store->finalizeProjection(committed(newer, 9)); }), "ok");
    EXPECT_EQ(pointerBytes(), stored);
    // Sequence 9 is stored with the newer candidate's view. Accepting base under the same number
    // would let one sequence stand for two views, so this is an error and not a silent skip.
    EXPECT_EQ(outcomeOf([&] { Internals::repairDerivedPointer(*store, 9, base.viewHash, base); }),
              R"(corruptStore("published pointer regression"))");
    EXPECT_EQ(pointerBytes(), stored);
    // A newer decision moves it on.
    EXPECT_EQ(outcomeOf([&] { Internals::repairDerivedPointer(*store, 10, std::nullopt, base); }), "ok");
    EXPECT_EQ(pointer().sequence, 10);
    EXPECT_EQ(pointer().viewHash, base.viewHash);
}

// The stored pointer is verified before it is compared: one whose hash does
// not bind its values is corrupt and is neither trusted nor overwritten.
TEST_F(ProtectedViewStoreProjectionDecisionsTest, AStoredPointerThatDoesNotVerifyIsNotReplaced) {
    static_cast<void>(store->finalizeProjection(committed(prepare("first"), 9)));
    auto tampered = pointer();
    // The hash is still the one made for sequence 9, so the file decodes and only the hash gives
    // the change away. If the store merely compared numbers, 10 would count as newer than 2 and
    // the file would be replaced.
    tampered.sequence = 2;
    test_support::writeFile(pointerPath(), TrustedCanonical::encode(tampered), 0600);
    const std::string stored = pointerBytes();
    const auto candidate = prepare("second");
    EXPECT_EQ(outcomeOf([&] { store->finalizeProjection(committed(candidate, 10)); }),
              R"(corruptStore("published pointer"))");
    EXPECT_EQ(pointerBytes(), stored);
    // The marker steps before it stay done.
    EXPECT_TRUE(isPresent(directoryOf(candidate) / "COMMITTED"));
    // The error thus does not mean that the decision was dropped: the transaction is committed and
    // closed, and only the derived pointer was not updated.
    EXPECT_FALSE(isPresent(pendingOf(candidate)));
}

TEST_F(ProtectedViewStoreProjectionDecisionsTest, ARepairIsRefusedWithoutSequenceOrVerifiableView) {
    Coordinate unknown = base;
    unknown.viewHash = hashOf("unknown view");
    // The view hash of base is kept, so the view itself is found, and the refusal comes from a
    // route hash that is not the one bound to that view. The unknown view above fails earlier,
    // when its file is read.
    Coordinate otherRoute = base;
    otherRoute.routeHash = hashOf("other route");
    const auto before = snapshot(root());
    // A repair follows the same rule as a decision: the sequence has to be at least 1. The two
    // calls after it use 1, so what they are refused for is the view.
    EXPECT_EQ(outcomeOf([&] { Internals::repairDerivedPointer(*store, 0, std::nullopt, base); }),
              R"(invalidInput("authority sequence"))");
    EXPECT_EQ(outcomeOf([&] { Internals::repairDerivedPointer(*store, 1, std::nullopt, unknown); }),
              R"(corruptStore("invalid regular file"))");
    EXPECT_EQ(outcomeOf([&] { Internals::repairDerivedPointer(*store, 1, std::nullopt, otherRoute); }),
              R"(corruptStore("projection route binding"))");
    // The view is verified before the pointer is written, so none of the three refusals leaves a
    // pointer or a temporary behind.
    EXPECT_EQ(snapshot(root()), before);
}

}  // namespace orvel::trusted_core::protected_view_store_projection_decisions_tests
