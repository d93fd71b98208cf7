// Verifying a projection over an overlay: the files of the view counted, and
// within one call each generation, route and overlay proved once, an
// overlay repeating an earlier one's lines included.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreOverlays/ProtectedViewStoreOverlaysTesting.hpp"

namespace orvel::trusted_core::protected_view_store_overlays_tests {

TEST_F(ProtectedViewStoreOverlaysTest, ProjectionVerificationCountsTheFilesOfTheView) {
    const auto empty = store->prepareGeneration(generationInput(false, "empty")).generationID;
    const auto bareRoute = Internals::buildOverlayRoute(*store, empty, chainOf(2));
    const auto bare = Internals::persistView(*store, empty, bareRoute);
    const TrustedProjectionViewCoordinate bareCoordinate{bare.viewHash, empty, bareRoute.routeHash};
    const auto bareReceipt = store->verifyProjection(bareCoordinate);
    EXPECT_EQ(bareReceipt.view, bareCoordinate);
    EXPECT_EQ(bareReceipt.overlayCheckpointHash, bareRoute.overlay.checkpointHash);
    EXPECT_EQ(bareReceipt.verifiedObjectCount, 0);

    const auto route = build(chainOf(3));
    const auto receipt = view(route);
    const TrustedProjectionViewCoordinate coordinate{receipt.viewHash, generationID, route.routeHash};
    EXPECT_EQ(store->verifyProjection(coordinate).verifiedObjectCount, 1);
    EXPECT_EQ(store->verifyProjectionStructure(coordinate).verifiedObjectCount, 0);

    const struct {
        const char* name;
        TrustedProjectionViewCoordinate coordinate;
        std::string expected;
    } cases[] = {
        {"another generation", {receipt.viewHash, empty, route.routeHash},
         "corruptStore(\"projection generation binding\")"},
        {"another route", {receipt.viewHash, generationID, bareRoute.routeHash},
         "corruptStore(\"projection route binding\")"},
        {"a bad view hash", {"x", generationID, route.routeHash}, "invalidInput(\"projection view hash\")"},
        {"a bad generation id", {receipt.viewHash, std::string(64, 'A'), route.routeHash},
         "invalidInput(\"projection generation id\")"},
        {"a bad route hash", {receipt.viewHash, generationID, route.routeHash.substr(1)},
         "invalidInput(\"projection route hash\")"},
        {"all three bad, the view hash first", {"", "", ""}, "invalidInput(\"projection view hash\")"},
        {"generation and route bad, the generation first", {receipt.viewHash, "", ""},
         "invalidInput(\"projection generation id\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf([&] { store->verifyProjection(c.coordinate); }), c.expected);
    }

    // A file whose content went missing is found by the full check only.
    for (const auto& entry : fs::recursive_directory_iterator(root() / "content-chunks-v2")) {
        if (entry.is_regular_file()) {
            ::chmod(entry.path().parent_path().c_str(), 0700);
            fs::remove(entry.path());
        }
    }
    EXPECT_EQ(outcomeOf([&] { store->verifyProjectionStructure(coordinate); }), "ok");
    EXPECT_NE(outcomeOf([&] { store->verifyProjection(coordinate); }), "ok");
}

// Within one locked call a generation, an overlay, a route and a view are
// read and checked once: once proved, later damage is not seen again by the
// same call, while a new call sees it.
TEST_F(ProtectedViewStoreOverlaysTest, OneCallVerifiesEachGenerationRouteAndOverlayOnce) {
    const auto route = build(chainOf(2));
    const auto first = view(route);
    const auto second = view(route, first.viewHash);
    const auto third = view(route, second.viewHash);

    Internals::VerifiedHistory verified;
    EXPECT_EQ(Internals::readAndVerifyView(*store, first.viewHash, verified), first);
    EXPECT_EQ(verified.generations.find(generationID, false) != nullptr, true);
    EXPECT_EQ(verified.routes.size(), 1u);
    EXPECT_EQ(verified.overlays.size(), 1u);

    // Damage the shared generation, route and overlay.
    replaceFile(root() / "generations" / generationID / "SEALED", "broken");
    replaceFile(overlayDirectory(route) / "events.jsonl", "damaged\n");
    replaceFile(routeFile(route.routeHash), "{}");

    EXPECT_EQ(Internals::readAndVerifyView(*store, second.viewHash, verified), second);
    EXPECT_TRUE(Internals::viewIsAncestor(*store, first.viewHash, third.viewHash, verified));
    EXPECT_EQ(verified.views.size(), 3u);
    EXPECT_NE(outcomeOf([&] { Internals::readAndVerifyView(*store, second.viewHash); }), "ok");
}

// An overlay that repeats the lines of one read before in the same call
// takes those events from it, and is still refused for whatever of its own
// log is wrong: a changed event after the repeated ones, a repeated line at
// another place, a repeated line after a changed one.
TEST_F(ProtectedViewStoreOverlaysTest, AnOverlayRepeatingAnEarlierOnesLinesIsProvedLikeOneReadAlone) {
    const auto events = chainOf(4);
    const auto shorter = build(Events(events.begin(), events.begin() + 2));
    const auto longer = build(events);
    // The checkpoint a crafted route names, read without proving it.
    const auto checkpointOf = [&](const std::string& routeHash) {
        return TrustedCanonical::decode<TrustedOverlayRouteReceipt>(test_support::readFile(routeFile(routeHash)))
            .overlay;
    };

    Internals::VerifiedHistory verified;
    ASSERT_EQ(Internals::readAndVerifyOverlay(*store, shorter.overlay, verified), Events(events.begin(), events.begin() + 2));
    EXPECT_EQ(Internals::readAndVerifyOverlay(*store, longer.overlay, verified), events);

    auto wrongHash = events;
    wrongHash[2].eventHash = hashOf("not the event");
    auto movedLine = events;
    std::swap(movedLine[0], movedLine[1]);
    auto changedFirst = events;
    changedFirst[0].requestHash = hashOf("another request");
    const std::vector<std::pair<Events, std::string>> cases{
        {wrongHash, "corruptStore(\"overlay event chain\")"},
        {movedLine, "corruptStore(\"overlay event chain\")"},
        {changedFirst, "corruptStore(\"overlay event chain\")"},
    };
    for (const auto& [crafted, expected] : cases) {
        const std::string routeHash = craftRoute(logOf(crafted), 4, crafted.back().eventHash);
        Internals::VerifiedHistory history;
        ASSERT_EQ(Internals::readAndVerifyOverlay(*store, longer.overlay, history), events);
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyOverlay(*store, checkpointOf(routeHash), history); }),
                  expected);
        // The same as the log read alone.
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyOverlay(*store, checkpointOf(routeHash)); }), expected);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_overlays_tests
