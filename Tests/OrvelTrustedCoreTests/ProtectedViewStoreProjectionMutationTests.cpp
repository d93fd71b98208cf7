#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreAdmissionTestSupport.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// Projection mutations: one change of the projected tree prepared as a
// candidate on the authoritative base, never published here; its replay per
// request ID, the refusals of the request and of its transaction's state,
// and the fold of a full overlay into a generation.

namespace orvel::trusted_core::protected_view_store_projection_mutation_tests {

namespace admission = protected_view_store_admission_test_support;
using admission::admissionCheckout;
using admission::admissionRootID;
using admission::PublishedState;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Coordinate = TrustedProjectionViewCoordinate;
using Failpoint = TrustedViewStoreFailpoint;

using protected_view_store_test_support::coordinateOf;

// The events and node map of any view, published or not.
PublishedState stateOf(const Store& store, const std::string& viewHash) {
    PublishedState state;
    state.view = Internals::readAndVerifyView(store, viewHash);
    const auto route = Internals::readAndVerifyRoute(store, state.view.overlayRouteHash);
    state.events = Internals::readAndVerifyOverlay(store, route.overlay);
    state.nodes = Internals::materialize(store, state.view.generationID, state.events, true);
    return state;
}

std::string transactionIDOf(const std::string& requestID) {
    return internal::TransactionLocatorIdentity{1, admissionCheckout(), requestID}.digest();
}

// The requests of this road carry explicit metadata and pin the parent they
// place an item under.
TrustedMutationRequest createOn(const PublishedState& state, const std::string& requestID,
                                const std::string& logicalID, const std::string& parent, const std::string& name,
                                std::uint64_t inode, std::optional<std::string> text = std::nullopt) {
    auto request = admission::createRequest(state, requestID, logicalID, parent, name, text);
    request.metadata = meta(inode, text ? 0644 : 0755);
    request.preconditions.push_back({parent, admission::versionOf(state, parent)});
    return request;
}

TrustedMutationRequest modifyOn(const PublishedState& state, const std::string& requestID,
                                const std::string& logicalID, const std::string& text) {
    auto request = admission::modifyRequest(state, requestID, logicalID, text);
    request.metadata = state.nodes.at(logicalID).metadata;
    return request;
}

TrustedMutationRequest renameOn(const PublishedState& state, const std::string& requestID,
                                const std::string& logicalID, const std::string& parent, const std::string& name) {
    auto request = admission::renameRequest(state, requestID, logicalID, parent, name);
    request.metadata = state.nodes.at(logicalID).metadata;
    request.preconditions.push_back({parent, admission::versionOf(state, parent)});
    return request;
}

std::string upperCased(const std::string& hash) { return "A" + hash.substr(1); }

class ProtectedViewStoreProjectionMutationTest : public ::testing::Test {
protected:
    void SetUp() override { open(TrustedViewStoreLimits::canonicalVector()); }

    // A fresh store of its own directory with the first view published.
    void open(const TrustedViewStoreLimits& limits, Store::FaultInjector injector = {}) {
        root = tree / ("store-" + std::to_string(++stores));
        makeDirectory(root);
        store = std::make_unique<Store>(admission::admissionConfiguration(
            root, clock, limits, [this, injector](Failpoint point) {
                if (injector) injector(point);
            }));
        published = admission::publishFirstView(*store);
    }

    PublishedState base() const { return stateOf(*store, published.viewHash); }
    TrustedPreparedProjectionMutation prepare(const TrustedMutationRequest& request,
                                              const TrustedViewReceipt& on) const {
        return store->prepareProjectionMutation(request, coordinateOf(on));
    }
    std::string outcomeOfPreparing(const TrustedMutationRequest& request) const {
        return outcomeOf([&] { static_cast<void>(prepare(request, published)); });
    }
    std::vector<std::string> pendingNames() const { return test_support::namesIn(root / "transactions" / "pending"); }

