/*
 * Checks which names and which shard directories TrustedStoreDisk accepts. The first tests feed
 * strings to the token, node name and path component validators. The fixture then builds one shard
 * directory, "ab", and walks it with two preflights, one that bounds the number of entries and one
 * that streams them; its run method requires both to agree. The remaining tests plant leaves,
 * temporaries and damaged entries in that shard and compare the outcome texts. One of them also
 * checks how long a listing may stand for the shard it was made from.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {
namespace {

using test_support::TempTree;
using testing::outcomeOf;
namespace fs = std::filesystem;
using Disk = TrustedStoreDisk;

// A token must be valid UTF-8, not empty, within its maximum, and without control characters or
// white space at its edges.
TEST(StoreDiskValidatorTest, Tokens) {
    struct Case {
        std::string value;
        // Counted in graphemes, not bytes: "e" with a combining accent takes three bytes and still
        // fits a maximum of 1, whereas "ab" does not.
        std::int64_t maximum;
        bool ok;
    };
    // U+0085, the bytes c2 85, is accepted inside a token but refused at its start. Some literals
    // are split in two because a hex escape would otherwise swallow the letter "b" or "a" that
    // follows it.
    const std::vector<Case> cases = {
        {"a", 1, true},          {"", 10, false},          {" a", 10, false},          {"a\n", 10, false},
        {"a\xc2\x85" "b", 10, true}, {"\xc2\x85" "ab", 10, false}, {"a\x7f" "b", 10, false},  {"ab", 1, false},
        {"e\xcc\x81", 1, true},  // one grapheme of two scalars
        {"a\tb", 10, false},     {"\xff", 10, false},
    };
    for (const auto& c : cases) {
        // The label passed in comes back in the error text, so it is part of what is compared.
        EXPECT_EQ(outcomeOf([&] { Disk::validateToken(c.value, "request id", c.maximum); }),
                  c.ok ? "ok" : "invalidInput(\"request id\")")
            << c.value;
    }
}

// The flag turns the rule round: a root must have the empty name, and any other node must not.
TEST(StoreDiskValidatorTest, NodeNames) {
    EXPECT_EQ(outcomeOf([] { Disk::validateName("", true); }), "ok");
    EXPECT_EQ(outcomeOf([] { Disk::validateName("a", true); }), "invalidInput(\"root name\")");
    struct Case {
        std::string name;
        bool ok;
    };
    // 255 characters are the most accepted. The name with a zero byte is built with an explicit
    // length, since a plain literal would end at "a". An accented letter passes both as one scalar
    // and as a letter with a combining mark, so no normal form is demanded.
    const std::vector<Case> cases = {
        {std::string(255, 'n'), true}, {std::string(256, 'n'), false}, {"", false},     {".", false},
        {"..", false},                 {"a/b", false},                 {"a\\b", false}, {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", true},         {"cafe\xcc\x81", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { Disk::validateName(c.name, false); }), c.ok ? "ok" : "invalidInput(\"node name\")")
            << c.name;
    }
}

// Stricter than node names: a space and an accented letter are refused here. The limit is the
// caller's, so 128 characters pass and 129 do not.
TEST(StoreDiskValidatorTest, PathComponents) {
    struct Case {
        std::string value;
        bool ok;
    };
    const std::vector<Case> cases = {{"abc_1.X-z", true}, {"a b", false}, {"caf\xc3\xa9", false},
                                     {"a/b", false},      {".", false},   {std::string(129, 'a'), false},
                                     {std::string(128, 'a'), true}};
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { Disk::validatePathComponent(c.value, "checkout id", 128); }),
                  c.ok ? "ok" : "invalidInput(\"checkout id\")")
            << c.value;
    }
}

// Holds one shard directory in a temporary tree. Each test gets a new fixture and so starts with
// an empty shard.
class ShardPreflightTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The mode is set separately because the umask applies to a directory as it is created.
        fs::create_directory(shard());
        ::chmod(shard().c_str(), 0700);
    }
    // The directory's name is also the shard argument of the preflights and the first two
    // characters of the leaves that belong in it.
    fs::path shard() const { return tree / "ab"; }
    // The outcome of the counted walk, which meets the leaves in name order.
    // The streamed walk meets them in the file system's order: it refuses
    // whenever the counted one does, for the same reason when one entry is
    // at fault.
    std::string run(bool nonEmpty = false, bool linkedTemporaries = true) {
        const std::string counted = outcomeOf([&] {
            Disk::preflightImmutableCASShard(shard(), "ab", "content", 100, 25500, 1 << 20, nonEmpty,
                                             linkedTemporaries);
        });
        const std::string streamed = outcomeOf([&] {
            Disk::preflightImmutableCASShardStream(shard(), "ab", "content", 1 << 20, nonEmpty, linkedTemporaries);
        });
        // With at most one entry the order of the walk cannot matter, so the whole texts must
        // match; with more, just acceptance or refusal is compared.
        if (test_support::namesIn(shard()).size() <= 1) {
            EXPECT_EQ(streamed, counted);
        } else {
            EXPECT_EQ(streamed == "ok", counted == "ok") << streamed << " / " << counted;
        }
        return counted;
    }
    // For shards that the counted walk refuses for their size, where run would report a
    // disagreement.
    std::string runStreamed() {
        return outcomeOf(
            [&] { Disk::preflightImmutableCASShardStream(shard(), "ab", "content", 1 << 20, false, true); });
    }
    // The number fills the last group of the UUID, twelve hex digits: 1 ends in 000000000001, and
    // 0 gives the same name as the member temporary.
    static std::string temporaryNumbered(unsigned n) {
        char tail[16];
        std::snprintf(tail, sizeof tail, "%012x", n);
        return ".tmp-00000000-0000-4000-8000-" + std::string(tail);
    }
    // Two letters and 62 hex digits make a name of 64 characters, with one more byte for the
    // terminator. Number 0 is the same name as leafA.
    static std::string leafNumbered(unsigned n) {
        char name[65];
        std::snprintf(name, sizeof name, "ab%062x", n);
        return name;
    }
    TempTree tree;
    // In name order the temporary comes first, then leafA, then leafB. Tests that expect one fault
    // to be reported before another depend on it.
    const std::string leafA = "ab" + std::string(62, '0');
    const std::string leafB = "ab" + std::string(62, '1');
    const std::string temporary = ".tmp-00000000-0000-4000-8000-000000000000";
};

// Covers both stages of an interrupted publication: a temporary of its own, and a temporary that
// is already a second link to its leaf.
TEST_F(ShardPreflightTest, AcceptsWellFormedLeavesAndInterruptedPublications) {
    test_support::writeFile(shard() / leafA, "x", 0400);
    test_support::writeFile(shard() / temporary, "y", 0600);
    EXPECT_EQ(run(), "ok");
    fs::remove(shard() / temporary);
    // The temporary now shares the leaf's file, so it has mode 0400 and both names show two links.
    fs::create_hard_link(shard() / leafA, shard() / temporary);
    EXPECT_EQ(run(), "ok");
    // The same shard is refused once linked temporaries are not permitted.
    EXPECT_EQ(run(false, false), "corruptStore(\"content publication-link inventory\")");
}

// The streamed walk bounds no count of leaves, only what it keeps: the
// two-link leaves of interrupted publications, 64 pairs.
TEST_F(ShardPreflightTest, TheStreamedWalkBoundsTheKeptPublicationPairsNotTheLeaves) {
    // Twice the 100 entries that the counted walk is given. It is called directly below, because
    // run expects both walks to agree and here they must not.
    for (unsigned i = 0; i < 200; ++i) test_support::writeFile(shard() / leafNumbered(i), "x", 0400);
    EXPECT_EQ(outcomeOf([&] {
                  Disk::preflightImmutableCASShard(shard(), "ab", "content", 100, 25500, 1 << 20, false, true);
              }),
              "limitExceeded(\"directory entries\")");
    EXPECT_EQ(runStreamed(), "ok");
    // The shard now holds 264 entries with 64 linked pairs, which is the most that the streamed
    // walk keeps; the pair added afterwards is the 65th.
    for (unsigned i = 0; i < 64; ++i) {
        fs::create_hard_link(shard() / leafNumbered(i), shard() / temporaryNumbered(i));
    }
    EXPECT_EQ(runStreamed(), "ok");
    fs::create_hard_link(shard() / leafNumbered(64), shard() / temporaryNumbered(64));
    EXPECT_EQ(runStreamed(), "limitExceeded(\"temporary artifacts\")");
}

// Every leaf passes its own checks before links are judged: a damaged leaf
// is reported as such even when a linked pair that the store does not permit
// comes first, in name order or in the file system's.
TEST_F(ShardPreflightTest, LeavesAreCheckedBeforeTheirLinksAreJudged) {
    // Two faults at once: a linked pair, which the last argument forbids, and a leaf with the
    // wrong mode. The pair comes first by name, yet the leaf is the one reported.
    test_support::writeFile(shard() / leafA, "x", 0400);
    fs::create_hard_link(shard() / leafA, shard() / temporary);
    test_support::writeFile(shard() / leafB, "x", 0600);
    EXPECT_EQ(outcomeOf([&] {
                  Disk::preflightImmutableCASShard(shard(), "ab", "content", 100, 25500, 1 << 20, false, false);
              }),
              "corruptStore(\"content immutable metadata\")");
    EXPECT_EQ(outcomeOf([&] {
                  Disk::preflightImmutableCASShardStream(shard(), "ab", "content", 1 << 20, false, false);
              }),
              "corruptStore(\"content immutable metadata\")");
    ::chmod((shard() / leafB).c_str(), 0400);
    // With the leaf repaired, the refusal of the pair comes to light.
    EXPECT_EQ(run(false, false), "corruptStore(\"content publication-link inventory\")");
}

// What the preflight met of a shard serves the sweep after it: the
// temporaries, one more than a sweep removes at most, and the shard's
// identity, which stands for a fresh listing only while the shard keeps it
// and only when the shard had settled before it was listed: a change within
// the file system's timestamp granularity can keep the times of one listed
// just after its last change.
TEST_F(ShardPreflightTest, WhatThePreflightMetStandsOnlyForAShardSettledAndUnchangedSinceItsListing) {
    test_support::writeFile(shard() / leafA, "x", 0400);
    std::vector<std::string> planted;
    // One more than the list may keep, so that the cap shows: maximum + 2 are planted and maximum
    // + 1 are kept.
    for (unsigned n = 1; n <= Disk::PreflightedShard::maximumSweptTemporaries + 2; ++n) {
        planted.push_back(temporaryNumbered(n));
        test_support::writeFile(shard() / planted.back(), "y", 0600);
    }
    // Opened on the shard's parent, because the calls below find the shard by its name in that
    // directory.
    const platform::files::UniqueFd store(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(store.valid());
    Disk::PreflightedShard seen;
    ASSERT_EQ(outcomeOf([&] {
                  Disk::preflightImmutableCASShardStream(store.get(), "ab", "content", 1 << 20, false, true, seen);
              }),
              "ok");
    EXPECT_EQ(seen.temporaries.size(), Disk::PreflightedShard::maximumSweptTemporaries + 1);
    // Which temporaries are kept depends on the file system's order, so the test asks just that
    // each was planted.
    for (const auto& name : seen.temporaries) {
        EXPECT_NE(std::find(planted.begin(), planted.end(), name), planted.end()) << name;
    }
    EXPECT_EQ(TrustedStoredFileIdentity::ofName(store.get(), "ab"), seen.identity);

    // The listing's clock is set relative to the shard's last change, so
    // that the verdict does not hang on when the test runs; the changes move
    // more than the times (a link count, an inode), so that they show on a
    // file system of any timestamp granularity.
    const auto listedSecondsAfterLastChange = [](Disk::PreflightedShard listed, std::int64_t seconds) {
        // Works on a copy, so the listing passed in keeps its own time.
        listed.observedAt = listed.identity.statusChangeTime;
        listed.observedAt.seconds += seconds;
        return listed;
    };
    // A listing made one second after the last change is not trusted to stand, one made three
    // seconds after it is.
    EXPECT_FALSE(listedSecondsAfterLastChange(seen, 1).unchangedIn(store.get(), "ab"));
    EXPECT_TRUE(listedSecondsAfterLastChange(seen, 3).unchangedIn(store.get(), "ab"));
    const struct {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    } changes[] = {
        {"a folder made in it", [&] { fs::create_directory(shard() / "folder"); },
         [&] { fs::remove(shard() / "folder"); }},
        {"replaced by another folder",
         [&] {
             fs::rename(shard(), tree / "old");
             fs::create_directory(shard());
             ::chmod(shard().c_str(), 0700);
         },
         [] {}},
    };
    for (const auto& row : changes) {
        SCOPED_TRACE(row.name);
        // Listed again for each row, since undoing a change does not restore the shard's earlier
        // change time.
        Disk::PreflightedShard listed;
        ASSERT_EQ(outcomeOf([&] {
                      Disk::preflightImmutableCASShardStream(store.get(), "ab", "content", 1 << 20, false, true,
                                                             listed);
                  }),
                  "ok");
        listed = listedSecondsAfterLastChange(listed, 3);
        // Asserted before the change, so that the refusal after it can be put down to the change.
        EXPECT_TRUE(listed.unchangedIn(store.get(), "ab"));
        row.change();
        EXPECT_FALSE(listed.unchangedIn(store.get(), "ab"));
        row.undo();
    }
}

TEST_F(ShardPreflightTest, RefusesEveryMalformedEntry) {
    struct Case {
        const char* label;
        std::function<void()> plant;
        std::string expected;
        // Set in the one row where an empty leaf is the fault; elsewhere leaves may be empty.
        bool nonEmpty = false;
    };
    // Each row plants the fault in an empty shard. Where there is one entry, run also requires the
    // same text from the streamed walk.
    const std::vector<Case> cases = {
        {"otherShard", [&] { test_support::writeFile(shard() / ("cd" + std::string(62, '0')), "x", 0400); },
         "corruptStore(\"content shard binding\")"},
        {"uppercase", [&] { test_support::writeFile(shard() / ("AB" + std::string(62, '0')), "x", 0400); },
         "corruptStore(\"content leaf inventory\")"},
        {"emptyRequired", [&] { test_support::writeFile(shard() / leafA, "", 0400); },
         "corruptStore(\"content immutable metadata\")", true},
        {"writableLeaf", [&] { test_support::writeFile(shard() / leafA, "x", 0600); },
         "corruptStore(\"content immutable metadata\")"},
        {"linkedLeaves",
         [&] {
             // Two links are allowed when the other name is a temporary. Here it is a second leaf.
             test_support::writeFile(shard() / leafA, "x", 0400);
             fs::create_hard_link(shard() / leafA, shard() / leafB);
         },
         "corruptStore(\"content publication-link inventory\")"},
        {"linkedWritableTemporary",
         [&] {
             // The chmod reaches the leaf as well, since both names are one file. The temporary is
             // met first in name order and so gives the text.
             test_support::writeFile(shard() / leafA, "x", 0400);
             fs::create_hard_link(shard() / leafA, shard() / temporary);
             ::chmod((shard() / temporary).c_str(), 0600);
         },
         "corruptStore(\"content temporary metadata\")"},
        {"subdirectoryNamedLikeALeaf", [&] { fs::create_directory(shard() / leafA); },
         "corruptStore(\"content leaf metadata\")"},
        {"subdirectory", [&] { fs::create_directory(shard() / "sub"); }, "corruptStore(\"content leaf inventory\")"},
        {"symlinkLeaf", [&] { fs::create_symlink("elsewhere", shard() / leafA); }, "corruptStore(\"content leaf open\")"},
        {"attribute",
         [&] {
             // A user attribute needs write permission: tamper first, then set the mode.
             test_support::writeFile(shard() / leafA, "x", 0600);
             // A failed assertion leaves just this lambda, not the test, so the row still runs and
             // is reported.
             ASSERT_EQ(test_support::setAttribute(shard() / leafA, "user.x", "1"), 0);
             ::chmod((shard() / leafA).c_str(), 0400);
         },
         "EIO"},
        {"aclLeaf",
         [&] {
             // The mode is set to 0400 after the list is added, so that the leaf's mode is right
             // and the list is the fault.
             test_support::writeFile(shard() / leafA, "x", 0600);
             ASSERT_EQ(test_support::addExtendedAcl(shard() / leafA), 0) << std::strerror(errno);
             ::chmod((shard() / leafA).c_str(), 0400);
         },
         "unsupportedStore"},
    };
    for (const auto& c : cases) {
        for (const auto& name : test_support::namesIn(shard())) {
            fs::remove_all(shard() / name);
        }
        c.plant();
        EXPECT_EQ(run(c.nonEmpty), c.expected) << c.label;
    }
    // The shard's name is checked as well: "AB" is refused with a text about the shard and not
    // about one of its leaves.
    EXPECT_EQ(outcomeOf([&] { Disk::preflightImmutableCASShard(shard(), "AB", "content", 10, 10, 10, false, false); }),
              "corruptStore(\"content shard inventory\")");
}

}  // namespace
}  // namespace orvel::trusted_core
