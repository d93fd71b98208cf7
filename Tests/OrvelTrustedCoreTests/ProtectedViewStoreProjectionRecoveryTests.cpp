#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreProjectionTestSupport.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "StoreLockTestSupport.hpp"
#include "TestSupport/ForkedChild.hpp"

// Recovery of the projection store against the authority's head: what it does
// with each state a transaction can be left in, the decisions it applies and
// in which order, its refusals before anything changes, the bounds of its
// inventories, the pointer it derives from the head, and a second recovery
// that finds nothing left to do.

namespace orvel::trusted_core::protected_view_store_projection_recovery_tests {

using protected_view_store_projection_test_support::coordinateOf;
using protected_view_store_projection_test_support::ProjectionStoreTest;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;
using protected_view_store_test_support::temporaryName;

using test_support::ForkedChild;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Coordinate = TrustedProjectionViewCoordinate;
using Decision = TrustedProjectionAuthorityDecision;
using Outcome = TrustedProjectionAuthorityOutcome;
using Failpoint = TrustedViewStoreFailpoint;
using Head = TrustedProjectionAuthorityHead;
using Result = TrustedProjectionRecoveryResult;

Head headOn(const Coordinate& view, std::int64_t sequence) {
    return {sequence, hashOf("head " + std::to_string(sequence)), view};
}

// The counts of a result, in the order inspected, finalized, aborted,
// unresolved.
std::vector<std::int64_t> countsOf(const Result& result) {
    return {result.inspected, result.finalized, result.aborted, result.unresolved};
}

// The store's files as `snapshot` shows them, with the pointer by its bytes
// alone: recovery rewrites it whole on every call, with the same bytes when
// the head did not move.
std::map<std::string, std::string> stateOf(const fs::path& root) {
    auto entries = snapshot(root);
    entries["published-view.json"] =
        isPresent(root / "published-view.json") ? test_support::readFile(root / "published-view.json") : "";
    return entries;
}

void writeMarker(const fs::path& directory, const std::string& name) {
    test_support::writeFile(directory / name, name, 0400);
}

class ProtectedViewStoreProjectionRecoveryTest : public ProjectionStoreTest {
protected:
    using ProjectionStoreTest::directoryOf;
    using ProjectionStoreTest::pendingOf;

    Result recover(const Head& head, const std::vector<Decision>& decisions = {}) const {
        return store->recoverProjection(head, decisions);
    }

    // The store opened again on its files with other limits.
    void reopen(const TrustedViewStoreLimits& limits) {
        Store::Configuration value = configuration();
        value.limits = limits;
        store.emplace(value);
    }
    // A new store in place of this one, for the next row of a table.
    void renew(const TrustedViewStoreLimits& limits = TrustedViewStoreLimits::canonicalVector()) {
        store.reset();
        fs::remove_all(root());
        SetUp();
        reopen(limits);
    }

    fs::path directoryOf(const std::string& transactionID) const { return root() / "transactions" / transactionID; }
    fs::path pendingOf(const std::string& transactionID) const {
        return root() / "transactions" / "pending" / transactionID;
    }
    void writePendingEntry(const std::string& transactionID) const {
        test_support::writeFile(pendingOf(transactionID), transactionID, 0400);
    }