    TempTree tree;
    int stores = 0;
    fs::path root;
    std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(Store::canonicalVectorMilliseconds);
    std::unique_ptr<Store> store;
    TrustedViewReceipt published;
};

// --- Preparation ------------------------------------------------------------------------------

// Each kind becomes the first event of a new overlay on the base's
// generation, a view chained to the base and a prepared mutation
// transaction; the published pointer stays where it was.
TEST_F(ProtectedViewStoreProjectionMutationTest, EachKindIsPreparedAsACandidateOnTheBaseWithoutPublishing) {
    const auto s = base();
    struct Row {
        const char* what;
        TrustedMutationRequest request;
        std::function<void(const PublishedState&)> check;
    };
    const std::vector<Row> rows = {
        {"create directory", createOn(s, "r-mkdir", idOf("new"), idOf("docs"), "new", 9),
         [](const PublishedState& after) { EXPECT_EQ(after.nodes.at(idOf("new")).name, "new"); }},
        {"create file", createOn(s, "r-create", idOf("b"), idOf("docs"), "b.txt", 9, "bee"),
         [&](const PublishedState& after) {
             EXPECT_EQ(store->projectionRead(coordinateOf(after.view), idOf("b"), 0, 16), bytesOf("bee"));
         }},
        {"modify file", modifyOn(s, "r-modify", idOf("a"), "changed"),
         [&](const PublishedState& after) {
             EXPECT_EQ(store->projectionRead(coordinateOf(after.view), idOf("a"), 0, 16), bytesOf("changed"));
         }},
        {"rename", renameOn(s, "r-rename", idOf("a"), admissionRootID(), "moved.txt"),
         [](const PublishedState& after) {
             EXPECT_EQ(after.nodes.at(idOf("a")).parentLogicalID, std::optional(admissionRootID()));
             EXPECT_EQ(after.nodes.at(idOf("a")).name, "moved.txt");
         }},
        {"delete", admission::deleteRequest(s, "r-delete", idOf("docs")),
         [](const PublishedState& after) {
             EXPECT_EQ(after.nodes.count(idOf("docs")), 0u);
             EXPECT_EQ(after.nodes.count(idOf("a")), 0u);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto prepared = prepare(row.request, published);
        const auto& publication = prepared.candidate.publication;
        EXPECT_EQ(publication.transactionID, transactionIDOf(row.request.requestID));
        EXPECT_EQ(publication.requestID, row.request.requestID);
        EXPECT_EQ(publication.oldViewHash, std::optional(published.viewHash));
        EXPECT_EQ(publication.newView.parentViewHash, std::optional(published.viewHash));
        EXPECT_EQ(publication.newView.generationID, published.generationID);
        EXPECT_EQ(publication.newRoute.parentRouteHash, std::optional(published.overlayRouteHash));
        EXPECT_EQ(prepared.eventSequence, 1u);
        EXPECT_EQ(prepared.checkpointHash, publication.newRoute.overlay.checkpointHash);

        const auto after = stateOf(*store, publication.newView.viewHash);
        ASSERT_EQ(after.events.size(), 1u);
        // The tree the store keeps from preparing is the one a full replay
        // of the records builds (the replay that verifies objects never
        // takes a kept tree).
        EXPECT_EQ(Internals::materialize(*store, after.view.generationID, after.events, false), after.nodes);
        EXPECT_EQ(after.events[0].version, TrustedOverlayEvent::projectionVersion);
        EXPECT_EQ(after.events[0].eventHash, prepared.eventHash);
        EXPECT_EQ(after.events[0].previousEventHash, std::nullopt);
        row.check(after);

        const auto record = Internals::readTransaction(*store, publication.transactionID);
        EXPECT_EQ(record.kind, TrustedTransactionKind::mutation);
        EXPECT_EQ(record.eventHash, std::optional(prepared.eventHash));
        EXPECT_EQ(prepared.candidate.candidateDigest, Internals::projectionCandidateDigest(*store, record));
        EXPECT_TRUE(isPresent(root / "transactions" / "pending" / publication.transactionID));
        EXPECT_EQ(store->currentView(), published);
    }
    EXPECT_EQ(pendingNames().size(), rows.size());
}

// Every durable step of a prepared mutation goes through the store's
// barrier in the order a crash needs, and a directory whose entry the call
// has already made durable is not flushed into its parent again: the store
// root once for the directories the records go into, the new overlay's entry
// once, when it is made, and the new transaction's once, however many
// records go into each. The content store's flushes are its own
// and are left out here.
TEST_F(ProtectedViewStoreProjectionMutationTest, EachDurableStepOfAPreparedMutationIsFlushedOnceInOrder) {
    root = tree / "flushed-store";
    makeDirectory(root);
    const fs::path canonicalRoot = fs::canonical(root);
    auto flushed = std::make_shared<std::vector<std::string>>();
    auto configuration = admission::admissionConfiguration(root, clock, TrustedViewStoreLimits::canonicalVector());
    configuration.durabilityBarrier = trusted_durability::TrustedDurabilityBarrier(
        [flushed, canonicalRoot](int descriptor) {
            const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor));
            std::vector<std::string> parts;
            for (const auto& part : path.lexically_relative(canonicalRoot)) parts.push_back(part.string());
            // The store root, then each directory of the view history by its
            // role, and a temporary by the directory it is made in.
            static const std::vector<std::string> named = {"overlays", "routes", "views", "transactions"};
            std::string label;
            if (parts.size() == 1 && parts[0] == ".") {
                label = "root";
            } else if (!parts.empty() && parts[0].rfind("content-", 0) == 0) {
                label = "content";
            } else if (!parts.empty() && std::find(named.begin(), named.end(), parts[0]) != named.end()) {
                label = parts[0];
                if (parts.size() >= 2 && parts[0] == "overlays") label = "overlay";
                if (parts.size() >= 2 && parts[0] == "transactions") label = parts[1] == "pending" ? "pending" : "transaction";
                if ((parts[0] == "overlays" || parts[0] == "transactions") ? parts.size() == 3 : parts.size() == 2) {
                    label += "/tmp";
                }
            }
            if (!label.empty()) flushed->push_back(label);
            return ::fsync(descriptor);
        },
        [](int descriptor) { return ::fdatasync(descriptor); });
    const Store flushing(std::move(configuration));
    const auto first = admission::publishFirstView(flushing);
    const auto state = stateOf(flushing, first.viewHash);

    // The first content makes the content store's own directories; the
    // second mutation, on the first's candidate, finds them there.
    const auto earlier = flushing.prepareProjectionMutation(modifyOn(state, "r-earlier", idOf("a"), "changed"),
                                                            coordinateOf(first));
    const auto& earlierView = earlier.candidate.publication.newView;
    flushed->clear();
    static_cast<void>(flushing.prepareProjectionMutation(
        modifyOn(stateOf(flushing, earlierView.viewHash), "r-flushed", idOf("a"), "changed again"),
        coordinateOf(earlierView)));
    // The content comes first, with flushes of its own (the store root among
    // them when a shard directory is made); the history's steps begin with
    // the one flush of the root that makes the entries of "overlays",
    // "routes", "views" and "transactions" durable, right before the new
    // overlay is made.
    const auto made = std::find(flushed->begin(), flushed->end(), "overlay");
    ASSERT_NE(made, flushed->begin());
    EXPECT_EQ(*std::prev(made), "root");
    ASSERT_NE(std::prev(made), flushed->begin());
    EXPECT_EQ(*std::prev(made, 2), "content");
    const std::vector<std::string> steps(made, flushed->end());
    const std::vector<std::string> expected = {
        // The overlay directory is made and its entry flushed into "overlays".
        "overlay", "overlays",
        // Its log, checkpoint and seal, each durable before the next.
        "overlay/tmp", "overlay", "overlay/tmp", "overlay", "overlay/tmp", "overlay",
        // The route and the view.
        "routes/tmp", "routes", "views/tmp", "views",
        // The transaction directory, whose entry's flush makes that of
        // "pending" durable too, then its pending entry, record and
        // "PREPARED".
        "transaction", "transactions", "pending/tmp", "pending",
        "transaction/tmp", "transaction", "transaction/tmp", "transaction"};
    EXPECT_EQ(steps, expected);
}

// Mutations prepared one on the other's candidate chain their events.
TEST_F(ProtectedViewStoreProjectionMutationTest, AMutationOnACandidateAppendsToItsOverlay) {
    const auto first = prepare(createOn(base(), "r-1", idOf("x"), admissionRootID(), "x", 9), published);
    const auto onFirst = stateOf(*store, first.candidate.publication.newView.viewHash);
    const auto second = prepare(createOn(onFirst, "r-2", idOf("y"), idOf("x"), "y", 10),
                                first.candidate.publication.newView);
    EXPECT_EQ(second.eventSequence, 2u);
    const auto after = stateOf(*store, second.candidate.publication.newView.viewHash);
    ASSERT_EQ(after.events.size(), 2u);
    EXPECT_EQ(after.events[0].eventHash, first.eventHash);
    EXPECT_EQ(after.events[1].previousEventHash, std::optional(first.eventHash));
    EXPECT_EQ(after.nodes.at(idOf("y")).parentLogicalID, std::optional(idOf("x")));
    EXPECT_EQ(second.candidate.publication.oldViewHash, std::optional(first.candidate.publication.newView.viewHash));
}

// Each new overlay re-logs the events of its base: its log is every event's
// canonical line ended by a line feed, the base's lines first, byte for byte.
TEST_F(ProtectedViewStoreProjectionMutationTest, EachOverlayLogsEveryEventCanonicallyAfterItsBasesLines) {
    TrustedViewReceipt on = published;
    std::string previousLog;
    for (int step = 1; step <= 3; ++step) {
        const std::string parent = step == 1 ? admissionRootID() : idOf("d" + std::to_string(step - 1));
        const auto prepared = prepare(createOn(stateOf(*store, on.viewHash), "r-" + std::to_string(step),
                                               idOf("d" + std::to_string(step)), parent, "d", 10 + step),
                                      on);
        const auto& route = prepared.candidate.publication.newRoute;
        const std::string log = test_support::readFile(root / "overlays" / route.overlay.overlayID / "events.jsonl");
        std::string expected;
        for (const auto& event : stateOf(*store, prepared.candidate.publication.newView.viewHash).events) {
            expected += TrustedCanonical::encode(event) + "\n";
        }
        EXPECT_EQ(log, expected) << "step " << step;
        EXPECT_EQ(log.substr(0, previousLog.size()), previousLog) << "step " << step;
        EXPECT_EQ(route.overlay.operationCount, step);
        previousLog = log;
        on = prepared.candidate.publication.newView;
    }
}

// A chain of candidates, each prepared on the one before, of every kind,
// with a refused move between them and a fold: the tree each one leaves in
// the store object (built from the map of an earlier view where the store
// may change that one in place) is at every step the tree a full replay of
// the records builds, and the refusal is the one a fresh map would give.
TEST_F(ProtectedViewStoreProjectionMutationTest, AChainOfCandidatesKeepsTheTreesAFullReplayBuilds) {
    const std::string root = admissionRootID();
    const struct {
        const char* what;
        std::function<TrustedMutationRequest(const PublishedState&)> request;
        std::string expected;
    } steps[] = {
        {"create a directory", [&](const auto& s) { return createOn(s, "c-1", idOf("x"), idOf("docs"), "x", 9); }, "ok"},
        {"create a file", [&](const auto& s) { return createOn(s, "c-2", idOf("f"), idOf("x"), "f.txt", 10, "eff"); },
         "ok"},
        {"modify it", [&](const auto& s) { return modifyOn(s, "c-3", idOf("f"), "changed"); }, "ok"},
        {"move a directory below itself",
         [&](const auto& s) { return renameOn(s, "c-bad", idOf("docs"), idOf("x"), "docs"); },
         R"(conflict("rename cycle"))"},
        {"move the file", [&](const auto& s) { return renameOn(s, "c-4", idOf("f"), root, "f2.txt"); }, "ok"},
        {"delete a file", [&](const auto& s) { return admission::deleteRequest(s, "c-5", idOf("a")); }, "ok"},
        {"create after a fold", [&](const auto& s) { return createOn(s, "c-6", idOf("g"), root, "g.txt", 11, "g"); },
         "ok"},
        {"modify after the fold", [&](const auto& s) { return modifyOn(s, "c-7", idOf("f"), "again"); }, "ok"},
    };
    TrustedViewReceipt on = published;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto request = step.request(stateOf(*store, on.viewHash));
        std::optional<TrustedPreparedProjectionMutation> prepared;
        EXPECT_EQ(outcomeOf([&] { prepared = prepare(request, on); }), step.expected);
        if (!prepared) {
            continue;
        }
        on = prepared->candidate.publication.newView;
        const auto replayed = stateOf(*store, on.viewHash);
        EXPECT_EQ(Internals::materialize(*store, on.generationID, replayed.events, false), replayed.nodes);
    }
    EXPECT_NE(on.generationID, published.generationID);
    EXPECT_EQ(stateOf(*store, on.viewHash).nodes.count(idOf("a")), 0u);
}

