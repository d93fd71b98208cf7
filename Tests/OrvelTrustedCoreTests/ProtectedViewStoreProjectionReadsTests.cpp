/*
 * Exercises the store's read calls against small directory trees built in a temporary store. The
 * fixture turns a list of entries into a generation, an overlay route and a persisted view, and
 * hands back the three hashes that name that view. Tests pass this coordinate to the store and
 * compare either the returned record or the error text given by outcomeOf, so both the kind of
 * error and its detail are pinned. Tests that use a lease must first publish a view, then acquire
 * the lease on it, and only then read. A counter shared with the store's buffer observer shows how
 * many content chunks a read had to verify.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreAdmissionTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// Reads of a projection view by its coordinate: lookup, attributes, paged
// listing with cursors, statistics, capacity and byte reads, and the
// lease-scoped byte read, which proves only the file it reads.

namespace orvel::trusted_core::protected_view_store_projection_reads_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Cursor = TrustedProjectionEnumerationCursor;

// Used for the store's configuration and again when a generation is sealed by hand, so that both
// name the same checkout.
const std::string kCheckout = "checkout-1";
// The name "d1023" expected at the end of a full page below holds only while this bound is 1024.
constexpr std::int64_t kPage = Store::maximumProjectionEnumerationPage;

// Owns one store for each test. The store is built in SetUp rather than in a constructor because
// its configuration needs the temporary path and the shared counter.
class ProtectedViewStoreProjectionReadsTest : public ::testing::Test {
protected:
    // Creates the root directory before the store is constructed on it, and changes the default
    // limits only where these tests need more room.
    void SetUp() override {
        makeDirectory(root());
        Store::Configuration configuration;
        configuration.root = root();
        configuration.checkoutID = kCheckout;
        configuration.limits = TrustedViewStoreLimits::canonicalVector();
        // The widest tree here has kPage + 1 children plus the root, which is 1026 entries for a
        // page bound of 1024. Twice the bound, 2048, leaves room for it.
        configuration.limits.maximumGenerationEntries = 2 * kPage;
        // A clock that stands still keeps results independent of when the test runs.
        configuration.now = [] { return Store::canonicalVectorMilliseconds; };
        // The lambda holds its own copy of the shared pointer, so it goes on counting into the
        // integer the tests read after the configuration has been moved into the store. Labels
        // other than "verified-chunk" are ignored.
        configuration.contentBufferObserver = [counter = verifiedChunks](const std::string& label, std::int64_t) {
            if (label == "verified-chunk") ++*counter;
        };
        store.emplace(std::move(configuration));
    }

    fs::path root() const { return tree / "store"; }
    // Usable only after SetUp has filled the optional. Entries at the top level must name this ID
    // as their parent.
    const std::string& rootID() const { return store->authoritativeRootLogicalID(); }

    // The view of a generation holding the root, then `entries`, through an
    // overlay of `events`.
    TrustedProjectionViewCoordinate viewOf(const std::vector<Entry>& entries, const std::string& commit = "first",
                                           const std::vector<TrustedOverlayEvent>& events = {}) const {
        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        // The commit text is there to tell generations apart: a test that builds two in one store
        // passes different texts.
        input.semanticCommitID = hashOf(commit);
        // The root has no parent and an empty name. It goes in ahead of the entries that refer to
        // it, and callers likewise list a directory before its children.
        input.entries.push_back(Entry::directory(rootID(), std::nullopt, "", meta(2)));
        input.entries.insert(input.entries.end(), entries.begin(), entries.end());
        // The order is fixed by the data: the route is built on the generation's ID, and the view
        // binds that ID to the finished route.
        const auto generation = store->prepareGeneration(input);
        const auto route = Internals::buildOverlayRoute(*store, generation.generationID, events);
        const auto view = Internals::persistView(*store, generation.generationID, route);
        // All three hashes have to belong together. A coordinate with a right view hash but a
        // foreign route hash is refused, as LookupAndAttributesRefusals shows.
        return {view.viewHash, view.generationID, view.overlayRouteHash};
    }

    // "docs/" holding "a.txt" ("hello") and "b.txt" ("other content"), and
    // an empty "empty/".
    TrustedProjectionViewCoordinate smallView() const {
        // Many expected values below come from this tree: the files hold 5 and 13 bytes, and each
        // node has a different first metadata argument, so a record taken from the wrong node
        // would not compare equal.
        return viewOf({Entry::directory(idOf("docs"), rootID(), "docs", meta(3)),
                       Entry::file(idOf("a"), idOf("docs"), "a.txt", bytesOf("hello"), meta(4, 0644)),
                       Entry::file(idOf("b"), idOf("docs"), "b.txt", bytesOf("other content"), meta(5, 0644)),
                       Entry::directory(idOf("empty"), rootID(), "empty", meta(6))});
    }

    // The root with `count` child directories "d0000", "d0001", ...
    TrustedProjectionViewCoordinate wideView(std::int64_t count) const {
        std::vector<Entry> entries;
        // Zero padding to four digits makes byte order the same as numeric order: 7 becomes
        // "d0007" and 1024 becomes "d1024". Without it "d10" would sort before "d2" and the page
        // ends expected by the tests would move.
        for (std::int64_t i = 0; i < count; ++i) {
            std::string name = std::to_string(i);
            // The size is capped at 4 before the subtraction because both operands are unsigned. A
            // five-digit number would otherwise wrap round to a huge padding length instead of
            // giving none.
            name = "d" + std::string(4 - std::min<std::size_t>(4, name.size()), '0') + name;
            entries.push_back(Entry::directory(idOf(name), rootID(), name, meta(static_cast<std::uint64_t>(10 + i))));
        }
        // The count is part of the commit text, so trees of different widths can live in the same
        // store as separate generations.
        return viewOf(entries, "wide-" + std::to_string(count));
    }

    // Keeps the order of the page, so comparing the result with a list checks sorting as well as
    // content.
    std::vector<std::string> namesOf(const TrustedProjectionEnumerationPage& page) const {
        std::vector<std::string> names;
        for (const auto& entry : page.entries) names.push_back(entry.name);
        return names;
    }

    // Declared before the store so that it is destroyed after it: the store is gone by the time
    // its directory's owner is.
    TempTree tree;
    // Runs on across calls. A test sets it to zero just before the read it measures, because
    // earlier steps may have verified chunks too.
    std::shared_ptr<std::int64_t> verifiedChunks = std::make_shared<std::int64_t>(0);
    std::optional<Store> store;
};

// --- Lookup and attributes ---------------------------------------------------------------------------

TEST_F(ProtectedViewStoreProjectionReadsTest, LookupAndAttributesReturnTheNodeWithoutItsContentReference) {
    const auto view = smallView();
    const auto found = store->projectionLookup(view, idOf("docs"), "b.txt");
    EXPECT_EQ(found.logicalID, idOf("b"));
    EXPECT_EQ(found.parentLogicalID, idOf("docs"));
    EXPECT_EQ(found.kind, TrustedNodeKind::file);
    // "other content" is 13 bytes long.
    EXPECT_EQ(found.size, 13);
    EXPECT_EQ(found.contentDigest, hashOf("other content"));
    EXPECT_EQ(found.metadata, meta(5, 0644));
    // Reaching the node by its own ID must give the same record as reaching it by parent and name,
    // so whole records are compared.
    EXPECT_EQ(store->projectionAttributes(view, idOf("b")), found);
    const auto rootRecord = store->projectionAttributes(view, rootID());
    // The root is the one node here without a parent, which is reported as an absent value and not
    // as an empty string.
    EXPECT_EQ(rootRecord.parentLogicalID, std::nullopt);
    EXPECT_EQ(rootRecord.kind, TrustedNodeKind::directory);
}

// Separates three kinds of refusal: arguments that are malformed, arguments that are well formed
// but match nothing, and a coordinate whose parts disagree. An ID of 129 characters is refused as
// malformed, while an unknown ID of normal form gives nodeNotFound.
TEST_F(ProtectedViewStoreProjectionReadsTest, LookupAndAttributesRefusals) {
    const auto view = smallView();
    auto otherView = view;
    // Only the route hash is changed. The view hash still names a stored view, so the refusal
    // comes from comparing the route with that view and not from a failed search for it.
    otherView.routeHash = hashOf("no route");
    const struct {
        const char* label;
        std::function<void()> call;
        std::string expected;
    } rows[] = {
        {"missing name", [&] { store->projectionLookup(view, idOf("docs"), "c.txt"); }, "nodeNotFound"},
        {"name under a file", [&] { store->projectionLookup(view, idOf("a"), "x"); }, "notDirectory"},
        {"missing directory", [&] { store->projectionLookup(view, idOf("none"), "a.txt"); }, "nodeNotFound"},
        {"empty directory id", [&] { store->projectionLookup(view, "", "a.txt"); },
         R"(invalidInput("parent logical id"))"},
        {"directory id of 129", [&] { store->projectionLookup(view, std::string(129, 'x'), "a.txt"); },
         R"(invalidInput("parent logical id"))"},
        {"name with a slash", [&] { store->projectionLookup(view, idOf("docs"), "a/b"); },
         R"(invalidInput("node name"))"},
        {"empty name", [&] { store->projectionLookup(view, idOf("docs"), ""); }, R"(invalidInput("node name"))"},
        {"missing node", [&] { store->projectionAttributes(view, idOf("none")); }, "nodeNotFound"},
        {"empty logical id", [&] { store->projectionAttributes(view, ""); }, R"(invalidInput("logical id"))"},
        {"logical id of 129", [&] { store->projectionAttributes(view, std::string(129, 'x')); },
         R"(invalidInput("logical id"))"},
        {"coordinate with another route", [&] { store->projectionAttributes(otherView, rootID()); },
         R"(corruptStore("projection route binding"))"},
    };
    // The label is printed on failure, since the rows share this one assertion.
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf(row.call), row.expected) << row.label;
    }
}

// --- Listing -----------------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreProjectionReadsTest, PageSizesOutsideOneToTheBoundAreRefusedBeforeTheViewIsRead) {
    const auto view = smallView();
    auto unknown = view;
    // No view has this hash. If the store looked for the view before judging the page size, the
    // error would be about the view and the expectation below would fail.
    unknown.viewHash = hashOf("unknown view");
    // Covers both sides of the range. INT64_MAX also catches a check that adds one to the limit
    // before comparing, which would overflow.
    for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, kPage + 1, INT64_MAX}) {
        EXPECT_EQ(outcomeOf([&] { store->projectionEnumerate(unknown, rootID(), std::nullopt, limit); }),
                  R"(limitExceeded("projection enumeration page"))")
            << limit;
    }
    // Both ends of the range are accepted. The root has two children, "docs" and "empty", so a
    // limit of 1 returns one of them and the full bound returns both.
    for (const std::int64_t limit : {std::int64_t{1}, kPage}) {
        EXPECT_EQ(store->projectionEnumerate(view, rootID(), std::nullopt, limit).entries.size(), limit == 1 ? 1u : 2u);
    }
}

// Entries are given out of order so that the result cannot come from insertion order. Names
// compare as raw bytes: "Z" is 0x5A, "a" is 0x61, "z" is 0x7A and the accented name starts with
// 0xC3.
TEST_F(ProtectedViewStoreProjectionReadsTest, ListingIsByNameBytesThenLogicalIDAndPagesEndExactly) {
    // Upper case before lower case, "a.txt" before "a.txt2", a precomposed
    // "é" (0xC3 0xA9) after every ASCII name.
    const auto view = viewOf({Entry::directory(idOf("x"), rootID(), "\xC3\xA9t\xC3\xA9", meta(3)),
                              Entry::directory(idOf("y"), rootID(), "Zeta", meta(4)),
                              Entry::directory(idOf("z"), rootID(), "a.txt2", meta(5)),
                              Entry::file(idOf("w"), rootID(), "a.txt", bytesOf("w"), meta(6, 0644)),
                              Entry::directory(idOf("v"), rootID(), "zz", meta(7))});
    const std::vector<std::string> all = {"Zeta", "a.txt", "a.txt2", "zz", "\xC3\xA9t\xC3\xA9"};
    EXPECT_EQ(namesOf(store->projectionEnumerate(view, rootID(), std::nullopt, kPage)), all);

    std::vector<std::string> walked;
    std::optional<Cursor> cursor;
    int pages = 0;
    // Five children in pages of two give 2, 2 and 1 entries, hence three pages. The first call
    // passes no cursor, and each later one passes the cursor of the page before, until a page
    // comes without one.
    do {
        const auto page = store->projectionEnumerate(view, rootID(), cursor, 2);
        ++pages;
        for (const auto& entry : page.entries) walked.push_back(entry.name);
        if (page.nextCursor) {
            // The cursor names the last entry already returned, so the next page starts after it.
            // Naming the next entry instead would make the walk skip or repeat a child.
            EXPECT_EQ(page.nextCursor->lastName, page.entries.back().name);
            EXPECT_EQ(page.nextCursor->lastLogicalID, page.entries.back().logicalID);
        }
        cursor = page.nextCursor;
    } while (cursor);
    EXPECT_EQ(walked, all);
    EXPECT_EQ(pages, 3);

    // A page reaching the last child exactly has no cursor.
    const auto exact = store->projectionEnumerate(view, rootID(), std::nullopt, 5);
    EXPECT_EQ(exact.entries.size(), 5u);
    EXPECT_FALSE(exact.nextCursor);
    // With a limit of 4 one child is left over, so this page must carry a cursor and the next must
    // hold just that child.
    const auto fourth = store->projectionEnumerate(view, rootID(), std::nullopt, 4);
    // An assertion that stops the test, because an absent cursor would make the following call
    // list from the start again.
    ASSERT_TRUE(fourth.nextCursor);
    const auto last = store->projectionEnumerate(view, rootID(), fourth.nextCursor, 4);
    EXPECT_EQ(namesOf(last), std::vector<std::string>{"\xC3\xA9t\xC3\xA9"});
    EXPECT_FALSE(last.nextCursor);
}

// An empty directory is a successful answer with no entries and no cursor. It must stay distinct
// from a file, which gives notDirectory, and from an unknown ID, which gives nodeNotFound.
TEST_F(ProtectedViewStoreProjectionReadsTest, EmptyDirectoryFileAndMissingDirectory) {
    const auto view = smallView();
    const auto empty = store->projectionEnumerate(view, idOf("empty"), std::nullopt, 1);
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_FALSE(empty.nextCursor);
    EXPECT_EQ(outcomeOf([&] { store->projectionEnumerate(view, idOf("a"), std::nullopt, 1); }), "notDirectory");
    EXPECT_EQ(outcomeOf([&] { store->projectionEnumerate(view, idOf("none"), std::nullopt, 1); }), "nodeNotFound");
    EXPECT_EQ(outcomeOf([&] { store->projectionEnumerate(view, "", std::nullopt, 1); }),
              R"(invalidInput("parent logical id"))");
}

// Checks the largest allowed page at its edge. With exactly kPage children the page is full yet
// final, so a full page alone must not be taken as a sign that more follows.
TEST_F(ProtectedViewStoreProjectionReadsTest, AFullPageOfTheBoundAndOneChildMore) {
    const auto exact = wideView(kPage);
    const auto full = store->projectionEnumerate(exact, rootID(), std::nullopt, kPage);
    EXPECT_EQ(static_cast<std::int64_t>(full.entries.size()), kPage);
    EXPECT_FALSE(full.nextCursor);

    const auto wider = wideView(kPage + 1);
    const auto first = store->projectionEnumerate(wider, rootID(), std::nullopt, kPage);
    EXPECT_EQ(static_cast<std::int64_t>(first.entries.size()), kPage);
    ASSERT_TRUE(first.nextCursor);
    // Counting starts at "d0000", so the 1024th name is "d1023" and the single child left for the
    // second page is "d1024".
    EXPECT_EQ(first.nextCursor->lastName, "d1023");
    const auto second = store->projectionEnumerate(wider, rootID(), first.nextCursor, kPage);
    EXPECT_EQ(namesOf(second), std::vector<std::string>{"d1024"});
    EXPECT_FALSE(second.nextCursor);
}

// Other tests build the expected cursor with the same function they check, so they would not
// notice a change in how it is hashed. Comparing with a fixed value for fixed fields does.
TEST_F(ProtectedViewStoreProjectionReadsTest, CursorHashVector) {
    const auto cursor = Cursor::after(std::string(64, 'a'), std::string(64, '2'), "b.txt", std::string(64, '3'));
    EXPECT_EQ(cursor.cursorHash, "b709ecfb3bd30471e3f3ef7d660505bd394e4e1c7fecb9a0fb9694dcbd692ba1");
}

TEST_F(ProtectedViewStoreProjectionReadsTest, CursorsOfAnotherViewOrDirectoryOrAlteredAreRefused) {
    const auto view = smallView();
    // Same IDs and names as the first view, with only the bytes of "b.txt" and the commit changed.
    // The cursor's position would exist here too, so its refusal must come from the view it is
    // bound to.
    const auto other = viewOf({Entry::directory(idOf("docs"), rootID(), "docs", meta(3)),
                               Entry::file(idOf("a"), idOf("docs"), "a.txt", bytesOf("hello"), meta(4, 0644)),
                               Entry::file(idOf("b"), idOf("docs"), "b.txt", bytesOf("changed"), meta(5, 0644)),
                               Entry::directory(idOf("empty"), rootID(), "empty", meta(6))},
                              "second");
    // "docs" has two children, so a page of one has a cursor and can be dereferenced.
    const auto cursor = *store->projectionEnumerate(view, idOf("docs"), std::nullopt, 1).nextCursor;
    EXPECT_EQ(cursor, Cursor::after(view.viewHash, idOf("docs"), "a.txt", idOf("a")));
    EXPECT_EQ(namesOf(store->projectionEnumerate(view, idOf("docs"), cursor, 1)), std::vector<std::string>{"b.txt"});

    // Changes one field of a copy and leaves the stored hash as it was, so a well-formed change no
    // longer agrees with the hash.
    const auto altered = [&](const std::function<void(Cursor&)>& change) {
        Cursor value = cursor;
        change(value);
        return value;
    };
    const std::string mismatch = R"(conflict("projection enumeration cursor mismatch"))";
    // Rows fall into three groups. An intact cursor used elsewhere, or a changed one that is still
    // well formed, is a mismatch. A malformed field is reported by its own name, so form is
    // checked before the hash is compared. A cursor with a right hash still has to point at a
    // present child of the directory.
    const struct {
        const char* label;
        TrustedProjectionViewCoordinate view;
        std::string directory;
        Cursor cursor;
        std::string expected;
    } rows[] = {
        {"another view", other, idOf("docs"), cursor, mismatch},
        {"another directory", view, rootID(), cursor, mismatch},
        {"view hash changed", view, idOf("docs"), altered([&](Cursor& c) { c.viewHash = other.viewHash; }), mismatch},
        {"directory changed", view, idOf("docs"), altered([&](Cursor& c) { c.parentLogicalID = rootID(); }),
         mismatch},
        {"last name changed", view, idOf("docs"), altered([](Cursor& c) { c.lastName = "b.txt"; }), mismatch},
        {"last id changed", view, idOf("docs"), altered([](Cursor& c) { c.lastLogicalID = idOf("b"); }), mismatch},
        {"hash changed", view, idOf("docs"), altered([](Cursor& c) { c.cursorHash = hashOf("x"); }), mismatch},
        {"upper-case view hash", view, idOf("docs"),
         altered([](Cursor& c) { c.viewHash = std::string(64, 'A'); }), R"(invalidInput("cursor view hash"))"},
        {"empty directory", view, idOf("docs"), altered([](Cursor& c) { c.parentLogicalID.clear(); }),
         R"(invalidInput("cursor parent logical id"))"},
        {"bad last name", view, idOf("docs"), altered([](Cursor& c) { c.lastName = ".."; }),
         R"(invalidInput("node name"))"},
        {"last id of 129", view, idOf("docs"), altered([](Cursor& c) { c.lastLogicalID = std::string(129, 'x'); }),
         R"(invalidInput("cursor logical id"))"},
        {"short hash", view, idOf("docs"), altered([](Cursor& c) { c.cursorHash.pop_back(); }),
         R"(invalidInput("cursor hash"))"},
        // Right hash, but its last entry is no child of the directory here.
        {"moved", view, idOf("docs"), Cursor::after(view.viewHash, idOf("docs"), "gone.txt", idOf("gone")),
         R"(conflict("projection enumeration cursor moved"))"},
        {"entry of another directory", view, idOf("docs"),
         Cursor::after(view.viewHash, idOf("docs"), "empty", idOf("empty")),
         R"(conflict("projection enumeration cursor moved"))"},
    };
    // The limit of 1 is valid in each row, which leaves the cursor as the only reason to refuse.
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf([&] { store->projectionEnumerate(row.view, row.directory, row.cursor, 1); }),
                  row.expected)
            << row.label;
    }
}

// --- Statistics and capacity ---------------------------------------------------------------------------

TEST_F(ProtectedViewStoreProjectionReadsTest, StatisticsCountEveryNodeAndTheFileBytes) {
    // Five nodes: the root, "docs" and "empty" make three directories, and two files hold 5 + 13 =
    // 18 bytes. The root is counted, as the next line shows with a tree of nothing else.
    EXPECT_EQ(store->projectionStatistics(smallView()), (TrustedProjectionStatistics{5, 3, 2, 18}));
    EXPECT_EQ(store->projectionStatistics(viewOf({}, "root only")), (TrustedProjectionStatistics{1, 1, 0, 0}));
}

TEST_F(ProtectedViewStoreProjectionReadsTest, CapacityIsOfTheVolumeHoldingTheStoreAndReadsNoFile) {
    // Compared with a second snapshot after the call, to show that asking for capacity leaves the
    // store's contents as they were.
    const auto before = snapshot(root());
    const auto capacity = store->projectionStorageCapacity();
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(root().c_str(), &volume), 0);
    // f_blocks counts units of f_frsize, not of f_bsize. Widening the first factor makes the
    // product 64 bits wide.
    EXPECT_EQ(capacity.totalBytes, std::uint64_t{volume.f_frsize} * volume.f_blocks);
    EXPECT_GT(capacity.totalBytes, 0u);
    // Free space can change between two calls on a live volume, so it is checked only against the
    // total and not for an exact value.
    EXPECT_LE(capacity.availableBytes, capacity.totalBytes);
    EXPECT_EQ(snapshot(root()), before);
    // The root is opened and proven as a store directory before it is asked.
    fs::permissions(root(), fs::perms::group_read, fs::perm_options::add);
    // Read permission for the group is enough to have the root refused, even though its contents
    // are unchanged.
    EXPECT_EQ(outcomeOf([&] { store->projectionStorageCapacity(); }), R"(corruptStore("insecure directory"))");
    fs::permissions(root(), fs::perms::group_read, fs::perm_options::remove);
}

// --- Byte reads ----------------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreProjectionReadsTest, ByteReadsCutAtTheEndOfTheFile) {
    const auto view = smallView();
    const auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
    // The file is "hello", 5 bytes. Offset 3 with length 100 returns the two bytes left, "lo".
    // Offset 5 is exactly the end and gives an empty result, not an error, as does anything beyond
    // it. INT64_MAX with length 1 requires that the end is not found by a plain sum, which would
    // overflow.
    const struct {
        std::int64_t offset;
        std::int64_t length;
        std::string expected;
    } rows[] = {{0, 5, "hello"}, {1, 3, "ell"}, {3, 100, "lo"}, {4, 1, "o"}, {5, 1, ""}, {6, 1, ""},
                {0, 0, ""},      {INT64_MAX, 1, ""}};
    for (const auto& row : rows) {
        EXPECT_EQ(text(store->projectionRead(view, idOf("a"), row.offset, row.length)), row.expected)
            << row.offset << "+" << row.length;
    }
}

TEST_F(ProtectedViewStoreProjectionReadsTest, ByteReadRefusals) {
    const auto view = smallView();
    // Used with the negative ranges: a store that searched for the view first would answer with a
    // different error.
    auto unknown = view;
    unknown.viewHash = hashOf("unknown view");
    // Taken from the store so that the edge cases follow the configured limit.
    const std::int64_t maximum = store->limits().maximumReadBytes;
    const struct {
        const char* label;
        std::function<void()> call;
        std::string expected;
    } rows[] = {
        // The range is judged on the request, before the view is read.
        {"offset -1", [&] { store->projectionRead(unknown, idOf("a"), -1, 1); }, R"(invalidInput("read range"))"},
        {"length -1", [&] { store->projectionRead(unknown, idOf("a"), 0, -1); }, R"(invalidInput("read range"))"},
        {"one byte above the maximum", [&] { store->projectionRead(view, idOf("a"), 0, maximum + 1); },
         R"(limitExceeded("read length"))"},
        {"directory", [&] { store->projectionRead(view, idOf("docs"), 0, 1); }, "notFile"},
        {"missing node", [&] { store->projectionRead(view, idOf("none"), 0, 1); }, "nodeNotFound"},
        {"empty logical id", [&] { store->projectionRead(view, "", 0, 1); }, R"(invalidInput("logical id"))"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf(row.call), row.expected) << row.label;
    }
    // The limit applies to the length asked for, not to the size of the file: asking for exactly
    // the maximum is accepted and cut to the 5 bytes present.
    EXPECT_EQ(store->projectionRead(view, idOf("a"), 0, maximum).size(), 5u);
}

// A file of the view whose node carries no content reference bound to its
// digest and size cannot be read; the other files still can.
TEST_F(ProtectedViewStoreProjectionReadsTest, AFileWithoutAMatchingContentReferenceIsRefused) {
    const auto base = smallView();
    // Starts from a manifest the store wrote itself, so each damaged copy departs from a readable
    // generation only in the fields changed below.
    auto manifest = TrustedCanonical::decode<TrustedGenerationManifest>(
        test_support::readFile(root() / "generations" / base.generationID / "manifest.json"));
    const struct {
        const char* label;
        std::function<void(TrustedStoredGenerationNode&)> damage;
    } rows[] = {
        {"no reference", [](TrustedStoredGenerationNode& node) { node.contentReference.reset(); }},
        {"another length", [](TrustedStoredGenerationNode& node) { node.contentReference->logicalLength += 1; }},
        {"another digest",
         [](TrustedStoredGenerationNode& node) { node.contentReference->contentDigest = hashOf("other"); }},
    };
    for (const auto& row : rows) {
        auto damaged = manifest;
        // A separate commit for each row keeps the damaged generations distinct from the base and
        // from one another.
        damaged.semanticCommitID = hashOf(row.label);
        for (auto& node : damaged.nodes) {
            // Only "a.txt" is damaged, leaving "b.txt" as the control within the same view.
            if (node.logicalID == idOf("a")) row.damage(node);
        }
        // Must follow the damage. The digest covers the nodes, so a stale one would no longer
        // describe them and the test could fail on the inventory instead of on the content
        // reference.
        damaged.inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(damaged.nodes);
        const auto generationID = protected_view_store_test_support::sealGenerationByHand(root(), kCheckout, damaged);
        const auto route = Internals::buildOverlayRoute(*store, generationID, {});
        const auto view = Internals::persistView(*store, generationID, route);
        const TrustedProjectionViewCoordinate coordinate{view.viewHash, generationID, route.routeHash};
        EXPECT_EQ(outcomeOf([&] { store->projectionRead(coordinate, idOf("a"), 0, 1); }),
                  R"(corruptStore("chunked content migration incomplete"))")
            << row.label;
        // The refusal belongs to the file, not to the view: the first 5 bytes of "other content"
        // are still returned.
        EXPECT_EQ(store->projectionRead(coordinate, idOf("b"), 0, 5), bytesOf("other")) << row.label;
    }
}

// Reading a few bytes proves the chunks read, not every file the view's
// overlay events wrote; the lease-scoped read used to re-hash all of those.
TEST_F(ProtectedViewStoreProjectionReadsTest, ReadsVerifyOnlyTheChunksOfTheFileRead) {
    namespace admission = protected_view_store_admission_test_support;
    // Publishing has to come first, because both mutation requests are built from the published
    // state.
    Internals::replacePublishedPointer(*store, std::nullopt, smallView().viewHash);
    (void)store->admitMutation(admission::createRequest(admission::publishedState(*store), "create-c", idOf("c"),
                                                        idOf("docs"), "c.txt", std::string("written by an event")));
    (void)store->admitMutation(admission::modifyRequest(admission::publishedState(*store), "modify-a", idOf("a"),
                                                        "hello again"));
    // Fetched after both mutations, so the coordinate names the view that includes the created
    // "c.txt" and the modified "a.txt", and not the one published above.
    const auto published = *store->currentView();
    const TrustedProjectionViewCoordinate view{published.viewHash, published.generationID,
                                               published.overlayRouteHash};
    const auto lease = store->acquireViewLease("lease-request-1", 1, "holder-1", view.viewHash);
    // "c.txt" exists only through an overlay event, so this shows that the lease path reads event
    // content as well as content from the generation.
    EXPECT_EQ(store->read(lease.leaseID, idOf("c"), 0, 7), bytesOf("written"));

    *verifiedChunks = 0;
    // "hello again" has 11 bytes. Offset 6 leaves "again", and the requested 100 is cut to those
    // 5.
    EXPECT_EQ(store->projectionRead(view, idOf("a"), 6, 100), bytesOf("again"));
    // One chunk for "a.txt" and none for "c.txt", although an event wrote that file too.
    EXPECT_EQ(*verifiedChunks, 1);
    *verifiedChunks = 0;
    EXPECT_EQ(store->read(lease.leaseID, idOf("b"), 6, 100), bytesOf("content"));
    EXPECT_EQ(*verifiedChunks, 1);
    *verifiedChunks = 0;
    // Offset 13 is the end of "b.txt". With no byte to return, no chunk has to be verified.
    EXPECT_TRUE(store->read(lease.leaseID, idOf("b"), 13, 1).empty());
    EXPECT_EQ(*verifiedChunks, 0);

    // The lease path takes any text as the ID and answers nodeNotFound.
    EXPECT_EQ(outcomeOf([&] { store->read(lease.leaseID, "", 0, 1); }), "nodeNotFound");
    EXPECT_EQ(outcomeOf([&] { store->read(lease.leaseID, "../x", 0, 1); }), "nodeNotFound");
    // This lease ID is itself invalid, since an ordinal of 0 is refused. Getting the range error
    // shows that the range is judged before the lease.
    EXPECT_EQ(outcomeOf([&] { store->read("0-" + std::string(64, 'a'), idOf("a"), -1, 1); }),
              R"(invalidInput("read range"))");
    EXPECT_EQ(outcomeOf([&] { store->read(lease.leaseID, idOf("a"), 0, store->limits().maximumReadBytes + 1); }),
              R"(limitExceeded("read length"))");
}

// A lease ID is a decimal ordinal, a hyphen and a digest of 64 lower-case characters. Each ordinal
// must have one spelling only, so that two different texts cannot stand for the same lease number.
TEST_F(ProtectedViewStoreProjectionReadsTest, LeaseIdentifiers) {
    const std::string digest(64, 'a');
    EXPECT_EQ(Internals::leaseOrdinal("1-" + digest), 1u);
    // The largest ordinal that fits 64 bits is accepted. The table below refuses the number one
    // higher, which would wrap to 0 if overflow went unnoticed.
    EXPECT_EQ(Internals::leaseOrdinal("18446744073709551615-" + digest), UINT64_MAX);
    // The ID of a lease the store handed out.
    Internals::replacePublishedPointer(*store, std::nullopt, smallView().viewHash);
    // The 7 passed here comes back as the ordinal of the issued ID, which ties the parser to the
    // IDs the store really produces.
    const auto lease = store->acquireViewLease("lease-request-7", 7, "holder-1", store->currentView()->viewHash);
    EXPECT_EQ(Internals::leaseOrdinal(lease.leaseID), 7u);
    // The detail tells which half was at fault: "lease id" for a zero, signed, zero-padded, empty
    // or overflowing ordinal or a lacking hyphen, and "lease id digest" once the ordinal has
    // passed but the rest has the wrong length or case.
    const struct {
        std::string id;
        std::string expected;
    } rows[] = {
        {"0-" + digest, R"(invalidInput("lease id"))"},
        {"01-" + digest, R"(invalidInput("lease id"))"},
        {"-" + digest, R"(invalidInput("lease id"))"},
        {"1" + digest, R"(invalidInput("lease id"))"},
        {"18446744073709551616-" + digest, R"(invalidInput("lease id"))"},
        {"+1-" + digest, R"(invalidInput("lease id"))"},
        {"1-" + std::string(64, 'A'), R"(invalidInput("lease id digest"))"},
        {"1-" + std::string(63, 'a'), R"(invalidInput("lease id digest"))"},
        {"1-" + std::string(65, 'a'), R"(invalidInput("lease id digest"))"},
        {"1-", R"(invalidInput("lease id digest"))"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf([&] { (void)Internals::leaseOrdinal(row.id); }), row.expected) << row.id;
    }
}

}  // namespace orvel::trusted_core::protected_view_store_projection_reads_tests
