// Overlay logs that repeat the log of the view they were derived from: a
// change anywhere in the repeated part or in what a log adds is refused, what
// a log adds is proved from the seam on, and a log beginning with one an
// earlier call proved is refused wherever it was forged, each as a store
// object that never met the store refuses it.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreReadiness/ProtectedViewStoreReadinessTesting.hpp"

namespace orvel::trusted_core::protected_view_store_readiness_tests {

// A view's log re-logs the one of the view it was derived from: its digest
// is taken on from the hasher of that earlier log when it begins with exactly
// its bytes, so a change anywhere in it, in the repeated part or in what it
// adds, is refused as reading it alone refuses it.
TEST_F(ProtectedViewStoreReadinessTest, ALogThatRepeatsAnEarlierOneIsRefusedWhereverItChanged) {
    const auto flipHexDigit = [](std::string& text, std::size_t at) {
        at = text.find_first_of("0123456789abcdef", at);
        ASSERT_NE(at, std::string::npos);
        text[at] = text[at] == '0' ? '1' : '0';
    };
    struct Row {
        const char* name;
        std::function<void(std::string&)> change;
    };
    const std::vector<Row> rows{
        {"a byte of the repeated first line", [&](std::string& text) { flipHexDigit(text, 0); }},
        {"a byte of the line it adds",
         [&](std::string& text) { flipHexDigit(text, text.rfind('\n', text.size() - 2) + 1); }},
        {"its last line gone", [](std::string& text) { text.erase(text.rfind('\n', text.size() - 2) + 1); }},
        {"a line added", [](std::string& text) { text += text.substr(0, text.find('\n') + 1); }},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReadinessStore history(tree, "history-" + std::to_string(index++));
        const std::string generationID = history.generation("commit");
        const auto first = history.view(generationID, chainedDirectories({"m"}));
        const auto second = history.view(generationID, chainedDirectories({"m", "n"}), first.viewHash);
        const auto third = history.view(generationID, chainedDirectories({"m", "n", "o"}), second.viewHash);
        ASSERT_EQ(history.readiness(), "ok");

        const auto route = Internals::readAndVerifyRoute(*history.store, third.overlayRouteHash);
        const fs::path log = history.root / "overlays" / route.overlay.overlayID / "events.jsonl";
        std::string text = test_support::readFile(log);
        row.change(text);
        fs::remove(log);
        test_support::writeFile(log, text, 0400);

        EXPECT_EQ(history.readiness(), "corruptStore(\"overlay WAL digest\")");
        EXPECT_EQ(history.freshReadiness(), "corruptStore(\"overlay WAL digest\")");
    }
}

// A view whose overlay begins with its parent's log is proved by the lines
// it adds, but only after the bytes it shares were compared with that log as
// read: a forged overlay whose copy of the parent's lines differs (each line
// still the same length, the log, checkpoint, route and view sealed again
// around it) is refused as a store object that never met it refuses it,
// whether the walk had proved the parent before or meets both for the first
// time.
TEST_F(ProtectedViewStoreReadinessTest, AViewWhoseCopyOfItsParentsLinesChangedIsRefusedAsAFreshStartRefusesIt) {
    struct Row {
        const char* name;
        std::size_t changedEvent;  // which of the repeated events is forged
        bool provedBefore;         // a readiness passed before the forgery
    };
    const std::vector<Row> rows{{"the first repeated line", 0, false},
                                {"the last repeated line", 1, false},
                                {"the first repeated line, after a passing check", 0, true}};
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReadinessStore history(tree, "forged-" + std::to_string(index++));
        const std::string generationID = history.generation("commit");
        const auto first = history.view(generationID, chainedDirectories({"m"}));
        const auto second = history.view(generationID, chainedDirectories({"m", "n"}), first.viewHash);
        if (row.provedBefore) {
            ASSERT_EQ(history.readiness(), "ok");
        }

        // The parent's events with one request ID changed in place, its
        // event hash (and so the chain) kept: the log has the parent's line
        // lengths but not its bytes.
        auto events = chainedDirectories({"m", "n", "o"});
        std::string& requestID = events[row.changedEvent].requestID;
        requestID.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(requestID.back())));
        std::set<std::string> routesBefore;
        for (const auto& entry : fs::directory_iterator(history.root / "routes")) {
            routesBefore.insert(entry.path().filename().string());
        }
        // Sealed and routed in full, then refused by its own read-back.
        EXPECT_EQ(outcomeOf([&] { Internals::buildOverlayRoute(*history.store, generationID, events); }),
                  "corruptStore(\"overlay event chain\")");
        std::optional<TrustedOverlayRouteReceipt> forged;
        for (const auto& entry : fs::directory_iterator(history.root / "routes")) {
            if (!routesBefore.contains(entry.path().filename().string())) {
                forged = TrustedCanonical::decode<TrustedOverlayRouteReceipt>(test_support::readFile(entry.path()));
            }
        }
        ASSERT_TRUE(forged.has_value());
        internal::ViewIdentity identity = internal::ViewIdentity::of(second);
        identity.overlayRouteHash = forged->routeHash;
        identity.overlayCheckpointHash = forged->overlay.checkpointHash;
        identity.parentViewHash = second.viewHash;
        const auto receipt = identity.sealed();
        test_support::writeFile(history.root / "views" / (receipt.viewHash + ".json"),
                                TrustedCanonical::encode(receipt), 0400);

        const std::string expected = "corruptStore(\"overlay event chain\")";
        EXPECT_EQ(history.freshReadiness(), expected);
        EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), expected);
        EXPECT_EQ(history.readiness(), expected);
    }
}