// --- Replay ----------------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreProjectionMutationTest, AnIdenticalRetryReturnsTheFirstResultAndWritesNothing) {
    const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    const auto first = prepare(request, published);
    const auto before = snapshot(root);
    *clock += 1000;
    EXPECT_EQ(prepare(request, published), first);
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(ProtectedViewStoreProjectionMutationTest, TheSameRequestIDWithOtherContentIsAReplayMismatch) {
    const auto s = base();
    const auto request = createOn(s, "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    static_cast<void>(prepare(request, published));
    const auto before = snapshot(root);
    struct Row {
        const char* what;
        std::function<void(TrustedMutationRequest&)> change;
    };
    const std::vector<Row> rows = {
        {"name", [](TrustedMutationRequest& r) { r.name = "c.txt"; }},
        {"bytes", [](TrustedMutationRequest& r) { r.bytes = bytesOf("bees"); }},
        {"metadata", [](TrustedMutationRequest& r) { r.metadata->modifiedMilliseconds += 1; }},
        {"preconditions", [](TrustedMutationRequest& r) { r.preconditions.pop_back(); }},
        {"kind", [](TrustedMutationRequest& r) {
             r.kind = TrustedMutationKind::createDirectory;
             r.bytes.reset();
         }},
    };
    for (const auto& row : rows) {
        auto changed = request;
        row.change(changed);
        EXPECT_EQ(outcomeOfPreparing(changed), "requestReplayMismatch") << row.what;
    }
    EXPECT_EQ(snapshot(root), before);
}

// The base is compared before the transaction is looked up: a retry made
// against another view is refused as such, not replayed.
TEST_F(ProtectedViewStoreProjectionMutationTest, ABaseThatMovedIsRefusedBeforeTheReplayLookup) {
    const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    const auto first = prepare(request, published);
    const auto before = snapshot(root);

    auto otherView = request;
    otherView.expectedViewHash = first.candidate.publication.newView.viewHash;
    auto otherRoute = request;
    otherRoute.expectedRouteHash = first.candidate.publication.newRoute.routeHash;
    for (const auto& moved : {otherView, otherRoute}) {
        EXPECT_EQ(outcomeOfPreparing(moved), R"(conflict("projection base moved"))");
    }
    // The unchanged request on the candidate as base.
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(prepare(request, first.candidate.publication.newView)); }),
              R"(conflict("projection base moved"))");
    EXPECT_EQ(snapshot(root), before);
}