    // A transaction that never reached "PREPARED": its directory with the
    // given files (each 0400, "record.json" with placeholder bytes, a
    // temporary 0600), and its pending entry when asked.
    std::string plantUnprepared(const std::string& label, const std::vector<std::string>& files,
                                bool pending) const {
        const std::string id = hashOf(label);
        makeDirectory(directoryOf(id));
        for (const auto& name : files) {
            test_support::writeFile(directoryOf(id) / name, "{}", name.rfind(".tmp-", 0) == 0 ? 0600 : 0400);
        }
        if (pending) writePendingEntry(id);
        return id;
    }
};

// --- The states of a transaction -----------------------------------------------------------------

// Each state a transaction can be found in, alone in its store, recovered
// with no decisions against a head on the base view: the outcome, the
// counts, and whether its directory and pending entry are left.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, EachStateOfATransactionIsMovedOneStepAlongItsLife) {
    // A committed or aborted transaction that reached the given files of its
    // reclaim, "RECLAIMING" written first.
    const auto reclaiming = [this](const std::vector<std::string>& removed,
                               bool keepPending, Outcome outcome = Outcome::committed) {
        const auto candidate = prepare("request-1");
        if (outcome == Outcome::committed) {
            static_cast<void>(store->finalizeProjection(committed(candidate, 1)));
        } else {
            store->abortProjection(aborted(candidate, 1));
        }
        writeMarker(directoryOf(candidate), "RECLAIMING");
        if (keepPending) writePendingEntry(candidate.publication.transactionID);
        for (const auto& name : removed) fs::remove(directoryOf(candidate) / name);
        return candidate.publication.transactionID;
    };
    const struct {
        const char* label;
        std::function<std::string()> plant;
        std::string outcome;
        std::vector<std::int64_t> counts;
        bool directoryLeft;
        bool pendingLeft;
    } rows[] = {
        {"orphan pending entry",
         [this]() {
             writePendingEntry(hashOf("orphan"));
             return hashOf("orphan");
         },
         "ok", {1, 0, 0, 0}, false, false},
        {"pending entry with a trailing newline",
         [this]() {
             test_support::writeFile(pendingOf(hashOf("orphan")), hashOf("orphan") + "\n", 0400);
             return hashOf("orphan");
         },
         R"(corruptStore("pending transaction binding"))", {}, false, true},
        {"pending entry not named by an ID",
         [this]() {
             test_support::writeFile(pendingOf("notes"), "notes", 0400);
             return std::string("notes");
         },
         R"(invalidInput("pending transaction id"))", {}, false, true},
        {"reclaim marker written, pending entry still there",
         [&]() { return reclaiming({}, true); }, "ok", {1, 0, 0, 0}, false, false},
        {"reclaim marker written", [&]() { return reclaiming({}, false); }, "ok",
         {1, 0, 0, 0}, false, false},
        {"reclaim marker written over an abort",
         [&]() { return reclaiming({}, false, Outcome::aborted); }, "ok",
         {1, 0, 0, 0}, false, false},
        {"reclaim: terminal marker removed",
         [&]() { return reclaiming({"COMMITTED"}, false); }, "ok", {1, 0, 0, 0},
         false, false},
        {"reclaim: PREPARED removed",
         [&]() { return reclaiming({"COMMITTED", "PREPARED"}, false); }, "ok",
         {1, 0, 0, 0}, false, false},
        {"reclaim: record removed",
         [&]() {
             return reclaiming({"COMMITTED", "PREPARED", "record.json"}, false);
         },
         "ok", {1, 0, 0, 0}, false, false},
        {"reclaim: marker removed, empty directory",
         [&]() {
             return reclaiming({"COMMITTED", "PREPARED", "record.json", "RECLAIMING"}, false);
         },
         "ok", {1, 0, 0, 0}, false, false},
        {"unprepared, only record.json",
         [this]() { return plantUnprepared("unprepared", {"record.json"}, true); },
         "ok", {1, 0, 0, 0}, false, false},
        {"unprepared, record.json and a temporary",
         [this]() {
             return plantUnprepared("unprepared", {"record.json", temporaryName(7)}, true);
         },
         "ok", {1, 0, 0, 0}, false, false},
        {"unprepared, empty directory without pending entry",
         [this]() { return plantUnprepared("unprepared", {}, false); }, "ok",
         {1, 0, 0, 0}, false, false},
        {"unprepared, a stray file",
         [this]() {
             return plantUnprepared("unprepared", {"record.json", "notes.txt"}, true);
         },
         R"(corruptStore("unprepared transaction inventory"))", {}, true, false},
        {"unprepared, a marker other than PREPARED",
         [this]() {
             const auto id = plantUnprepared("unprepared", {"record.json"}, true);
             writeMarker(directoryOf(id), "COMMITTED");
             return id;
         },
         R"(corruptStore("unprepared transaction inventory"))", {}, true, false},
        {"undecided",
         [this]() { return prepare("request-1").publication.transactionID; }, "ok",
         {1, 0, 0, 1}, true, true},
        {"undecided, record damaged",
         [this]() {
             const auto candidate = prepare("request-1");
             const fs::path record = directoryOf(candidate) / "record.json";
             const std::string bytes = test_support::readFile(record);
             fs::remove(record);
             test_support::writeFile(record, bytes + " ", 0400);
             return candidate.publication.transactionID;
         },
         R"(corruptStore("noncanonical record"))", {}, true, true},
        {"undecided, the view it would publish gone",
         [this]() {
             const auto candidate = prepare("request-1");
             fs::remove(root() / "views" / (candidate.publication.newView.viewHash + ".json"));
             return candidate.publication.transactionID;
         },
         R"(corruptStore("invalid regular file"))", {}, true, true},
        {"committed",
         [this]() {
             const auto candidate = prepare("request-1");
             static_cast<void>(store->finalizeProjection(committed(candidate, 1)));
             return candidate.publication.transactionID;
         },
         "ok", {1, 0, 0, 0}, false, false},
        {"committed, pending entry left by a crash",
         [this]() {
             const auto candidate = prepare("request-1");
             writeMarker(directoryOf(candidate), "COMMITTED");
             return candidate.publication.transactionID;
         },
         "ok", {1, 0, 0, 0}, false, false},
        {"aborted",
         [this]() {
             const auto candidate = prepare("request-1");
             store->abortProjection(aborted(candidate, 1));
             return candidate.publication.transactionID;
         },
         "ok", {1, 0, 0, 0}, false, false},
        {"contradictory",
         [this]() {
             const auto candidate = prepare("request-1");
             writeMarker(directoryOf(candidate), "COMMITTED");
             writeMarker(directoryOf(candidate), "ABORTED");
             return candidate.publication.transactionID;
         },
         R"(corruptStore("contradictory transaction markers"))", {}, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        renew();
        const std::string id = row.plant();
        const Head head = headOn(base, 10);
        Result result;
        EXPECT_EQ(outcomeOf([&] { result = store->recoverProjection(head, {}); }), row.outcome);
        if (row.outcome == "ok") {
            EXPECT_EQ(countsOf(result), row.counts);
            EXPECT_EQ(result.repairedHead, head);
            EXPECT_EQ(pointer().sequence, 10);
            EXPECT_EQ(pointer().viewHash, base.viewHash);
        }
        EXPECT_EQ(isPresent(directoryOf(id)), row.directoryLeft);
        EXPECT_EQ(isPresent(pendingOf(id)), row.pendingLeft);
        EXPECT_TRUE(temporariesBelow(root()).empty());
    }
}

// --- Decisions -------------------------------------------------------------------------------------

// A decision that changes a transaction counts by its outcome; the
// transactions it names keep their directories for the coordinator, and
// every other terminal one is reclaimed.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, DecisionsAreAppliedAndCountedAndTheirTransactionsKept) {
    const auto commit = prepare("commit");
    const auto abort = prepare("abort");
    const auto leftover = prepare("leftover");
    const auto undecided = prepare("undecided");
    store->abortProjection(aborted(leftover, 1));

