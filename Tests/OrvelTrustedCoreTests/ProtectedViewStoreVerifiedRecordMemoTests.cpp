#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "TestSupport/FileClockObserverScope.hpp"

// The records a store object remembers as proved between its calls: used
// only while every file they were proved from keeps its identity, so that a
// record changed on disk in any way, its modification time put back or not,
// is read and refused exactly as a store object that never met it refuses it.

namespace orvel::trusted_core::protected_view_store_verified_record_memo_tests {

using protected_view_store_test_support::alteredBytes;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::modificationTimeOf;
using protected_view_store_test_support::replaceByRename;
using protected_view_store_test_support::restoreTimes;
using protected_view_store_test_support::rewriteInPlace;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;

const std::string kCheckout = "checkout-1";

Store::Configuration configurationAt(const fs::path& root) {
    return protected_view_store_test_support::canonicalConfigurationAt(root, kCheckout);
}

// A store holding a published view without events and an unpublished view
// whose overlay logs one event, both on one generation.
struct SeededStore {
    fs::path root;
    std::unique_ptr<Store> store;
    std::string generationID;
    TrustedViewReceipt published;
    TrustedViewReceipt withEvent;
};

SeededStore seed(const fs::path& root, const std::string& label = "memo") {
    SeededStore seeded{root, std::make_unique<Store>(configurationAt(root)), {}, {}, {}};
    const Store& store = *seeded.store;
    seeded.generationID =
        store.prepareGeneration(protected_view_store_test_support::oneFileGenerationInput(kCheckout, label))
            .generationID;
    const auto prepared = store.freezeRebaseAndPrepare("request-1", std::nullopt, std::nullopt, seeded.generationID);
    seeded.published = store.publishCAS(prepared.transactionID, std::nullopt);
    const auto route = Internals::buildOverlayRoute(
        store, seeded.generationID, {protected_view_store_test_support::createExtraDirectoryEvent(kCheckout)});
    seeded.withEvent = Internals::persistView(store, seeded.generationID, route);
    return seeded;
}

// The record paths a row changes, relative to the store root.
fs::path viewFile(const TrustedViewReceipt& view) { return fs::path("views") / (view.viewHash + ".json"); }
fs::path routeFile(const TrustedViewReceipt& view) { return fs::path("routes") / (view.overlayRouteHash + ".json"); }
fs::path generationFile(const SeededStore& seeded, const char* name) {
    return fs::path("generations") / seeded.generationID / name;
}

// The overlay directory of a view, as its route names it.
fs::path overlayFile(const SeededStore& seeded, const TrustedViewReceipt& view, const char* name) {
    const auto route = Internals::readAndVerifyRoute(*seeded.store, view.overlayRouteHash);
    return fs::path("overlays") / route.overlay.overlayID / name;
}

// Rewrites a mutable file in place (the same inode, the same mode) with bytes
// of the same size, its modification time put back.
void rewriteMutableInPlace(const fs::path& path) {
    const timespec before = modificationTimeOf(path);
    const std::string bytes = alteredBytes(path);
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << path;
    ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(descriptor);
    restoreTimes(path, before);
}

// Adds a file beside the record's files in its directory.
void addEntryBeside(const fs::path& path) {
    const timespec before = modificationTimeOf(path.parent_path());
    test_support::writeFile(path.parent_path() / "extra.json", "{}", 0400);
    restoreTimes(path.parent_path(), before);
}

// Replaces the whole store root by a copy whose record differs: the next
// call walks to the new root and meets other inodes.
void replaceTheStoreRoot(const fs::path& root, const fs::path& record) {
    const fs::path copy = root.parent_path() / (root.filename().string() + "-copy");
    protected_view_store_test_support::copyStoreFolder(root, copy);
    rewriteInPlace(copy / record);
    fs::rename(root, root.parent_path() / (root.filename().string() + "-old"));
    fs::rename(copy, root);
}

enum class Read { currentView, viewWithEvent };

struct Row {
    std::string name;
    Read read;
    std::function<fs::path(const SeededStore&)> record;
    std::function<void(const fs::path& root, const fs::path& record)> change;
};

std::string readOutcome(const Store& store, const SeededStore& seeded, Read read) {
    return outcomeOf([&] {
        if (read == Read::currentView) {
            static_cast<void>(store.currentView());
        } else {
            static_cast<void>(Internals::readAndVerifyView(store, seeded.withEvent.viewHash));
        }
    });
}

TEST(ProtectedViewStoreVerifiedRecordMemo, ARememberedRecordChangedOnDiskIsReadAndRefusedAsAFreshStoreRefusesIt) {
    const auto inPlace = [](const fs::path& root, const fs::path& record) { rewriteInPlace(root / record); };
    const auto renamed = [](const fs::path& root, const fs::path& record) { replaceByRename(root / record); };
    const auto extra = [](const fs::path& root, const fs::path& record) { addEntryBeside(root / record); };
    const auto pointer = [](const SeededStore&) { return fs::path("published-view.json"); };
    const std::vector<Row> rows = {
        {"published pointer rewritten in place", Read::currentView, pointer,
         [](const fs::path& root, const fs::path& record) { rewriteMutableInPlace(root / record); }},
        {"published pointer replaced by rename", Read::currentView, pointer, renamed},
        {"published view rewritten in place", Read::currentView, [](const auto& s) { return viewFile(s.published); },
         inPlace},
        {"published view replaced by rename", Read::currentView, [](const auto& s) { return viewFile(s.published); },
         renamed},
        {"generation manifest rewritten in place", Read::currentView,
         [](const auto& s) { return generationFile(s, "manifest.json"); }, inPlace},
        {"generation receipt replaced by rename", Read::currentView,
         [](const auto& s) { return generationFile(s, "receipt.json"); }, renamed},
        {"generation directory given another entry", Read::currentView,
         [](const auto& s) { return generationFile(s, "manifest.json"); }, extra},
        {"route rewritten in place", Read::viewWithEvent, [](const auto& s) { return routeFile(s.withEvent); },
         inPlace},
        {"overlay events rewritten in place", Read::viewWithEvent,
         [](const auto& s) { return overlayFile(s, s.withEvent, "events.jsonl"); }, inPlace},
        {"overlay checkpoint replaced by rename", Read::viewWithEvent,
         [](const auto& s) { return overlayFile(s, s.withEvent, "checkpoint.json"); }, renamed},
        {"overlay directory given another entry", Read::viewWithEvent,
         [](const auto& s) { return overlayFile(s, s.withEvent, "events.jsonl"); }, extra},
        {"view with events rewritten in place", Read::viewWithEvent,
         [](const auto& s) { return viewFile(s.withEvent); }, inPlace},
        {"store root replaced by a copy with another view", Read::currentView,
         [](const auto& s) { return viewFile(s.published); }, replaceTheStoreRoot},
    };

    TempTree tree;
    std::vector<SeededStore> stores;
    // Just written, nothing is remembered by identity yet: a change within
    // the file system's time granularity could keep a file's times. (An
    // overlay is kept for its content alone.) Each store is read as soon as
    // it is seeded, so a slow machine seeding the others cannot let its
    // files settle first.
    for (std::size_t index = 0; index < rows.size(); ++index) {
        stores.push_back(seed(tree / ("store-" + std::to_string(index))));
        ASSERT_EQ(readOutcome(*stores[index].store, stores[index], rows[index].read), "ok") << rows[index].name;
        const auto counts = Internals::rememberedRecords(*stores[index].store);
        EXPECT_EQ(counts.generations + counts.routes + counts.views, 0u) << rows[index].name;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));

    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        SeededStore& seeded = stores[index];
        SCOPED_TRACE(row.name);
        // Settled now: read once more, every record of the read is remembered.
        ASSERT_EQ(readOutcome(*seeded.store, seeded, row.read), "ok");
        const auto counts = Internals::rememberedRecords(*seeded.store);
        EXPECT_EQ(counts.generations, 1u);
        EXPECT_GE(counts.overlays, 1u);
        EXPECT_EQ(counts.routes, 1u);
        EXPECT_EQ(counts.views, 1u);
        // A second read is answered from what is remembered, as before.
        ASSERT_EQ(readOutcome(*seeded.store, seeded, row.read), "ok");

