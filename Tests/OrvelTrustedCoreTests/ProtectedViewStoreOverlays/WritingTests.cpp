// Writing an overlay and its route: what an empty overlay is on disk, every
// step made durable through the store's barrier, the operation limit and
// the read bound checked before anything is written, and a broken chain,
// a wrong event hash or the same events built twice.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreOverlays/ProtectedViewStoreOverlaysTesting.hpp"

namespace orvel::trusted_core::protected_view_store_overlays_tests {

// With no events the writer still makes a complete overlay: a sealed directory, a checkpoint and a
// route. Count and epoch are both 0, and the final event hash is absent rather than an empty
// string.
TEST_F(ProtectedViewStoreOverlaysTest, AnOverlayWithoutEventsIsAnEmptyLogDigestedAsNoBytes) {
    const auto route = build({});
    const auto& checkpoint = route.overlay;
    EXPECT_EQ(checkpoint.operationCount, 0);
    EXPECT_EQ(checkpoint.epoch, 0);
    EXPECT_FALSE(checkpoint.finalEventHash.has_value());
    EXPECT_EQ(checkpoint.operationsDigest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(checkpoint.baseGenerationID, generationID);
    EXPECT_TRUE(trusted_durability::TrustedCanonicalUUID::isExactLowercase(checkpoint.overlayID));

    const fs::path directory = overlayDirectory(route);
    // The comparison depends on order. In byte order an upper-case S comes before a lower-case c
    // or e, which puts SEALED first.
    EXPECT_EQ(test_support::namesIn(directory),
              (std::vector<std::string>{"SEALED", "checkpoint.json", "events.jsonl"}));
    EXPECT_EQ(test_support::permissionsOf(directory), 0700u);
    for (const char* name : {"SEALED", "checkpoint.json", "events.jsonl"}) {
        EXPECT_EQ(test_support::permissionsOf(directory / name), 0400u) << name;
    }
    EXPECT_EQ(test_support::readFile(directory / "events.jsonl"), "");
    EXPECT_EQ(test_support::readFile(directory / "SEALED"), "SEALED");
    EXPECT_EQ(TrustedCanonical::decode<TrustedOverlayCheckpointReceipt>(
                  test_support::readFile(directory / "checkpoint.json")),
              checkpoint);
    // The route file must equal the canonical encoding byte for byte, so even a trailing line feed
    // would fail here. The checkpoint above is compared as a decoded value.
    EXPECT_EQ(test_support::readFile(routeFile(route.routeHash)), TrustedCanonical::encode(route));
    EXPECT_EQ(test_support::permissionsOf(routeFile(route.routeHash)), 0400u);
    EXPECT_EQ(route.checkoutID, kCheckout);

    EXPECT_TRUE(Internals::readAndVerifyOverlay(*store, checkpoint).empty());
    EXPECT_EQ(Internals::readAndVerifyRoute(*store, route.routeHash), route);
    // The view of an empty overlay is the generation itself.
    const auto receipt = view(route);
    const auto nodes = Internals::materialize(*store, generationID, {}, true);
    EXPECT_EQ(nodes.size(), 3u);
    // Three nodes but one verified object: the root and "docs" are directories, and "docs/a.txt"
    // is the one file with content to check.
    EXPECT_EQ(store->verifyProjection({receipt.viewHash, generationID, route.routeHash}).verifiedObjectCount, 1);
}

// Every file of an overlay, its route and its view, and the directories
// holding them, are made durable through the barrier the store was built
// with, the overlay's seal included.
TEST_F(ProtectedViewStoreOverlaysTest, EveryStepOfWritingAViewSyncsThroughTheStoresBarrier) {
    const testing::SyncRecordingBarrier recorder;
    auto recording = configuration(root());
    recording.durabilityBarrier = recorder.barrier();
    const Store recorded(recording);
    // Clearing after the store is opened drops what the recorder saw during construction, so a
    // sync made while opening cannot satisfy the expectations below.
    recorder.clear();
    const auto route = Internals::buildOverlayRoute(recorded, generationID, chainOf(2));
    const auto receipt = Internals::persistView(recorded, generationID, route);
    const fs::path directory = overlayDirectory(route);
    // The directories "overlays", "routes" and "views" are listed beside the files because a new
    // name survives a crash only when the directory holding it has been synced too.
    for (const fs::path& path :
         {directory, directory / "events.jsonl", directory / "checkpoint.json", directory / "SEALED", overlays(),
          routeFile(route.routeHash), root() / "routes", viewFile(receipt.viewHash), root() / "views"}) {
        EXPECT_TRUE(recorder.synced(path)) << path.filename();
    }
}

// The canonical limits allow five operations, so the two sides of the boundary are five events,
// which are written and read back, and six, which are refused.
TEST_F(ProtectedViewStoreOverlaysTest, TheOperationLimitCapsAnOverlayBeforeAnythingIsWritten) {
    const auto five = chainOf(5);
    const auto route = build(five);
    EXPECT_EQ(route.overlay.operationCount, 5);
    EXPECT_EQ(route.overlay.finalEventHash, five.back().eventHash);
    EXPECT_EQ(route.overlay.operationsDigest, hashOf(logOf(five)));
    EXPECT_EQ(test_support::readFile(overlayDirectory(route) / "events.jsonl"), logOf(five));
    EXPECT_EQ(Internals::readAndVerifyOverlay(*store, route.overlay), five);

    // The generation has three nodes and each of the five events adds one directory, which makes
    // eight. Replay must arrive at the item version the event itself announced.
    const auto nodes = Internals::materialize(*store, generationID, five, false);
    EXPECT_EQ(nodes.size(), 3u + 5u);
    for (const auto& event : five) {
        ASSERT_TRUE(nodes.contains(event.operation.logicalID));
        EXPECT_EQ(nodes.at(event.operation.logicalID).itemVersion, event.operation.resultingItemVersion);
    }

    const auto before = test_support::namesIn(overlays());
    const auto six = chainOf(6);
    EXPECT_EQ(outcomeOf([&] { build(six); }), "limitExceeded(\"overlay operations\")");
    // The limit is checked before the overlay directory is made. A broken chain is found later and
    // does leave a directory, so the two refusals differ on disk.
    EXPECT_EQ(test_support::namesIn(overlays()), before);
}

// The writer checks the sequence numbers and the links between events itself. The edits do not
// recompute the event's hash, yet the refusal names the sequence, so this check comes before any
// comparison of hashes.
TEST_F(ProtectedViewStoreOverlaysTest, ABrokenInputChainLeavesOnlyAnEmptyOverlayDirectory) {
    using Edit = std::function<void(Events&)>;
    const struct {
        const char* name;
        Edit edit;
    } cases[] = {
        {"first sequence 0", [](Events& events) { events[0].sequence = 0; }},
        {"first with a previous hash", [](Events& events) { events[0].previousEventHash = hashOf("earlier"); }},
        {"second without a previous hash", [](Events& events) { events[1].previousEventHash.reset(); }},
        {"second names another hash", [](Events& events) { events[1].previousEventHash = hashOf("other"); }},
        {"sequence skips", [](Events& events) { events[1].sequence = 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = chainOf(2);
        c.edit(events);
        const auto overlaysBefore = test_support::namesIn(overlays());
        const auto routesBefore = test_support::namesIn(root() / "routes");
        EXPECT_EQ(outcomeOf([&] { build(events); }), "corruptStore(\"overlay event sequence\")");
        const auto overlaysAfter = test_support::namesIn(overlays());
        // The cases share one store, so directories left by earlier cases are still present.
        // Comparing names before and after picks out the one directory this case added, which must
        // be empty because the check fails before the log is written.
        ASSERT_EQ(overlaysAfter.size(), overlaysBefore.size() + 1);
        for (const auto& name : overlaysAfter) {
            if (std::find(overlaysBefore.begin(), overlaysBefore.end(), name) == overlaysBefore.end()) {
                EXPECT_TRUE(test_support::namesIn(overlays() / name).empty());
            }
        }
        EXPECT_EQ(test_support::namesIn(root() / "routes"), routesBefore);
    }
}

// An event log is read back with at most 4096 bytes per permitted operation;
// a log above that is refused before it is written, as it could never be
// read again.
TEST_F(ProtectedViewStoreOverlaysTest, AnEventLogAboveItsReadBoundIsRefusedBeforeAnyWrite) {
    // Makes one event as long as wanted by adding preconditions that name absent nodes. The event
    // is taken back to its identity and sealed again, so its hash fits the added pins and size is
    // the one thing that can be refused.
    const auto heavy = [](std::size_t pins) {
        auto identity = internal::OverlayEventIdentity::of(createDirectoryEvent(1, std::nullopt));
        for (std::size_t pin = 0; pin < pins; ++pin) {
            identity.operation.preconditions.push_back({idOf("absent" + std::to_string(pin)), std::nullopt});
        }
        return identity.sealed();
    };
    const std::int64_t bound = TrustedOverlayEvent::maximumLogBytes(TrustedViewStoreLimits::canonicalVector());
    ASSERT_EQ(bound, 5 * 4096);
    // The largest log that fits: pins added while the line stays within the bound.
    std::size_t pins = 0;
    while (static_cast<std::int64_t>(TrustedCanonical::encode(heavy(pins + 1)).size() + 1) <= bound) ++pins;

    // The loop counts the line feed as well and stops when one more pin would pass 20480 bytes. So
    // a log with this many pins fits, and one with a single pin more does not.
    const auto fitting = build({heavy(pins)});
    EXPECT_EQ(Internals::readAndVerifyOverlay(*store, fitting.overlay).size(), 1u);

    const auto overlaysBefore = test_support::namesIn(overlays());
    const auto routesBefore = test_support::namesIn(root() / "routes");
    // One event is well within the limit of five operations, so the refusal has to name the bytes
    // and not the operations.
    EXPECT_EQ(outcomeOf([&] { build({heavy(pins + 1)}); }), "limitExceeded(\"record bytes\")");
    const auto overlaysAfter = test_support::namesIn(overlays());
    ASSERT_EQ(overlaysAfter.size(), overlaysBefore.size() + 1);
    for (const auto& name : overlaysAfter) {
        if (std::find(overlaysBefore.begin(), overlaysBefore.end(), name) == overlaysBefore.end()) {
            EXPECT_TRUE(test_support::namesIn(overlays() / name).empty());
        }
    }
    EXPECT_EQ(test_support::namesIn(root() / "routes"), routesBefore);
}

// The changed hash belongs to the last event, so no later event links to it and the writer's
// sequence check passes. Changing the first event's hash instead would break the second event's
// link and give the sequence error.
TEST_F(ProtectedViewStoreOverlaysTest, AWrongEventHashIsWrittenInFullAndRefusedOnReadBack) {
    auto events = chainOf(2);
    events[1].eventHash = hashOf("not the event");
    EXPECT_EQ(outcomeOf([&] { build(events); }), "corruptStore(\"overlay event chain\")");
    const auto names = test_support::namesIn(overlays());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(test_support::namesIn(overlays() / names[0]),
              (std::vector<std::string>{"SEALED", "checkpoint.json", "events.jsonl"}));
    // The route is on disk before the overlay is read back and refused, and the refusal does not
    // remove it. A route file by itself is therefore no proof that its overlay is sound.
    EXPECT_EQ(test_support::namesIn(root() / "routes").size(), 1u);
}

// Each build draws a new overlay ID, which is part of the checkpoint and through it of the route,
// so both hashes change. The operations digest covers the log bytes alone and stays the same.
TEST_F(ProtectedViewStoreOverlaysTest, BuildingTheSameEventsTwiceGivesTwoOverlaysAndTwoRoutes) {
    const auto events = chainOf(3);
    const auto first = build(events);
    const auto second = build(events);
    EXPECT_NE(first.overlay.overlayID, second.overlay.overlayID);
    EXPECT_NE(first.routeHash, second.routeHash);
    EXPECT_EQ(first.overlay.operationsDigest, second.overlay.operationsDigest);
    EXPECT_EQ(test_support::namesIn(overlays()).size(), 2u);
    EXPECT_EQ(test_support::namesIn(root() / "routes").size(), 2u);
    // A route names its parent route without the reader following it.
    const auto child = build(events, hashOf("a route that was never written"));
    EXPECT_EQ(Internals::readAndVerifyRoute(*store, child.routeHash), child);
}

}  // namespace orvel::trusted_core::protected_view_store_overlays_tests
