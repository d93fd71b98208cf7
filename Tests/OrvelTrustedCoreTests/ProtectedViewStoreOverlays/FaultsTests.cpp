// Faults while writing: an injected error ends the writer where it is
// thrown, and a crash at any step leaves nothing readable half written.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreOverlays/ProtectedViewStoreOverlaysTesting.hpp"

namespace orvel::trusted_core::protected_view_store_overlays_tests {

// An error the fault injector throws ends the writer there and reaches the
// caller unchanged; nothing after that point is written.
TEST_F(ProtectedViewStoreOverlaysTest, AnInjectedFaultEndsTheWriterWithTheInjectorsError) {
    const struct {
        Failpoint point;
        int occurrence;  // counted from 0 among the calls at `point`
        std::vector<std::string> overlayEntries;
    } cases[] = {
        {Failpoint::beforeImmutableWrite, 0, {}},
        {Failpoint::afterOverlayWALDurable, 0, {"events.jsonl"}},
        {Failpoint::beforeImmutableWrite, 1, {"events.jsonl"}},
        {Failpoint::afterOverlayCheckpointDurable, 0, {"SEALED", "checkpoint.json", "events.jsonl"}},
        {Failpoint::beforeImmutableWrite, 2, {"SEALED", "checkpoint.json", "events.jsonl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.point)) + " #" + std::to_string(c.occurrence));
        bool armed = false;
        int seen = 0;
        auto faulting = configuration(root());
        faulting.faultInjector = [&](Failpoint point) {
            if (armed && point == c.point && seen++ == c.occurrence) throw TrustedViewStoreError::injectedFault(point);
        };
        const Store faulted(faulting);
        const auto overlaysBefore = test_support::namesIn(overlays());
        const auto routesBefore = test_support::namesIn(root() / "routes");
        armed = true;
        EXPECT_EQ(outcomeOf([&] { Internals::buildOverlayRoute(faulted, generationID, chainOf(2)); }),
                  "injectedFault(" + std::string(rawValue(c.point)) + ")");
        EXPECT_EQ(test_support::namesIn(root() / "routes"), routesBefore);
        const auto overlaysAfter = test_support::namesIn(overlays());
        ASSERT_EQ(overlaysAfter.size(), overlaysBefore.size() + 1);
        for (const auto& name : overlaysAfter) {
            if (std::find(overlaysBefore.begin(), overlaysBefore.end(), name) == overlaysBefore.end()) {
                EXPECT_EQ(test_support::namesIn(overlays() / name), c.overlayEntries);
            }
        }
    }
}

// A crash at any step of writing an overlay, its route or a view leaves only
// files nothing refers to: the reopened store shows no view, every route it
// has reads back whole, and opening again changes nothing.
TEST_F(ProtectedViewStoreOverlaysTest, ACrashWhileWritingLeavesNothingReadableHalfWritten) {
    const struct {
        const char* name;
        Failpoint point;
        int occurrence;  // counted from 0 among the calls at `point`
    } cases[] = {
        {"before the event log", Failpoint::beforeImmutableWrite, 0},
        {"after the event log", Failpoint::afterOverlayWALDurable, 0},
        {"before the checkpoint", Failpoint::beforeImmutableWrite, 1},
        {"after the seal", Failpoint::afterOverlayCheckpointDurable, 0},
        {"before the route", Failpoint::beforeImmutableWrite, 2},
        {"before the view", Failpoint::beforeImmutableWrite, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path storeRoot = tree / (std::string("crash-") + std::to_string(&c - cases));
        makeDirectory(storeRoot);
        std::string base;
        {
            const Store parent(configuration(storeRoot));
            base = parent.prepareGeneration(generationInput()).generationID;
        }
        const int status = test_support::runInCrashingChild([&] {
            bool armed = false;
            int seen = 0;
            auto crashing = configuration(storeRoot);
            crashing.faultInjector = [&](Failpoint point) {
                if (armed && point == c.point && seen++ == c.occurrence) ::_exit(test_support::kCrashedStatus);
            };
            const Store store(crashing);
            armed = true;
            const auto route = Internals::buildOverlayRoute(store, base, chainOf(2));
            Internals::persistView(store, base, route);
        });
        ASSERT_EQ(status, test_support::kCrashedStatus);

        const Store reopened(configuration(storeRoot));
        EXPECT_TRUE(test_support::namesIn(storeRoot / "views").empty());
        for (const auto& name : test_support::namesIn(storeRoot / "routes")) {
            const std::string hash = name.substr(0, name.size() - std::string(".json").size());
            EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(reopened, hash); }), "ok") << name;
        }
        // An overlay left behind is refused whole or not at all by a reader
        // that meets it: unsealed, or sealed with all three files.
        for (const auto& name : test_support::namesIn(storeRoot / "overlays")) {
            const auto entries = test_support::namesIn(storeRoot / "overlays" / name);
            const bool sealed = std::find(entries.begin(), entries.end(), "SEALED") != entries.end();
            EXPECT_TRUE(!sealed || entries.size() == 3u) << name;
        }
        EXPECT_TRUE(temporariesBelow(storeRoot).empty());
        const auto afterFirst = snapshot(storeRoot);
        { const Store again(configuration(storeRoot)); }
        EXPECT_EQ(snapshot(storeRoot), afterFirst);

        // Writing again builds a new overlay and a readable view.
        const auto route = Internals::buildOverlayRoute(reopened, base, chainOf(2));
        const auto receipt = Internals::persistView(reopened, base, route);
        EXPECT_EQ(outcomeOf([&] { reopened.verifyProjection({receipt.viewHash, base, route.routeHash}); }), "ok");
    }
}

}  // namespace orvel::trusted_core::protected_view_store_overlays_tests