    const Head head = headOn(coordinateOf(commit.publication.newView), 4);
    const Result result = recover(head, {committed(commit, 3), aborted(abort, 2)});
    EXPECT_EQ(countsOf(result), (std::vector<std::int64_t>{4, 1, 1, 1}));
    EXPECT_TRUE(isPresent(directoryOf(commit) / "COMMITTED"));
    EXPECT_TRUE(isPresent(directoryOf(abort) / "ABORTED"));
    EXPECT_FALSE(isPresent(pendingOf(commit)));
    EXPECT_FALSE(isPresent(pendingOf(abort)));
    EXPECT_FALSE(isPresent(directoryOf(leftover)));
    EXPECT_TRUE(isPresent(pendingOf(undecided)));
    EXPECT_EQ(pointer().sequence, 4);
    EXPECT_EQ(pointer().viewHash, head.view.viewHash);
    EXPECT_EQ(pointer().previousViewHash, std::nullopt);

    // The same decisions again change no transaction and count nothing; the
    // next call without them reclaims both.
    EXPECT_EQ(countsOf(recover(head, {committed(commit, 3), aborted(abort, 2)})),
              (std::vector<std::int64_t>{3, 0, 0, 1}));
    EXPECT_TRUE(isPresent(directoryOf(commit)));
    EXPECT_EQ(countsOf(recover(head)), (std::vector<std::int64_t>{3, 0, 0, 1}));
    EXPECT_FALSE(isPresent(directoryOf(commit)));
    EXPECT_FALSE(isPresent(directoryOf(abort)));
    EXPECT_EQ(countsOf(recover(head)), (std::vector<std::int64_t>{1, 0, 0, 1}));
}

