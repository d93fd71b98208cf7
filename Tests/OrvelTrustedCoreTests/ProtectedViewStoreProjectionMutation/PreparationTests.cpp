// Preparing a projection mutation: each kind prepared as a candidate on the
// base without publishing, every durable step flushed once in order, and
// candidates chained on candidates, their logs and their trees.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreProjectionMutation/ProtectedViewStoreProjectionMutationTesting.hpp"

namespace orvel::trusted_core::protected_view_store_projection_mutation_tests {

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

}  // namespace orvel::trusted_core::protected_view_store_projection_mutation_tests