// A request's transaction decides what a call with its ID does: prepared
// and committed replay, aborted or being reclaimed are refused, and a
// transaction of another kind under the ID is another request.
TEST_F(ProtectedViewStoreProjectionMutationTest, TheTransactionStateDecidesWhatARetryGets) {
    struct Row {
        const char* marker;
        const char* outcome;
    };
    for (const Row row : {Row{"COMMITTED", "ok"}, Row{"ABORTED", "transactionAborted"},
                          Row{"RECLAIMING", "transactionAborted"}}) {
        SCOPED_TRACE(row.marker);
        open(TrustedViewStoreLimits::canonicalVector());
        const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
        const auto first = prepare(request, published);
        test_support::writeFile(root / "transactions" / first.candidate.publication.transactionID / row.marker,
                                row.marker, 0400);
        EXPECT_EQ(outcomeOfPreparing(request), row.outcome);
        if (std::string(row.outcome) == "ok") {
            EXPECT_EQ(prepare(request, published), first);
        }
    }

    open(TrustedViewStoreLimits::canonicalVector());
    static_cast<void>(store->prepareProjectionCandidate("r-1", coordinateOf(published), published.generationID));
    EXPECT_EQ(outcomeOfPreparing(createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee")),
              "requestReplayMismatch");
}

// The replay other preparations share answers from the transaction alone.
TEST_F(ProtectedViewStoreProjectionMutationTest, TheSharedReplayKnowsOnlyRequestsThatWerePrepared) {
    const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    const auto first = prepare(request, published);
    const std::string requestHash = Internals::readTransaction(*store, transactionIDOf("r-1")).requestHash;
    EXPECT_EQ(Internals::replayedPreparedProjectionMutation(*store, "r-1", requestHash), std::optional(first));
    EXPECT_EQ(Internals::replayedPreparedProjectionMutation(*store, "r-2", requestHash), std::nullopt);
    EXPECT_EQ(outcomeOf([&] {
                  static_cast<void>(Internals::replayedPreparedProjectionMutation(*store, "r-1", hashOf("other")));
              }),
              "requestReplayMismatch");
}

// --- Refusals ----------------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreProjectionMutationTest, EachMalformedFieldIsRefusedWithItsReasonBeforeAnyWrite) {
    const auto s = base();
    const auto valid = renameOn(s, "r-1", idOf("a"), admissionRootID(), "moved.txt");
    // Grapheme clusters, not code points, bound the request ID.
    const auto requestIDOf = [](int clusters) {
        std::string id;
        for (int i = 0; i < clusters; ++i) id += "e\xCC\x81";
        return id;
    };
    struct Row {
        const char* what;
        std::function<void(TrustedMutationRequest&)> change;
        std::string outcome;
    };
    const std::vector<Row> rows = {
        {"request id of 513 clusters", [&](TrustedMutationRequest& r) { r.requestID = requestIDOf(513); },
         R"(invalidInput("request id"))"},
        {"request id with trailing space", [](TrustedMutationRequest& r) { r.requestID = "r-1 "; },
         R"(invalidInput("request id"))"},
        {"upper-case logical id", [](TrustedMutationRequest& r) { r.logicalID = upperCased(r.logicalID); },
         R"(invalidInput("logical id"))"},
        {"upper-case parent", [](TrustedMutationRequest& r) { r.parentLogicalID = upperCased(*r.parentLogicalID); },
         R"(invalidInput("parent logical id"))"},
        {"name with a slash", [](TrustedMutationRequest& r) { r.name = "a/b"; }, R"(invalidInput("node name"))"},
        {"upper-case replaced id", [](TrustedMutationRequest& r) { r.replacedLogicalID = upperCased(idOf("z")); },
         R"(invalidInput("replaced logical id"))"},
        {"mode above 0777", [](TrustedMutationRequest& r) { r.metadata->mode = 01000; },
         R"(invalidInput("node metadata"))"},
        {"modified before created", [](TrustedMutationRequest& r) { r.metadata->modifiedMilliseconds = 999; },
         R"(invalidInput("node metadata"))"},
        {"upper-case precondition id",
         [](TrustedMutationRequest& r) { r.preconditions.push_back({upperCased(idOf("z")), std::nullopt}); },
         R"(invalidInput("precondition logical id"))"},
        {"upper-case precondition version",
         [](TrustedMutationRequest& r) { r.preconditions.push_back({idOf("z"), upperCased(hashOf("v"))}); },
         R"(invalidInput("precondition version"))"},
        {"duplicate precondition first",
         [](TrustedMutationRequest& r) { r.preconditions.insert(r.preconditions.begin(), r.preconditions[0]); },
         R"(invalidInput("duplicate precondition"))"},
        {"duplicate precondition last",
         [](TrustedMutationRequest& r) { r.preconditions.push_back(r.preconditions[0]); },
         R"(invalidInput("duplicate precondition"))"},
        {"no metadata", [](TrustedMutationRequest& r) { r.metadata.reset(); },
         R"(invalidInput("explicit node metadata"))"},
        {"name of 256 clusters", [&](TrustedMutationRequest& r) { r.name = requestIDOf(256); },
         R"(invalidInput("node name"))"},
        {"inode 1", [](TrustedMutationRequest& r) { r.metadata->inode = 1; }, R"(invalidInput("node metadata"))"},
        {"inode 2^53", [](TrustedMutationRequest& r) { r.metadata->inode = std::uint64_t{1} << 53; },
         R"(invalidInput("node metadata"))"},
        {"created before the epoch", [](TrustedMutationRequest& r) { r.metadata->createdMilliseconds = -1; },
         R"(invalidInput("node metadata"))"},
        {"modified after 2^53 - 1",
         [](TrustedMutationRequest& r) { r.metadata->modifiedMilliseconds = std::int64_t{1} << 53; },
         R"(invalidInput("node metadata"))"},
        // The first faulty field in request order wins.
        {"logical id before name",
         [](TrustedMutationRequest& r) {
             r.logicalID = upperCased(r.logicalID);
             r.name = "a/b";
         },
         R"(invalidInput("logical id"))"},
        {"name before metadata",
         [](TrustedMutationRequest& r) {
             r.name = "a/b";
             r.metadata->mode = 01000;
         },
         R"(invalidInput("node name"))"},
        {"metadata before the precondition count",
         [](TrustedMutationRequest& r) {
             r.metadata->inode = 1;
             r.preconditions.resize(1025, r.preconditions[0]);
         },
         R"(invalidInput("node metadata"))"},
        {"the precondition count before each precondition",
         [](TrustedMutationRequest& r) {
             r.preconditions.resize(1025, {upperCased(idOf("z")), std::nullopt});
         },
         R"(limitExceeded("mutation preconditions"))"},
        // Preconditions are checked in logical-ID order, not request order.
        {"preconditions checked after sorting",
         [](TrustedMutationRequest& r) {
             r.preconditions.insert(r.preconditions.begin(), {{upperCased(idOf("z")), std::nullopt},
                                                              {std::string(64, '0'), upperCased(hashOf("v"))}});
         },
         R"(invalidInput("precondition version"))"},
    };
    const auto before = snapshot(root);
    for (const auto& row : rows) {
        auto request = valid;
        row.change(request);
        EXPECT_EQ(outcomeOfPreparing(request), row.outcome) << row.what;
    }
    EXPECT_EQ(snapshot(root), before);

    // The longest request ID passes and names its transaction.
    auto longest = valid;
    longest.requestID = requestIDOf(512);
    EXPECT_EQ(prepare(longest, published).candidate.publication.transactionID, transactionIDOf(longest.requestID));
}