// A committed transaction left over from an earlier run is reclaimed; one
// named by this call's decisions, already committed, counts nothing and
// stays.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, AnAlreadyCommittedTransactionNamedAgainCountsNothingAndStays) {
    const auto named = prepare("named");
    const auto earlier = prepare("earlier");
    static_cast<void>(store->finalizeProjection(committed(earlier, 1)));
    static_cast<void>(store->finalizeProjection(committed(named, 2)));
    const Result result = recover(headOn(coordinateOf(named.publication.newView), 2), {committed(named, 2)});
    EXPECT_EQ(countsOf(result), (std::vector<std::int64_t>{2, 0, 0, 0}));
    EXPECT_TRUE(isPresent(directoryOf(named) / "COMMITTED"));
    EXPECT_FALSE(isPresent(directoryOf(earlier)));
}

// Given out of order, decisions are applied by authority sequence, equal
// sequences by decision ID. Their outcomes alternate in that order, so the
// marker failpoints show it: given order, sequence alone and decision ID
// alone each give another pattern.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, DecisionsAreAppliedBySequenceThenDecisionID) {
    const auto named = [](Decision decision, const std::string& id) {
        decision.authorityDecisionID = id;
        return decision;
    };
    const std::vector<Decision> given{
        named(aborted(prepare("third"), 5), "decision-b"),
        named(committed(prepare("second"), 5), "decision-a"),
        named(committed(prepare("fourth"), 9), "decision-0"),
        named(aborted(prepare("first"), 2), "decision-z"),
    };
    passed->clear();
    const Result result = recover(headOn(base, 9), given);
    std::vector<Failpoint> markers;
    std::copy_if(passed->begin(), passed->end(), std::back_inserter(markers), [](Failpoint point) {
        return point == Failpoint::afterCommittedMarkerDurable || point == Failpoint::afterAbortedMarkerDurable;
    });
    EXPECT_EQ(markers, (std::vector<Failpoint>{Failpoint::afterAbortedMarkerDurable,
                                               Failpoint::afterCommittedMarkerDurable,
                                               Failpoint::afterAbortedMarkerDurable,
                                               Failpoint::afterCommittedMarkerDurable}));
    EXPECT_EQ(countsOf(result), (std::vector<std::int64_t>{4, 2, 2, 0}));
}

// A decision is checked before anything is written: a repeated decision ID
// or transaction ID, or a malformed decision, refuses the whole call, the
// valid decisions before it included.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, DuplicateOrMalformedDecisionsAreRefusedBeforeAnyMarker) {
    const auto one = prepare("one");
    const auto two = prepare("two");
    writePendingEntry(hashOf("orphan"));
    const auto fresh = prepare("fresh", std::nullopt);
    Decision abortWithoutExpectation = aborted(two, 3);
    abortWithoutExpectation.expectedView.reset();
    Decision sameID = aborted(two, 3);
    sameID.authorityDecisionID = committed(one, 2).authorityDecisionID;
    Decision zeroSequence = aborted(two, 3);
    zeroSequence.authoritySequence = 0;
    const struct {
        const char* label;
        std::vector<Decision> decisions;
        std::string expected;
    } rows[] = {
        {"same decision id", {committed(one, 2), sameID}, R"(invalidInput("duplicate authority decision"))"},
        {"same transaction", {committed(one, 2), aborted(one, 3)}, R"(invalidInput("duplicate authority decision"))"},
        {"abort without expected view", {committed(one, 2), abortWithoutExpectation},
         R"(invalidInput("aborted projection expected view"))"},
        {"sequence 0", {committed(one, 2), zeroSequence}, R"(invalidInput("authority sequence"))"},
    };
    const auto before = snapshot(root());
    passed->clear();
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf([&] { recover(headOn(base, 5), row.decisions); }), row.expected) << row.label;
        EXPECT_EQ(snapshot(root()), before) << row.label;
    }
    EXPECT_EQ(*passed, std::vector<Failpoint>{});

    // A committed decision needs no expected view when its candidate has no
    // base.
    const Decision commitWithoutBase = decisionOn(fresh, std::nullopt, Outcome::committed, 4);
    EXPECT_EQ(countsOf(recover(headOn(base, 5), {commitWithoutBase})), (std::vector<std::int64_t>{4, 1, 0, 2}));
    EXPECT_TRUE(isPresent(directoryOf(fresh) / "COMMITTED"));
}