        const fs::path record = row.record(seeded);
        row.change(seeded.root, record);

        const Store fresh(configurationAt(seeded.root));
        const std::string refusal = readOutcome(fresh, seeded, row.read);
        EXPECT_NE(refusal, "ok");
        EXPECT_EQ(readOutcome(*seeded.store, seeded, row.read), refusal);
        // And again, now that the changed record is forgotten.
        EXPECT_EQ(readOutcome(*seeded.store, seeded, row.read), refusal);
    }
}

TEST(ProtectedViewStoreVerifiedRecordMemo, AnOverlayLogChangedBeforeItSettledIsReadAndRefused) {
    TempTree tree;
    SeededStore seeded = seed(tree / "store");
    ASSERT_EQ(readOutcome(*seeded.store, seeded, Read::viewWithEvent), "ok");
    ASSERT_GE(Internals::rememberedRecords(*seeded.store).overlays, 1u);

    rewriteInPlace(seeded.root / overlayFile(seeded, seeded.withEvent, "events.jsonl"));

    const Store fresh(configurationAt(seeded.root));
    const std::string refusal = readOutcome(fresh, seeded, Read::viewWithEvent);
    EXPECT_EQ(refusal, "corruptStore(\"overlay WAL digest\")");
    EXPECT_EQ(readOutcome(*seeded.store, seeded, Read::viewWithEvent), refusal);
}