// The expected hashes are compared with the base before the request is
// normalised, so their own syntax is the normaliser's to refuse when it is
// called on its own.
TEST_F(ProtectedViewStoreProjectionMutationTest, UpperCaseExpectedHashesAreABaseThatMoved) {
    const auto valid = modifyOn(base(), "r-1", idOf("a"), "changed");
    auto view = valid;
    view.expectedViewHash = upperCased(view.expectedViewHash);
    auto route = valid;
    route.expectedRouteHash = upperCased(route.expectedRouteHash);
    EXPECT_EQ(outcomeOfPreparing(view), R"(conflict("projection base moved"))");
    EXPECT_EQ(outcomeOfPreparing(route), R"(conflict("projection base moved"))");
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(Internals::normalizeMutationRequest(*store, view)); }),
              R"(invalidInput("expected view hash"))");
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(Internals::normalizeMutationRequest(*store, route)); }),
              R"(invalidInput("expected route hash"))");
}

TEST_F(ProtectedViewStoreProjectionMutationTest, ContentAndPreconditionsAreBoundedByTheStoreLimits) {
    {
        const auto before = snapshot(root);
        auto over = modifyOn(base(), "r-over", idOf("a"), "");
        over.bytes = Bytes(static_cast<std::size_t>(store->limits().maximumObjectBytes) + 1, 0);
        EXPECT_EQ(outcomeOfPreparing(over), R"(limitExceeded("object bytes"))");
        EXPECT_EQ(snapshot(root), before);
        // Content of exactly the limit passes the normaliser.
        over.bytes->pop_back();
        EXPECT_EQ(outcomeOf([&] { static_cast<void>(Internals::normalizeMutationRequest(*store, over)); }), "ok");
    }

    auto limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumGenerationEntries = 4;
    open(limits);
    const auto s = base();
    // The file's own pin and absence pins of items that do not exist.
    const auto withPins = [&](const std::string& requestID, int absent) {
        auto request = modifyOn(s, requestID, idOf("a"), "changed");
        for (int i = 0; i < absent; ++i) request.preconditions.push_back({idOf("absent-" + std::to_string(i)), {}});
        return request;
    };
    EXPECT_EQ(outcomeOfPreparing(withPins("r-five", 4)), R"(limitExceeded("mutation preconditions"))");
    EXPECT_EQ(outcomeOfPreparing(withPins("r-four", 3)), "ok");
}