// The checks run in a fixed order: the count of decisions, the head, the
// stored pointer, then each decision.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, TheRefusalsComeInTheirOrder) {
    const auto candidate = prepare("request-1");
    static_cast<void>(store->finalizeProjection(committed(candidate, 5)));
    const auto undecided = prepare("undecided");
    const std::vector<Decision> duplicates{committed(undecided, 6), committed(undecided, 6)};
    const std::vector<Decision> tooMany(static_cast<std::size_t>(TrustedViewStoreLimits::canonicalVector()
                                                                     .maximumRecoveryTransactions) + 1,
                                        Decision{});
    const struct {
        const char* label;
        Head head;
        std::vector<Decision> decisions;
        std::string expected;
    } rows[] = {
        {"too many decisions, bad head", headOn(base, 0), tooMany, R"(limitExceeded("authority decisions"))"},
        {"bad head, head behind, duplicates", headOn(base, 0), duplicates, R"(invalidInput("authority sequence"))"},
        {"head behind, duplicates", headOn(base, 4), duplicates, R"(corruptStore("published pointer regression"))"},
        {"duplicates", headOn(base, 6), duplicates, R"(invalidInput("duplicate authority decision"))"},
    };
    const auto before = snapshot(root());
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf([&] { recover(row.head, row.decisions); }), row.expected) << row.label;
    }
    EXPECT_EQ(snapshot(root()), before);
}

// --- The head and the pointer ------------------------------------------------------------------------

TEST_F(ProtectedViewStoreProjectionRecoveryTest, WithNothingOnDiskTheCountsAreZeroAndThePointerNamesTheHead) {
    passed->clear();
    const Head head = headOn(base, 3);
    const Result result = recover(head);
    EXPECT_EQ(countsOf(result), (std::vector<std::int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(result.repairedHead, head);
    EXPECT_EQ(*passed, (std::vector<Failpoint>{Failpoint::beforePublishedPointerReplace,
                                               Failpoint::afterMutableStateTemporaryDurable,
                                               Failpoint::afterPublishedPointerDurable}));
    EXPECT_EQ(pointer().sequence, 3);
    EXPECT_EQ(pointer().viewHash, base.viewHash);
    EXPECT_EQ(pointerBytes().find("previousViewHash"), std::string::npos);
    EXPECT_EQ(store->currentView()->viewHash, base.viewHash);
}

// A malformed head is refused before any file changes, though an orphan
// entry and a temporary wait for the recovery.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, AMalformedHeadIsRefusedBeforeAnyFileChanges) {
    writePendingEntry(hashOf("orphan"));
    test_support::writeFile(root() / "transactions" / temporaryName(1), "partial", 0600);
    Coordinate unknown = base;
    unknown.viewHash = hashOf("unknown view");
    Coordinate otherRoute = base;
    otherRoute.routeHash = hashOf("other route");
    const auto with = [&](const std::function<void(Head&)>& change) {
        Head head = headOn(base, 2);
        change(head);
        return head;
    };
    const struct {
        const char* label;
        Head head;
        std::string expected;
    } rows[] = {
        {"sequence 0", with([](Head& h) { h.authoritySequence = 0; }), R"(invalidInput("authority sequence"))"},
        {"negative sequence", with([](Head& h) { h.authoritySequence = -4; }), R"(invalidInput("authority sequence"))"},
        {"upper-case receipt hash", with([](Head& h) { h.authorityReceiptHash[0] = 'A'; }),
         R"(invalidInput("authority receipt hash"))"},
        {"short receipt hash", with([](Head& h) { h.authorityReceiptHash.pop_back(); }),
         R"(invalidInput("authority receipt hash"))"},
        {"unknown view", with([&](Head& h) { h.view = unknown; }), R"(corruptStore("invalid regular file"))"},
        {"view on another route", with([&](Head& h) { h.view = otherRoute; }),
         R"(corruptStore("projection route binding"))"},
    };
    const auto before = snapshot(root());
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf([&] { recover(row.head); }), row.expected) << row.label;
        EXPECT_EQ(snapshot(root()), before) << row.label;
    }
    // The check alone returns the receipt of the head's view.
    const auto receipt = Internals::validateAuthorityHead(*store, headOn(base, 2));
    EXPECT_EQ(receipt.view, base);
}