// A generation proved before its files settled is kept for its manifest
// alone: read again, it is the same generation while its manifest and
// receipt are the bytes proved, and any change to either is read and refused
// as a store object that never met it refuses it.
TEST(ProtectedViewStoreVerifiedRecordMemo, AGenerationChangedBeforeItSettledIsReadAndRefused) {
    const struct {
        const char* name;
        const char* file;
        std::function<void(const fs::path&)> change;
    } rows[] = {
        {"manifest rewritten in place", "manifest.json", [](const fs::path& path) { rewriteInPlace(path); }},
        {"manifest replaced by rename", "manifest.json", [](const fs::path& path) { replaceByRename(path); }},
        {"receipt replaced by rename", "receipt.json", [](const fs::path& path) { replaceByRename(path); }},
        {"receipt rewritten in place", "receipt.json", [](const fs::path& path) { rewriteInPlace(path); }},
        {"an entry added beside the manifest", "manifest.json", [](const fs::path& path) { addEntryBeside(path); }},
        {"manifest made writable", "manifest.json",
         [](const fs::path& path) { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
        {"manifest given a second link", "manifest.json",
         [](const fs::path& path) {
             // Outside the store, whose opening would refuse a stray entry.
             fs::create_hard_link(path, path.parent_path().parent_path().parent_path().parent_path() / "linked");
         }},
        {"seal removed", "SEALED", [](const fs::path& path) { fs::remove(path); }},
    };
    TempTree tree;
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SeededStore seeded = seed(tree / ("store-" + std::to_string(++index)));
        ASSERT_EQ(readOutcome(*seeded.store, seeded, Read::currentView), "ok");
        ASSERT_EQ(readOutcome(*seeded.store, seeded, Read::currentView), "ok");
        EXPECT_EQ(Internals::rememberedRecords(*seeded.store).generations, 0u);

        row.change(seeded.root / generationFile(seeded, row.file));

        const Store fresh(configurationAt(seeded.root));
        const std::string refusal = readOutcome(fresh, seeded, Read::currentView);
        EXPECT_NE(refusal, "ok");
        EXPECT_EQ(readOutcome(*seeded.store, seeded, Read::currentView), refusal);
        EXPECT_EQ(readOutcome(*seeded.store, seeded, Read::currentView), refusal);
    }
}

TEST(ProtectedViewStoreVerifiedRecordMemo, ARememberedNodeMapServesOnlyTheVeryEventsItWasBuiltFrom) {
    TempTree tree;
    SeededStore seeded = seed(tree / "store");
    const Store& store = *seeded.store;
    const auto event = protected_view_store_test_support::createExtraDirectoryEvent(kCheckout);
    const auto built = Internals::materialize(store, seeded.generationID, {event}, false);
    ASSERT_EQ(Internals::materialize(store, seeded.generationID, {event}, false), built);

    // The same count and final event hash, another operation: what a store
    // that never built the map makes of it.
    auto other = event;
    other.operation.name = "other";
    const Store fresh(configurationAt(seeded.root));
    std::optional<Internals::NodeMap> expected;
    const std::string freshOutcome =
        outcomeOf([&] { expected = Internals::materialize(fresh, seeded.generationID, {other}, false); });
    std::optional<Internals::NodeMap> got;
    EXPECT_EQ(outcomeOf([&] { got = Internals::materialize(store, seeded.generationID, {other}, false); }),
              freshOutcome);
    EXPECT_EQ(got, expected);
    EXPECT_NE(got, std::optional<Internals::NodeMap>(built));
}


// The finding that every file of a remembered map carries its content
// reference belongs to that very map object: another map of the same
// events, the map's other events, the map that replaced it, or the same map
// once taken out to be changed and remembered again have none.
TEST(ProtectedViewStoreVerifiedRecordMemo, AMapsReferenceFindingStaysWithThatVeryMap) {
    Internals::VerifiedRecordMemo memo(100);
    const Internals::Events events = {protected_view_store_test_support::createExtraDirectoryEvent(kCheckout)};
    const Internals::Events none;
    const std::string generation = protected_view_store_test_support::hashOf("generation");
    const auto complete = [&](const Internals::Events& of, const Internals::NodeMap& map) {
        return memo.nodeMapReferencesComplete(generation, of, map);
    };

    auto first = std::make_shared<Internals::NodeMap>();
    memo.rememberNodeMap(generation, events, first);
    EXPECT_FALSE(complete(events, *first));
    memo.rememberNodeMapReferencesComplete(generation, events, *first);
    EXPECT_TRUE(complete(events, *first));
    EXPECT_FALSE(complete(none, *first));
    EXPECT_FALSE(memo.nodeMapReferencesComplete(protected_view_store_test_support::hashOf("other"), events, *first));

    // Another map of the same events, neither remembered nor taken as found.
    const Internals::NodeMap other;
    EXPECT_FALSE(complete(events, other));
    memo.rememberNodeMapReferencesComplete(generation, events, other);
    EXPECT_FALSE(complete(events, other));
    EXPECT_TRUE(complete(events, *first));

    // A map remembered in its place starts without the finding; the first
    // (still held here, so no other map can take its address) has lost it.
    auto second = std::make_shared<Internals::NodeMap>();
    memo.rememberNodeMap(generation, events, second);
    EXPECT_FALSE(complete(events, *second));
    EXPECT_FALSE(complete(events, *first));
    memo.rememberNodeMapReferencesComplete(generation, events, *second);
    EXPECT_TRUE(complete(events, *second));

    // Taken out to be changed in place, then remembered again: no finding.
    const Internals::NodeMap* const secondMap = second.get();
    second.reset();
    auto taken = memo.takeNodeMap(generation, events);
    ASSERT_EQ(taken.get(), secondMap);
    EXPECT_FALSE(complete(events, *taken));
    memo.rememberNodeMap(generation, events, taken);
    EXPECT_FALSE(complete(events, *taken));
}

TEST(ProtectedViewStoreVerifiedRecordMemo, AMapReplayedFromTheRememberedMapBeforeTheLastEventIsTheFullReplay) {
    const auto first = protected_view_store_test_support::createExtraDirectoryEvent(kCheckout);
    const auto second = protected_view_store_test_support::createDirectoryEvent(kCheckout, "second", 2);
    // The first event again under another hash: it creates what exists.
    auto repeated = first;
    repeated.eventHash = second.eventHash;
    // Another first event under the remembered one's hash.
    auto otherFirst = first;
    otherFirst.operation.name = "other";
    struct Row {
        const char* name;
        Internals::Events events;
        bool applies;
    };
    const std::vector<Row> rows = {
        {"the last event applies", {first, second}, true},
        {"the last event is refused", {first, repeated}, false},
        {"an earlier event differs from the remembered one", {otherFirst, second}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree tree;
        SeededStore seeded = seed(tree / "store");
        const Store& store = *seeded.store;
        // What the store remembers: the generation with the first event.
        static_cast<void>(Internals::materialize(store, seeded.generationID, {first}, false));

        const Store fresh(configurationAt(seeded.root));
        std::optional<Internals::NodeMap> expected;
        const std::string freshOutcome =
            outcomeOf([&] { expected = Internals::materialize(fresh, seeded.generationID, row.events, false); });
        EXPECT_EQ(expected.has_value(), row.applies) << freshOutcome;
        std::optional<Internals::NodeMap> got;
        EXPECT_EQ(outcomeOf([&] { got = Internals::materialize(store, seeded.generationID, row.events, false); }),
                  freshOutcome);
        EXPECT_EQ(got, expected);
        if (got) {
            // Served again as built, by the very events only.
            EXPECT_EQ(Internals::materialize(store, seeded.generationID, row.events, false), *got);
        }
    }
}


// A map of more events than a remembered one of the same generation whose
// events are exactly the first of these is the remembered map with the rest
// replayed on a copy and its tree checked whole: served, or refused, exactly
// as a store that never built a map serves or refuses it, and the remembered
// map served as it was. A remembered map of another generation, or of other
// first events, serves nothing.
TEST(ProtectedViewStoreVerifiedRecordMemo, AMapReplayedFromARememberedMapOfItsFirstEventsIsTheFullReplay) {
    const auto first = protected_view_store_test_support::createExtraDirectoryEvent(kCheckout);
    const auto second = protected_view_store_test_support::createDirectoryEvent(kCheckout, "second", 2);
    const auto third = protected_view_store_test_support::createDirectoryEvent(kCheckout, "third", 3);
    // The second event again under the third's hash: it creates what exists.
    auto repeated = second;
    repeated.eventHash = third.eventHash;
    // The third event, on condition that the second's directory is absent.
    auto thirdWithoutSecond = third;
    thirdWithoutSecond.operation.preconditions.push_back({second.operation.logicalID, std::nullopt});
    // Another first event under the remembered one's hash.
    auto otherFirst = first;
    otherFirst.operation.name = "other";
    // A first event that applies as well, creating another directory, under
    // the first event's hash: a map remembered of it and the second event is
    // found under the key of the first two of these events.
    auto alternativeFirst = protected_view_store_test_support::createDirectoryEvent(kCheckout, "alternative", 1);
    alternativeFirst.eventHash = first.eventHash;
    const auto fourth = protected_view_store_test_support::createDirectoryEvent(kCheckout, "fourth", 4);
    enum class On { rememberedGeneration, otherGeneration };
    // The seeded generation holds the root and one file: with the first
    // event the remembered map has three entries, with all three five.
    constexpr std::int64_t kEveryEntry = 1024;
    struct Row {
        const char* name;
        On on;
        Internals::Events events;
        std::int64_t maximumEntries;
        bool applies;
        // The events of the map the store remembers, on the seeded generation.
        Internals::Events remembered;
    };
    const Internals::Events firstAlone{first};
    const std::vector<Row> rows = {
        {"every later event applies", On::rememberedGeneration, {first, second, third}, kEveryEntry, true,
         firstAlone},
        {"a later event is refused", On::rememberedGeneration, {first, second, repeated}, kEveryEntry, false,
         firstAlone},
        {"a later event's precondition fails", On::rememberedGeneration, {first, second, thirdWithoutSecond},
         kEveryEntry, false, firstAlone},
        {"the tree the later events yield has too many entries", On::rememberedGeneration, {first, second, third}, 4,
         false, firstAlone},
        {"the first event differs from the remembered one", On::rememberedGeneration, {otherFirst, second, third},
         kEveryEntry, false, firstAlone},
        {"an earlier remembered event differs, the last one the same", On::rememberedGeneration,
         {first, second, third, fourth}, kEveryEntry, true, {alternativeFirst, second}},
        {"another generation", On::otherGeneration, {first, second, third}, kEveryEntry, true, firstAlone},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempTree tree;
        SeededStore seeded = seed(tree / "store");
        const std::string otherGenerationID =
            seeded.store
                ->prepareGeneration(protected_view_store_test_support::oneFileGenerationInput(kCheckout, "other"))
                .generationID;
        const std::string& generationID =
            row.on == On::rememberedGeneration ? seeded.generationID : otherGenerationID;
        Store::Configuration configuration = configurationAt(seeded.root);
        configuration.limits.maximumGenerationEntries = row.maximumEntries;
        const Store store(configuration);
        // What the store remembers: the seeded generation with the row's events.
        const auto remembered = Internals::materialize(store, seeded.generationID, row.remembered, false);

        const Store fresh(configuration);
        std::optional<Internals::NodeMap> expected;
        const std::string freshOutcome =
            outcomeOf([&] { expected = Internals::materialize(fresh, generationID, row.events, false); });
        EXPECT_EQ(expected.has_value(), row.applies) << freshOutcome;
        std::optional<Internals::NodeMap> got;
        EXPECT_EQ(outcomeOf([&] { got = Internals::materialize(store, generationID, row.events, false); }),
                  freshOutcome);
        EXPECT_EQ(got, expected);
        if (got) {
            EXPECT_NE(*got, remembered);
            EXPECT_EQ(Internals::materialize(store, generationID, row.events, false), *got);
        }
        // The remembered map was copied, not replayed on.
        EXPECT_EQ(Internals::materialize(store, seeded.generationID, row.remembered, false), remembered);
    }
}

// A record's bytes are read after the file clock that dates them, its
// identities taken before: a record changed at its own reading of the clock
// is the one read, and refused as a store object that never met it refuses
// it. Each row names which of the read's clock readings is its record's: the
// published pointer's follows the store root's; a locked call that has
// proved another view already (its directories proven, its generation held)
// reads the clock for the root and the lock file, then for its view, its
// route, its overlay's directory and its overlay, in that order.
TEST(ProtectedViewStoreVerifiedRecordMemo, ARecordIsReadAfterTheClockThatDatesItsRead) {
    struct OrderRow {
        std::string name;
        std::function<fs::path(const SeededStore&)> record;
        bool pointer;
        int clockReading;
        // Whether the call has proved the published view first.
        bool primed = true;
    };
    const std::vector<OrderRow> rows = {
        {"published pointer", [](const SeededStore&) { return fs::path("published-view.json"); }, true, 2},
        {"view", [](const SeededStore& s) { return viewFile(s.withEvent); }, false, 3},
        {"route", [](const SeededStore& s) { return routeFile(s.withEvent); }, false, 4},
        {"overlay checkpoint", [](const SeededStore& s) { return overlayFile(s, s.withEvent, "checkpoint.json"); },
         false, 6},
        {"overlay events", [](const SeededStore& s) { return overlayFile(s, s.withEvent, "events.jsonl"); }, false,
         6},
        // A call that has proved nothing: the root, the lock file, "views",
        // the view, "generations", the generation's directory, the
        // generation, and on to the route and the overlay.
        {"generation receipt", [](const SeededStore& s) { return generationFile(s, "receipt.json"); }, false, 7,
         false},
        {"generation manifest", [](const SeededStore& s) { return generationFile(s, "manifest.json"); }, false, 7,
         false},
    };
    TempTree tree;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const OrderRow& row = rows[index];
        SCOPED_TRACE(row.name);
        const SeededStore seeded = seed(tree / ("store-" + std::to_string(index)));
        const fs::path record = seeded.root / row.record(seeded);
        // The row's read, `atClock` run at each reading of the clock it makes.
        const auto read = [&row, &seeded](const Store& store, const std::function<void()>& atClock) {
            return outcomeOf([&] {
                if (row.pointer) {
                    test_support::FileClockObserverScope observer(atClock);
                    static_cast<void>(Internals::readPublishedPointerAsHeld(store));
                    return;
                }
                Internals::VerifiedHistory verified;
                if (row.primed) {
                    static_cast<void>(Internals::readAndVerifyView(store, seeded.published.viewHash, verified));
                }
                test_support::FileClockObserverScope observer(atClock);
                static_cast<void>(Internals::readAndVerifyView(store, seeded.withEvent.viewHash, verified));
            });
        };
        // The readings of the clock, on a store that meets no change.
        {
            const Store untouched(configurationAt(seeded.root));
            int readings = 0;
            ASSERT_EQ(read(untouched, [&] { ++readings; }), "ok");
            EXPECT_EQ(readings, row.pointer ? 2 : row.primed ? 6 : 12);
        }

        int readings = 0;
        const std::string outcome = read(*seeded.store, [&] {
            if (++readings == row.clockReading) {
                row.pointer ? rewriteMutableInPlace(record) : rewriteInPlace(record);
            }
        });
        EXPECT_GE(readings, row.clockReading);
        const Store fresh(configurationAt(seeded.root));
        const std::string refusal = read(fresh, {});
        EXPECT_NE(refusal, "ok");
        EXPECT_EQ(outcome, refusal);
        EXPECT_EQ(read(*seeded.store, {}), refusal);
    }
}

TEST(ProtectedViewStoreVerifiedRecordMemo, TheRootALockedCallProvedServesOnlyThatCallOfThatStoreOnItsThread) {
    TempTree tree;
    SeededStore first = seed(tree / "first", "first");
    SeededStore second = seed(tree / "second", "second");
    SeededStore other = seed(tree / "other", "other");
    const auto firstPointer = Internals::readPublishedPointer(*first.store);
    const auto secondPointer = Internals::readPublishedPointer(*second.store);
    const auto otherPointer = Internals::readPublishedPointer(*other.store);
    ASSERT_TRUE(firstPointer && secondPointer && otherPointer);
    ASSERT_NE(firstPointer, secondPointer);
    ASSERT_NE(firstPointer, otherPointer);

    const Store& store = *first.store;
    // Inside a locked call the first root is swapped for the second: what
    // the call reads comes from the root its lock proved; a walk from "/"
    // meets the second.
    Internals::withSharedStoreLock(store, [&] {
        fs::rename(first.root, tree / "first-held");
        fs::rename(second.root, first.root);
        EXPECT_EQ(Internals::readPublishedPointerAsHeld(store), firstPointer);
        // Another store read inside the call, by an internal routine or by
        // a locked call of its own, reads its own root.
        EXPECT_EQ(Internals::readPublishedPointerAsHeld(*other.store), otherPointer);
        EXPECT_EQ(Internals::readPublishedPointer(*other.store), otherPointer);
        EXPECT_EQ(Internals::readPublishedPointerAsHeld(store), firstPointer);
        // Another thread holds no call of this store.
        std::optional<TrustedPublishedPointer> fromAnotherThread;
        std::thread([&] { fromAnotherThread = Internals::readPublishedPointerAsHeld(store); }).join();
        EXPECT_EQ(fromAnotherThread, secondPointer);
    });
    // After the call, and after a call that threw, the thread walks again.
    EXPECT_EQ(Internals::readPublishedPointerAsHeld(store), secondPointer);
    EXPECT_EQ(outcomeOf([&] {
                  Internals::withSharedStoreLock(store, [] { throw TrustedViewStoreError::invalidInput("thrown"); });
              }),
              "invalidInput(\"thrown\")");
    EXPECT_EQ(Internals::readPublishedPointerAsHeld(store), secondPointer);
    EXPECT_EQ(Internals::readPublishedPointer(store), secondPointer);
}

}  // namespace orvel::trusted_core::protected_view_store_verified_record_memo_tests
