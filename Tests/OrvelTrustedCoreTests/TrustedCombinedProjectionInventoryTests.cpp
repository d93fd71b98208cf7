/*
 * Runs the combined inventory reader against a projection tree held in memory and checks what it
 * returns, how it fails and which reads it makes. A test fills the fake with nodes, the reader
 * verifies the view, reads the root's attributes and lists directories page by page, and any error
 * is turned into a prefixed string for comparison. The fake keeps the listed parents and cursors,
 * so tests can also prove that a failure came before further reads. The tables of cases cover
 * limits, root shape, names, identities and record order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedCombinedProjectionInventory.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"

namespace orvel::trusted_core::combined_projection_inventory_tests {
namespace {

using Reader = TrustedCombinedProjectionInventoryReader;
using Kind = TrustedNodeKind;

// 64 lowercase hexadecimal digits of `number`: a raw authority identity.
std::string raw(unsigned number) {
    // Holds 64 digits and the terminating zero.
    char digits[65];
    std::snprintf(digits, sizeof digits, "%064x", number);
    return digits;
}

// The form in which identities appear in the inventory's records, as opposed to the raw form the
// fake's nodes are normally keyed by.
std::string item(unsigned number) { return "item:" + raw(number); }

// Child nodes must not use 999 unless a test wants a clash with the root.
const std::string kRoot = raw(999);
const std::string kDigest(64, 'c');
// Three different hashes, so that a mix-up between the fields shows when the fake compares the
// view it is given.
const TrustedProjectionViewCoordinate kView{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'd')};

// Size 0 and no digest are what the inventory demands of a directory; tests that break this change
// the record afterwards.
TrustedNodeRecord directory(std::string id, std::string parent, std::string name) {
    return TrustedNodeRecord{std::move(id), std::move(parent), std::move(name), Kind::directory, 0, std::nullopt,
                             "version", TrustedNodeMetadata{7, 0755, 1000, 2000}};
}

// A file needs a digest. Its metadata differs from that of a directory in every field, so swapped
// values would show in the record comparison.
TrustedNodeRecord file(std::string id, std::string parent, std::string name, std::int64_t size = 5) {
    return TrustedNodeRecord{std::move(id), std::move(parent), std::move(name), Kind::file, size, kDigest,
                             "version", TrustedNodeMetadata{8, 0644, 3000, 4000}};
}

// A view's tree in memory. Children are listed in the order they were added
// (not sorted), `pageSize` at a time, each page but the last with a cursor
// after its last entry; a cursor handed back must be one it issued for that
// listing. Counts every read.
class FakeProjection final : public TrustedProjectionReads {
public:
    FakeProjection() { nodes_[kRoot] = TrustedNodeRecord{kRoot, std::nullopt, "", Kind::directory, 0, std::nullopt,
                                                         "root-version", TrustedNodeMetadata{1, 0755, 0, 0}}; }

    // Lists `node` under its own parent identity, or under `listedUnder`; the
    // first node added with an identity is the one its attributes return.
    FakeProjection& add(const TrustedNodeRecord& node, std::optional<std::string> listedUnder = std::nullopt) {
        // try_emplace keeps the first node for an identity, while the listing below takes every
        // one. A test can therefore list a second node with the root's identity and leave the
        // root's own attributes as they were.
        nodes_.try_emplace(node.logicalID, node);
        // A node without a parent goes under the empty key, where no walk from the root looks,
        // unless `listedUnder` is given.
        listings_[listedUnder ? *listedUnder : node.parentLogicalID.value_or("")].push_back(node);
        return *this;
    }
    // Gives a reference into the map, so a test can spoil the root before the read starts.
    TrustedNodeRecord& root() { return nodes_[kRoot]; }

    std::string authoritativeRootLogicalID() const override { return kRoot; }

    TrustedProjectionVerificationReceipt verifyProjection(const TrustedProjectionViewCoordinate& view) override {
        ++reads;
        ++verifications;
        EXPECT_EQ(view, kView);
        // Thrown after the counters have gone up, so a failed verification still counts as one
        // read.
        if (verifyFailure) throw *verifyFailure;
        return TrustedProjectionVerificationReceipt{view, std::string(64, 'e'), 0};
    }

    TrustedNodeRecord projectionAttributes(const TrustedProjectionViewCoordinate& view,
                                           const std::string& logicalID) override {
        ++reads;
        EXPECT_EQ(view, kView);
        const auto found = nodes_.find(logicalID);
        // `rootMissing` hides the root from attribute reads only; listing it would still work, so
        // a test must check separately that no listing took place.
        if (found == nodes_.end() || (rootMissing && logicalID == kRoot)) throw TrustedViewStoreError::of(TrustedViewStoreError::Case::nodeNotFound);
        return found->second;
    }

    TrustedProjectionEnumerationPage projectionEnumerate(const TrustedProjectionViewCoordinate& view,
                                                         const std::string& parentLogicalID,
                                                         const std::optional<TrustedProjectionEnumerationCursor>& cursor,
                                                         std::int64_t limit) override {
        ++reads;
        EXPECT_EQ(view, kView);
        // The reader is expected to ask for 1024 entries each time, whatever its record limit is.
        EXPECT_EQ(limit, 1024);
        // Noted before the lookup can throw, so listings that fail are recorded as well. The
        // cursor at the same index belongs to the same call.
        enumerated.push_back(parentLogicalID);
        cursors.push_back(cursor);
        if (!nodes_.contains(parentLogicalID)) throw TrustedViewStoreError::of(TrustedViewStoreError::Case::nodeNotFound);
        // The lookup creates an empty listing for a directory without children, which then gives
        // one empty page and no cursor.
        const std::vector<TrustedNodeRecord>& listing = listings_[parentLogicalID];
        std::size_t start = 0;
        if (cursor) {
            cursor->accept(view.viewHash, parentLogicalID);
            const auto issued = issued_.find(cursor->cursorHash);
            // A cursor hash that was not handed out by this fake is refused instead of starting
            // again from the first entry.
            if (issued == issued_.end()) throw TrustedViewStoreError::conflict("projection enumeration cursor moved");
            start = issued->second;
        }
        // A page may be shorter than the limit asked for, so the reader has to follow the cursor
        // and cannot take a short page as the last one.
        const std::size_t step = std::min<std::size_t>(pageSize, static_cast<std::size_t>(limit));
        const std::size_t end = std::min(listing.size(), start + step);
        TrustedProjectionEnumerationPage page;
        page.entries.assign(listing.begin() + static_cast<std::ptrdiff_t>(start),
                            listing.begin() + static_cast<std::ptrdiff_t>(end));
        if (end < listing.size()) {
            // The cursor names the last entry of this page, and `end` is stored as the index where
            // the next page starts. With a page size of 2 and 5 entries the starts are 0, 2 and 4,
            // and the third page has no cursor.
            page.nextCursor = TrustedProjectionEnumerationCursor::after(
                view.viewHash, parentLogicalID, listing[end - 1].name, listing[end - 1].logicalID);
            issued_[page.nextCursor->cursorHash] = end;
        }
        return page;
    }

    // Must be at least 1, because the cursor is built from the entry before `end`.
    std::size_t pageSize = 1024;
    bool rootMissing = false;
    std::optional<TrustedViewStoreError> verifyFailure;
    int reads = 0;
    int verifications = 0;
    std::vector<std::string> enumerated;
    std::vector<std::optional<TrustedProjectionEnumerationCursor>> cursors;

private:
    std::map<std::string, TrustedNodeRecord> nodes_;
    std::map<std::string, std::vector<TrustedNodeRecord>> listings_;
    std::map<std::string, std::size_t> issued_;  // cursor hash to the index it resumes at
};

using Tree = std::function<void(FakeProjection&)>;

// "ok", "store:<rendered>", "namespace:<rendered>" or "metadata:<rendered>".
std::string outcomeOf(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const TrustedViewStoreError& error) {
        return "store:" + error.rendered();
    } catch (const TrustedSupportedNamespaceInventoryError& error) {
        return "namespace:" + error.rendered();
    } catch (const TrustedSupportedNamespaceMetadataInventoryError& error) {
        return "metadata:" + error.rendered();
    }
}

// The fake is held by a shared pointer so its counters can be read after the reader is gone.
// `inventory` stays empty when the read fails, so check `outcome` before using it.
struct ReadRun {
    std::shared_ptr<FakeProjection> fake = std::make_shared<FakeProjection>();
    std::optional<TrustedCombinedProjectionInventory> inventory;
    std::string outcome;
};

// The defaults are the largest limits the reader accepts, which keeps limits out of the way in
// tests about other rules.
ReadRun read(const Tree& tree, std::int64_t maximumRecords = 100000, std::int64_t maximumDepth = 128) {
    ReadRun run;
    tree(*run.fake);
    const Reader reader(run.fake, maximumRecords, maximumDepth);
    // Only the inventory call is inside the catch; the reader's constructor is expected to take
    // bad limits without throwing.
    run.outcome = outcomeOf([&] { run.inventory.emplace(reader.inventory(kView)); });
    return run;
}

std::vector<std::string> pathsOf(const TrustedCombinedProjectionInventory& inventory) {
    std::vector<std::string> paths;
    for (const auto& record : inventory.records()) paths.push_back(record.path);
    return paths;
}

// A chain of `depth` nested directories below the root, ids 1...depth.
Tree chain(int depth) {
    return [depth](FakeProjection& fake) {
        for (int level = 1; level <= depth; ++level) {
            fake.add(directory(raw(level), level == 1 ? kRoot : raw(level - 1), "d"));
        }
    };
}

const std::string kInventoryLimit = R"(store:limitExceeded("supported namespace inventory"))";
const std::string kDepthLimit = R"(store:limitExceeded("supported namespace depth"))";
const std::string kNamespaceIdentity = R"(store:corruptStore("projection namespace identity"))";
const std::string kFoldCollision = R"(store:corruptStore("projection case-fold collision"))";
const std::string kInventoryCollision = R"(store:corruptStore("projection inventory collision"))";

TEST(CombinedProjectionInventoryTest, ReaderLimitsOutsideTheirRangesFailBeforeAnyRead) {
    struct Case {
        std::int64_t maximumRecords;
        std::int64_t maximumDepth;
        std::string outcome;
    };
    // Both limits are tried just outside their ranges, 0 and 100001 for records and 0 and 129 for
    // depth, and then at both ends. A bad depth gives the same inventory error as a bad record
    // count, not the depth error.
    const Case cases[] = {
        {0, 128, kInventoryLimit},      {100001, 128, kInventoryLimit}, {-1, 128, kInventoryLimit},
        {100000, 0, kInventoryLimit},   {100000, 129, kInventoryLimit}, {1, -5, kInventoryLimit},
        {1, 1, "ok"},                   {100000, 128, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maximumRecords) + " / " + std::to_string(c.maximumDepth));
        // One top-level file needs exactly one record and one level, so it still fits the smallest
        // limits.
        const ReadRun run = read([](FakeProjection& fake) { fake.add(file(raw(1), kRoot, "f")); }, c.maximumRecords,
                             c.maximumDepth);
        EXPECT_EQ(run.outcome, c.outcome);
        if (c.outcome != "ok") {
            // Not even the verification may run with limits that are out of range.
            EXPECT_EQ(run.fake->reads, 0);
        }
    }
}

TEST(CombinedProjectionInventoryTest, AnEmptyRootGivesTheEmptyInventory) {
    const ReadRun run = read([](FakeProjection&) {});
    ASSERT_EQ(run.outcome, "ok");
    EXPECT_EQ(run.inventory->view(), kView);
    // The root itself is not a record, which is why an empty tree gives a count of 0.
    EXPECT_TRUE(run.inventory->records().empty());
    EXPECT_TRUE(run.inventory->metadataRecords().empty());
    EXPECT_EQ(run.inventory->summary().count, 0);
    // The digests are written out here so that a change in how an empty list is hashed is noticed.
    EXPECT_EQ(run.inventory->summary().digest, "e15cc6a60d5b34c8d9f0f6ca7d4cf2c2597c7ababc9bd52e24a9a376f8221082");
    EXPECT_EQ(run.inventory->metadataSummary().count, 0);
    EXPECT_EQ(run.inventory->metadataSummary().digest,
              "3303bd29554408970d630e1f7da1473ffe60e3ea0992d10ce48f4e85f7418430");
    // Even an empty view is verified once, and its root is listed once.
    EXPECT_EQ(run.fake->verifications, 1);
    EXPECT_EQ(run.fake->enumerated, std::vector<std::string>{kRoot});
}

TEST(CombinedProjectionInventoryTest, TheRootMustBeANamelessDirectoryWithoutParent) {
    struct Case {
        const char* what;
        Tree tree;
        std::string outcome;
    };
    // An empty parent string counts as a parent: only an absent value is accepted for the root.
    const Case cases[] = {
        {"a file", [](FakeProjection& fake) { fake.root().kind = Kind::file; },
         R"(store:corruptStore("projection root"))"},
        {"with a parent", [](FakeProjection& fake) { fake.root().parentLogicalID = raw(5); },
         R"(store:corruptStore("projection root"))"},
        {"with a name", [](FakeProjection& fake) { fake.root().name = "r"; },
         R"(store:corruptStore("projection root"))"},
        {"with an empty parent", [](FakeProjection& fake) { fake.root().parentLogicalID = ""; },
         R"(store:corruptStore("projection root"))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadRun run = read(c.tree);
        EXPECT_EQ(run.outcome, c.outcome);
        // The root is checked from its attributes, before its children are listed.
        EXPECT_TRUE(run.fake->enumerated.empty());
    }
}

TEST(CombinedProjectionInventoryTest, StoreFailuresEndTheReadUnchanged) {
    ReadRun failed;
    failed.fake->verifyFailure = TrustedViewStoreError::of(TrustedViewStoreError::Case::viewNotFound);
    failed.fake->add(file(raw(1), kRoot, "f"));
    const Reader reader(failed.fake, 10, 10);
    EXPECT_EQ(outcomeOf([&] { (void)reader.inventory(kView); }), "store:viewNotFound");
    // The verification is the first read, and nothing follows it when it fails; the file in the
    // tree is never reached.
    EXPECT_EQ(failed.fake->reads, 1);

    // A view without the root node.
    const ReadRun missing = read([](FakeProjection& fake) { fake.rootMissing = true; });
    // The root is looked up before it is listed, so its absence ends the read with the store's own
    // error.
    EXPECT_EQ(missing.outcome, "store:nodeNotFound");
    EXPECT_TRUE(missing.fake->enumerated.empty());
}

TEST(CombinedProjectionInventoryTest, DepthIsBoundedByTheReaderAndBy128Components) {
    struct Case {
        const char* what;
        Tree tree;
        std::int64_t maximumDepth;
        std::string outcome;
    };
    // Depth counts path components, with a top-level entry at 1. At limit 1 an empty directory
    // passes, and it is the entry inside it, at depth 2, that fails.
    const Case cases[] = {
        {"top-level file at depth 1", [](FakeProjection& fake) { fake.add(file(raw(1), kRoot, "f")); }, 1, "ok"},
        {"empty top-level directory at depth 1", [](FakeProjection& fake) { fake.add(directory(raw(1), kRoot, "d")); },
         1, "ok"},
        {"entry inside a top-level directory at depth 1",
         [](FakeProjection& fake) {
             fake.add(directory(raw(1), kRoot, "d"));
             fake.add(file(raw(2), raw(1), "x"));
         },
         1, kDepthLimit},
        {"3 levels at depth 3", chain(3), 3, "ok"},
        {"4 levels at depth 3", chain(4), 3, kDepthLimit},
        {"128 levels at depth 128", chain(128), 128, "ok"},
        {"129 levels at depth 128", chain(129), 128, kDepthLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record limit stays at its maximum, so a chain of 129 nodes can only fail on depth.
        EXPECT_EQ(read(c.tree, 100000, c.maximumDepth).outcome, c.outcome);
    }
}

TEST(CombinedProjectionInventoryTest, ExactlyMaximumRecordsNodesFitAndOneMoreFails) {
    // Names carry the index, as in "f1" and "f2", so that siblings never collide and the count
    // alone decides.
    const auto flat = [](int count) -> Tree {
        return [count](FakeProjection& fake) {
            for (int i = 1; i <= count; ++i) fake.add(file(raw(i), kRoot, "f" + std::to_string(i)));
        };
    };
    struct Case {
        const char* what;
        Tree tree;
        std::int64_t maximumRecords;
        std::string outcome;
    };
    // Siblings and nested nodes count alike towards one total for the whole tree, and the root
    // does not count: 3 nodes fit a limit of 3.
    const Case cases[] = {
        {"3 siblings, limit 3", flat(3), 3, "ok"},
        {"4 siblings, limit 3", flat(4), 3, kInventoryLimit},
        {"3 nested, limit 3", chain(3), 3, "ok"},
        {"4 nested, limit 3", chain(4), 3, kInventoryLimit},
        {"1 node, limit 1", flat(1), 1, "ok"},
        {"2 nodes, limit 1", chain(2), 1, kInventoryLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadRun run = read(c.tree, c.maximumRecords);
        EXPECT_EQ(run.outcome, c.outcome);
        if (run.outcome == "ok") {
            EXPECT_EQ(run.inventory->summary().count, c.maximumRecords);
        }
    }
}

TEST(CombinedProjectionInventoryTest, ADirectoryWithTooManyChildrenFailsBeforeAnyOfThemIsWalked) {
    ReadRun run;
    // Four children in pages of two, with a limit of 3: the first page still fits and the second
    // brings the total to 4.
    run.fake->pageSize = 2;
    for (unsigned i = 1; i <= 4; ++i) {
        run.fake->add(directory(raw(i), kRoot, "d" + std::to_string(i)));
        // A file inside each directory would make a walk that starts too early visible as an extra
        // listing.
        run.fake->add(file(raw(10 + i), raw(i), "x"));
    }
    const Reader reader(run.fake, 3, 128);
    EXPECT_EQ(outcomeOf([&] { (void)reader.inventory(kView); }), kInventoryLimit);
    // Both pages of the root, and no listing of any child directory.
    EXPECT_EQ(run.fake->enumerated, (std::vector<std::string>{kRoot, kRoot}));
}

TEST(CombinedProjectionInventoryTest, ListingsArePagedWithEachPagesCursor) {
    ReadRun run;
    run.fake->pageSize = 2;
    // Adds f5 down to f1, so the pages are f5 and f4, then f3 and f2, then f1. The result must be
    // in order although the listing is not.
    for (unsigned i = 1; i <= 5; ++i) run.fake->add(file(raw(i), kRoot, "f" + std::to_string(6 - i)));
    const Reader reader(run.fake, 100, 128);
    ASSERT_EQ(outcomeOf([&] { run.inventory.emplace(reader.inventory(kView)); }), "ok");
    EXPECT_EQ(pathsOf(*run.inventory), (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5"}));
    ASSERT_EQ(run.fake->cursors.size(), 3u);
    // The first request has no cursor; the two after it carry the last name of the page before, f4
    // and then f2.
    EXPECT_FALSE(run.fake->cursors[0].has_value());
    ASSERT_TRUE(run.fake->cursors[1] && run.fake->cursors[2]);
    EXPECT_EQ(run.fake->cursors[1]->lastName, "f4");
    EXPECT_EQ(run.fake->cursors[2]->lastName, "f2");
}

TEST(CombinedProjectionInventoryTest, SiblingNamesMustNotFoldTogether) {
    struct Case {
        const char* first;
        const char* second;
        std::string outcome;
    };
    // Names are compared after folding case and accents, and two equal names collide as well. A
    // longer name is no clash, so "resume" and "resumes" may stand side by side.
    const Case cases[] = {
        {"Readme", "README", kFoldCollision},
        {"resume", "r\xC3\xA9sum\xC3\xA9", kFoldCollision},  // résumé
        {"resume", "\xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x93\xEF\xBD\x95\xEF\xBD\x8D\xEF\xBD\x85", kFoldCollision},
        {"same", "same", kFoldCollision},
        {"resume", "resumes", "ok"},
        {"\xC3\xB8", "o", "ok"},  // o with stroke is its own letter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        const ReadRun run = read([&](FakeProjection& fake) {
            fake.add(file(raw(1), kRoot, c.first));
            fake.add(file(raw(2), kRoot, c.second));
        });
        EXPECT_EQ(run.outcome, c.outcome);
    }
    // Names that clash among siblings are allowed in different directories, since the check works
    // within one parent.
    const ReadRun apart = read([](FakeProjection& fake) {
        fake.add(directory(raw(1), kRoot, "a"));
        fake.add(directory(raw(2), kRoot, "b"));
        fake.add(file(raw(3), raw(1), "Readme"));
        fake.add(file(raw(4), raw(2), "README"));
        fake.add(file(raw(5), raw(1), "resume"));
        fake.add(file(raw(6), raw(2), "r\xC3\xA9sum\xC3\xA9"));
    });
    ASSERT_EQ(apart.outcome, "ok");
    // "Readme" comes before "resume" because an upper-case R sorts before a lower-case r.
    EXPECT_EQ(pathsOf(*apart.inventory),
              (std::vector<std::string>{"a", "a/Readme", "a/resume", "b", "b/README", "b/r\xC3\xA9sum\xC3\xA9"}));
}

TEST(CombinedProjectionInventoryTest, ChildNamesAndParentsAreChecked) {
    struct Case {
        const char* what;
        Tree tree;
        std::string outcome;
    };
    // The error prefix shows where a bad node is stopped: the store errors come from the walk,
    // while the namespace and metadata errors come from checks on the records built from it.
    const Case cases[] = {
        {"no parent", [](FakeProjection& fake) {
             auto child = file(raw(1), kRoot, "f");
             child.parentLogicalID.reset();
             // Listed under the root by force, because a node without a parent would otherwise be
             // listed nowhere the walk goes.
             fake.add(child, kRoot);
         }, kNamespaceIdentity},
        {"another parent", [](FakeProjection& fake) {
             fake.add(directory(raw(1), kRoot, "a"));
             // The record names directory a as its parent but shows up in the root's listing, so
             // the two disagree.
             fake.add(file(raw(2), raw(1), "f"), kRoot);
         }, kNamespaceIdentity},
        {"decomposed name", [](FakeProjection& fake) { fake.add(file(raw(1), kRoot, "e\xCC\x81")); },
         kNamespaceIdentity},
        {"ill-formed name", [](FakeProjection& fake) { fake.add(file(raw(1), kRoot, "a\xFF")); }, kNamespaceIdentity},
        {"control character", [](FakeProjection& fake) { fake.add(file(raw(1), kRoot, "a\tb")); }, kNamespaceIdentity},
        {"delete character", [](FakeProjection& fake) { fake.add(file(raw(1), kRoot, "a\x7F")); }, kNamespaceIdentity},
        {"C1 control is allowed", [](FakeProjection& fake) { fake.add(file(raw(1), kRoot, "a\xC2\x85")); }, "ok"},
        {"empty top-level name", [](FakeProjection& fake) { fake.add(file(raw(1), kRoot, "")); },
         "namespace:invalidRecord(path)"},
        {"empty nested name", [](FakeProjection& fake) {
             fake.add(directory(raw(1), kRoot, "a"));
             fake.add(file(raw(2), raw(1), ""));
         }, "namespace:invalidRecord(path components)"},
        {"the root's identity", [](FakeProjection& fake) {
             fake.add(directory(raw(1), kRoot, "a"));
             // The root's own attributes stay valid here, as the fake keeps the first node for an
             // identity; only the listing of a shows the clash.
             fake.add(file(kRoot, raw(1), "f"));
         }, kInventoryCollision},
        {"an identity listed twice", [](FakeProjection& fake) {
             fake.add(directory(raw(1), kRoot, "a"));
             fake.add(directory(raw(2), kRoot, "b"));
             fake.add(file(raw(3), raw(1), "f"));
             // The two entries have different names and parents, so it is the shared identity
             // alone that collides.
             fake.add(file(raw(3), raw(2), "g"));
         }, kInventoryCollision},
        {"a path met twice", [](FakeProjection& fake) {
             fake.add(directory(raw(1), kRoot, "a"));
             fake.add(file(raw(2), raw(1), "b"));
             // The path "a/b" arises twice, once from directory a with child b and once from a
             // single name that contains a slash.
             fake.add(file(raw(3), kRoot, "a/b"));
         }, kInventoryCollision},
        {"a slash in a name", [](FakeProjection& fake) { fake.add(file(raw(1), kRoot, "a/b")); },
         "namespace:invalidRecord(parent relationship)"},
        {"negative size", [](FakeProjection& fake) { fake.add(file(raw(1), kRoot, "f", -1)); },
         R"(store:corruptStore("projection negative size"))"},
        {"directory with a digest", [](FakeProjection& fake) {
             auto node = directory(raw(1), kRoot, "d");
             node.contentDigest = kDigest;
             fake.add(node);
         }, "namespace:invalidRecord(directory payload)"},
        {"directory with a size", [](FakeProjection& fake) {
             auto node = directory(raw(1), kRoot, "d");
             node.size = 4;
             fake.add(node);
         }, "namespace:invalidRecord(directory payload)"},
        {"file without a digest", [](FakeProjection& fake) {
             auto node = file(raw(1), kRoot, "f");
             node.contentDigest.reset();
             fake.add(node);
         }, "namespace:invalidRecord(file digest)"},
        {"directory mode refused while summarising", [](FakeProjection& fake) {
             auto node = directory(raw(1), kRoot, "d");
             // Mode 0644 is the one used for files; the namespace record has no mode, so the fault
             // appears only in the metadata.
             node.metadata.mode = 0644;
             fake.add(node);
         }, "metadata:invalidRecord(directory mode)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read(c.tree).outcome, c.outcome);
    }
}

TEST(CombinedProjectionInventoryTest, IdentitiesAreTakenOrConvertedToItemForm) {
    struct Case {
        const char* what;
        std::string rawID;
        std::string outcome;
        std::string logicalID;
    };
    // A raw identity gets the "item:" prefix, and one that already has it is taken as it stands.
    // Both forms need exactly 64 lower-case digits, so 63 digits or capitals are refused.
    const Case cases[] = {
        {"64 lowercase digits", raw(0xabc), "ok", item(0xabc)},
        {"item form", item(0xabc), "ok", item(0xabc)},
        {"upper-case digits", std::string(64, 'A'), R"(store:invalidInput("authority logical id"))", ""},
        {"item form with upper-case digits", "item:" + std::string(64, 'A'),
         R"(store:invalidInput("authority logical id"))", ""},
        {"63 digits", std::string(63, 'a'), R"(store:invalidInput("authority logical id"))", ""},
        {"a token", "node-1", R"(store:invalidInput("authority logical id"))", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadRun run = read([&](FakeProjection& fake) {
            fake.add(directory(c.rawID, kRoot, "d"));
            // The child names its parent by the same spelling as the directory, so the reader has
            // to list the directory by that spelling and not by the converted one.
            fake.add(file(raw(7), c.rawID, "f"));
        });
        ASSERT_EQ(run.outcome, c.outcome);
        if (c.outcome != "ok") continue;
        ASSERT_EQ(run.inventory->records().size(), 2u);
        EXPECT_EQ(run.inventory->records()[0].logicalID, c.logicalID);
        // The root's raw identity does not appear in records; its children have the fixed parent
        // "root".
        EXPECT_EQ(run.inventory->records()[0].parentLogicalID, "root");
        EXPECT_EQ(run.inventory->records()[1].logicalID, item(7));
        EXPECT_EQ(run.inventory->records()[1].parentLogicalID, c.logicalID);
        EXPECT_EQ(run.inventory->metadataRecords()[0].logicalID, c.logicalID);
    }
    // Two raw spellings of one identity meet in the summary.
    const ReadRun twice = read([](FakeProjection& fake) {
        fake.add(file(raw(1), kRoot, "f"));
        fake.add(file(item(1), kRoot, "g"));
    });
    EXPECT_EQ(twice.outcome, "namespace:duplicateLogicalID");
}

TEST(CombinedProjectionInventoryTest, RecordsComeInCanonicalPathOrderNotWalkOrder) {
    // Added out of order, so neither the listing order nor the walk order matches the expected
    // result.
    const ReadRun run = read([](FakeProjection& fake) {
        fake.add(directory(raw(4), kRoot, "b"));
        fake.add(file(raw(3), kRoot, "a-b"));
        fake.add(directory(raw(1), kRoot, "a"));
        fake.add(file(raw(2), raw(1), "x"));
    });
    ASSERT_EQ(run.outcome, "ok");
    // Order is by the whole path: "a-b" comes before "a/x" because '-' sorts before '/', although
    // the walk meets a/x first.
    const TrustedSupportedNamespaceRecord dirA{1, "a", item(1), "root", Kind::directory, 0, std::nullopt};
    const TrustedSupportedNamespaceRecord fileAB{1, "a-b", item(3), "root", Kind::file, 5, kDigest};
    const TrustedSupportedNamespaceRecord fileAX{1, "a/x", item(2), item(1), Kind::file, 5, kDigest};
    const TrustedSupportedNamespaceRecord dirB{1, "b", item(4), "root", Kind::directory, 0, std::nullopt};
    const std::vector<TrustedSupportedNamespaceRecord> records{dirA, fileAB, fileAX, dirB};
    const std::vector<TrustedSupportedNamespaceMetadataRecord> metadata{
        {1, "a", item(1), Kind::directory, 0755, 1000, 2000},
        {1, "a-b", item(3), Kind::file, 0644, 3000, 4000},
        {1, "a/x", item(2), Kind::file, 0644, 3000, 4000},
        {1, "b", item(4), Kind::directory, 0755, 1000, 2000},
    };
    EXPECT_EQ(run.inventory->records(), records);
    EXPECT_EQ(run.inventory->metadataRecords(), metadata);
    // The summaries must equal those computed directly from the expected records, so they belong
    // to the sorted lists and not to the order of the walk.
    EXPECT_EQ(run.inventory->summary(), TrustedSupportedNamespaceInventoryHasher::summarize(records));
    EXPECT_EQ(run.inventory->metadataSummary(),
              TrustedSupportedNamespaceMetadataInventoryHasher::summarize(metadata, records));
    EXPECT_EQ(run.inventory->summary().count, 4);
    // The walk takes the children in name order and goes into a before it
    // reaches a-b and b.
    EXPECT_EQ(run.fake->enumerated, (std::vector<std::string>{kRoot, raw(1), raw(4)}));
}

TEST(CombinedProjectionInventoryTest, InodeAndItemVersionTakeNoPart) {
    const auto tree = [](std::uint64_t inode, const char* version) -> Tree {
        // Captures by value, because the returned function runs after the outer call has ended.
        return [=](FakeProjection& fake) {
            auto node = file(raw(1), kRoot, "f");
            node.metadata.inode = inode;
            node.itemVersion = version;
            fake.add(node);
        };
    };
    const ReadRun first = read(tree(1, "v1"));
    const ReadRun second = read(tree(99, "v2"));
    ASSERT_EQ(first.outcome, "ok");
    ASSERT_EQ(second.outcome, "ok");
    // Both trees differ in inode and item version alone, and the whole inventories compare equal,
    // digests included.
    EXPECT_EQ(*first.inventory, *second.inventory);
}

}  // namespace
}  // namespace orvel::trusted_core::combined_projection_inventory_tests