// The pointer never goes back: a head below it, or at its sequence naming
// another view, is refused before any change; at its sequence and view it is
// accepted, and a higher head moves it on.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, AHeadBehindTheStoredPointerIsRefusedBeforeAnyChange) {
    const auto candidate = prepare("request-1");
    static_cast<void>(store->finalizeProjection(committed(candidate, 5)));
    const Coordinate published = coordinateOf(candidate.publication.newView);
    const auto undecided = prepare("undecided");
    writePendingEntry(hashOf("orphan"));
    test_support::writeFile(root() / "transactions" / temporaryName(1), "partial", 0600);
    const auto before = snapshot(root());

    const struct {
        const char* label;
        Head head;
        std::string expected;
    } refused[] = {
        {"lower sequence, same view", headOn(published, 4), R"(corruptStore("published pointer regression"))"},
        {"lower sequence, other view", headOn(base, 1), R"(corruptStore("published pointer regression"))"},
        {"same sequence, other view", headOn(base, 5), R"(corruptStore("published pointer regression"))"},
    };
    for (const auto& row : refused) {
        EXPECT_EQ(outcomeOf([&] { recover(row.head, {committed(undecided, 5)}); }), row.expected) << row.label;
        EXPECT_EQ(snapshot(root()), before) << row.label;
    }

    // A stored pointer that does not verify is neither trusted nor replaced.
    const std::string stored = pointerBytes();
    auto tampered = pointer();
    tampered.sequence = 2;
    test_support::writeFile(pointerPath(), TrustedCanonical::encode(tampered), 0600);
    const auto tamperedTree = snapshot(root());
    EXPECT_EQ(outcomeOf([&] { recover(headOn(published, 6)); }), R"(corruptStore("published pointer"))");
    EXPECT_EQ(snapshot(root()), tamperedTree);
    test_support::writeFile(pointerPath(), stored, 0600);

    EXPECT_EQ(outcomeOf([&] { recover(headOn(published, 5)); }), "ok");
    EXPECT_EQ(pointer().sequence, 5);
    EXPECT_EQ(pointer().viewHash, published.viewHash);
    EXPECT_FALSE(isPresent(directoryOf(candidate)));
    EXPECT_TRUE(isPresent(pendingOf(undecided)));

    EXPECT_EQ(outcomeOf([&] { recover(headOn(base, 6)); }), "ok");
    EXPECT_EQ(pointer().sequence, 6);
    EXPECT_EQ(pointer().viewHash, base.viewHash);
}

// --- Bounds of the inventories --------------------------------------------------------------------------

// With a limit of two transactions: the decisions of one call, the pending
// index, the transaction directories and the two together, each at the
// limit and one past it.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, EveryInventoryIsBoundedByTheRecoveryLimit) {
    constexpr std::int64_t kLimit = 2;
    using Plant = std::function<std::vector<Decision>()>;
    const auto orphans = [this](int count) -> Plant {
        return [this, count]() {
            for (int n = 0; n < count; ++n) writePendingEntry(hashOf("orphan " + std::to_string(n)));
            return std::vector<Decision>{};
        };
    };
    const auto directories = [this](int count) {
        for (int n = 0; n < count; ++n) makeDirectory(directoryOf(hashOf("unprepared " + std::to_string(n))));
    };
    const struct {
        const char* label;
        Plant plant;
        std::string expected;
        std::int64_t inspected;
    } rows[] = {
        {"decisions at the limit",
         [this]() {
             return std::vector<Decision>{committed(prepare("first"), 1),
                                          aborted(prepare("second"), 2)};
         },
         "ok", kLimit},
        // Decisions are counted before any of them is read.
        {"decisions one past the limit",
         []() { return std::vector<Decision>(kLimit + 1, Decision{}); },
         R"(limitExceeded("authority decisions"))", 0},
        {"pending entries at the limit", orphans(kLimit), "ok", kLimit},
        {"pending entries one past the limit", orphans(kLimit + 1), R"(limitExceeded("pending transactions"))", 0},
        {"directories at the limit",
         [&]() {
             directories(kLimit);
             return std::vector<Decision>{};
         },
         "ok", kLimit},
        {"directories one past the limit",
         [&]() {
             directories(kLimit + 1);
             return std::vector<Decision>{};
         },
         R"(limitExceeded("projection transaction inventory"))", 0},
        {"pending entries and directories together past the limit",
         [&]() {
             writePendingEntry(hashOf("orphan"));
             directories(kLimit);
             return std::vector<Decision>{};
         },
         R"(limitExceeded("projection recovery transactions"))", 0},
        {"a directory with its pending entry counts once",
         [&]() {
             directories(kLimit);
             writePendingEntry(hashOf("unprepared 0"));
             return std::vector<Decision>{};
         },
         "ok", kLimit},
        {"a stray name among the transactions",
         [this]() {
             test_support::writeFile(directoryOf("notes"), "x", 0600);
             return std::vector<Decision>{};
         },
         R"(corruptStore("transaction directory inventory"))", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto limits = TrustedViewStoreLimits::canonicalVector();
        limits.maximumRecoveryTransactions = kLimit;
        renew(limits);
        const std::vector<Decision> decisions = row.plant();
        const auto before = snapshot(root());
        Result result;
        EXPECT_EQ(outcomeOf([&] { result = store->recoverProjection(headOn(base, 2), decisions); }),
                  row.expected);
        if (row.expected == "ok") {
            EXPECT_EQ(result.inspected, row.inspected);
        } else {
            EXPECT_EQ(snapshot(root()), before);
        }
    }
}

