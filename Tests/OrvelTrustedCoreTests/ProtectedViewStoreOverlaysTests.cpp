/*
 * Exercises overlays, routes and views of a protected view store on real files, from writing and
 * reading back to damage, injected faults and crashes. Data builds up in a fixed order: a
 * generation is prepared, events on top of it become an overlay with a checkpoint, a route names
 * that checkpoint, and a view binds generation and route. Small helpers make event chains whose
 * numbers, links and item versions agree, so a test can spoil one thing at a time, either by
 * rewriting genuine files or by crafting an overlay without the store's writer. Outcomes are
 * compared as text, so the exact refusal, and with it the order of the checks, is part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "SyncRecordingBarrier.hpp"

namespace orvel::trusted_core::protected_view_store_overlays_tests {

using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::temporariesBelow;
using protected_view_store_test_support::snapshot;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Events = std::vector<TrustedOverlayEvent>;
using Failpoint = TrustedViewStoreFailpoint;

const std::string kCheckout = "checkout-1";
// Constants at namespace scope in one file are initialised in the order they are written, so this
// must stay below kCheckout, from which it is computed.
const std::string kRoot = TrustedAuthorityIdentity::rootLogicalID(kCheckout);

// The version of the root as generationInput makes it: no parent, no parent version, empty path
// and name, and meta(2). The metadata must stay equal to that of the root entry there; if one
// changes alone, the versions announced by createDirectoryEvent no longer match what replay
// computes.
const std::string& rootVersion() {
    static const std::string version = TrustedAuthorityIdentity::itemVersion(
        kRoot, std::nullopt, std::nullopt, "", "", TrustedNodeKind::directory, std::nullopt, meta(2));
    return version;
}

// The root, the directory "docs" and the file "docs/a.txt"; with `files`
// false only the root and "docs".
TrustedGenerationInput generationInput(bool files = true, const std::string& epochLabel = "commit") {
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    // The label goes into this hash and nowhere else. Tests that need a further generation in the
    // same store pass another label along with files set to false.
    input.semanticCommitID = hashOf(epochLabel);
    input.entries = {Entry::directory(kRoot, std::nullopt, "", meta(2)),
                     Entry::directory(idOf("docs"), kRoot, "docs", meta(3))};
    if (files) {
        const std::string hello = "hello";
        // The content is five bytes long, and the materialising test expects exactly this number
        // as the node's size.
        input.entries.push_back(Entry::file(idOf("a"), idOf("docs"), "a.txt", Bytes(hello.begin(), hello.end()),
                                            meta(4, 0644)));
    }
    return input;
}

// Event `sequence` of a chain: creates the directory "d<sequence>" below the root.
TrustedOverlayEvent createDirectoryEvent(std::int64_t sequence, const std::optional<std::string>& previous) {
    const std::string name = "d" + std::to_string(sequence);
    // Event 1 gets meta(101), event 2 meta(102), and so on, which keeps the arguments apart from
    // the 2, 3 and 4 used by the generation's own entries.
    const auto metadata = meta(static_cast<std::uint64_t>(100 + sequence));
    internal::OverlayEventIdentity identity;
    identity.sequence = sequence;
    identity.requestID = "request-" + std::to_string(sequence);
    identity.requestHash = hashOf(identity.requestID);
    identity.operation.kind = TrustedMutationKind::createDirectory;
    identity.operation.logicalID = idOf(name);
    identity.operation.parentLogicalID = kRoot;
    identity.operation.name = name;
    identity.operation.metadata = metadata;
    // The version is worked out from the parent's version, the path and the name. Directly below
    // the root path and name are the same, hence the name twice. Creating a child leaves the
    // root's own version as it was, so event 5 can use the same rootVersion() as event 1.
    identity.operation.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
        idOf(name), kRoot, rootVersion(), name, name, TrustedNodeKind::directory, std::nullopt, metadata);
    identity.previousEventHash = previous;
    // Sealing turns the finished identity into an event with its hash, so it has to follow the
    // last assignment. A field changed on the event afterwards leaves the hash stale, which
    // several tests use on purpose.
    return identity.sealed();
}

// The first event has no previous hash and each later one carries the hash of the event before it,
// so in chainOf(3) the third event links to the second. A count of 0 gives an empty list. Tests
// call this repeatedly and rely on equal events for equal counts, so nothing random may go into an
// event.
Events chainOf(std::int64_t count) {
    Events events;
    for (std::int64_t sequence = 1; sequence <= count; ++sequence) {
        events.push_back(createDirectoryEvent(sequence, events.empty() ? std::nullopt
                                                                       : std::optional(events.back().eventHash)));
    }
    return events;
}

// The exact bytes expected in events.jsonl: one canonical line for each event, each ended by a
// line feed, the last one included. No events give an empty string, not a lone line feed.
std::string logOf(const Events& events) {
    std::string log;
    for (const auto& event : events) log += TrustedCanonical::encode(event) + "\n";
    return log;
}

// gtest makes a new fixture object for each test, so every test starts with its own temporary
// tree, an open store and one generation of three nodes. Counts of overlays and routes in the
// tests rely on this fresh start.
class ProtectedViewStoreOverlaysTest : public ::testing::Test {
protected:
    // The root directory is made before the store opens on it, and the generation follows because
    // an overlay needs a base. The store is held in an optional so that it can be constructed
    // here, once its root exists.
    void SetUp() override {
        makeDirectory(root());
        store.emplace(configuration(root()));
        generationID = store->prepareGeneration(generationInput()).generationID;
    }
    fs::path root() const { return tree / "store"; }
    fs::path overlays() const { return root() / "overlays"; }
    // The overlay's ID doubles as its directory name, which is why the reader has to be strict
    // about the form of an ID.
    fs::path overlayDirectory(const TrustedOverlayRouteReceipt& route) const {
        return overlays() / route.overlay.overlayID;
    }
    fs::path routeFile(const std::string& hash) const { return root() / "routes" / (hash + ".json"); }
    fs::path viewFile(const std::string& hash) const { return root() / "views" / (hash + ".json"); }
    // The base for every store opened here, so that several stores on one root agree on checkout,
    // limits and clock. It returns a fresh value, and tests set a barrier or a fault injector on
    // their own copy. The clock gives a constant, so time cannot make two writes of the same
    // inputs differ.
    static Store::Configuration configuration(const fs::path& storeRoot) {
        Store::Configuration value;
        value.root = storeRoot;
        value.checkoutID = kCheckout;
        value.limits = TrustedViewStoreLimits::canonicalVector();  // five overlay operations
        value.now = [] { return Store::canonicalVectorMilliseconds; };
        return value;
    }
    // Writes through the fixture's store on the fixture's generation, and lets the writer's error
    // pass through for outcomeOf to catch.
    TrustedOverlayRouteReceipt build(const Events& events, const std::optional<std::string>& parent = {}) const {
        return Internals::buildOverlayRoute(*store, generationID, events, parent);
    }
    // The view is bound to the fixture's generation whatever base the route has. Tests with
    // another base call persistView directly.
    TrustedViewReceipt view(const TrustedOverlayRouteReceipt& route, const std::optional<std::string>& parent = {}) const {
        return Internals::persistView(*store, generationID, route, parent);
    }
    // Writes with mode 0400, the mode of the store's own files, so that a reader refuses the file
    // for its content and not for its permissions.
    static void replaceFile(const fs::path& path, const std::string& content) {
        test_support::writeFile(path, content, 0400);
    }
    // An overlay and its route written by hand: the log as given and a
    // checkpoint with the given count and final event, digesting `digested`
    // (the log itself when empty), sealed under its own hash unless another
    // is given. Returns the route hash.
    std::string craftRoute(const std::string& log, std::int64_t operationCount,
                           const std::optional<std::string>& finalEventHash,
                           const std::optional<std::string>& digested = {},
                           const std::optional<std::string>& checkpointHash = {}) const {
        internal::OverlayCheckpointIdentity identity;
        // The reader looks up only IDs in the form of a lower-case UUID, so a made-up readable
        // name would be refused before the log was opened.
        identity.overlayID = platform::files::randomLowercaseUuid();
        identity.baseGenerationID = generationID;
        // Epoch and count are set alike, so a case that passes a wrong count is refused for the
        // count and not for a disagreement between these two fields.
        identity.epoch = operationCount;
        identity.operationCount = operationCount;
        identity.finalEventHash = finalEventHash;
        // By default the digest fits the log even when its lines are spoiled. This takes a crafted
        // log past the digest check to the check behind it that a case is about.
        identity.operationsDigest = hashOf(digested.value_or(log));
        // Given a hash, sealedAs puts it in place of the computed one, which makes a checkpoint
        // whose content and hash disagree.
        const auto checkpoint = checkpointHash ? identity.sealedAs(*checkpointHash) : identity.sealed();
        const fs::path directory = overlays() / identity.overlayID;
        makeDirectory(directory);
        replaceFile(directory / "events.jsonl", log);
        replaceFile(directory / "checkpoint.json", TrustedCanonical::encode(checkpoint));
        replaceFile(directory / "SEALED", "SEALED");
        internal::OverlayRouteIdentity route;
        route.checkoutID = kCheckout;
        route.overlay = checkpoint;
        // The route is sealed over the crafted checkpoint, whatever is wrong with it, so the
        // route's own hash and file name are right and the reader goes on into the overlay.
        const auto receipt = route.sealed();
        replaceFile(routeFile(receipt.routeHash), TrustedCanonical::encode(receipt));
        return receipt.routeHash;
    }

    // Members are destroyed in reverse order, so the store goes before the tree that holds its
    // files. Keep the tree declared first.
    TempTree tree;
    std::optional<Store> store;
    std::string generationID;
};

// An overlay without events is a normal overlay and not a special case on disk: the log file
// exists and is empty, and the seal, the checkpoint and the route are written as for any other.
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
    EXPECT_EQ(test_support::namesIn(directory),
              (std::vector<std::string>{"SEALED", "checkpoint.json", "events.jsonl"}));
    // Directory and files are closed to everybody but the owner, and the files are read-only even
    // for the owner, since nothing in a sealed overlay is meant to change.
    EXPECT_EQ(test_support::permissionsOf(directory), 0700u);
    for (const char* name : {"SEALED", "checkpoint.json", "events.jsonl"}) {
        EXPECT_EQ(test_support::permissionsOf(directory / name), 0400u) << name;
    }
    EXPECT_EQ(test_support::readFile(directory / "events.jsonl"), "");
    EXPECT_EQ(test_support::readFile(directory / "SEALED"), "SEALED");
    EXPECT_EQ(TrustedCanonical::decode<TrustedOverlayCheckpointReceipt>(
                  test_support::readFile(directory / "checkpoint.json")),
              checkpoint);
    // Bytes are compared here, not decoded values, so the file must hold the canonical encoding
    // and nothing after it.
    EXPECT_EQ(test_support::readFile(routeFile(route.routeHash)), TrustedCanonical::encode(route));
    EXPECT_EQ(test_support::permissionsOf(routeFile(route.routeHash)), 0400u);
    EXPECT_EQ(route.checkoutID, kCheckout);

    // Reading back gives an empty list of events and no error, so a caller cannot take an empty
    // result for a failure.
    EXPECT_TRUE(Internals::readAndVerifyOverlay(*store, checkpoint).empty());
    EXPECT_EQ(Internals::readAndVerifyRoute(*store, route.routeHash), route);
    // The view of an empty overlay is the generation itself.
    const auto receipt = view(route);
    const auto nodes = Internals::materialize(*store, generationID, {}, true);
    EXPECT_EQ(nodes.size(), 3u);
    // The count is of files whose content was verified. The root and "docs" are directories, which
    // leaves "docs/a.txt" and so 1.
    EXPECT_EQ(store->verifyProjection({receipt.viewHash, generationID, route.routeHash}).verifiedObjectCount, 1);
}

// Every file of an overlay, its route and its view, and the directories
// holding them, are made durable through the barrier the store was built
// with, the overlay's seal included.
TEST_F(ProtectedViewStoreOverlaysTest, EveryStepOfWritingAViewSyncsThroughTheStoresBarrier) {
    const testing::SyncRecordingBarrier recorder;
    auto recording = configuration(root());
    recording.durabilityBarrier = recorder.barrier();
    // This is a second store on the fixture's root, so the generation prepared in SetUp is already
    // there and only the overlay, the route and the view are new.
    const Store recorded(recording);
    // Opening may sync paths of its own. They are forgotten here so that what follows is judged by
    // the writes below alone.
    recorder.clear();
    const auto route = Internals::buildOverlayRoute(recorded, generationID, chainOf(2));
    const auto receipt = Internals::persistView(recorded, generationID, route);
    const fs::path directory = overlayDirectory(route);
    // Each new file appears together with its directory: syncing a file saves its content, while
    // the name it is found by is saved with the directory.
    for (const fs::path& path :
         {directory, directory / "events.jsonl", directory / "checkpoint.json", directory / "SEALED", overlays(),
          routeFile(route.routeHash), root() / "routes", viewFile(receipt.viewHash), root() / "views"}) {
        EXPECT_TRUE(recorder.synced(path)) << path.filename();
    }
}

// Five is the limit of the canonical configuration, so this pins both sides of it: a chain of five
// is written in full and read back equal, and a sixth event makes the writer refuse the whole
// chain, not just the last event.
TEST_F(ProtectedViewStoreOverlaysTest, TheOperationLimitCapsAnOverlayBeforeAnythingIsWritten) {
    const auto five = chainOf(5);
    const auto route = build(five);
    EXPECT_EQ(route.overlay.operationCount, 5);
    EXPECT_EQ(route.overlay.finalEventHash, five.back().eventHash);
    EXPECT_EQ(route.overlay.operationsDigest, hashOf(logOf(five)));
    EXPECT_EQ(test_support::readFile(overlayDirectory(route) / "events.jsonl"), logOf(five));
    // The events come back equal to the input, hashes and preconditions included, so the log loses
    // nothing on its way through the disk.
    EXPECT_EQ(Internals::readAndVerifyOverlay(*store, route.overlay), five);

    const auto nodes = Internals::materialize(*store, generationID, five, false);
    // Root, "docs" and "docs/a.txt" from the generation, and "d1" to "d5" from the events.
    EXPECT_EQ(nodes.size(), 3u + 5u);
    for (const auto& event : five) {
        ASSERT_TRUE(nodes.contains(event.operation.logicalID));
        EXPECT_EQ(nodes.at(event.operation.logicalID).itemVersion, event.operation.resultingItemVersion);
    }

    // Taken after the successful build, so the list already holds one overlay. The refusal must
    // add no directory at all, not even an empty one.
    const auto before = test_support::namesIn(overlays());
    const auto six = chainOf(6);
    EXPECT_EQ(outcomeOf([&] { build(six); }), "limitExceeded(\"overlay operations\")");
    EXPECT_EQ(test_support::namesIn(overlays()), before);
}

// Materialisation applies the events in order with their preconditions; the
// first refusal passes through unchanged. The generation's own content is
// never verified here, whatever the caller asks for the events.
TEST_F(ProtectedViewStoreOverlaysTest, MaterialisingAppliesTheEventsInOrderAndPassesRefusalsThrough) {
    // Works on a copy and does not seal it again, so the event's hash no longer fits its content.
    // The pinned cases that still end in "ok" show that materialising does not check event hashes;
    // that belongs to reading the overlay.
    const auto pinned = [](TrustedOverlayEvent event, const std::string& logicalID,
                           const std::optional<std::string>& version) {
        event.operation.preconditions.push_back({logicalID, version});
        return event;
    };
    const auto two = chainOf(2);
    // A precondition with a version wants the node at that version, one without wants it to be
    // absent. The last case pins "d1" as absent in the second event, after the first has created
    // it, so preconditions are judged against the state left by the earlier events. The repeated
    // event has the same sequence number twice and is refused for its target, so sequence numbers
    // play no part here.
    const struct {
        const char* name;
        Events events;
        std::string expected;
    } cases[] = {
        {"a chain", two, "ok"},
        {"the same directory twice", {two[0], two[0]}, "conflict(\"create target exists\")"},
        {"a pin on the root's version", {pinned(two[0], kRoot, rootVersion())}, "ok"},
        {"a pin on another version", {pinned(two[0], kRoot, hashOf("old"))},
         "conflict(\"precondition failed for " + kRoot + "\")"},
        {"an absence that holds", {pinned(two[0], idOf("d9"), std::nullopt)}, "ok"},
        {"an absence that fails", {two[0], pinned(two[1], idOf("d1"), std::nullopt)},
         "conflict(\"absence precondition failed for " + idOf("d1") + "\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf([&] { Internals::materialize(*store, generationID, c.events, true); }), c.expected);
    }

    for (const auto& entry : fs::recursive_directory_iterator(root() / "content-chunks-v2")) {
        if (entry.is_regular_file()) fs::remove(entry.path());
    }
    // The file content is gone by now. The tree still comes out with 3 + 2 nodes and the size of
    // "a.txt" is still 5, because both come from the generation's records and not from the bytes.
    const auto nodes = Internals::materialize(*store, generationID, two, true);
    EXPECT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes.at(idOf("a")).size, 5);
}

// A replay re-versions what each event changes and nothing else; the map it
// returns carries the versions of re-versioning the whole tree. Here "docs"
// and its file move into a directory the first event created.
TEST_F(ProtectedViewStoreOverlaysTest, MaterialisedVersionsEqualWholeTreeReversioning) {
    const auto base = Internals::materialize(*store, generationID, {}, false);
    auto events = chainOf(1);
    // The first event is replayed alone to learn the version of "d1", which the hand-made second
    // event needs as its parent version.
    const auto created = Internals::materialize(*store, generationID, events, false);
    // A reference into the map above, so that map must live until the event is complete.
    const auto& docs = created.at(idOf("docs"));
    internal::OverlayEventIdentity identity;
    identity.sequence = 2;
    identity.requestID = "request-move";
    identity.requestHash = hashOf(identity.requestID);
    identity.operation.kind = TrustedMutationKind::rename;
    identity.operation.logicalID = idOf("docs");
    identity.operation.parentLogicalID = idOf("d1");
    identity.operation.name = "docs";
    identity.operation.metadata = docs.metadata;
    // The announced version has to be the one replay will compute: the new parent with its version
    // after event 1, the new path "d1/docs", and the unchanged name and metadata. Using the old
    // path or the root's version here would announce a wrong result.
    identity.operation.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
        idOf("docs"), idOf("d1"), created.at(idOf("d1")).itemVersion, "d1/docs", "docs", TrustedNodeKind::directory,
        std::nullopt, docs.metadata);
    // Pins "docs" at the version it has before the move, so the rename applies only to the state
    // it was made for.
    identity.operation.preconditions = {{idOf("docs"), docs.itemVersion}};
    identity.previousEventHash = events.back().eventHash;
    events.push_back(identity.sealed());

    const auto nodes = Internals::materialize(*store, generationID, events, false);
    // Recomputes every version from the root down over the final tree. Equality shows that
    // re-versioning step by step missed no node.
    EXPECT_EQ(nodes, TrustedNodeMapApplication::authorityVersionedNodes(nodes, kRoot));
    // No event names "a.txt", yet its version must change: its path is now "d1/docs/a.txt" and its
    // parent has a new version. The root, checked next, gained a child and lost one and still
    // keeps its version.
    EXPECT_NE(nodes.at(idOf("a")).itemVersion, base.at(idOf("a")).itemVersion);
    EXPECT_EQ(nodes.at(kRoot), base.at(kRoot));
}

// Five ways to break a chain of two events, in the numbering or in the links. All give the same
// error, as the writer checks number and link together before it writes the log.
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
        // The names are taken anew for each case because the store is shared and the directories
        // of earlier cases stay behind.
        const auto overlaysBefore = test_support::namesIn(overlays());
        const auto routesBefore = test_support::namesIn(root() / "routes");
        EXPECT_EQ(outcomeOf([&] { build(events); }), "corruptStore(\"overlay event sequence\")");
        const auto overlaysAfter = test_support::namesIn(overlays());
        // Exactly one directory more: it is made before the chain is checked and is not removed
        // after the refusal. Being empty it has no seal, so no reader accepts it as an overlay.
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
    // The identity is taken out of a sealed event, lengthened with pins on absent nodes and sealed
    // again. The hash is therefore right for any number of pins, and the length of the line is the
    // only thing that varies.
    const auto heavy = [](std::size_t pins) {
        auto identity = internal::OverlayEventIdentity::of(createDirectoryEvent(1, std::nullopt));
        for (std::size_t pin = 0; pin < pins; ++pin) {
            identity.operation.preconditions.push_back({idOf("absent" + std::to_string(pin)), std::nullopt});
        }
        return identity.sealed();
    };
    const std::int64_t bound = TrustedOverlayEvent::maximumLogBytes(TrustedViewStoreLimits::canonicalVector());
    // Five operations of 4096 bytes give 20480 bytes for the log as a whole. A single event may
    // use all of it, as the next step shows.
    ASSERT_EQ(bound, 5 * 4096);
    // The largest log that fits: pins added while the line stays within the bound.
    std::size_t pins = 0;
    while (static_cast<std::int64_t>(TrustedCanonical::encode(heavy(pins + 1)).size() + 1) <= bound) ++pins;

    // Here pins is the largest number whose line and line feed stay within the bound, found by
    // trying one more each time. The same number plus one is the smallest log that must be
    // refused, so the test sits on the exact edge.
    const auto fitting = build({heavy(pins)});
    EXPECT_EQ(Internals::readAndVerifyOverlay(*store, fitting.overlay).size(), 1u);

    const auto overlaysBefore = test_support::namesIn(overlays());
    const auto routesBefore = test_support::namesIn(root() / "routes");
    EXPECT_EQ(outcomeOf([&] { build({heavy(pins + 1)}); }), "limitExceeded(\"record bytes\")");
    // The size is checked after the overlay directory is made and before the log is opened for
    // writing, so an empty directory is left, as with a broken chain, but no route.
    const auto overlaysAfter = test_support::namesIn(overlays());
    ASSERT_EQ(overlaysAfter.size(), overlaysBefore.size() + 1);
    for (const auto& name : overlaysAfter) {
        if (std::find(overlaysBefore.begin(), overlaysBefore.end(), name) == overlaysBefore.end()) {
            EXPECT_TRUE(test_support::namesIn(overlays() / name).empty());
        }
    }
    EXPECT_EQ(test_support::namesIn(root() / "routes"), routesBefore);
}

// The writer compares numbers and links, not whether a hash fits its event. Such an event is
// written like any other and found when the finished overlay is read back, under the error of the
// reader and not that of the writer.
TEST_F(ProtectedViewStoreOverlaysTest, AWrongEventHashIsWrittenInFullAndRefusedOnReadBack) {
    auto events = chainOf(2);
    // The last event is chosen because nothing links to it. The same change to the first event
    // would be caught earlier, as the second would then name another hash.
    events[1].eventHash = hashOf("not the event");
    EXPECT_EQ(outcomeOf([&] { build(events); }), "corruptStore(\"overlay event chain\")");
    const auto names = test_support::namesIn(overlays());
    // The store is new, so the only directory is the one just built, and it is sealed with all
    // three files although the build failed.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(test_support::namesIn(overlays() / names[0]),
              (std::vector<std::string>{"SEALED", "checkpoint.json", "events.jsonl"}));
    EXPECT_EQ(test_support::namesIn(root() / "routes").size(), 1u);
}

// Building is not idempotent, unlike writing a view: the overlay ID is drawn anew, and since it
// goes into the checkpoint and from there into the route, equal events end in different routes.
// What stays equal is the digest of the log.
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

// Each damage to a sealed overlay is refused alike by the route, view and
// projection readers.
TEST_F(ProtectedViewStoreOverlaysTest, ADamagedOverlayIsRefusedByEveryReader) {
    using Damage = std::function<void(const fs::path& overlay, const TrustedOverlayRouteReceipt&)>;
    // The cases go from the outside in: directory listing, seal, checkpoint, log. Each expected
    // text names the first check that fails, so changing the order of the reader's checks can
    // change these texts.
    const struct {
        const char* name;
        Damage damage;
        std::string expected;
    } cases[] = {
        {"extra file", [](const fs::path& d, const auto&) { replaceFile(d / "notes", "x"); },
         "corruptStore(\"unexpected directory inventory\")"},
        {"no seal", [](const fs::path& d, const auto&) { fs::remove(d / "SEALED"); },
         "corruptStore(\"unsealed overlay\")"},
        // The marker check's own refusal passes through.
        {"seal with other content", [](const fs::path& d, const auto&) { replaceFile(d / "SEALED", "SEALE"); },
         "corruptStore(\"invalid transaction marker\")"},
        {"checkpoint with another epoch",
         [](const fs::path& d, const TrustedOverlayRouteReceipt& route) {
             // The epoch is raised without sealing again. The file still decodes, but it no longer
             // equals the checkpoint carried by the route.
             auto checkpoint = route.overlay;
             checkpoint.epoch += 1;
             replaceFile(d / "checkpoint.json", TrustedCanonical::encode(checkpoint));
         },
         "corruptStore(\"overlay checkpoint substitution\")"},
        {"checkpoint resealed with another base",
         [](const fs::path& d, const TrustedOverlayRouteReceipt& route) {
             // This checkpoint is sealed again, so its hash fits its content. It is still refused,
             // because the reader wants the very checkpoint the route names and not just one that
             // is consistent in itself.
             auto identity = internal::OverlayCheckpointIdentity::of(route.overlay);
             identity.baseGenerationID = hashOf("another generation");
             replaceFile(d / "checkpoint.json", TrustedCanonical::encode(identity.sealed()));
         },
         "corruptStore(\"overlay checkpoint substitution\")"},
        {"blank line between events",
         [](const fs::path& d, const auto&) {
             // The same two events the overlay was built from, so the extra line feed is the only
             // difference. The digest covers the bytes of the log, and the blank line is refused
             // there before any line is read.
             const auto events = chainOf(2);
             replaceFile(d / "events.jsonl", TrustedCanonical::encode(events[0]) + "\n\n" +
                                                 TrustedCanonical::encode(events[1]) + "\n");
         },
         "corruptStore(\"overlay WAL digest\")"},
        {"log truncated",
         [](const fs::path& d, const auto&) {
             // The remaining line is a valid first event. The digest is compared before the lines
             // are counted, so the error names the digest and not the count.
             replaceFile(d / "events.jsonl", TrustedCanonical::encode(chainOf(1)[0]) + "\n");
         },
         "corruptStore(\"overlay WAL digest\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own overlay, so damage from one case cannot reach the next.
        const auto route = build(chainOf(2));
        const auto receipt = view(route);
        // Route and view are written while the overlay is sound and the damage comes after, so the
        // four readers below meet correct records that lead to a spoiled overlay.
        c.damage(overlayDirectory(route), route);
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyOverlay(*store, route.overlay); }), c.expected);
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, route.routeHash); }), c.expected);
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyView(*store, receipt.viewHash); }), c.expected);
        EXPECT_EQ(outcomeOf([&] { store->verifyProjection({receipt.viewHash, generationID, route.routeHash}); }),
                  c.expected);
    }
}

TEST_F(ProtectedViewStoreOverlaysTest, AnEventLogIsReadLineByLineAgainstItsCheckpoint) {
    const auto events = chainOf(2);
    const std::string line0 = TrustedCanonical::encode(events[0]);
    const std::string line1 = TrustedCanonical::encode(events[1]);
    // Position 1 lies just behind the opening brace, so the line still decodes to the same event
    // but is no longer its canonical encoding. The reader wants the exact encoding, so that an
    // event has one form only.
    auto spaced = line0;
    spaced.insert(1, " ");
    auto outOfOrder = createDirectoryEvent(2, std::nullopt);  // sealed with its own, valid hash
    // Unless a case gives other digested bytes or another checkpoint hash, both fit the crafted
    // log, and the refusal comes from the lines themselves. Two lines against a count of 3 or of 1
    // fail on the count; six lines with a count of 6 agree with each other but pass the limit of
    // five and fail there too.
    const struct {
        const char* name;
        std::string log;
        std::int64_t count;
        // Left empty it means a checkpoint without a final event. That is right for an empty log
        // alone: two events without it are refused, and so is an empty log that names one.
        std::optional<std::string> finalEventHash;
        std::optional<std::string> digested;
        std::optional<std::string> checkpointHash;
        std::string expected;
    } cases[] = {
        {"a sound log", logOf(events), 2, events[1].eventHash, {}, {}, "ok"},
        {"no trailing line feed", line0 + "\n" + line1, 2, events[1].eventHash, {}, {}, "ok"},
        {"a line that is not an event", "{\"sequence\":1}\n", 1, {}, {}, {}, "corruptStore(\"overlay event\")"},
        {"a line that is not JSON", "not json\n", 1, {}, {}, {}, "corruptStore(\"overlay event\")"},
        {"a non-canonical line", spaced + "\n", 1, events[0].eventHash, {}, {}, "corruptStore(\"overlay event chain\")"},
        {"a first event of sequence 2", TrustedCanonical::encode(outOfOrder) + "\n", 1, outOfOrder.eventHash, {}, {},
         "corruptStore(\"overlay event chain\")"},
        {"events swapped", line1 + "\n" + line0 + "\n", 2, events[0].eventHash, {}, {},
         "corruptStore(\"overlay event chain\")"},
        {"fewer lines than counted", logOf(events), 3, events[1].eventHash, {}, {},
         "corruptStore(\"overlay WAL count\")"},
        {"more lines than counted", logOf(events), 1, events[1].eventHash, {}, {},
         "corruptStore(\"overlay WAL count\")"},
        {"more events than the limit", logOf(chainOf(6)), 6, chainOf(6).back().eventHash, {}, {},
         "corruptStore(\"overlay WAL count\")"},
        {"another final event", logOf(events), 2, events[0].eventHash, {}, {},
         "corruptStore(\"overlay final event\")"},
        {"a final event without events", "", 0, events[0].eventHash, {}, {}, "corruptStore(\"overlay final event\")"},
        {"no final event", logOf(events), 2, {}, {}, {}, "corruptStore(\"overlay final event\")"},
        {"a digest of other bytes", logOf(events), 2, events[1].eventHash, std::string("other"), {},
         "corruptStore(\"overlay WAL digest\")"},
        {"a checkpoint under a wrong hash", logOf(events), 2, events[1].eventHash, {}, hashOf("wrong"),
         "corruptStore(\"overlay checkpoint hash\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call draws a new overlay ID and writes a directory and a route of its own, so the
        // cases do not disturb each other. Reading starts at the route, since its hash is all that
        // craftRoute returns.
        const auto routeHash = craftRoute(c.log, c.count, c.finalEventHash, c.digested, c.checkpointHash);
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, routeHash); }), c.expected);
    }
}

// A route names its overlay by ID, and the ID becomes a directory name: only
// a name the store could have drawn is looked up, so a sealed route cannot
// send the reader to a directory outside "overlays".
TEST_F(ProtectedViewStoreOverlaysTest, AnOverlayIDThatIsNoFreshUUIDIsNeverLookedUp) {
    // A directory that looks like a sealed overlay, next to the store's overlays.
    const auto genuine = build(chainOf(1));
    // The decoy has the genuine overlay's files, seal included, and gets mode 0700 like the
    // store's own directories. If the reader followed "../routes/decoy" it would find a seal, so
    // the answer "unsealed overlay" shows that it did not look there.
    const fs::path outside = root() / "routes" / "decoy";
    fs::copy(overlayDirectory(genuine), outside);
    ::chmod(outside.c_str(), 0700);
    // Five names the store could not have drawn: a path out of the directory, a plain word, a UUID
    // one character short at 35, 36 dashes of the right length but without digits, and the genuine
    // ID in upper case, which on a file system that ignores case would name the genuine directory.
    for (const std::string& overlayID :
         {std::string("../routes/decoy"), std::string("decoy"), genuine.overlay.overlayID.substr(0, 35),
          std::string(36, '-'), [&] {
              std::string upper = genuine.overlay.overlayID;
              for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
              return upper;
          }()}) {
        SCOPED_TRACE(overlayID);
        // Checkpoint and route are both sealed again around the bad ID, so their hashes are right
        // and the ID is what the reader has to refuse.
        auto identity = internal::OverlayCheckpointIdentity::of(genuine.overlay);
        identity.overlayID = overlayID;
        internal::OverlayRouteIdentity route;
        route.checkoutID = kCheckout;
        route.overlay = identity.sealed();
        const auto receipt = route.sealed();
        replaceFile(routeFile(receipt.routeHash), TrustedCanonical::encode(receipt));
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, receipt.routeHash); }),
                  "corruptStore(\"unsealed overlay\")");
    }
}

TEST_F(ProtectedViewStoreOverlaysTest, RoutesAndViewsAreBoundToTheirNamesTheirCheckoutAndEachOther) {
    const auto route = build(chainOf(1));
    const auto receipt = view(route);
    const auto other = build({});
    // A real second generation, so that a view naming it is refused for its binding to the route
    // and not because the generation is missing.
    const auto secondGeneration = store->prepareGeneration(generationInput(false, "second")).generationID;

    // A route file under another route's name.
    replaceFile(routeFile(other.routeHash), test_support::readFile(routeFile(route.routeHash)));
    // The bytes are a valid route, but its hash is not the one in the file name. The other route's
    // file stays spoiled from here on; below, only its checkpoint hash is used, from memory.
    EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, other.routeHash); }),
              "corruptStore(\"overlay route\")");
    // A route of another checkout, under its own hash.
    auto foreignRoute = internal::OverlayRouteIdentity::of(route);
    // The route is sealed and stored under its own new hash, so name and content agree and the
    // checkout alone is wrong.
    foreignRoute.checkoutID = "checkout-2";
    const auto foreignRouteReceipt = foreignRoute.sealed();
    replaceFile(routeFile(foreignRouteReceipt.routeHash), TrustedCanonical::encode(foreignRouteReceipt));
    EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, foreignRouteReceipt.routeHash); }),
              "corruptStore(\"overlay route\")");

    // Seals the changed identity and stores it under the resulting hash. Such a view passes the
    // check of its name, so a case is refused for the field it changed.
    const auto writeView = [&](const internal::ViewIdentity& identity) {
        const auto sealed = identity.sealed();
        replaceFile(viewFile(sealed.viewHash), TrustedCanonical::encode(sealed));
        return sealed.viewHash;
    };
    auto foreign = internal::ViewIdentity::of(receipt);
    foreign.checkoutID = "checkout-2";
    auto otherBase = internal::ViewIdentity::of(receipt);
    otherBase.generationID = secondGeneration;
    auto otherCheckpoint = internal::ViewIdentity::of(receipt);
    otherCheckpoint.overlayCheckpointHash = other.overlay.checkpointHash;
    auto missingGeneration = internal::ViewIdentity::of(receipt);
    // This generation also differs from the route's base, yet the expected outcome is ENOENT and
    // not the binding error, so the reader looks for the generation before it compares it with the
    // route.
    missingGeneration.generationID = hashOf("no such generation");
    const std::string misnamed = hashOf("misnamed view");
    replaceFile(viewFile(misnamed), test_support::readFile(viewFile(receipt.viewHash)));

    // The hashes of wrong form are refused as invalid input, before they could become a file name.
    // "../" and 61 letters make 64 characters, so the length is right and the characters have to
    // be checked too. A well-formed hash without a file is a different matter and is reported as a
    // corrupt store.
    const struct {
        const char* name;
        std::string viewHash;
        std::string expected;
    } cases[] = {
        {"sound", receipt.viewHash, "ok"},
        {"another checkout", writeView(foreign), "corruptStore(\"view receipt\")"},
        {"under another name", misnamed, "corruptStore(\"view receipt\")"},
        {"route on another base", writeView(otherBase), "corruptStore(\"view route binding\")"},
        {"another checkpoint", writeView(otherCheckpoint), "corruptStore(\"view route binding\")"},
        {"an unknown generation", writeView(missingGeneration), "ENOENT"},
        {"not written", hashOf("never written"), "corruptStore(\"invalid regular file\")"},
        {"upper case", std::string(64, 'A'), "invalidInput(\"view hash\")"},
        {"too short", std::string(63, 'a'), "invalidInput(\"view hash\")"},
        {"a path", "../" + std::string(61, 'a'), "invalidInput(\"view hash\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyView(*store, c.viewHash); }), c.expected);
    }
    // 64 characters that are no hexadecimal digits, one character too many, and nothing at all.
    // The first shows again that the length alone is not enough.
    for (const std::string& bad : {std::string(64, 'G'), std::string(65, 'a'), std::string()}) {
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, bad); }), "invalidInput(\"route hash\")");
    }
}

TEST_F(ProtectedViewStoreOverlaysTest, AViewIsWrittenOnlyOnItsRoutesBaseAndOnceForTheSameInputs) {
    const auto route = build(chainOf(2));
    const auto secondGeneration = store->prepareGeneration(generationInput(false, "second")).generationID;
    // The second generation exists and the route is sound, but the route was built on the other
    // base. The writer refuses the pair before it writes, so "views" stays empty.
    EXPECT_EQ(outcomeOf([&] { Internals::persistView(*store, secondGeneration, route); }),
              "corruptStore(\"view route base\")");
    EXPECT_TRUE(test_support::namesIn(root() / "views").empty());

    // The parent view was never written, and the view is accepted all the same: a parent is
    // recorded by its hash and not looked up when writing.
    const auto first = view(route, hashOf("parent view"));
    EXPECT_EQ(first.checkoutID, kCheckout);
    EXPECT_EQ(first.generationID, generationID);
    EXPECT_EQ(first.overlayRouteHash, route.routeHash);
    EXPECT_EQ(first.overlayCheckpointHash, route.overlay.checkpointHash);
    EXPECT_EQ(first.parentViewHash, hashOf("parent view"));
    // The same inputs give the same bytes and so the same name. The second write finds its file in
    // place and returns the same receipt, which leaves one file in the directory.
    EXPECT_EQ(view(route, hashOf("parent view")), first);
    EXPECT_EQ(test_support::namesIn(root() / "views"), std::vector<std::string>{first.viewHash + ".json"});
    EXPECT_EQ(test_support::permissionsOf(viewFile(first.viewHash)), 0400u);
    EXPECT_EQ(Internals::readAndVerifyView(*store, first.viewHash), first);

    // Other bytes under a view's name are a collision, never overwritten.
    const std::string kept = test_support::readFile(viewFile(first.viewHash));
    // A trailing space leaves the meaning of the JSON unchanged but not its bytes. The writer
    // compares bytes, so this counts as a collision.
    replaceFile(viewFile(first.viewHash), kept + " ");
    EXPECT_EQ(outcomeOf([&] { view(route, hashOf("parent view")); }),
              "corruptStore(\"immutable identity collision\")");
    EXPECT_EQ(test_support::readFile(viewFile(first.viewHash)), kept + " ");
}

TEST_F(ProtectedViewStoreOverlaysTest, TheAncestryWalkReadsAtMostTheOperationLimitOfViews) {
    const auto route = build({});
    std::vector<std::string> chain;  // chain[i]'s parent is chain[i - 1]
    // Seven views on one route that differ in their parent only. chain[0] has none, and chain[6]
    // has six ancestors, one more than the limit of five reads can reach.
    for (int i = 0; i < 7; ++i) {
        chain.push_back(view(route, chain.empty() ? std::nullopt : std::optional(chain.back())).viewHash);
    }
    const std::string unwritten = hashOf("never written");
    // The walk reads a view and compares the parent it names. From chain[6] five reads, chain[6]
    // down to chain[2], reach the name of chain[1], so the fifth ancestor is found. chain[0] would
    // need a sixth read and gives the limit error, not "false". From chain[3] four reads arrive at
    // the view without a parent, so there the answer is a definite "false".
    const struct {
        const char* name;
        std::string candidate;
        std::string descendant;
        std::string expected;
    } cases[] = {
        {"itself, never read", unwritten, unwritten, "true"},
        {"a root view", chain[6], chain[0], "false"},
        {"the parent", chain[5], chain[6], "true"},
        {"the fifth ancestor", chain[1], chain[6], "true"},
        {"the sixth ancestor", chain[0], chain[6], "limitExceeded(\"view ancestry\")"},
        {"a view that is no ancestor", unwritten, chain[3], "false"},
        {"a descendant", chain[4], chain[3], "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result;
        const std::string outcome =
            outcomeOf([&] { result = Internals::viewIsAncestor(*store, c.candidate, c.descendant) ? "true" : "false"; });
        // The answer counts when the call went through; otherwise the text of the error is
        // compared, so one column of expectations serves both.
        EXPECT_EQ(outcome == "ok" ? result : outcome, c.expected);
    }
    // The candidate itself is never read.
    fs::remove(viewFile(chain[5]));
    // chain[6] names its parent by hash, and the walk is satisfied with that name, so the removed
    // file is not missed.
    EXPECT_TRUE(Internals::viewIsAncestor(*store, chain[5], chain[6]));
}

TEST_F(ProtectedViewStoreOverlaysTest, ProjectionVerificationCountsTheFilesOfTheView) {
    // A generation of two directories without a file. With two more directories from the events
    // there is still no content to verify, which is why the count below is 0.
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
    // The three created directories add nothing to the count. The structure check of the same view
    // reports 0, because it does not verify content and so has no object to count.
    EXPECT_EQ(store->verifyProjection(coordinate).verifiedObjectCount, 1);
    EXPECT_EQ(store->verifyProjectionStructure(coordinate).verifiedObjectCount, 0);

    // The first two cases use a generation and a route that really exist but belong to another
    // view, so the binding is what fails. The others have hashes of wrong form, and where several
    // are bad the error names the view hash before the generation and the generation before the
    // route.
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
        // Removing a file needs write permission on the directory that holds it, not on the file,
        // so the mode of the parent directory is set first.
        if (entry.is_regular_file()) {
            ::chmod(entry.path().parent_path().c_str(), 0700);
            fs::remove(entry.path());
        }
    }
    EXPECT_EQ(outcomeOf([&] { store->verifyProjectionStructure(coordinate); }), "ok");
    // The expectation is only that the full check refuses. Which error a missing chunk gives is
    // left open here.
    EXPECT_NE(outcomeOf([&] { store->verifyProjection(coordinate); }), "ok");
}

// Within one locked call a generation, an overlay, a route and a view are
// read and checked once: once proved, later damage is not seen again by the
// same call, while a new call sees it.
TEST_F(ProtectedViewStoreOverlaysTest, OneCallVerifiesEachGenerationRouteAndOverlayOnce) {
    // Three views in a row share one generation, one route and one overlay. What the later views
    // need is therefore already proved once the first has been read.
    const auto route = build(chainOf(2));
    const auto first = view(route);
    const auto second = view(route, first.viewHash);
    const auto third = view(route, second.viewHash);

    // This object stands for one locked call. What it holds is not checked again, so keeping one
    // across calls would hide changes made on disk in between.
    Internals::VerifiedHistory verified;
    EXPECT_EQ(Internals::readAndVerifyView(*store, first.viewHash, verified), first);
    EXPECT_EQ(verified.generations.find(generationID, false) != nullptr, true);
    EXPECT_EQ(verified.routes.size(), 1u);
    EXPECT_EQ(verified.overlays.size(), 1u);

    // Damage the shared generation, route and overlay.
    replaceFile(root() / "generations" / generationID / "SEALED", "broken");
    replaceFile(overlayDirectory(route) / "events.jsonl", "damaged\n");
    replaceFile(routeFile(route.routeHash), "{}");

    // The second view's own file is intact and is read from disk now, while the generation, route
    // and overlay behind it come from the history and are not opened again. Without that this line
    // would fail on the damage above.
    EXPECT_EQ(Internals::readAndVerifyView(*store, second.viewHash, verified), second);
    EXPECT_TRUE(Internals::viewIsAncestor(*store, first.viewHash, third.viewHash, verified));
    // The first and second view were read directly and the third by the ancestry walk, which adds
    // what it reads to the same history.
    EXPECT_EQ(verified.views.size(), 3u);
    // Without the history everything is read anew, so the same view is refused.
    EXPECT_NE(outcomeOf([&] { Internals::readAndVerifyView(*store, second.viewHash); }), "ok");
}

// An overlay that repeats the lines of one read before in the same call
// takes those events from it, and is still refused for whatever of its own
// log is wrong: a changed event after the repeated ones, a repeated line at
// another place, a repeated line after a changed one.
TEST_F(ProtectedViewStoreOverlaysTest, AnOverlayRepeatingAnEarlierOnesLinesIsProvedLikeOneReadAlone) {
    const auto events = chainOf(4);
    // The first two events of the longer chain. The bytes of this log are the beginning of the
    // longer one's, which is what lets the reader take events over.
    const auto shorter = build(Events(events.begin(), events.begin() + 2));
    const auto longer = build(events);
    // The checkpoint a crafted route names, read without proving it.
    const auto checkpointOf = [&](const std::string& routeHash) {
        // The crafted overlays are wrong on purpose, so their checkpoints are decoded from the
        // route file directly; the verifying reader would refuse before returning one.
        return TrustedCanonical::decode<TrustedOverlayRouteReceipt>(test_support::readFile(routeFile(routeHash)))
            .overlay;
    };

    Internals::VerifiedHistory verified;
    // The shorter overlay has to be read first, as the longer one can take over only lines already
    // in this history.
    ASSERT_EQ(Internals::readAndVerifyOverlay(*store, shorter.overlay, verified), Events(events.begin(), events.begin() + 2));
    EXPECT_EQ(Internals::readAndVerifyOverlay(*store, longer.overlay, verified), events);

    // In the first case two known lines come before the wrong one. In the second the first two
    // lines are known but have changed places. In the third the first line is changed under its
    // old hash and the three after it are known; they must not be taken over as if the beginning
    // were sound.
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
        // No case touches the last event, so its hash, the count of 4 and the digest are all
        // right, and the chain of events is the one thing left to refuse.
        const std::string routeHash = craftRoute(logOf(crafted), 4, crafted.back().eventHash);
        Internals::VerifiedHistory history;
        // A new history for each case, filled with the sound overlay alone, so that one case
        // cannot lend lines to the next.
        ASSERT_EQ(Internals::readAndVerifyOverlay(*store, longer.overlay, history), events);
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyOverlay(*store, checkpointOf(routeHash), history); }),
                  expected);
        // The same as the log read alone.
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyOverlay(*store, checkpointOf(routeHash)); }), expected);
    }
}

// An error the fault injector throws ends the writer there and reaches the
// caller unchanged; nothing after that point is written.
TEST_F(ProtectedViewStoreOverlaysTest, AnInjectedFaultEndsTheWriterWithTheInjectorsError) {
    // The immutable writes come in the order event log, checkpoint, route, numbered 0, 1 and 2.
    // The seal is not counted among them: it is already there when write 2, the route, is reached.
    // The failpoint after the checkpoint also sees the seal, so the overlay is complete by then.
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
        // Opening the store may pass the same failpoints. Nothing is counted until this is set, so
        // an occurrence is one of the writer's own calls.
        bool armed = false;
        int seen = 0;
        auto faulting = configuration(root());
        faulting.faultInjector = [&](Failpoint point) {
            // The counter is the last operand, so it goes up only for armed calls at the wanted
            // point. With occurrence 1 the first match compares 0 and passes, and the second
            // compares 1 and throws.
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
        // The directory exists even when the very first write fails, as it is made before the log.
        // Its entries then show how far the writer got.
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
    // As in the fault test, with one step more: the view is the fourth immutable write and so has
    // number 3.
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
        // The distance from the start of the array is the index of the case, which gives each its
        // own store: "crash-0", "crash-1" and so on. What one crash leaves cannot mix with the
        // next.
        const fs::path storeRoot = tree / (std::string("crash-") + std::to_string(&c - cases));
        makeDirectory(storeRoot);
        std::string base;
        {
            // This store lives in a block of its own and is closed before the child opens the same
            // root. Only the ID of the generation is carried on.
            const Store parent(configuration(storeRoot));
            base = parent.prepareGeneration(generationInput()).generationID;
        }
        const int status = test_support::runInCrashingChild([&] {
            bool armed = false;
            int seen = 0;
            auto crashing = configuration(storeRoot);
            crashing.faultInjector = [&](Failpoint point) {
                // Ends the process at once, without running destructors or flushing buffers, so
                // the store gets no chance to tidy up, as in a real crash.
                if (armed && point == c.point && seen++ == c.occurrence) ::_exit(test_support::kCrashedStatus);
            };
            const Store store(crashing);
            // Set after the store has been opened, so the crash falls into the writing below and
            // not into the opening.
            armed = true;
            const auto route = Internals::buildOverlayRoute(store, base, chainOf(2));
            Internals::persistView(store, base, route);
        });
        // Guards the case itself: if the failpoint were not reached, the child would end with
        // another status and the checks below would prove nothing.
        ASSERT_EQ(status, test_support::kCrashedStatus);

        const Store reopened(configuration(storeRoot));
        // Even the last case stops before the view is written, so there is no view to be found in
        // any of them.
        EXPECT_TRUE(test_support::namesIn(storeRoot / "views").empty());
        for (const auto& name : test_support::namesIn(storeRoot / "routes")) {
            // Cuts the five characters of ".json" off the file name, which leaves the route hash
            // the reader takes.
            const std::string hash = name.substr(0, name.size() - std::string(".json").size());
            EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(reopened, hash); }), "ok") << name;
        }
        // An overlay left behind is refused whole or not at all by a reader
        // that meets it: unsealed, or sealed with all three files.
        for (const auto& name : test_support::namesIn(storeRoot / "overlays")) {
            const auto entries = test_support::namesIn(storeRoot / "overlays" / name);
            // The seal is written after the log and the checkpoint, so a sealed directory must be
            // complete, while one without a seal may hold anything from nothing to a part of the
            // files.
            const bool sealed = std::find(entries.begin(), entries.end(), "SEALED") != entries.end();
            EXPECT_TRUE(!sealed || entries.size() == 3u) << name;
        }
        // Looked at after the store has been opened again, so this holds for what opening leaves
        // behind, not for the moment of the crash.
        EXPECT_TRUE(temporariesBelow(storeRoot).empty());
        // The first opening may still tidy up after the crash, so the comparison starts from its
        // result. A second opening has to find nothing left to do.
        const auto afterFirst = snapshot(storeRoot);
        { const Store again(configuration(storeRoot)); }
        EXPECT_EQ(snapshot(storeRoot), afterFirst);

        // Writing again builds a new overlay and a readable view.
        const auto route = Internals::buildOverlayRoute(reopened, base, chainOf(2));
        const auto receipt = Internals::persistView(reopened, base, route);
        // The full check runs through the reopened store, content included, so what the crash left
        // in the directories does not stand in the way of new work.
        EXPECT_EQ(outcomeOf([&] { reopened.verifyProjection({receipt.viewHash, base, route.routeHash}); }), "ok");
    }
}

}  // namespace orvel::trusted_core::protected_view_store_overlays_tests