TEST_F(ProtectedViewStoreProjectionMutationTest, AStoreWithoutRoomForATransactionRefusesBeforeWriting) {
    auto limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumRecoveryTransactions = 1;
    open(limits);
    const auto s = base();
    static_cast<void>(prepare(createOn(s, "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee"), published));
    const auto before = snapshot(root);
    EXPECT_EQ(outcomeOfPreparing(createOn(s, "r-2", idOf("c"), idOf("docs"), "c.txt", 10, "sea")),
              R"(limitExceeded("pending transactions"))");
    EXPECT_EQ(snapshot(root), before);
}

// An open genesis import refuses every preparation before its base or its
// request is looked at.
TEST_F(ProtectedViewStoreProjectionMutationTest, APendingGenesisImportRefusesEveryPreparation) {
    namespace genesis = protected_view_store_genesis_import_test_support;
    makeDirectory(tree / "staging");
    const fs::path genesisRoot = tree / "genesis";
    makeDirectory(genesisRoot);
    const Store genesisStore(genesis::genesisConfiguration(genesisRoot));
    static_cast<void>(genesis::claimImport(genesisStore));
    ASSERT_TRUE(Internals::validatedGenesisImportIsPending(genesisStore));
    const auto before = snapshot(genesisRoot);
    const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    EXPECT_EQ(outcomeOf([&] {
                  static_cast<void>(genesisStore.prepareProjectionMutation(request, coordinateOf(published)));
              }),
              R"(conflict("genesis import is pending"))");
    EXPECT_EQ(snapshot(genesisRoot), before);
}

// --- Fold ----------------------------------------------------------------------------------------------

// The mutation on an overlay at the threshold first writes the base's tree
// as a generation of its own and starts an empty overlay on it.
TEST_F(ProtectedViewStoreProjectionMutationTest, AFullOverlayIsFoldedIntoAGenerationBeforeTheNextEvent) {
    for (const std::int64_t operations : {std::int64_t{1}, std::int64_t{3}}) {
        SCOPED_TRACE(operations);
        auto limits = TrustedViewStoreLimits::canonicalVector();
        limits.maximumOverlayOperations = operations;
        open(limits);
        TrustedViewReceipt on = published;
        for (std::int64_t index = 1; index <= operations + 1; ++index) {
            const auto before = stateOf(*store, on.viewHash);
            const std::string label = "d" + std::to_string(index);
            const auto prepared = prepare(
                createOn(before, "r-" + label, idOf(label), admissionRootID(), label,
                         static_cast<std::uint64_t>(10 + index)),
                on);
            const auto after = stateOf(*store, prepared.candidate.publication.newView.viewHash);
            EXPECT_EQ(after.nodes.size(), before.nodes.size() + 1);
            if (index <= operations) {
                EXPECT_EQ(prepared.eventSequence, static_cast<std::uint64_t>(index));
                EXPECT_EQ(after.view.generationID, published.generationID);
            } else {
                EXPECT_EQ(prepared.eventSequence, 1u);
                ASSERT_EQ(after.events.size(), 1u);
                EXPECT_EQ(after.events[0].previousEventHash, std::nullopt);
                EXPECT_NE(after.view.generationID, published.generationID);
                EXPECT_EQ(after.view.parentViewHash, std::optional(before.view.viewHash));
                const auto generation = TrustedCanonical::decode<TrustedGenerationReceipt>(
                    test_support::readFile(root / "generations" / after.view.generationID / "receipt.json"));
                EXPECT_EQ(generation.sourceRef, "trusted-overlay-fold/" + before.view.viewHash);
                EXPECT_EQ(generation.sourceEpoch, operations);
                EXPECT_EQ(generation.semanticCommitID, before.view.viewHash);
                EXPECT_EQ(Internals::materialize(*store, after.view.generationID, {}, true), before.nodes);
            }
            on = prepared.candidate.publication.newView;
        }
    }
}

// --- What the calls after a preparation take from it ------------------------------------------------