// A view under `parent` whose overlay log is `log` exactly, its checkpoint
// counting `count` events that end with `finalEventHash`, sealed by hand
// around it with its route and view as the store seals its own.
TrustedViewReceipt viewOfLogByHand(const ReadinessStore& history, const std::string& generationID,
                                   const std::string& log, std::int64_t count,
                                   const std::optional<std::string>& finalEventHash, const std::string& parent) {
    const auto built = Internals::buildOverlayRoute(*history.store, generationID, {});
    const fs::path directory = history.root / "overlays" / built.overlay.overlayID;
    internal::OverlayCheckpointIdentity checkpoint = internal::OverlayCheckpointIdentity::of(built.overlay);
    checkpoint.epoch = count;
    checkpoint.operationCount = count;
    checkpoint.finalEventHash = finalEventHash;
    checkpoint.operationsDigest = TrustedCanonical::hash(std::string_view(log));
    const auto sealedCheckpoint = checkpoint.sealed();
    fs::remove(directory / "events.jsonl");
    test_support::writeFile(directory / "events.jsonl", log, 0400);
    fs::remove(directory / "checkpoint.json");
    test_support::writeFile(directory / "checkpoint.json", TrustedCanonical::encode(sealedCheckpoint), 0400);
    internal::OverlayRouteIdentity route = internal::OverlayRouteIdentity::of(built);
    route.overlay = sealedCheckpoint;
    const auto sealedRoute = route.sealed();
    test_support::writeFile(history.root / "routes" / (sealedRoute.routeHash + ".json"),
                            TrustedCanonical::encode(sealedRoute), 0400);
    internal::ViewIdentity view;
    view.checkoutID = kCheckout;
    view.generationID = generationID;
    view.overlayRouteHash = sealedRoute.routeHash;
    view.overlayCheckpointHash = sealedCheckpoint.checkpointHash;
    view.parentViewHash = parent;
    const auto receipt = view.sealed();
    test_support::writeFile(history.root / "views" / (receipt.viewHash + ".json"), TrustedCanonical::encode(receipt),
                            0400);
    return receipt;
}

// A log that begins with the whole of its parent's log is proved by what it
// adds: the first line past the shared bytes must chain on from the parent's
// last event at the next sequence, the lines must be exactly as many as its
// checkpoint counts, and the shared bytes must end where a line of the parent
// ends. A forged log that breaks any of these (sealed by hand with its
// checkpoint, route and view) is refused by the walk along the history as a
// store object that never met it refuses it.
TEST_F(ProtectedViewStoreReadinessTest, WhatALogAddsToItsParentsIsProvedFromTheSeamOn) {
    const auto lineOf = [](const TrustedOverlayEvent& event) { return TrustedCanonical::encode(event) + "\n"; };
    struct Row {
        const char* name;
        // The forged view's parent: the genuine second view, or one sealed by
        // hand whose log lacks its final line feed.
        bool parentUnended;
        std::function<void(internal::OverlayEventIdentity&)> changeAdded;
        std::int64_t countChange;
        const char* expected;
    };
    const std::vector<Row> rows{
        {"the added event chained from the parent's first event", false,
         [](internal::OverlayEventIdentity& added) {
             added.previousEventHash = chainedDirectories({"m"})[0].eventHash;
         },
         0, "overlay event chain"},
        {"the added event numbered as the first", false,
         [](internal::OverlayEventIdentity& added) { added.sequence = 1; }, 0, "overlay event chain"},
        {"the added event numbered one past the next", false,
         [](internal::OverlayEventIdentity& added) { added.sequence = 4; }, 0, "overlay event chain"},
        {"one event more counted than logged", false, [](internal::OverlayEventIdentity&) {}, 1, "overlay WAL count"},
        {"one event fewer counted than logged", false, [](internal::OverlayEventIdentity&) {}, -1,
         "overlay WAL count"},
        {"the parent's log not ended by a line feed", true, [](internal::OverlayEventIdentity&) {}, 0,
         "overlay WAL count"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReadinessStore history(tree, "seam-" + std::to_string(index++));
        const std::string generationID = history.generation("commit");
        const auto events = chainedDirectories({"m", "n", "o"});
        const auto first = history.view(generationID, {events[0]});
        std::string parentLog = lineOf(events[0]) + lineOf(events[1]);
        std::string parentHash = history.view(generationID, {events[0], events[1]}, first.viewHash).viewHash;
        if (row.parentUnended) {
            parentLog.pop_back();
            parentHash = viewOfLogByHand(history, generationID, parentLog, 2, events[1].eventHash, first.viewHash)
                             .viewHash;
        }
        ASSERT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), "ok");

        internal::OverlayEventIdentity added = internal::OverlayEventIdentity::of(events[2]);
        row.changeAdded(added);
        const TrustedOverlayEvent forged = added.sealed();
        viewOfLogByHand(history, generationID, parentLog + lineOf(forged), 3 + row.countChange, forged.eventHash,
                        parentHash);

        const std::string expected = std::string("corruptStore(\"") + row.expected + "\")";
        EXPECT_EQ(history.freshReadiness(), expected);
        EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), expected);
        EXPECT_EQ(history.readiness(), expected);
    }
}

