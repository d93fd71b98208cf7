/*
 * Drives the store through its public calls and, where a single step matters, through Internals,
 * then checks the receipts, the files below "transactions" and snapshots of the store directory.
 * The fixture opens a store on its own directory, seals generations and builds unpublished views,
 * whose hashes become the targets and bases of prepareProjectionCandidate(). Crowded or damaged
 * stores are made by writing markers and pending entries by hand. Refusals are compared as the
 * text outcomeOf() returns, often with a snapshot on either side to show that nothing was written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreAdmissionTestSupport.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// Projection candidates: their preparation on an authoritative base, its
// replay and refusals, the capacity check every preparation runs first, the
// candidate digest, the listing of pending candidates and the verification
// of views and single objects.

namespace orvel::trusted_core::protected_view_store_candidates_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporaryName;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Coordinate = TrustedProjectionViewCoordinate;

const std::string kCheckout = "checkout-1";
// Reads kCheckout during initialisation and so has to be defined after it.
const std::string kRootID = TrustedAuthorityIdentity::rootLogicalID(kCheckout);

// A root with one file; `label` makes the content and so the generation.
TrustedGenerationInput generationInput(const std::string& label) {
    // The logical IDs come from the checkout, so inputs with different labels describe the same
    // tree with other content. That is what lets an event built for one generation be carried onto
    // another.
    return protected_view_store_test_support::oneFileGenerationInput(kCheckout, label);
}

// The event that creates the directory "extra" below the root.
TrustedOverlayEvent createExtraDirectory() {
    return protected_view_store_test_support::createExtraDirectoryEvent(kCheckout);
}

using protected_view_store_test_support::coordinateOf;

// Repeats a whole string, which the count constructor of std::string cannot do. It is needed for
// "\xC3\xA9", one character that takes two bytes in UTF-8, to tell a limit in characters from a
// limit in bytes.
std::string repeated(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += text;
    return result;
}

// Has the shape of a temporary's name but with capital hex digits. The capacity check counts such
// a file like any unknown name, where the lower-case form is left out.
std::string upperCaseTemporaryName() { return ".tmp-0F0F0F0F-1111-4222-8333-000000000001"; }

class ProtectedViewStoreCandidatesTest : public ::testing::Test {
protected:
    // Each test has its own temporary tree. The name keeps several stores apart within it, for
    // tests that open one store per row or per marker.
    fs::path root(const std::string& name = "store") const { return tree / name; }

    // The default of 64 leaves ample room, so that tests about other matters do not meet the
    // capacity check; the capacity tests pass 3. The limit is replaced after the canonical limits
    // are assigned, since that assignment would overwrite it. The directory is made before the
    // store is constructed on it.
    Store open(std::int64_t maximumTransactions = 64, const std::string& name = "store") const {
        makeDirectory(root(name));
        Store::Configuration value;
        value.root = root(name);
        value.checkoutID = kCheckout;
        value.limits = TrustedViewStoreLimits::canonicalVector();
        value.limits.maximumRecoveryTransactions = maximumTransactions;
        value.now = [] { return Store::canonicalVectorMilliseconds; };
        return Store(value);
    }

    static std::string generation(const Store& store, const std::string& label) {
        return store.prepareGeneration(generationInput(label)).generationID;
    }
    // A view of `generationID` carrying `events`, published nowhere.
    static TrustedViewReceipt viewOf(const Store& store, const std::string& generationID,
                                     const std::vector<TrustedOverlayEvent>& events = {}) {
        // The route comes first, because the view is made from it. Neither call moves the
        // published pointer, so a test can use the result as a base while currentView() stays
        // empty.
        const auto route = Internals::buildOverlayRoute(store, generationID, events);
        return Internals::persistView(store, generationID, route);
    }

    fs::path transactions(const std::string& name = "store") const { return root(name) / "transactions"; }
    std::vector<std::string> pendingNames(const std::string& name = "store") const {
        return test_support::namesIn(transactions(name) / "pending");
    }
    void writePendingEntry(const std::string& name, const std::string& content,
                           const std::string& store = "store") const {
        // Replaces an entry or adds a new one. An existing entry may be read-only, which would
        // stop an ordinary user from opening it for writing, so it is removed first; removing an
        // absent path is no error for fs::remove. `content` is free so that a test can break the
        // rule that an entry holds its own name.
        const fs::path path = transactions(store) / "pending" / name;
        fs::remove(path);
        test_support::writeFile(path, content, 0400);
    }

    TempTree tree;
};

// --- Preparation ------------------------------------------------------------------------------

// The transaction of a request is named by the checkout and the request
// alone; a candidate without a base has no old view and leaves the
// published pointer as it is.
TEST_F(ProtectedViewStoreCandidatesTest, ACandidateWithoutBaseIsPreparedUnderItsRequestsTransactionID) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto candidate = store.prepareProjectionCandidate("request-1", std::nullopt, g1);

    const auto& publication = candidate.publication;
    // The ID is written out in full. Computing it here with the store's own identity type would
    // hide a change in how the ID is derived, because both sides would change together.
    EXPECT_EQ(publication.transactionID, "5e5ab9bcd4cfad5152b08fdd41bb3082925f465cc65f9e0ca5638d09657a2dba");
    EXPECT_EQ(publication.requestID, "request-1");
    EXPECT_FALSE(publication.oldViewHash.has_value());
    EXPECT_EQ(publication.newView.generationID, g1);
    EXPECT_EQ(publication.newView.overlayRouteHash, publication.newRoute.routeHash);
    EXPECT_FALSE(publication.newView.parentViewHash.has_value());
    EXPECT_EQ(publication.newRoute.overlay.operationCount, 0);
    EXPECT_FALSE(publication.newRoute.parentRouteHash.has_value());
    EXPECT_FALSE(store.currentView().has_value());

    // Reads the record back from the store, so the checks below cover what was stored and not just
    // the receipt the call returned.
    const auto record = Internals::readTransaction(store, publication.transactionID);
    EXPECT_EQ(record.kind, TrustedTransactionKind::publication);
    EXPECT_FALSE(record.eventHash.has_value());
    EXPECT_EQ(record.checkpointHash, publication.newView.overlayCheckpointHash);
    // The expected view and route hashes stay unset, as the request named no base. The test with a
    // base below sets both and gets its record's request hash that way.
    internal::PublicationRequestIdentity request;
    request.requestID = "request-1";
    request.targetGenerationID = g1;
    EXPECT_EQ(record.requestHash, request.digest());
    // The entry is still there after PREPARED is written: it marks a candidate that waits for a
    // decision, and the listing starts from it.
    EXPECT_EQ(pendingNames(), std::vector<std::string>{publication.transactionID});
    EXPECT_TRUE(isPresent(transactions() / publication.transactionID / "PREPARED"));
}

// Without an old view the identity leaves the key out; a null would hash
// to another digest.
TEST_F(ProtectedViewStoreCandidatesTest, TheDigestOfACandidateWithoutOldViewLeavesTheKeyOut) {
    const Store store = open();
    const auto candidate = store.prepareProjectionCandidate("request-1", std::nullopt, generation(store, "first"));
    const auto record = Internals::readTransaction(store, candidate.publication.transactionID);

    // The canonical text is put together by hand: keys in ascending order, no white space, and the
    // record named by its ID and hash. Going through the encoder for the whole identity would not
    // show whether the absent old view was left out or written as null.
    const std::string expected = std::string("{\"newRoute\":") + TrustedCanonical::encode(candidate.publication.newRoute) +
                                 ",\"newView\":" + TrustedCanonical::encode(candidate.publication.newView) +
                                 ",\"transactionId\":\"" + record.transactionID + "\",\"transactionRecordHash\":\"" +
                                 record.recordHash + "\",\"version\":1}";
    EXPECT_EQ(candidate.candidateDigest, TrustedCanonical::hash(std::string_view(expected)));
    // The digest can be computed again from the stored record alone and must then match the one
    // handed out at preparation.
    EXPECT_EQ(Internals::projectionCandidateDigest(store, record), candidate.candidateDigest);
}

// With a base the candidate re-logs the base's events on the target, chained
// to the base's route and view; the base need not be published.
TEST_F(ProtectedViewStoreCandidatesTest, ACandidateCarriesTheBasesEventsOntoTheTarget) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    // The base is built through Internals and left unpublished. The check at the end that
    // currentView() is empty shows that the preparation did not publish it either.
    const auto base = viewOf(store, g1, {createExtraDirectory()});
    const auto candidate = store.prepareProjectionCandidate("request-2", coordinateOf(base), g2);

    const auto& publication = candidate.publication;
    EXPECT_EQ(publication.oldViewHash, base.viewHash);
    EXPECT_EQ(publication.newView.generationID, g2);
    // The two kinds of link point different ways: the parent hashes lead back to the base's view
    // and route, while the overlay's base generation is the target g2, because the one event is
    // logged anew on top of it.
    EXPECT_EQ(publication.newView.parentViewHash, base.viewHash);
    EXPECT_EQ(publication.newRoute.parentRouteHash, base.overlayRouteHash);
    EXPECT_EQ(publication.newRoute.overlay.baseGenerationID, g2);
    EXPECT_EQ(publication.newRoute.overlay.operationCount, 1);
    const auto record = Internals::readTransaction(store, publication.transactionID);
    EXPECT_EQ(record.oldViewHash, base.viewHash);
    // With a base, its view hash and route hash are part of the request's identity. The same
    // request ID with another base therefore has another request hash, which is how a false retry
    // is told from a true one.
    internal::PublicationRequestIdentity request;
    request.requestID = "request-2";
    request.targetGenerationID = g2;
    request.expectedViewHash = base.viewHash;
    request.expectedRouteHash = base.overlayRouteHash;
    EXPECT_EQ(record.requestHash, request.digest());
    EXPECT_EQ(Internals::projectionCandidateDigest(store, record), candidate.candidateDigest);
    // The new view holds the base's directory on the target's tree.
    const auto verified = store.verifyProjectionStructure(coordinateOf(publication.newView));
    EXPECT_EQ(verified.overlayCheckpointHash, publication.newView.overlayCheckpointHash);
    EXPECT_FALSE(store.currentView().has_value());
}

// An identical retry answers with the first candidate and writes nothing;
// the same request ID with another target or base is refused.
TEST_F(ProtectedViewStoreCandidatesTest, AnIdenticalRetryReplaysTheCandidateAndAnotherRequestIsAMismatch) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    const auto base = viewOf(store, g1);
    const auto first = store.prepareProjectionCandidate("request-1", coordinateOf(base), g2);
    const auto before = snapshot(root());

    EXPECT_EQ(store.prepareProjectionCandidate("request-1", coordinateOf(base), g2), first);
    EXPECT_EQ(snapshot(root()), before);

    const auto otherBase = viewOf(store, g2);
    // Building the second base writes files of its own, so the snapshot for the refusals is taken
    // after it. Using the earlier one would make each row fail for a reason that has nothing to do
    // with the refusal.
    const auto withOtherBase = snapshot(root());
    // All three rows reuse "request-1" and so meet the transaction already prepared under that ID.
    // Each changes just one of base and target, and leaving the base out counts as a change like
    // any other.
    const std::vector<std::pair<std::string, std::function<void()>>> rows{
        {"other target", [&] { store.prepareProjectionCandidate("request-1", coordinateOf(base), g1); }},
        {"other base", [&] { store.prepareProjectionCandidate("request-1", coordinateOf(otherBase), g2); }},
        {"no base", [&] { store.prepareProjectionCandidate("request-1", std::nullopt, g2); }},
    };
    for (const auto& [label, call] : rows) {
        EXPECT_EQ(outcomeOf(call), "requestReplayMismatch") << label;
        EXPECT_EQ(snapshot(root()), withOtherBase) << label;
    }
}

// Once the first attempt is aborted, the same request is prepared afresh
// under the same transaction ID, with a new overlay and so a new digest.
TEST_F(ProtectedViewStoreCandidatesTest, AnAbortedCandidateIsPreparedAfreshOnRetry) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto first = store.prepareProjectionCandidate("request-1", std::nullopt, g1);
    const fs::path directory = transactions() / first.publication.transactionID;
    // Plays a finished abort by hand: the terminal marker is added beside PREPARED, and then the
    // pending entry is removed.
    test_support::writeFile(directory / "ABORTED", "ABORTED", 0400);
    fs::remove(transactions() / "pending" / first.publication.transactionID);

    const auto second = store.prepareProjectionCandidate("request-1", std::nullopt, g1);
    EXPECT_EQ(second.publication.transactionID, first.publication.transactionID);
    // The ID stays because it comes from the checkout and request ID. The digest has to move
    // because it covers the new route, and a decision on the first attempt could then not be
    // mistaken for one on the second.
    EXPECT_NE(second.candidateDigest, first.candidateDigest);
    EXPECT_NE(second.publication.newRoute.routeHash, first.publication.newRoute.routeHash);
    // The old marker has to go. The listing passes over a transaction that holds ABORTED, so a
    // marker left behind would hide the new candidate although its pending entry is back.
    EXPECT_FALSE(isPresent(directory / "ABORTED"));
    EXPECT_TRUE(isPresent(directory / "PREPARED"));
    const auto pending = store.pendingProjectionCandidates();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].candidateDigest, second.candidateDigest);
}

// Every refusal of the request's shape, the target or the base comes before
// anything is written.
TEST_F(ProtectedViewStoreCandidatesTest, MalformedRequestsTargetsAndBasesAreRefusedBeforeAnyWrite) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    const auto base = viewOf(store, g1);
    const auto other = viewOf(store, g2);
    // Starts from a valid coordinate and lets each row spoil one field, so that the expected text
    // can be traced to that field alone.
    const auto withBase = [&](auto change) {
        Coordinate coordinate = coordinateOf(base);
        change(coordinate);
        return std::optional<Coordinate>(coordinate);
    };
    struct Row {
        std::string label;
        std::string requestID;
        std::optional<Coordinate> base;
        std::string target;
        std::string expected;
    };
    // Two kinds of refusal are kept apart. Malformed text, such as a hash in capitals or one with
    // a character missing, is invalid input. A well-formed generation or route hash that exists in
    // the store but does not belong to the named view is a corrupt binding.
    const std::vector<Row> rows{
        {"empty request id", "", std::nullopt, g1, R"(invalidInput("request id"))"},
        {"513 characters", std::string(513, 'r'), std::nullopt, g1, R"(invalidInput("request id"))"},
        {"513 characters of two bytes", repeated("\xC3\xA9", 513), std::nullopt, g1, R"(invalidInput("request id"))"},
        {"upper-case target", "request-1", std::nullopt, std::string(64, 'A'), R"(invalidInput("target generation id"))"},
        {"short target", "request-1", std::nullopt, g1.substr(1), R"(invalidInput("target generation id"))"},
        {"upper-case view hash", "request-1",
         withBase([](Coordinate& c) { c.viewHash = std::string(64, 'F'); }), g2,
         R"(invalidInput("projection view hash"))"},
        {"short generation id", "request-1", withBase([](Coordinate& c) { c.generationID.pop_back(); }), g2,
         R"(invalidInput("projection generation id"))"},
        {"route hash with a space", "request-1", withBase([](Coordinate& c) { c.routeHash[3] = ' '; }), g2,
         R"(invalidInput("projection route hash"))"},
        {"other generation", "request-1", withBase([&](Coordinate& c) { c.generationID = g2; }), g2,
         R"(corruptStore("projection generation binding"))"},
        {"other route", "request-1",
         withBase([&](Coordinate& c) { c.routeHash = other.overlayRouteHash; }), g2,
         R"(corruptStore("projection route binding"))"},
    };
    // One snapshot serves all rows, since they share the store and none may write. A write by an
    // early row would show at that row, and the label names it.
    const auto before = snapshot(root());
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf([&] { store.prepareProjectionCandidate(row.requestID, row.base, row.target); }),
                  row.expected)
            << row.label;
        EXPECT_EQ(snapshot(root()), before) << row.label;
    }
    // The longest request IDs are accepted.
    EXPECT_EQ(outcomeOf([&] { store.prepareProjectionCandidate(std::string(512, 'r'), std::nullopt, g1); }), "ok");
    // These 512 characters take 1024 bytes and are accepted, while 513 one-byte characters are
    // refused above: the limit counts characters, not bytes. The accepted calls come after the
    // loop because they do write.
    EXPECT_EQ(outcomeOf([&] { store.prepareProjectionCandidate(repeated("\xC3\xA9", 512), std::nullopt, g1); }), "ok");
}

// Events the target refuses make the whole preparation a rebase conflict
// carrying the refusal; no transaction is written.
TEST_F(ProtectedViewStoreCandidatesTest, EventsTheTargetRefusesAreARebaseConflict) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    TrustedGenerationInput input = generationInput("target");
    // The target already has "extra" below the root, under the same logical ID that the base's
    // event wants to create. Replaying the event on this tree must therefore fail.
    input.entries.push_back(Entry::directory(idOf("extra"), kRootID, "extra", meta(7)));
    const std::string target = store.prepareGeneration(input).generationID;
    const auto base = viewOf(store, g1, {createExtraDirectory()});

    EXPECT_EQ(outcomeOf([&] { store.prepareProjectionCandidate("request-1", coordinateOf(base), target); }),
              R"(rebaseConflict([conflict("create target exists")]))");
    EXPECT_TRUE(pendingNames().empty());
    // Works out the directory the transaction would have had. Together with the empty pending list
    // it shows that the conflict was found before the transaction was begun.
    EXPECT_FALSE(isPresent(transactions() / internal::TransactionLocatorIdentity{1, kCheckout, "request-1"}.digest()));
}

TEST_F(ProtectedViewStoreCandidatesTest, APendingGenesisImportRefusesEveryPreparation) {
    namespace genesis = protected_view_store_genesis_import_test_support;
    makeDirectory(tree / "staging");
    makeDirectory(root());
    const Store store(genesis::genesisConfiguration(root()));
    static_cast<void>(genesis::claimImport(store));
    // Makes sure that the import really is pending; without this a refusal below could have
    // another cause.
    ASSERT_TRUE(Internals::validatedGenesisImportIsPending(store));
    const auto before = snapshot(root());

    // The target is a well-formed ID for which no generation was sealed. The answer is still the
    // pending import, so that check comes before the target is looked up.
    EXPECT_EQ(outcomeOf([&] { store.prepareProjectionCandidate("request-1", std::nullopt, hashOf("target")); }),
              R"(conflict("genesis import is pending"))");
    EXPECT_EQ(snapshot(root()), before);
}

// --- Capacity ---------------------------------------------------------------------------------

// With M = 3: pending entries and unresolved transaction directories each
// may number at most M - 1 before a preparation; temporaries of a lower-case
// UUID are not counted, any other name is. A directory is unresolved until
// it holds "PREPARED" and one terminal marker, and again once "RECLAIMING"
// is written; decided ones, however many, take no room.
TEST_F(ProtectedViewStoreCandidatesTest, CapacityCountsPendingEntriesAndTransactionDirectories) {
    // `others` are names placed directly in the transactions directory. `markers` comes last with
    // an empty default, so the rows about plain counts can leave it out.
    struct Row {
        std::string label;
        int pendingEntries;
        int directories;
        std::vector<std::string> others;
        std::string expected;
        std::vector<std::string> markers = {};  // in each directory
    };
    // Two separate counts are tested, and the text tells which one refused. With 3 or 4 pending
    // entries the count itself refuses; with 5 the reading of the directory stops first, hence the
    // other text. Two directories plus one file with an unknown name make 3, which is one too
    // many. PREPARED alone frees no room, and five aborted directories pass although five pending
    // entries do not.
    const std::vector<Row> rows{
        {"empty", 0, 0, {}, "ok"},
        {"M - 1 of each", 2, 2, {}, "ok"},
        {"M pending", 3, 0, {}, R"(limitExceeded("pending transactions"))"},
        {"M + 1 pending", 4, 0, {}, R"(limitExceeded("pending transactions"))"},
        {"M + 2 pending", 5, 0, {}, R"(limitExceeded("directory entries"))"},
        {"M directories", 0, 3, {}, R"(limitExceeded("projection transaction inventory"))"},
        {"lower-case temporary", 0, 2, {temporaryName(1)}, "ok"},
        {"upper-case temporary", 0, 2, {upperCaseTemporaryName()},
         R"(limitExceeded("projection transaction inventory"))"},
        {"temporary of a short UUID", 0, 2, {".tmp-0f0f0f0f"}, R"(limitExceeded("projection transaction inventory"))"},
        {"M prepared", 0, 3, {}, R"(limitExceeded("projection transaction inventory"))", {"PREPARED"}},
        {"M committed", 0, 3, {}, "ok", {"COMMITTED", "PREPARED"}},
        {"M + 2 aborted", 0, 5, {}, "ok", {"ABORTED", "PREPARED"}},
        {"M reclaiming", 0, 3, {}, R"(limitExceeded("projection transaction inventory"))",
         {"COMMITTED", "PREPARED", "RECLAIMING"}},
    };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        const std::string name = "store-" + std::to_string(index);
        // Each row has a store of its own, so files from one row do not add to the counts of the
        // next.
        const Store store = open(3, name);
        for (int i = 0; i < row.pendingEntries; ++i) {
            // The entry holds its own name, the form a valid one has, so that the number of
            // entries is what decides the outcome.
            const std::string id = hashOf("pending-" + std::to_string(i));
            writePendingEntry(id, id, name);
        }
        for (int i = 0; i < row.directories; ++i) {
            const fs::path directory = transactions(name) / hashOf("directory-" + std::to_string(i));
            makeDirectory(directory);
            // A row without markers leaves the directory empty, and an empty one counts as
            // unresolved.
            for (const auto& marker : row.markers) {
                test_support::writeFile(directory / marker, marker, 0400);
            }
        }
        for (const auto& other : row.others) {
            test_support::writeFile(transactions(name) / other, "", 0600);
        }
        // Calls the check by itself. A full preparation would add a transaction of its own and
        // need a sealed target.
        EXPECT_EQ(outcomeOf([&] { Internals::ensureProjectionPreparationCapacity(store); }), row.expected)
            << row.label;
    }
}

// The direct road keeps every transaction it committed, so that its
// requests replay; that history takes no room of the projection engine's:
// with M = 3, ten times M direct admissions, and every projection commit
// after them still prepares, is admitted, finalised and reclaimed.
TEST_F(ProtectedViewStoreCandidatesTest, DirectRoadHistoryLeavesTheProjectionRoadItsCapacity) {
    namespace admission = protected_view_store_admission_test_support;
    // Kept small so that both loops go well past it: 30 direct admissions and 6 projection commits
    // against a limit of 3.
    constexpr std::int64_t kMaximum = 3;
    makeDirectory(root());
    auto limits = admission::admissionLimits();
    limits.maximumRecoveryTransactions = kMaximum;
    const auto clock = std::make_shared<std::int64_t>(Store::canonicalVectorMilliseconds);
    const Store store(admission::admissionConfiguration(root(), clock, limits));
    // Both kinds of request below are built from the published state, so there has to be a view
    // before the first loop starts.
    static_cast<void>(admission::publishFirstView(store));

    std::optional<TrustedMutationRequest> first;
    for (std::int64_t i = 0; i < 10 * kMaximum; ++i) {
        const std::string name = "direct-" + std::to_string(i);
        // The state is read again in each round, because the admission before it has published
        // another view and a request describes the state it was made for.
        const auto request = admission::createRequest(admission::publishedState(store), name, idOf(name),
                                                      admission::admissionRootID(), name);
        // Only the first request is kept. By the end it is the oldest, with all the later
        // admissions and projection commits on top of it, which makes it the strictest case for
        // the replay.
        if (!first) first = request;
        ASSERT_EQ(outcomeOf([&] { static_cast<void>(store.admitMutation(request)); }), "ok") << name;
    }

    // Six rounds are enough to expose a leak. If reclaiming left its transaction directory
    // unresolved, three rounds would fill the store and the fourth preparation would be refused.
    for (std::int64_t i = 0; i < 2 * kMaximum; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "projection-" + std::to_string(i);
        const auto state = admission::publishedState(store);
        const Coordinate base = coordinateOf(state.view);
        auto request = admission::createRequest(state, name, idOf(name), idOf("docs"), name + ".txt", "text");
        request.metadata = meta(100 + static_cast<std::uint64_t>(i), 0644);
        // The new file goes below "docs", so the version of that directory is added as a
        // precondition. It is taken from the same state as the base, which keeps the request and
        // its base in step.
        request.preconditions.push_back({idOf("docs"), admission::versionOf(state, idOf("docs"))});
        std::optional<TrustedPreparedProjectionMutation> prepared;
        ASSERT_EQ(outcomeOf([&] { prepared = store.prepareProjectionMutation(request, base); }), "ok");
        const auto& candidate = prepared->candidate;
        // Verification names the transaction, its digest, the old view and the new one, and all
        // four come from this round's candidate and base.
        ASSERT_EQ(outcomeOf([&] {
                      static_cast<void>(store.verifyPreparedProjection(candidate.publication.transactionID,
                                                                       candidate.candidateDigest, base,
                                                                       coordinateOf(candidate.publication.newView)));
                  }),
                  "ok");
        // The sequence is read from the pointer file, since the decision has to be numbered from
        // what is published now. A pointer at 5, for example, gives a decision with sequence 6.
        const auto pointer = TrustedCanonical::decode<TrustedPublishedPointer>(
            test_support::readFile(root() / "published-view.json"));
        TrustedProjectionAuthorityDecision decision;
        decision.authorityDecisionID = "decision-" + name;
        decision.authoritySequence = pointer.sequence + 1;
        decision.authorityReceiptHash = hashOf("receipt-" + name);
        // The decision repeats the ID, the digest and both coordinates of the verified candidate.
        // It thus names one attempt exactly and not merely a request.
        decision.transactionID = candidate.publication.transactionID;
        decision.candidateDigest = candidate.candidateDigest;
        decision.expectedView = base;
        decision.authoritativeView = coordinateOf(candidate.publication.newView);
        decision.outcome = TrustedProjectionAuthorityOutcome::committed;
        ASSERT_EQ(outcomeOf([&] { static_cast<void>(store.finalizeProjection(decision)); }), "ok");
        // Reclaiming follows the decision and uses the same ID and digest. It also removes the
        // transaction directory, as the count after the loop shows.
        ASSERT_EQ(outcomeOf([&] {
                      store.reclaimFinalizedProjection(candidate.publication.transactionID, candidate.candidateDigest);
                  }),
                  "ok");
    }

    // The direct road's history is all there, and its requests still replay.
    std::size_t directories = 0;
    // "pending" lies among the transaction directories but is not one, so it is left out of the
    // count.
    for (const auto& entry : fs::directory_iterator(transactions())) {
        if (entry.path().filename() != "pending") ++directories;
    }
    // Exactly the 30 direct admissions remain. None of the 6 projection commits has left a
    // directory behind.
    EXPECT_EQ(directories, static_cast<std::size_t>(10 * kMaximum));
    TrustedMutationAdmissionReceipt replayed;
    // The view has moved on many times since this request was made. It is answered from its kept
    // transaction, which the `replayed` flag shows.
    ASSERT_EQ(outcomeOf([&] { replayed = store.admitMutation(*first); }), "ok");
    EXPECT_TRUE(replayed.replayed);
}

// M prepared candidates fill the store: a further preparation is refused
// while the listing still shows all M; one pending entry more and the
// listing is refused too.
TEST_F(ProtectedViewStoreCandidatesTest, MPreparedCandidatesRefuseTheNextPreparationButStillList) {
    // The three preparations fit exactly. The last of them finds two pending entries, M - 1, and
    // leaves three, so the next one meets a full store.
    const Store store = open(3);
    const std::string g1 = generation(store, "first");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(outcomeOf([&] { store.prepareProjectionCandidate("request-" + std::to_string(i), std::nullopt, g1); }),
                  "ok");
    }
    const auto before = snapshot(root());
    EXPECT_EQ(outcomeOf([&] { store.prepareProjectionCandidate("request-3", std::nullopt, g1); }),
              R"(limitExceeded("pending transactions"))");
    // An identical retry is refused as well: the check comes first.
    EXPECT_EQ(outcomeOf([&] { store.prepareProjectionCandidate("request-0", std::nullopt, g1); }),
              R"(limitExceeded("pending transactions"))");
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_EQ(store.pendingProjectionCandidates().size(), 3u);

    const std::string extra = hashOf("extra");
    // The fourth entry has no transaction directory. The answer is nevertheless the limit and not
    // "transactionNotFound", so the entries are counted before any of them is followed.
    writePendingEntry(extra, extra);
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(store.pendingProjectionCandidates()); }),
              R"(limitExceeded("pending transactions"))");
}

// --- Listing ----------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreCandidatesTest, PendingCandidatesAreListedInTransactionIDOrderWithTheirViews) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const std::string g2 = generation(store, "second");
    EXPECT_TRUE(store.pendingProjectionCandidates().empty());
    const auto base = viewOf(store, g1);
    std::vector<TrustedProjectionCandidateInventoryRecord> expected;
    for (const std::string requestID : {"request-a", "request-b", "request-c"}) {
        // "request-b" goes without a base, so the listing has to show both a candidate with an old
        // view and one with none.
        const bool based = requestID != "request-b";
        const auto candidate =
            store.prepareProjectionCandidate(requestID, based ? std::optional(coordinateOf(base)) : std::nullopt, g2);
        expected.push_back({candidate.publication.transactionID, requestID, candidate.candidateDigest,
                            based ? std::optional(coordinateOf(base)) : std::nullopt,
                            coordinateOf(candidate.publication.newView)});
    }
    // Transaction IDs are digests, so their order has nothing to do with the order of the
    // requests. The expected list is sorted as plain strings, the order the listing promises.
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.transactionID < b.transactionID; });
    const auto before = snapshot(root());
    EXPECT_EQ(store.pendingProjectionCandidates(), expected);
    EXPECT_EQ(snapshot(root()), before) << "listing writes nothing";
}

// A decision or reclaim that crashed before removing the pending entry
// leaves a marker the listing skips the transaction by.
TEST_F(ProtectedViewStoreCandidatesTest, ADecidedOrReclaimingTransactionWithItsPendingEntryIsSkipped) {
    for (const std::string marker : {"COMMITTED", "ABORTED", "RECLAIMING"}) {
        const Store store = open(64, marker);
        const std::string g1 = generation(store, "first");
        const auto decided = store.prepareProjectionCandidate("request-1", std::nullopt, g1);
        const auto undecided = store.prepareProjectionCandidate("request-2", std::nullopt, g1);
        // Only the marker is added; PREPARED and the pending entry stay. If the listing went by
        // those two alone, it would report this transaction as well.
        test_support::writeFile(transactions(marker) / decided.publication.transactionID / marker, marker, 0400);

        const auto listed = store.pendingProjectionCandidates();
        // The second candidate proves that the decided one is passed over and does not end the
        // listing, as a faulty entry would.
        ASSERT_EQ(listed.size(), 1u) << marker;
        EXPECT_EQ(listed[0].transactionID, undecided.publication.transactionID) << marker;
    }
}

// A faulty pending entry ends the whole listing.
TEST_F(ProtectedViewStoreCandidatesTest, AFaultyPendingEntryRefusesTheWholeListing) {
    struct Row {
        std::string label;
        std::function<void(const std::string& transactionID, const std::string& store)> damage;
        std::string expected;
    };
    // The content has to equal the entry's name byte for byte, so one extra newline breaks the
    // binding. The name "A" plus 63 hex digits has the right length and fails on its capital
    // letter. The last two rows leave the entry correct and damage what it points to: no directory
    // at all, or a directory without its marker.
    const std::vector<Row> rows{
        {"trailing newline",
         [&](const std::string& id, const std::string& s) { writePendingEntry(id, id + "\n", s); },
         R"(corruptStore("pending transaction binding"))"},
        {"another ID", [&](const std::string& id, const std::string& s) { writePendingEntry(id, hashOf("x"), s); },
         R"(corruptStore("pending transaction binding"))"},
        {"name not an ID", [&](const std::string&, const std::string& s) { writePendingEntry("A" + hashOf("a").substr(1), "x", s); },
         R"(invalidInput("pending transaction id"))"},
        {"entry without directory",
         [&](const std::string&, const std::string& s) { writePendingEntry(hashOf("ghost"), hashOf("ghost"), s); },
         "transactionNotFound"},
        {"directory without PREPARED",
         [&](const std::string& id, const std::string& s) { fs::remove(transactions(s) / id / "PREPARED"); },
         R"(corruptStore("transaction is not prepared"))"},
    };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        const std::string name = "store-" + std::to_string(index);
        const Store store = open(64, name);
        const std::string g1 = generation(store, "first");
        // A sound candidate stands beside the damaged one in each row. It must not be returned as
        // a partial answer, since a caller could take a shortened list for the complete one.
        static_cast<void>(store.prepareProjectionCandidate("request-0", std::nullopt, g1));
        const auto damaged = store.prepareProjectionCandidate("request-1", std::nullopt, g1);
        row.damage(damaged.publication.transactionID, name);
        EXPECT_EQ(outcomeOf([&] { static_cast<void>(store.pendingProjectionCandidates()); }), row.expected)
            << row.label;
    }
}

TEST_F(ProtectedViewStoreCandidatesTest, TheCheckOfOnePendingEntryRefusesItsFaults) {
    const Store store = open();
    const auto candidate = store.prepareProjectionCandidate("request-1", std::nullopt, generation(store, "first"));
    const std::string id = candidate.publication.transactionID;
    EXPECT_EQ(outcomeOf([&] { Internals::verifyPendingTransaction(store, id); }), "ok");
    // One character short of an ID. The name is checked for its form before anything is looked up,
    // hence invalid input and not a missing transaction.
    EXPECT_EQ(outcomeOf([&] { Internals::verifyPendingTransaction(store, id.substr(1)); }),
              R"(invalidInput("pending transaction id"))");
    writePendingEntry(id, id + "\n");
    EXPECT_EQ(outcomeOf([&] { Internals::verifyPendingTransaction(store, id); }),
              R"(corruptStore("pending transaction binding"))");
}

// --- Candidate digest -------------------------------------------------------------------------

// The digest binds the record to the view and route it names.
TEST_F(ProtectedViewStoreCandidatesTest, ARecordWhoseViewAndRouteDisagreeHasNoCandidateDigest) {
    const Store store = open();
    const std::string g1 = generation(store, "first");
    const auto candidate = store.prepareProjectionCandidate("request-1", std::nullopt, g1);
    const auto record = Internals::readTransaction(store, candidate.publication.transactionID);
    // Made on the same generation but with one event, so its view, route and checkpoint all differ
    // from the candidate's while each of them exists in the store. The refusals below are
    // therefore about the combination and not about a missing object.
    const auto other = viewOf(store, g1, {createExtraDirectory()});

    // Each row replaces one of the three linked hashes and leaves the other two. The view names
    // its own route and checkpoint, so a single change is enough to make the record disagree with
    // it.
    const std::vector<std::pair<std::string, std::function<void(TrustedTransactionRecord&)>>> rows{
        {"other route", [&](TrustedTransactionRecord& r) { r.newRouteHash = other.overlayRouteHash; }},
        {"other checkpoint", [&](TrustedTransactionRecord& r) { r.checkpointHash = other.overlayCheckpointHash; }},
        {"other view", [&](TrustedTransactionRecord& r) { r.newViewHash = other.viewHash; }},
    };
    for (const auto& [label, change] : rows) {
        // Works on a copy in memory. The record in the store stays as it was, and each row starts
        // from the sound one.
        TrustedTransactionRecord changed = record;
        change(changed);
        EXPECT_EQ(outcomeOf([&] { Internals::projectionCandidateDigest(store, changed); }),
                  R"(corruptStore("projection candidate binding"))")
            << label;
    }
}

// --- Verification -----------------------------------------------------------------------------

TEST_F(ProtectedViewStoreCandidatesTest, VerificationCountsFileContentsOnlyInTheFullCheck) {
    const Store store = open();
    const auto withFile = viewOf(store, generation(store, "first"));
    TrustedGenerationInput input = generationInput("directories");
    // Replaces the only file entry by a directory, which leaves a generation without any file
    // content.
    input.entries[1] = Entry::directory(idOf("docs"), kRootID, "docs", meta(3));
    const auto directoriesOnly = viewOf(store, store.prepareGeneration(input).generationID);

    // The count is 0 although the view has a file: the structure check reads no contents. The full
    // check of the same view below counts 1, and the rest of the two receipts is equal.
    EXPECT_EQ(store.verifyProjectionStructure(coordinateOf(withFile)),
              (TrustedProjectionVerificationReceipt{coordinateOf(withFile), withFile.overlayCheckpointHash, 0}));
    EXPECT_EQ(store.verifyProjection(coordinateOf(withFile)),
              (TrustedProjectionVerificationReceipt{coordinateOf(withFile), withFile.overlayCheckpointHash, 1}));
    EXPECT_EQ(store.verifyProjection(coordinateOf(directoriesOnly)).verifiedObjectCount, 0);
}

TEST_F(ProtectedViewStoreCandidatesTest, OneStoredObjectIsVerifiedWithinTheObjectSizeLimit) {
    const Store store = open();
    const std::string digest = hashOf("hello");
    // Stores the five bytes of "hello" directly, without a generation or a view, so that the check
    // of a single object is tested apart from any tree.
    Internals::storeObjectStream(store, digest, 5,
                                 protected_view_store_genesis_import_test_support::readerOf(bytesOf("hello")));
    const std::int64_t maximum = store.limits().maximumObjectBytes;

    EXPECT_EQ(outcomeOf([&] { store.verifyProjectionObject(digest, 5); }), "ok");
    // A size outside the range from 0 to the maximum gets the limit refusal. The object itself
    // exists here, so the size argument alone decides.
    EXPECT_EQ(outcomeOf([&] { store.verifyProjectionObject(digest, -1); }), R"(limitExceeded("object bytes"))");
    EXPECT_EQ(outcomeOf([&] { store.verifyProjectionObject(digest, maximum + 1); }),
              R"(limitExceeded("object bytes"))");
    // A wrong size for a stored object and an absent object are required only to fail. Their exact
    // text is left open, unlike that of the limit.
    EXPECT_NE(outcomeOf([&] { store.verifyProjectionObject(digest, 4); }), "ok");
    EXPECT_NE(outcomeOf([&] { store.verifyProjectionObject(hashOf("absent"), maximum); }), "ok");
}

}  // namespace orvel::trusted_core::protected_view_store_candidates_tests