// The calls after a preparation take the overlays and the generation it
// wrote and proved without hashing them again only while the bytes they read
// now are the bytes proved: a file of the candidate or of its base changed on
// disk in between, its times put back, is refused by the next call exactly as
// a store object that never met the store refuses it.
TEST_F(ProtectedViewStoreProjectionMutationTest, ACandidateChangedBetweenItsCallsIsRefusedAsAFreshStoreRefusesIt) {
    enum class Call { admit, finalize, reclaim };
    enum class File { candidateLog, baseLog, candidateManifest };
    const auto inPlace = [](const fs::path& path) { protected_view_store_test_support::rewriteInPlace(path); };
    const auto renamed = [](const fs::path& path) { protected_view_store_test_support::replaceByRename(path); };
    const struct {
        const char* name;
        File file;
        Call call;
        std::function<void(const fs::path&)> change;
    } rows[] = {
        {"candidate's log rewritten before admission", File::candidateLog, Call::admit, inPlace},
        {"candidate's log renamed over before admission", File::candidateLog, Call::admit, renamed},
        {"base's log rewritten before admission", File::baseLog, Call::admit, inPlace},
        {"candidate's log rewritten before the decision", File::candidateLog, Call::finalize, inPlace},
        {"base's log renamed over before the decision", File::baseLog, Call::finalize, renamed},
        {"candidate's log rewritten before reclamation", File::candidateLog, Call::reclaim, inPlace},
        {"candidate's log renamed over before reclamation", File::candidateLog, Call::reclaim, renamed},
        {"folded manifest rewritten before admission", File::candidateManifest, Call::admit, inPlace},
        {"folded manifest renamed over before the decision", File::candidateManifest, Call::finalize, renamed},
        {"folded manifest rewritten before reclamation", File::candidateManifest, Call::reclaim, inPlace},
    };
    // The authority's decision committing `prepared`, made on `on`.
    const auto decisionOn = [](const TrustedPreparedProjectionMutation& prepared, const TrustedViewReceipt& on,
                               std::int64_t sequence) {
        const std::string number = std::to_string(sequence);
        return TrustedProjectionAuthorityDecision{"decision-" + number,
                                                  sequence,
                                                  hashOf("receipt " + number),
                                                  prepared.candidate.publication.transactionID,
                                                  prepared.candidate.candidateDigest,
                                                  coordinateOf(on),
                                                  coordinateOf(prepared.candidate.publication.newView),
                                                  TrustedProjectionAuthorityOutcome::committed};
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto limits = TrustedViewStoreLimits::canonicalVector();
        if (row.file == File::candidateManifest) {
            // The second candidate folds its base's one event into a generation.
            limits.maximumOverlayOperations = 1;
        }
        open(limits);
        const auto first = prepare(modifyOn(base(), "r-1", idOf("a"), "one"), published);
        const TrustedViewReceipt firstView = first.candidate.publication.newView;
        const auto firstDecision = decisionOn(first, published, 10);
        static_cast<void>(store->verifyPreparedProjection(first.candidate.publication.transactionID,
                                                          first.candidate.candidateDigest, coordinateOf(published),
                                                          coordinateOf(firstView)));
        static_cast<void>(store->finalizeProjection(firstDecision));
        store->reclaimFinalizedProjection(first.candidate.publication.transactionID, first.candidate.candidateDigest);

        const auto second = prepare(modifyOn(stateOf(*store, firstView.viewHash), "r-2", idOf("a"), "two"), firstView);
        const auto& candidate = second.candidate;
        const auto decision = decisionOn(second, firstView, 11);
        const auto call = [&](const Store& on) {
            switch (row.call) {
                case Call::admit:
                    static_cast<void>(on.verifyPreparedProjection(candidate.publication.transactionID,
                                                                  candidate.candidateDigest, coordinateOf(firstView),
                                                                  coordinateOf(candidate.publication.newView)));
                    break;
                case Call::finalize:
                    static_cast<void>(on.finalizeProjection(decision));
                    break;
                case Call::reclaim:
                    on.reclaimFinalizedProjection(candidate.publication.transactionID, candidate.candidateDigest);
                    break;
            }
        };
        if (row.call == Call::reclaim) {
            // Admitted and committed before the change: only its reclamation is left.
            static_cast<void>(store->verifyPreparedProjection(candidate.publication.transactionID,
                                                              candidate.candidateDigest, coordinateOf(firstView),
                                                              coordinateOf(candidate.publication.newView)));
            static_cast<void>(store->finalizeProjection(decision));
        }
        if (row.file == File::candidateManifest) {
            ASSERT_NE(candidate.publication.newView.generationID, firstView.generationID);
        }
        const fs::path file =
            row.file == File::candidateManifest
                ? root / "generations" / candidate.publication.newView.generationID / "manifest.json"
                : root / "overlays" /
                      (row.file == File::candidateLog ? candidate : first.candidate).publication.newRoute.overlay.overlayID /
                      "events.jsonl";
        row.change(file);

        const std::string refusal = outcomeOf([&] { call(*store); });
        EXPECT_NE(refusal, "ok");
        EXPECT_EQ(outcomeOf([&] { call(*store); }), refusal);
        EXPECT_EQ(outcomeOf([&] {
                      const Store fresh(admission::admissionConfiguration(root, clock, limits));
                      call(fresh);
                  }),
                  refusal);
    }
}

// --- Admission of candidates on candidates ----------------------------------------------------------------

// A candidate's overlay carries its expected view's events and more: the
// files those added events create or change are proved, however many
// events there are, and no other file. A rename and a directory prove
// nothing; an expected view several candidates back proves every change
// since; an expected view that is not on the candidate's road proves every
// file whose reference differs, as before.
TEST_F(ProtectedViewStoreProjectionMutationTest, AdmissionProvesTheFilesEveryEventSinceTheExpectedViewChanges) {
    const std::string rootID = admissionRootID();
    const std::function<TrustedMutationRequest(const PublishedState&)> steps[] = {
        [&](const PublishedState& s) { return createOn(s, "d-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee"); },
        [&](const PublishedState& s) { return modifyOn(s, "d-2", idOf("a"), "changed"); },
        [&](const PublishedState& s) { return renameOn(s, "d-3", idOf("b"), rootID, "b2.txt"); },
        [&](const PublishedState& s) { return createOn(s, "d-4", idOf("x"), rootID, "x", 10); },
        [&](const PublishedState& s) { return modifyOn(s, "d-5", idOf("b"), "bee again"); },
    };
    // views[0] is the published view (a.txt), views[n] the candidate of step
    // n; views[6] a sibling of views[2] on views[1] that changes b.txt instead.
    std::vector<TrustedViewReceipt> views = {published};
    for (const auto& step : steps) {
        views.push_back(
            prepare(step(stateOf(*store, views.back().viewHash)), views.back()).candidate.publication.newView);
    }
    views.push_back(prepare(modifyOn(stateOf(*store, views[1].viewHash), "d-6", idOf("b"), "bee elsewhere"), views[1])
                        .candidate.publication.newView);
    const struct {
        std::optional<std::size_t> old;
        std::size_t now;
        std::int64_t proved;
    } rows[] = {
        {std::nullopt, 0, 1}, {0, 1, 1}, {1, 2, 1}, {2, 3, 0}, {3, 4, 0}, {4, 5, 1},
        {0, 2, 2},            {0, 3, 2}, {0, 5, 2}, {1, 5, 2}, {2, 5, 1}, {3, 5, 1},
        {5, 5, 0},            {5, 0, 1}, {3, 1, 1}, {std::nullopt, 5, 2},
        {1, 6, 1},            {6, 2, 2}, {6, 3, 2}, {2, 6, 2},
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& row : rows) {
            SCOPED_TRACE(::testing::Message() << "pass " << pass << ", " << (row.old ? std::to_string(*row.old) : "none")
                                            << " to " << row.now);
            const std::optional<Coordinate> old =
                row.old ? std::optional(coordinateOf(views[*row.old])) : std::nullopt;
            EXPECT_EQ(Internals::verifyProjectionDeltaLocked(*store, old, coordinateOf(views[row.now])).verifiedObjectCount,
                      row.proved);
        }
    }
}