// A log read in a call of its own may begin with the log of an overlay an
// earlier call of the same store object proved: the lines the two share, as
// compared on the bytes read now, are taken from it, and the rest decoded.
// A forged copy of those lines, or a forged line after them, is refused as a
// store object that never met the store refuses it.
TEST_F(ProtectedViewStoreReadinessTest, ALogBeginningWithOneProvedByAnEarlierCallIsRefusedWhereverItWasForged) {
    const auto lineOf = [](const TrustedOverlayEvent& event) { return TrustedCanonical::encode(event) + "\n"; };
    struct Row {
        const char* name;
        // The forged log from the three chained events and its count.
        std::function<std::pair<std::string, std::int64_t>(std::vector<TrustedOverlayEvent>)> log;
        const char* expected;
    };
    const std::vector<Row> rows{
        {"the lines of the proved log, then one more",
         [&](std::vector<TrustedOverlayEvent> events) {
             return std::pair{lineOf(events[0]) + lineOf(events[1]) + lineOf(events[2]), std::int64_t{3}};
         },
         "ok"},
        {"a repeated line changed at its length, its hash kept",
         [&](std::vector<TrustedOverlayEvent> events) {
             events[1].requestID.back() = 'N';
             return std::pair{lineOf(events[0]) + lineOf(events[1]) + lineOf(events[2]), std::int64_t{3}};
         },
         "corruptStore(\"overlay event chain\")"},
        {"the added line chained from the first event",
         [&](std::vector<TrustedOverlayEvent> events) {
             internal::OverlayEventIdentity added = internal::OverlayEventIdentity::of(events[2]);
             added.previousEventHash = events[0].eventHash;
             return std::pair{lineOf(events[0]) + lineOf(events[1]) + lineOf(added.sealed()), std::int64_t{3}};
         },
         "corruptStore(\"overlay event chain\")"},
        {"one event more counted than logged",
         [&](std::vector<TrustedOverlayEvent> events) {
             return std::pair{lineOf(events[0]) + lineOf(events[1]) + lineOf(events[2]), std::int64_t{4}};
         },
         "corruptStore(\"overlay WAL count\")"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReadinessStore history(tree, "remembered-" + std::to_string(index++));
        const std::string generationID = history.generation("commit");
        const auto events = chainedDirectories({"m", "n", "o"});
        const auto first = history.view(generationID, {events[0]});
        const auto second = history.view(generationID, {events[0], events[1]}, first.viewHash);
        const TrustedProjectionViewCoordinate proved{second.viewHash, second.generationID, second.overlayRouteHash};
        ASSERT_EQ(outcomeOf([&] { history.store->verifyProjectionStructure(proved); }), "ok");

        const auto [log, count] = row.log(events);
        const auto forged = viewOfLogByHand(history, generationID, log, count, events[2].eventHash, second.viewHash);
        const TrustedProjectionViewCoordinate coordinate{forged.viewHash, forged.generationID,
                                                         forged.overlayRouteHash};
        const Store fresh(history.configuration());
        EXPECT_EQ(outcomeOf([&] { fresh.verifyProjectionStructure(coordinate); }), row.expected);
        EXPECT_EQ(outcomeOf([&] { history.store->verifyProjectionStructure(coordinate); }), row.expected);
        EXPECT_EQ(history.freshReadiness(), row.expected);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_readiness_tests
