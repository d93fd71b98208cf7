/*
 * Seeds a store's directory tree with the leftovers of interrupted work, opens a store over it and
 * checks what recovery did. An opening is judged by its outcome text, by the failpoints its fault
 * injector sees and by the names and bytes left on disk. The fixture supplies a fresh root, one
 * configuration with a fixed clock, and seeding helpers; expiries are set relative to that clock.
 * Reclaims of generation and overlay directories do not run on opening, so tests that need them
 * open a store first and then call into the internals.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"

namespace orvel::trusted_core::protected_view_store_recovery_tests {

using protected_view_store_test_support::makeDirectory;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Failpoint = TrustedViewStoreFailpoint;
using trusted_durability::TrustedDurabilityBarrier;
using internal::TrustedWriteAssemblyPersistedChunk;
using internal::TrustedWriteAssemblyState;
using internal::TrustedWriteAssemblyStateIdentity;
using protected_view_store_test_support::AssemblySeed;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;
using protected_view_store_test_support::temporaryName;

// The configuration and the seeded assemblies both use this value. An assembly's directory name is
// derived from the checkout, so the two have to agree.
const std::string kCheckout = "checkout-1";
// The store's clock stands still at this instant, which lets a test place an expiry exactly on the
// boundary: kNow has expired, kNow + 1 has not.
constexpr std::int64_t kNow = Store::canonicalVectorMilliseconds;

// Generation, transaction and write assembly directories carry hash names. Hashing a readable
// label gives a name their inventories accept, where a plain "abc" is refused.
std::string hashName(const std::string& label) { return TrustedCanonical::hash(std::string_view(label)); }

// The number becomes the last twelve digits in lowercase hex, so 1 gives "000000000001". Lowercase
// matters: the same kind of name in uppercase is refused by the overlay inventory.
std::string overlayName(unsigned n) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%012x", n);
    return "6a6b6c6d-aaaa-4bbb-8ccc-" + std::string(tail);
}

// Each temporary has the same content, so tests tell them apart by directory and name alone.
void writeTemporary(const fs::path& directory, const std::string& name) {
    test_support::writeFile(directory / name, "partial", 0600);
}

// The seeding helpers are public: the tables' seed functions take the
// fixture as an argument.
class ProtectedViewStoreRecoveryTest : public ::testing::Test {
public:
    // The store is opened once on an empty root and dropped at once, so that the opening a test
    // makes is always a reopening of an existing store.
    void SetUp() override {
        makeDirectory(root());
        const Store created(configuration());
    }
    // The store lives one level below the temporary tree, so a test can remove and recreate the
    // whole store between cases without touching the tree itself.
    fs::path root() const { return tree / "store"; }
    // Each call builds a new value. A test can put a barrier or a fault injector into its copy
    // without affecting any later opening.
    Store::Configuration configuration() const {
        Store::Configuration value;
        value.root = root();
        value.checkoutID = kCheckout;
        value.limits = TrustedViewStoreLimits::canonicalVector();
        value.now = [] { return kNow; };
        return value;
    }
    // Construction alone runs recovery, so the store is built and destroyed inside the lambda and
    // the caller examines the tree with no store open. A refusal comes back as text, for example
    // corruptStore("write assembly state"), which the tables compare directly.
    std::string openOutcome(const Store::FaultInjector& injector = {}) const {
        auto value = configuration();
        value.faultInjector = injector;
        return outcomeOf([&] { const Store store(value); });
    }

    // An assembly of one final five-byte chunk, as staging leaves it; returns
    // its directory.
    fs::path seedAssembly(const std::string& mutationID, const AssemblySeed& seed) const {
        // In a seed the first value is the expiry, or none; the second asks for the marker of a
        // started reclaim; the optional third leaves the chunk out of the state, as if staging had
        // stopped between the two writes.
        return protected_view_store_test_support::seedWriteAssembly(root(), kCheckout, mutationID, seed);
    }
    // A sealed-looking generation directory of three immutable files.
    fs::path seedGenerationDirectory(const std::string& label, const std::vector<std::string>& names) const {
        const fs::path directory = root() / "generations" / hashName(label);
        makeDirectory(directory);
        // Each file holds its own name as content. The list passed in decides what the directory
        // looks like: with "SEALED" a finished generation, with "RECLAIMING" one whose removal was
        // cut short.
        for (const auto& name : names) test_support::writeFile(directory / name, name, 0400);
        return directory;
    }

    // GoogleTest builds a new fixture object for each test, so no test sees another's tree. Cases
    // within one test do share it and have to clean up between them.
    TempTree tree;
};

// Both seeds are things recovery must leave alone: an assembly that expires one millisecond after
// the clock, and a complete generation.
TEST_F(ProtectedViewStoreRecoveryTest, AStoreWithoutLeftoversOpensWithoutWritingOrReachingAFailpoint) {
    seedAssembly("live", {kNow + 1, false});
    seedGenerationDirectory("sealed", {"SEALED", "manifest.json", "receipt.json"});
    { const Store settle(configuration()); }
    // The snapshot follows a settling opening, so whatever that opening may write is already part
    // of it and only the second opening is measured.
    const auto before = snapshot(root());
    // The injector records each failpoint without filtering, so an empty list means that no
    // recovery step at all was announced.
    std::vector<Failpoint> reached;
    EXPECT_EQ(openOutcome([&](Failpoint point) { reached.push_back(point); }), "ok");
    EXPECT_TRUE(reached.empty());
    EXPECT_EQ(snapshot(root()), before);
}

// Temporaries of every swept directory and of every child directory the
// later steps clean are removed; the records beside them stay.
TEST_F(ProtectedViewStoreRecoveryTest, TemporariesOfEveryDirectoryAndChildDirectoryAreRemoved) {
    // The empty entry stands for the root itself. The list mixes the fixed directories with
    // children of the kinds later steps visit: one generation, one overlay, one transaction and
    // three content shards.
    const std::vector<std::string> directories = {
        "",
        "objects",
        "content-chunks-v2",
        "content-manifests-v2",
        "generations",
        "overlays",
        "routes",
        "views",
        "transactions",
        "transactions/pending",
        "leases",
        "leases/active",
        "leases/released",
        "write-assemblies",
        "generations/" + hashName("generation"),
        "overlays/" + overlayName(1),
        "transactions/" + hashName("transaction"),
        "objects/ab",
        "content-chunks-v2/cd",
        "content-manifests-v2/ef",
    };
    // One counter numbers the temporaries of the whole test, which keeps their names distinct and
    // makes its final value the expected number of removals: 20 directories, the hard link and the
    // assembly's temporary give 22.
    unsigned n = 0;
    for (const auto& directory : directories) {
        makeDirectory(root() / directory);
        writeTemporary(root() / directory, temporaryName(++n));
    }
    // An interrupted publication in an object shard: the temporary is a
    // second link of the published leaf, which stays.
    const fs::path leaf = root() / "objects" / "ab" / ("ab" + std::string(62, '3'));
    // A leaf's name repeats its shard's two characters and goes on to 64 in all: "ab" and 62 more.
    test_support::writeFile(leaf, "object", 0400);
    fs::create_hard_link(leaf, root() / "objects" / "ab" / temporaryName(++n));
    // An assembly that stays, with a temporary of an interrupted state write.
    const fs::path assembly = seedAssembly("live", {kNow + 1, false});
    writeTemporary(assembly, temporaryName(++n));

    std::int64_t removed = 0;
    EXPECT_EQ(openOutcome([&](Failpoint point) {
                  if (point == Failpoint::afterTemporaryArtifactRemoved) ++removed;
              }),
              "ok");
    EXPECT_EQ(removed, static_cast<std::int64_t>(n));
    EXPECT_EQ(temporariesBelow(root()), std::vector<std::string>{});
    // The generation and overlay directories are empty once their temporary is gone, yet they must
    // still exist, because opening does not reclaim them.
    for (const auto& directory : directories) {
        EXPECT_TRUE(fs::is_directory(root() / directory)) << directory;
    }
    // The hard link gave the file two names. Removing the temporary takes the count from 2 back to
    // 1, and the object's bytes are untouched.
    EXPECT_EQ(fs::hard_link_count(leaf), 1u);
    EXPECT_EQ(test_support::readFile(leaf), "object");
    EXPECT_EQ(test_support::namesIn(assembly),
              (std::vector<std::string>{TrustedWriteAssemblyPersistedChunk::fileName(0), "state.json"}));
}

// "views" comes eighth in the sweep: the directories before it are clean
// when its damaged temporary name stops opening, and none of its own
// temporaries is removed.
TEST_F(ProtectedViewStoreRecoveryTest, AnUppercaseTemporaryInViewsIsRefusedBeforeAnyOfViewsTemporariesIsRemoved) {
    // The root and "routes" are swept before "views" and "transactions" after it, so the
    // temporaries placed in them show how far the sweep came.
    writeTemporary(root(), temporaryName(1));
    writeTemporary(root() / "routes", temporaryName(2));
    writeTemporary(root() / "views", temporaryName(3));
    // The prefix marks this as a temporary, but its letters are uppercase. Recovery must not skip
    // it as an unknown file nor remove it, but refuse to open.
    writeTemporary(root() / "views", ".tmp-0F0F0F0F-1111-4222-8333-00000000000A");
    writeTemporary(root() / "transactions", temporaryName(4));

    EXPECT_EQ(openOutcome(), R"(corruptStore("invalid temporary filename"))");
    EXPECT_EQ(test_support::temporariesIn(root()), std::vector<std::string>{});
    EXPECT_EQ(test_support::temporariesIn(root() / "routes"), std::vector<std::string>{});
    // The well-formed temporary beside the damaged one is still there too, which shows that a
    // directory's names are all checked before its first removal.
    EXPECT_EQ(test_support::temporariesIn(root() / "views").size(), 2u);
    EXPECT_EQ(test_support::temporariesIn(root() / "transactions"), std::vector<std::string>{temporaryName(4)});
}

// The limit is inclusive: 64 temporaries in one directory are removed, 65 are refused with all of
// them still in place.
TEST_F(ProtectedViewStoreRecoveryTest, SixtyFourTemporariesGoInAscendingOrderAndASixtyFifthIsRefusedFirst) {
    const struct {
        unsigned count;
        std::string outcome;
    } cases[] = {
        {64, "ok"},
        {65, R"(limitExceeded("temporary artifacts"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        const fs::path views = root() / "views";
        // The cases share one store, so "views" is emptied first to make the count exactly the one
        // the case names.
        for (const auto& name : test_support::namesIn(views)) fs::remove(views / name);
        std::vector<std::string> seeded;
        // Written in descending order, so that the listing order is not the
        // removal order by accident.
        for (unsigned i = c.count; i >= 1; --i) {
            // The unsigned counter runs down to 1 and the loop ends when it reaches 0, so it never
            // wraps. The numbers are multiples of seven, for 64 temporaries from 448 down to 7.
            writeTemporary(views, temporaryName(i * 7));
            seeded.push_back(temporaryName(i * 7));
        }
        std::sort(seeded.begin(), seeded.end());
        std::vector<std::string> removed;
        // Holds what was present at the previous failpoint. The injector is told only that
        // something was removed, so the name is found by comparing this list with the current one.
        std::vector<std::string> remaining = seeded;
        EXPECT_EQ(openOutcome([&](Failpoint point) {
                      if (point != Failpoint::afterTemporaryArtifactRemoved) return;
                      const auto now = test_support::temporariesIn(views);
                      for (const auto& name : remaining) {
                          // The binary search relies on the listing being in ascending order. A
                          // name that was in the last listing and is missing now is the one just
                          // removed.
                          if (!std::binary_search(now.begin(), now.end(), name)) removed.push_back(name);
                      }
                      remaining = now;
                  }),
                  c.outcome);
        if (c.outcome == "ok") {
            // The names were recorded in the order they vanished, so equality with the sorted list
            // proves the order as well as the completeness of the removal.
            EXPECT_EQ(removed, seeded);
            EXPECT_EQ(test_support::temporariesIn(views), std::vector<std::string>{});
        } else {
            EXPECT_EQ(removed, std::vector<std::string>{});
            EXPECT_EQ(test_support::temporariesIn(views), seeded);
        }
    }
}

// A content shard's temporaries are removed whether the shard is swept from
// the listing its preflight took (a shard settled and unchanged since) or
// listed again (one that changed after its preflight): the temporaries the
// preflight met go, one written into the shard after it goes too, and a
// sixty-fifth met by the preflight is refused before any of them is removed.
TEST_F(ProtectedViewStoreRecoveryTest, ShardTemporariesAreRemovedWhetherThePreflightListingStandsOrTheShardChanged) {
    const struct {
        const char* shard;
        unsigned preflighted;  // temporaries in the shard before opening
        // Asks for one more temporary to be written during the opening, which changes the shard
        // after its preflight listing was taken.
        bool writtenAfterPreflight;
        std::string outcome;
    } cases[] = {
        {"content-chunks-v2/cd", 2, false, "ok"},
        {"objects/ab", 0, true, "ok"},
        {"content-manifests-v2/ef", 1, true, "ok"},
        {"content-chunks-v2/cd", 65, false, R"(limitExceeded("temporary artifacts"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.shard) + " " + std::to_string(c.preflighted) +
                     (c.writtenAfterPreflight ? " and one after" : ""));
        const fs::path shard = root() / c.shard;
        // The first and last cases use the same shard, so it is rebuilt from nothing each time.
        fs::remove_all(shard);
        makeDirectory(shard);
        const std::string prefix = shard.filename().string();
        // The leaf is named as a valid one of its shard, so the inventory accepts it. It has to
        // survive while the temporaries around it go.
        test_support::writeFile(shard / (prefix + std::string(62, '7')), "leaf", 0400);
        std::vector<std::string> seeded;
        for (unsigned i = 1; i <= c.preflighted; ++i) {
            // Numbers from 101 upward keep clear of 1, used in the root, and 99, used for the late
            // temporary.
            writeTemporary(shard, temporaryName(100 + i));
            seeded.push_back(temporaryName(100 + i));
        }
        std::sort(seeded.begin(), seeded.end());
        // A temporary in the root: its removal, which the sweep makes after
        // the preflight and before the shards, is where the late one appears.
        writeTemporary(root(), temporaryName(1));
        // Settled: the shard's identity then stands for its listing.
        std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                    std::chrono::milliseconds(100));
        // Limits the injector to one late write. The late temporary's own removal reaches the same
        // failpoint, and without this flag it would be written again after having been removed.
        bool written = false;
        const std::string late = temporaryName(99);
        EXPECT_EQ(openOutcome([&](Failpoint point) {
                      if (point != Failpoint::afterTemporaryArtifactRemoved || !c.writtenAfterPreflight || written) {
                          return;
                      }
                      written = true;
                      writeTemporary(shard, late);
                  }),
                  c.outcome);
        // Guards the case itself: if the failpoint was never reached, the late temporary was never
        // written and the checks below would prove nothing about it.
        EXPECT_EQ(written, c.writtenAfterPreflight);
        if (c.outcome == "ok") {
            EXPECT_EQ(test_support::temporariesIn(shard), std::vector<std::string>{});
            EXPECT_EQ(test_support::namesIn(shard), std::vector<std::string>{prefix + std::string(62, '7')});
        } else {
            EXPECT_EQ(test_support::temporariesIn(shard), seeded);
        }
        // A refused opening leaves the shard's temporaries and the one in the root behind, so both
        // places are cleared here.
        fs::remove_all(shard);
        for (const auto& name : test_support::temporariesIn(root())) fs::remove(root() / name);
    }
}

// A name nothing of the store writes: refused by the content preflight before
// anything is removed, or by the later inventory of its directory.
TEST_F(ProtectedViewStoreRecoveryTest, UnexpectedNamesAreRefusedByTheStepThatOwnsTheirDirectory) {
    const struct {
        const char* name;
        std::string entry;
        bool directory;
        std::string outcome;
        // Tells which step refused. False means the content preflight, which runs before the
        // sweep, so the root's temporary is still there; true means a later inventory, after the
        // sweep had already removed it.
        bool rootTemporaryRemoved;
    } cases[] = {
        {"three letters in objects", "objects/abc", true, R"(corruptStore("object shard inventory"))", false},
        {"three letters in content chunks", "content-chunks-v2/abc", true,
         R"(corruptStore("content chunk shard inventory"))", false},
        {"a file in content manifests", "content-manifests-v2/zz", false,
         R"(corruptStore("content manifest shard inventory"))", false},
        {"three letters in generations", "generations/abc", true,
         R"(corruptStore("generation directory inventory"))", true},
        {"a short name in transactions", "transactions/abc", true,
         R"(corruptStore("transaction directory inventory"))", true},
        {"an uppercase overlay", "overlays/6A6B6C6D-AAAA-4BBB-8CCC-000000000001", true,
         R"(corruptStore("overlay directory inventory"))", true},
        {"a short name in write assemblies", "write-assemblies/abc", true,
         R"(corruptStore("write assembly inventory"))", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unexpected entry stays after a refusal and would stop the next opening as well, so
        // each case starts from a new store.
        fs::remove_all(root());
        makeDirectory(root());
        { const Store created(configuration()); }
        writeTemporary(root(), temporaryName(1));
        if (c.directory) {
            makeDirectory(root() / c.entry);
        } else {
            test_support::writeFile(root() / c.entry, "x", 0600);
        }
        EXPECT_EQ(openOutcome(), c.outcome);
        EXPECT_EQ(test_support::temporariesIn(root()).empty(), c.rootTemporaryRemoved);
    }
}

// The pending directory is no transaction directory; complete transaction
// directories are cleaned and kept.
TEST_F(ProtectedViewStoreRecoveryTest, ThePendingDirectoryIsSkippedByTheTransactionDirectoryCleanup) {
    const fs::path pending = root() / "transactions" / "pending";
    // A pending entry is a file named by the transaction's hash, with the same hash as its
    // content. Its parent's name, "pending", is no hash, so treating it as a transaction directory
    // would be refused just as "transactions/abc" is.
    test_support::writeFile(pending / hashName("transaction"), hashName("transaction"), 0400);
    const fs::path transaction = root() / "transactions" / hashName("transaction");
    makeDirectory(transaction);
    test_support::writeFile(transaction / "PREPARED", "PREPARED", 0400);
    writeTemporary(transaction, temporaryName(5));

    EXPECT_EQ(openOutcome(), "ok");
    EXPECT_EQ(test_support::namesIn(pending), std::vector<std::string>{hashName("transaction")});
    EXPECT_EQ(test_support::namesIn(transaction), std::vector<std::string>{"PREPARED"});
}

TEST_F(ProtectedViewStoreRecoveryTest, WriteAssembliesAreRemovedWhenEmptyReclaimingOrExpiredAndKeptOtherwise) {
    using Seed = std::function<fs::path(const ProtectedViewStoreRecoveryTest&)>;
    const struct {
        const char* name;
        // Prepares one directory below "write-assemblies" and returns its path, which the loop
        // then looks for after the opening.
        Seed seed;
        std::string outcome;
        // Also true for the refused cases: an assembly that does not check out is kept on disk
        // rather than cleaned away.
        bool stays;
    } cases[] = {
        {"an empty directory",
         [](const auto& t) {
             const fs::path directory = t.root() / "write-assemblies" / hashName("empty");
             makeDirectory(directory);
             return directory;
         },
         "ok", false},
        {"an empty directory once its temporary is gone",
         [](const auto& t) {
             const fs::path directory = t.root() / "write-assemblies" / hashName("empty");
             makeDirectory(directory);
             // The temporary has to be swept before the directory is judged, otherwise it would
             // not count as empty.
             writeTemporary(directory, temporaryName(3));
             return directory;
         },
         "ok", false},
        {"a reclaim in progress", [](const auto& t) { return t.seedAssembly("m", {kNow + 1000, true}); }, "ok", false},
        {"only the marker left",
         [](const auto& t) {
             // Leaves the marker as the only file, the point where a reclaim has removed
             // everything else. The expiry lies in the future, so it is the marker and not the
             // clock that gets the directory removed.
             const fs::path directory = t.seedAssembly("m", {kNow + 1000, true});
             fs::remove(directory / "state.json");
             fs::remove(directory / TrustedWriteAssemblyPersistedChunk::fileName(0));
             return directory;
         },
         "ok", false},
        {"expiring at the store clock", [](const auto& t) { return t.seedAssembly("m", {kNow, false}); }, "ok",
         false},
        {"expired before the store clock", [](const auto& t) { return t.seedAssembly("m", {kNow - 1, false}); },
         "ok", false},
        {"expiring a millisecond later", [](const auto& t) { return t.seedAssembly("m", {kNow + 1, false}); }, "ok",
         true},
        {"without an expiry", [](const auto& t) { return t.seedAssembly("m", {std::nullopt, false}); }, "ok", true},
        {"a state whose hash does not match",
         [](const auto& t) {
             // By its expiry this assembly would be removed. The refusal shows that the state is
             // verified before its expiry is acted on.
             const fs::path directory = t.seedAssembly("m", {kNow, false});
             auto state = TrustedCanonical::decode<TrustedWriteAssemblyState>(
                 test_support::readFile(directory / "state.json"));
             // The replacement is a well-formed hash, so the state still decodes and only the
             // comparison with its content can fail.
             state.stateHash = hashName("other");
             test_support::writeFile(directory / "state.json", TrustedCanonical::encode(state), 0600);
             return directory;
         },
         R"(corruptStore("write assembly state"))", true},
        {"a chunk published before its state was updated",
         [](const auto& t) { return t.seedAssembly("m", {kNow + 1000, false, true}); }, "ok", true},
        {"a state of another assembly",
         [](const auto& t) {
             const fs::path directory = t.seedAssembly("m", {kNow, false});
             const fs::path moved = directory.parent_path() / hashName("elsewhere");
             // The new name is a valid hash and passes the directory inventory, but the state
             // inside still identifies the assembly it was seeded for.
             fs::rename(directory, moved);
             return moved;
         },
         R"(corruptStore("write assembly identity"))", true},
        {"a chunk whose bytes no longer match its digest",
         [](const auto& t) {
             const fs::path directory = t.seedAssembly("m", {kNow, false});
             const fs::path file = directory / TrustedWriteAssemblyPersistedChunk::fileName(0);
             auto chunk = TrustedCanonical::decode<TrustedWriteAssemblyPersistedChunk>(test_support::readFile(file));
             // The new content has five bytes like the seeded chunk, so the length still agrees
             // and only the digest can give the change away.
             chunk.bytes = Bytes{'j', 'e', 'l', 'l', 'o'};
             test_support::writeFile(file, TrustedCanonical::encode(chunk), 0400);
             return directory;
         },
         R"(corruptStore("write assembly chunk"))", true},
        {"a stray file in a reclaim",
         [](const auto& t) {
             const fs::path directory = t.seedAssembly("m", {kNow + 1000, true});
             test_support::writeFile(directory / "stray", "x", 0600);
             return directory;
         },
         R"(corruptStore("write assembly reclaim inventory"))", true},
        {"a second chunk beyond the state",
         [](const auto& t) {
             const fs::path directory = t.seedAssembly("m", {kNow + 1000, false});
             // The state covers chunk 0. A chunk with index 1 could be one published just before
             // its state was updated, but index 7 cannot, so it is refused as an orphan.
             test_support::writeFile(directory / TrustedWriteAssemblyPersistedChunk::fileName(7), "{}", 0400);
             return directory;
         },
         R"(corruptStore("write assembly orphan"))", true},
        {"the next chunk and one more beyond the state",
         [](const auto& t) {
             // The state does not yet count chunk 0, which alone is accepted as the next chunk.
             // Adding chunk 1 puts a second one beyond the state, more than a single interrupted
             // publication can leave.
             const fs::path directory = t.seedAssembly("m", {kNow, false, true});
             const auto chunk = TrustedCanonical::decode<TrustedWriteAssemblyPersistedChunk>(
                 test_support::readFile(directory / TrustedWriteAssemblyPersistedChunk::fileName(0)));
             auto next = chunk;
             next.chunkIndex = 1;
             test_support::writeFile(directory / TrustedWriteAssemblyPersistedChunk::fileName(1),
                                     TrustedCanonical::encode(next), 0400);
             return directory;
         },
         R"(corruptStore("write assembly orphan"))", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused assembly stays on disk and would make the next case fail too, so the whole
        // area is emptied first.
        fs::remove_all(root() / "write-assemblies");
        makeDirectory(root() / "write-assemblies");
        const fs::path directory = c.seed(*this);
        // Taken after seeding and before the opening, so that an assembly that stays can be shown
        // to have kept exactly its files.
        const auto before = test_support::namesIn(directory);
        EXPECT_EQ(openOutcome(), c.outcome);
        EXPECT_EQ(fs::exists(directory), c.stays);
        if (c.stays && c.outcome == "ok") {
            EXPECT_EQ(test_support::namesIn(directory), before);
        }
        // The name is a C string, so it is converted to compare its text rather than its address.
        if (c.name == std::string("a stray file in a reclaim")) {
            EXPECT_TRUE(fs::exists(directory / "RECLAIMING"));
            // The refusal is stable: the marker is still there, and a second opening meets the
            // same stray file and gives the same answer.
            EXPECT_EQ(openOutcome(), c.outcome);
        }
    }
}

// An assembly is named by the store's checkout, the recovery identity and the
// mutation ID; the arguments are checked first.
TEST_F(ProtectedViewStoreRecoveryTest, AnAssemblyIsNamedByTheStoresCheckoutTheRecoveryIdentityAndTheMutation) {
    const Store store(configuration());
    const std::string recovery = hashName("recovery");
    EXPECT_EQ(Internals::writeAssemblyID(store, recovery, "m"),
              internal::TrustedWriteAssemblyLocator::assemblyID(kCheckout, recovery, "m"));
    // With the same recovery identity and mutation, another checkout must give another name, or
    // assemblies of two checkouts could share a directory.
    EXPECT_NE(Internals::writeAssemblyID(store, recovery, "m"),
              internal::TrustedWriteAssemblyLocator::assemblyID("checkout-2", recovery, "m"));
    // The length of 64 is right and only the letter case is wrong, so this tests the alphabet
    // rather than the length.
    EXPECT_EQ(outcomeOf([&] { Internals::writeAssemblyID(store, std::string(64, 'A'), "m"); }),
              R"(invalidInput("write recovery identity"))");
    // The leading space alone makes the mutation ID invalid.
    EXPECT_EQ(outcomeOf([&] { Internals::writeAssemblyID(store, recovery, " m"); }),
              R"(invalidInput("write mutation id"))");
}

// Every durable step of recovery goes through the store's barrier, never
// the system's behind its back: one flush per removed temporary, one per
// removal of a reclaim and more for its marker.
TEST_F(ProtectedViewStoreRecoveryTest, RecoveryMakesEveryStepDurableThroughTheStoresBarrier) {
    using Seed = std::function<void(const ProtectedViewStoreRecoveryTest&)>;
    const struct {
        const char* name;
        Seed seed;
        // A lower bound and not an exact count, so recovery may flush more often than its steps
        // strictly need.
        std::int64_t atLeast;
    } cases[] = {
        {"two temporaries",
         [](const auto& t) {
             writeTemporary(t.root() / "views", temporaryName(1));
             writeTemporary(t.root() / "objects", temporaryName(2));
         },
         2},
        // chunk, state, marker and directory removed; the marker published
        {"an expired assembly", [](const auto& t) { t.seedAssembly("m", {kNow, false}); }, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t syncs = 0;
        auto counting = configuration();
        // Only the first function counts, and both still call the system, so the store works as it
        // would without the test. The counter is captured by reference and outlives both stores.
        counting.durabilityBarrier = TrustedDurabilityBarrier(
            [&syncs](int descriptor) {
                ++syncs;
                return ::fsync(descriptor);
            },
            [](int descriptor) { return ::fdatasync(descriptor); });
        { const Store settled(counting); }
        // An opening may flush without having anything to recover. This baseline is subtracted
        // below, so only the flushes caused by the leftovers are compared with the bound.
        const std::int64_t withoutLeftovers = syncs;
        syncs = 0;
        // Seeding comes after the baseline opening and before the measured one. It does not use
        // the counting configuration, so it adds nothing to the count.
        c.seed(*this);
        { const Store recovered(counting); }
        EXPECT_GE(syncs - withoutLeftovers, c.atLeast);
    }
}

// Each step is durable before the next is announced: at every failpoint of
// recovery the directory the step changed is the one flushed last.
TEST_F(ProtectedViewStoreRecoveryTest, EachRecoveryStepFlushesTheDirectoryItChangedBeforeItsFailpoint) {
    // A barrier sees only a descriptor, which carries no path. The inode number is what ties a
    // flushed descriptor to a directory known by name.
    const auto inodeOf = [](const fs::path& path) {
        struct stat record {};
        EXPECT_EQ(::stat(path.c_str(), &record), 0) << path;
        return record.st_ino;
    };
    writeTemporary(root() / "views", temporaryName(1));
    const fs::path assembly = seedAssembly("m", {kNow, false});
    // The inodes are read before the opening, because the assembly's directory no longer exists
    // afterwards.
    const ino_t views = inodeOf(root() / "views");
    const ino_t area = inodeOf(root() / "write-assemblies");
    const ino_t directory = inodeOf(assembly);

    std::vector<ino_t> flushed;
    auto watching = configuration();
    watching.durabilityBarrier = TrustedDurabilityBarrier(
        [&flushed](int descriptor) {
            struct stat record {};
            ::fstat(descriptor, &record);
            // Recorded in call order, so the last element at a failpoint is the flush closest
            // before it.
            flushed.push_back(record.st_ino);
            return ::fsync(descriptor);
        },
        [](int descriptor) { return ::fdatasync(descriptor); });
    std::vector<std::pair<Failpoint, bool>> reached;
    watching.faultInjector = [&](Failpoint point) {
        // Publishing the marker, removing entries and removing the marker all change the
        // assembly's own directory, hence the default. Removing a temporary changes "views", and
        // removing the assembly directory changes its parent.
        ino_t expected = directory;
        if (point == Failpoint::afterTemporaryArtifactRemoved) expected = views;
        if (point == Failpoint::afterWriteAssemblyDirectoryRemoved) expected = area;
        // The check for an empty list comes first because taking the last element of an empty
        // vector is undefined.
        reached.emplace_back(point, !flushed.empty() && flushed.back() == expected);
    };
    EXPECT_EQ(outcomeOf([&] { const Store store(watching); }), "ok");
    // One temporary and one expired assembly make six steps: the temporary, the marker, the chunk
    // and the state, the marker's removal, and the directory's removal. A false would name the
    // step that was announced before its flush.
    EXPECT_EQ(reached, (std::vector<std::pair<Failpoint, bool>>{
                           {Failpoint::afterTemporaryArtifactRemoved, true},
                           {Failpoint::afterWriteAssemblyReclaimingMarkerDurable, true},
                           {Failpoint::afterWriteAssemblyReclaimedEntryRemoved, true},
                           {Failpoint::afterWriteAssemblyReclaimedEntryRemoved, true},
                           {Failpoint::afterWriteAssemblyReclaimingMarkerRemoved, true},
                           {Failpoint::afterWriteAssemblyDirectoryRemoved, true},
                       }));
    EXPECT_FALSE(fs::exists(assembly));
}

// No operation enables the reclaims of generation and overlay directories;
// through the test seam they run in full: marker, entries in name order,
// the marker itself, then the directory.
TEST_F(ProtectedViewStoreRecoveryTest, ProjectionArtifactReclaimsRunOnlyWhenTheFlagIsSet) {
    const fs::path interrupted = seedGenerationDirectory("interrupted", {"RECLAIMING", "receipt.json"});
    const fs::path sealed = seedGenerationDirectory("sealed", {"SEALED", "manifest.json", "receipt.json"});
    const fs::path emptyOverlay = root() / "overlays" / overlayName(2);
    makeDirectory(emptyOverlay);

    // The flag false, as every caller passes it: nothing of them is touched.
    const auto before = snapshot(root());
    EXPECT_EQ(openOutcome(), "ok");
    EXPECT_EQ(snapshot(root()), before);

    const Store store(configuration());
    // Collects the names left in the interrupted directory after each removed entry, so the order
    // of removal can be read from it.
    std::vector<std::vector<std::string>> seen;
    auto watching = configuration();
    watching.faultInjector = [&](Failpoint point) {
        if (point == Failpoint::afterProjectionArtifactReclaimedEntryRemoved) {
            seen.push_back(test_support::namesIn(interrupted));
        }
    };
    // Constructing this store runs recovery with the same injector, but without the reclaims, so
    // nothing is recorded until the call below.
    const Store watched(watching);
    Internals::recoverAtomicTemporaryArtifacts(watched, true);
    // The receipt goes first, then the marker, each removal a failpoint;
    // the empty directory last.
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"RECLAIMING"}, {}}));
    EXPECT_FALSE(fs::exists(interrupted));
    EXPECT_FALSE(fs::exists(emptyOverlay));
    // A generation that has content and no marker is not reclaimed even with the flag set.
    EXPECT_EQ(test_support::namesIn(sealed), (std::vector<std::string>{"SEALED", "manifest.json", "receipt.json"}));

    // A reclaim with an entry that is no part of a generation is refused.
    const fs::path foreign = seedGenerationDirectory("foreign", {"RECLAIMING", "stray"});
    EXPECT_EQ(outcomeOf([&] { Internals::recoverAtomicTemporaryArtifacts(store, true); }),
              R"(corruptStore("generation reclaim inventory"))");
    // The refusal comes before any removal, so the marker stays in place beside the stray file.
    EXPECT_EQ(test_support::namesIn(foreign), (std::vector<std::string>{"RECLAIMING", "stray"}));
}

// A store's history grows without bound: far more generation, overlay,
// transaction, route, view and content-shard entries than the generation limit
// plus the temporaries allowance still open, and the temporaries among them go.
TEST_F(ProtectedViewStoreRecoveryTest, AHistoryLongerThanTheGenerationLimitStillOpens) {
    const auto limits = TrustedViewStoreLimits::canonicalVector();
    // One entry more than the generation limit and the allowance of 64 temporaries together.
    const auto entries = static_cast<unsigned>(limits.maximumGenerationEntries + 64 + 1);
    for (unsigned i = 0; i < entries; ++i) {
        const std::string label = std::to_string(i);
        makeDirectory(root() / "generations" / hashName("g" + label));
        makeDirectory(root() / "transactions" / hashName("t" + label));
        makeDirectory(root() / "overlays" / overlayName(i));
        test_support::writeFile(root() / "routes" / (hashName("r" + label) + ".json"), "{}", 0400);
        test_support::writeFile(root() / "views" / (hashName("v" + label) + ".json"), "{}", 0400);
    }
    // One content shard as full: leaves are proven as the walk meets them.
    const fs::path shard = root() / "content-chunks-v2" / "ab";
    makeDirectory(shard);
    for (unsigned i = 0; i < entries; ++i) {
        // Two letters and 62 hex digits make 64 characters, and the last byte holds the
        // terminator.
        char name[65];
        std::snprintf(name, sizeof name, "ab%062x", i);
        test_support::writeFile(shard / name, "chunk", 0400);
    }
    writeTemporary(shard, temporaryName(3));
    writeTemporary(root() / "views", temporaryName(1));
    // The loop above made at least 65 generations, so number 7 exists and the temporary lands
    // inside one of them.
    writeTemporary(root() / "generations" / hashName("g7"), temporaryName(2));

    EXPECT_EQ(openOutcome(), "ok");
    EXPECT_EQ(temporariesBelow(root()), std::vector<std::string>{});
    // Unchanged counts show that only the temporaries went and that no directory was walked in
    // part or cut at a limit.
    EXPECT_EQ(test_support::namesIn(root() / "generations").size(), entries);
    EXPECT_EQ(test_support::namesIn(root() / "views").size(), entries);
    EXPECT_EQ(test_support::namesIn(shard).size(), entries);

    // The reclaims of generation and overlay directories walk them whole
    // too: every empty one of the long history goes, the sealed one stays.
    const fs::path sealed = seedGenerationDirectory("sealed", {"SEALED", "manifest.json", "receipt.json"});
    const Store store(configuration());
    EXPECT_EQ(outcomeOf([&] { Internals::recoverAtomicTemporaryArtifacts(store, true); }), "ok");
    // The generations of the loop hold no files, so all of them are reclaimed as empty and only
    // the sealed one is left.
    EXPECT_EQ(test_support::namesIn(root() / "generations").size(), 1u);
    EXPECT_TRUE(fs::exists(sealed / "SEALED"));
    EXPECT_EQ(test_support::namesIn(root() / "overlays").size(), 0u);
}

// A crash at each failpoint of recovery: the child _exits there; two later
// runs finish what it started, leave no temporary, and the second changes
// nothing.
TEST_F(ProtectedViewStoreRecoveryTest, ACrashAtEveryRecoveryFailpointIsFinishedByTheNextOpening) {
    using Seed = std::function<fs::path(const ProtectedViewStoreRecoveryTest&)>;
    using Run = std::function<void(const Store&, const fs::path& seeded)>;
    const Seed temporaries = [](const auto& t) {
        writeTemporary(t.root() / "views", temporaryName(1));
        writeTemporary(t.root() / "views", temporaryName(2));
        const fs::path generation = t.seedGenerationDirectory("g", {"SEALED", "manifest.json", "receipt.json"});
        writeTemporary(generation, temporaryName(3));
        // Any path returned by a seed must be gone once recovery has finished. Here that is a
        // temporary, while the generation seeded beside it is meant to stay.
        return t.root() / "views" / temporaryName(1);
    };
    const Seed completeGeneration = [](const auto& t) {
        return t.seedGenerationDirectory("g", {"SEALED", "manifest.json", "receipt.json"});
    };
    const Seed interruptedGeneration = [](const auto& t) {
        // The marker is already present, so the reclaim through the seam picks this directory up
        // and continues, which it does not do for a complete generation.
        return t.seedGenerationDirectory("g", {"RECLAIMING", "SEALED", "manifest.json", "receipt.json"});
    };
    const Seed expiredAssembly = [](const auto& t) { return t.seedAssembly("m", {kNow, false}); };
    // Opening alone; opening and the reclaims through the seam; a reclaim of
    // a complete generation started directly, the one road to its marker.
    const Run open = [](const Store&, const fs::path&) {};
    const Run withReclaims = [](const Store& store, const fs::path&) {
        Internals::recoverAtomicTemporaryArtifacts(store, true);
    };
    // Names the files that belong to a generation and starts its reclaim directly, since the seam
    // passes over a sealed generation without a marker.
    const Run startReclaim = [](const Store& store, const fs::path& seeded) {
        Internals::reclaimProjectionArtifactDirectory(store, seeded, {"SEALED", "manifest.json", "receipt.json"},
                                                      "generation reclaim");
    };
    const struct {
        Failpoint point;
        Seed seed;
        Run crashingRun;
        // Opening alone leaves generation directories as they are, so a reclaim that was cut short
        // there is finished only when the reopening runs the seam as well.
        bool reclaimsOnReopen;
    } cases[] = {
        {Failpoint::afterTemporaryArtifactRemoved, temporaries, open, false},
        {Failpoint::afterProjectionArtifactReclaimingMarkerDurable, completeGeneration, startReclaim, true},
        {Failpoint::afterProjectionArtifactReclaimedEntryRemoved, interruptedGeneration, withReclaims, true},
        {Failpoint::afterProjectionArtifactReclaimedEntryRemoved, completeGeneration, startReclaim, true},
        {Failpoint::afterWriteAssemblyReclaimingMarkerDurable, expiredAssembly, open, false},
        {Failpoint::afterWriteAssemblyReclaimedEntryRemoved, expiredAssembly, open, false},
        {Failpoint::afterWriteAssemblyReclaimingMarkerRemoved, expiredAssembly, open, false},
        {Failpoint::afterWriteAssemblyDirectoryRemoved, expiredAssembly, open, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.point)));
        fs::remove_all(root());
        makeDirectory(root());
        { const Store created(configuration()); }
        const fs::path seeded = c.seed(*this);

        // The crash happens in a child process, so the test survives it and then inspects the tree
        // the child left behind.
        const int status = test_support::runInCrashingChild([&] {
            auto crashing = configuration();
            crashing.faultInjector = [&](Failpoint point) {
                // Ends the process at once, without running destructors or exit handlers, so no
                // cleanup code of the store can tidy up. Where a step occurs several times, it
                // stops at the first one.
                if (point == c.point) ::_exit(test_support::kCrashedStatus);
            };
            // In the cases that only open, the child ends during this construction and never
            // reaches the run below.
            const Store store(crashing);
            c.crashingRun(store, seeded);
        });
        // Confirms that the failpoint was really reached. Otherwise the remaining checks would
        // pass on a recovery that was never interrupted.
        ASSERT_EQ(status, test_support::kCrashedStatus);

        const auto reopen = [&] {
            const Store store(configuration());
            if (c.reclaimsOnReopen) Internals::recoverAtomicTemporaryArtifacts(store, true);
        };
        ASSERT_EQ(outcomeOf(reopen), "ok");
        EXPECT_EQ(temporariesBelow(root()), std::vector<std::string>{});
        // The seeded path must be gone wherever the crash fell: with the marker just written, with
        // some entries removed, or with the directory already deleted and nothing left to do.
        EXPECT_FALSE(fs::exists(seeded));
        const auto afterFirst = snapshot(root());
        // Repeating the same opening has to succeed and leave the tree identical, so a finished
        // recovery is not started over.
        ASSERT_EQ(outcomeOf(reopen), "ok");
        EXPECT_EQ(snapshot(root()), afterFirst);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_recovery_tests