// The inventory of transactions itself: lower-case temporaries are not
// transactions, so two directories beside one fit a limit of two; an
// upper-case one is a stray name. (Recovery removes the lower-case ones
// before it takes the inventory, and refuses an upper-case one already
// there.)
TEST_F(ProtectedViewStoreProjectionRecoveryTest, TheTransactionInventoryPassesOverTemporariesOnly) {
    auto limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumRecoveryTransactions = 2;
    reopen(limits);
    const std::string first = hashOf("first");
    const std::string second = hashOf("second");
    makeDirectory(directoryOf(first));
    makeDirectory(directoryOf(second));
    writePendingEntry(first);
    const fs::path temporary = root() / "transactions" / temporaryName(9);
    test_support::writeFile(temporary, "partial", 0600);
    std::vector<std::string> ids;
    EXPECT_EQ(outcomeOf([&] { ids = Internals::projectionRecoveryCandidateIDs(*store); }), "ok");
    const std::vector<std::string> sorted = first < second ? std::vector<std::string>{first, second}
                                                           : std::vector<std::string>{second, first};
    EXPECT_EQ(ids, sorted);

    fs::remove(temporary);
    fs::remove(directoryOf(second));
    std::string upper = temporaryName(9);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.replace(0, 5, ".tmp-");
    test_support::writeFile(root() / "transactions" / upper, "partial", 0600);
    EXPECT_EQ(outcomeOf([&] { Internals::projectionRecoveryCandidateIDs(*store); }),
              R"(corruptStore("transaction directory inventory"))");
    const auto before = snapshot(root());
    EXPECT_EQ(outcomeOf([&] { recover(headOn(base, 1)); }).rfind("corruptStore(", 0), 0u);
    EXPECT_EQ(snapshot(root()), before);
}

// --- The store as a whole ----------------------------------------------------------------------------

// A second recovery with the same head and decisions finds nothing to do.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, ASecondRecoveryChangesNothing) {
    const auto decided = prepare("decided");
    const auto earlier = prepare("earlier");
    const auto undecided = prepare("undecided");
    static_cast<void>(store->finalizeProjection(committed(earlier, 1)));
    writePendingEntry(hashOf("orphan"));
    static_cast<void>(plantUnprepared("unprepared", {"record.json"}, true));
    const Head head = headOn(coordinateOf(decided.publication.newView), 3);
    const std::vector<Decision> decisions{committed(decided, 2)};

    EXPECT_EQ(countsOf(recover(head, decisions)), (std::vector<std::int64_t>{5, 1, 0, 1}));
    const auto after = stateOf(root());
    EXPECT_EQ(countsOf(recover(head, decisions)), (std::vector<std::int64_t>{2, 0, 0, 1}));
    EXPECT_EQ(stateOf(root()), after);
    EXPECT_TRUE(isPresent(pendingOf(undecided)));
}