// A file of the expected view without its content reference (a tree an
// older build wrote) refuses every candidate on that view and on its
// candidates, however little each changes and however often it is
// admitted: a view refused is never taken as one whose files all carry
// their references, nor is it taken so once a candidate on it that mends
// the file has been admitted.
TEST_F(ProtectedViewStoreProjectionMutationTest, AFileWithoutItsContentReferenceRefusesEveryCandidateAfterIt) {
    using Entry = TrustedGenerationEntryInput;
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf("two files");
    input.entries = {Entry::directory(admissionRootID(), std::nullopt, "", meta(2)),
                     Entry::directory(idOf("docs"), admissionRootID(), "docs", meta(3)),
                     Entry::file(idOf("a"), idOf("docs"), "a.txt", bytesOf("hello"), meta(4, 0644)),
                     Entry::file(idOf("b"), idOf("docs"), "b.txt", bytesOf("bee"), meta(5, 0644))};
    const auto sound = store->prepareGeneration(input).generationID;
    auto manifest = TrustedCanonical::decode<TrustedGenerationManifest>(
        test_support::readFile(root / "generations" / sound / "manifest.json"));
    manifest.semanticCommitID = hashOf("a.txt without its reference");
    for (auto& node : manifest.nodes) {
        if (node.logicalID == idOf("a")) node.contentReference.reset();
    }
    manifest.inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(manifest.nodes);
    const auto generation = protected_view_store_test_support::sealGenerationByHand(root, admissionCheckout(), manifest);
    const auto route = Internals::buildOverlayRoute(*store, generation, {});
    const TrustedViewReceipt older = Internals::persistView(*store, generation, route);

    // Two candidates in a row, each changing b.txt only.
    const auto first = prepare(modifyOn(stateOf(*store, older.viewHash), "m-1", idOf("b"), "bee 1"), older);
    const TrustedViewReceipt& firstView = first.candidate.publication.newView;
    const auto second = prepare(modifyOn(stateOf(*store, firstView.viewHash), "m-2", idOf("b"), "bee 2"), firstView);
    const TrustedViewReceipt& secondView = second.candidate.publication.newView;

    // A candidate that gives a.txt its content anew leaves a map whose files
    // all carry their references, and is admitted; the expected view's map
    // still lacks one, so the candidates above stay refused after it.
    const auto mended = prepare(modifyOn(stateOf(*store, older.viewHash), "m-3", idOf("a"), "hello again"), older);
    const TrustedViewReceipt& mendedView = mended.candidate.publication.newView;

    const std::string refusal = R"(corruptStore("chunked content migration incomplete"))";
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(::testing::Message() << "pass " << pass);
        EXPECT_EQ(store->verifyPreparedProjection(mended.candidate.publication.transactionID,
                                                  mended.candidate.candidateDigest, coordinateOf(older),
                                                  coordinateOf(mendedView))
                      .verifiedObjectCount,
                  1);
        EXPECT_EQ(outcomeOf([&] {
                      store->verifyPreparedProjection(first.candidate.publication.transactionID,
                                                      first.candidate.candidateDigest, coordinateOf(older),
                                                      coordinateOf(firstView));
                  }),
                  refusal);
        EXPECT_EQ(outcomeOf([&] {
                      store->verifyPreparedProjection(second.candidate.publication.transactionID,
                                                      second.candidate.candidateDigest, coordinateOf(firstView),
                                                      coordinateOf(secondView));
                  }),
                  refusal);
        EXPECT_EQ(outcomeOf([&] {
                      Internals::verifyProjectionDeltaLocked(*store, coordinateOf(older), coordinateOf(secondView));
                  }),
                  refusal);
        EXPECT_EQ(outcomeOf([&] { Internals::verifyProjectionDeltaLocked(*store, std::nullopt, coordinateOf(secondView)); }),
                  refusal);
    }
}

// --- Interrupted preparation ----------------------------------------------------------------------------

// A preparation stopped once the pending entry is durable leaves an
// unprepared transaction: its request is refused until the transaction is
// removed, after which it prepares anew.
TEST_F(ProtectedViewStoreProjectionMutationTest, AnUnpreparedTransactionRefusesItsRequestUntilRemoved) {
    bool armed = true;
    open(TrustedViewStoreLimits::canonicalVector(), [&armed](Failpoint point) {
        if (armed && point == Failpoint::afterPendingTransactionDurable) throw TrustedViewStoreError::injectedFault(point);
    });
    const auto request = createOn(base(), "r-1", idOf("b"), idOf("docs"), "b.txt", 9, "bee");
    EXPECT_EQ(outcomeOfPreparing(request), "injectedFault(afterPendingTransactionDurable)");
    armed = false;
    const std::string transactionID = transactionIDOf("r-1");
    EXPECT_TRUE(isPresent(root / "transactions" / "pending" / transactionID));
    EXPECT_EQ(outcomeOfPreparing(request), R"(corruptStore("transaction is not prepared"))");

    Internals::cleanupUnpreparedTransaction(*store, transactionID);
    EXPECT_FALSE(isPresent(root / "transactions" / transactionID));
    const auto prepared = prepare(request, published);
    EXPECT_EQ(prepared.candidate.publication.transactionID, transactionID);
    EXPECT_EQ(prepare(request, published), prepared);
    EXPECT_EQ(store->currentView(), published);
}

}  // namespace orvel::trusted_core::protected_view_store_projection_mutation_tests