// The sweep of interrupted writes walks the store's whole history, so each
// store object runs it on its first recovery (after its opening removed the
// temporaries, only the unsealed generations are left to it), after any of
// its calls failed, and when a temporary in the transaction listings tells
// that another process's write was cut short; otherwise there is nothing to
// sweep and the finalisation of one decision costs what it changes.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, InterruptedWritesAreSweptWhenAnyCanBeLeft) {
    const Head head = headOn(base, 1);
    EXPECT_EQ(Internals::projectionSweepDue(*store), "generations");
    const fs::path unsealed = root() / "generations" / hashOf("cut short");
    makeDirectory(unsealed);
    static_cast<void>(recover(head));
    EXPECT_FALSE(isPresent(unsealed));  // an empty unsealed generation is removed
    EXPECT_EQ(Internals::projectionSweepDue(*store), "nothing");

    // Another process's write cut short inside "transactions".
    const fs::path temporary = root() / "transactions" / temporaryName(3);
    test_support::writeFile(temporary, "partial", 0600);
    static_cast<void>(recover(head));
    EXPECT_FALSE(isPresent(temporary));
    EXPECT_EQ(Internals::projectionSweepDue(*store), "nothing");

    // A call that failed may have left anything: the next recovery sweeps.
    EXPECT_NE(outcomeOf([&] { store->finalizeProjection(committed(prepare("refused"), 0)); }), "ok");
    EXPECT_EQ(Internals::projectionSweepDue(*store), "everything");
    const fs::path leftover = root() / "views" / temporaryName(4);
    test_support::writeFile(leftover, "partial", 0600);
    static_cast<void>(recover(head));
    EXPECT_FALSE(isPresent(leftover));
    EXPECT_EQ(Internals::projectionSweepDue(*store), "nothing");

    // A new store object over the same files starts with its own opening.
    reopen(TrustedViewStoreLimits::canonicalVector());
    EXPECT_EQ(Internals::projectionSweepDue(*store), "generations");
}

TEST_F(ProtectedViewStoreProjectionRecoveryTest, APendingGenesisImportRefusesRecovery) {
    const fs::path genesisRoot = this->genesisRoot();
    const Store genesisStore = pendingGenesisStore();
    ASSERT_TRUE(Internals::validatedGenesisImportIsPending(genesisStore));
    const auto before = snapshot(genesisRoot);
    // Refused before the decisions are counted or the head is read.
    const std::vector<Decision> tooMany(200, Decision{});
    EXPECT_EQ(outcomeOf([&] { genesisStore.recoverProjection(headOn(base, 1), tooMany); }),
              R"(conflict("genesis import is pending"))");
    EXPECT_EQ(snapshot(genesisRoot), before);
}

// Recovery waits for a reader holding the store lock shared, and touches
// nothing until it has the lock to itself.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, RecoveryTakesTheStoreLockExclusively) {
    writePendingEntry(hashOf("orphan"));
    const fs::path lock = root() / "store.lock";
    ForkedChild reader("trustedStoreLockHolder", {lock.string(), "shared"});
    ASSERT_TRUE(reader.awaitReady());
    std::string outcome;
    std::thread recovery([&] { outcome = outcomeOf([&] { recover(headOn(base, 1)); }); });
    const bool waited = trusted_core::testing::awaitLockWaiter(lock, [] { return false; });
    const bool entryWhileWaiting = isPresent(pendingOf(hashOf("orphan")));
    reader.release();
    recovery.join();
    EXPECT_EQ(reader.wait(), 0);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(entryWhileWaiting);
    EXPECT_EQ(outcome, "ok");
    EXPECT_FALSE(isPresent(pendingOf(hashOf("orphan"))));
}

// An unprepared transaction whose directory is already gone passes every
// failpoint of the cleanup, so a crash table sees the same steps.
TEST_F(ProtectedViewStoreProjectionRecoveryTest, AnUnpreparedCleanupPassesItsFailpointsInOrder) {
    const std::vector<Failpoint> steps{Failpoint::afterUnpreparedPendingRemoved,
                                       Failpoint::afterUnpreparedRecordRemoved,
                                       Failpoint::afterUnpreparedDirectoryRemoved};
    writePendingEntry(hashOf("gone"));
    passed->clear();
    Internals::cleanupUnpreparedTransaction(*store, hashOf("gone"));
    EXPECT_EQ(*passed, steps);
    EXPECT_FALSE(isPresent(pendingOf(hashOf("gone"))));

    const auto id = plantUnprepared("unprepared", {"record.json"}, true);
    passed->clear();
    Internals::cleanupUnpreparedTransaction(*store, id);
    EXPECT_EQ(*passed, steps);
    EXPECT_FALSE(isPresent(directoryOf(id)));
}

}  // namespace orvel::trusted_core::protected_view_store_projection_recovery_tests
