#include <gtest/gtest.h>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"

namespace orvel::trusted_core {
namespace {

using test_support::TempTree;
using testing::outcomeOf;
namespace fs = std::filesystem;
using Disk = TrustedStoreDisk;

std::string temporaryName(int n) {
    char text[64];
    std::snprintf(text, sizeof text, ".tmp-%08x-0000-4000-8000-000000000000", n);
    return text;
}

TEST(StoreDiskRemovalTest, TemporariesAreRemovedOnlyWhenProven) {
    TempTree tree;
    test_support::OpenDir dir(tree.root());
    struct Case {
        const char* label;
        std::function<std::string()> plant;  // returns the temporary's name
        std::string expected;
        std::vector<std::string> remaining;
    };
    const std::vector<Case> cases = {
        {"singleLink0600",
         [&] {
             test_support::writeFile(tree / temporaryName(1), "x", 0600);
             return temporaryName(1);
         },
         "ok", {}},
        {"groupReadable",
         [&] {
             test_support::writeFile(tree / temporaryName(2), "x", 0644);
             return temporaryName(2);
         },
         "corruptStore(\"invalid temporary file\")", {temporaryName(2)}},
        {"symlink",
         [&] {
             fs::create_symlink("target", tree / temporaryName(3));
             return temporaryName(3);
         },
         "ELOOP", {temporaryName(3)}},
        {"linkedToPublishedTwin",
         [&] {
             test_support::writeFile(tree / "published", "x", 0400);
             fs::create_hard_link(tree / "published", tree / temporaryName(4));
             return temporaryName(4);
         },
         "ok", {"published"}},
        {"twinElsewhere",
         [&] {
             fs::create_directory(tree / "elsewhere");
             test_support::writeFile(tree / "elsewhere" / "published", "x", 0400);
             fs::create_hard_link(tree / "elsewhere" / "published", tree / temporaryName(5));
             return temporaryName(5);
         },
         "corruptStore(\"unsafe temporary target relationship\")", {temporaryName(5), "elsewhere"}},
        {"twinWritable",
         [&] {
             test_support::writeFile(tree / "writable", "x", 0400);
             fs::create_hard_link(tree / "writable", tree / temporaryName(6));
             ::chmod((tree / "writable").c_str(), 0600);
             return temporaryName(6);
         },
         "corruptStore(\"invalid linked temporary mode\")", {temporaryName(6), "writable"}},
        {"uppercaseUuid",
         [&] {
             test_support::writeFile(tree / ".tmp-0000000A-0000-4000-8000-000000000000", "x", 0600);
             return std::string(".tmp-0000000A-0000-4000-8000-000000000000");
         },
         "corruptStore(\"invalid temporary filename\")", {".tmp-0000000A-0000-4000-8000-000000000000"}},
    };
    for (const auto& c : cases) {
        for (const auto& name : test_support::namesIn(tree.root())) {
            fs::remove_all(tree / name);
        }
        const std::string name = c.plant();
        EXPECT_EQ(outcomeOf([&] { Disk::removeTemporaryRegular(name, dir.get()); }), c.expected) << c.label;
        EXPECT_EQ(test_support::namesIn(tree.root()), c.remaining) << c.label;
    }
    if (test_support::runningAsRoot()) {
        test_support::writeFile(tree / temporaryName(9), "x", 0600);
        ASSERT_EQ(::chown((tree / temporaryName(9)).c_str(), 65534, 65534), 0);
        EXPECT_EQ(outcomeOf([&] { Disk::removeTemporaryRegular(temporaryName(9), dir.get()); }),
                  "corruptStore(\"invalid temporary file\")");
    }
}

TEST(StoreDiskRemovalTest, CleanupRemovesUpToSixtyFourTemporariesInOrder) {
    TempTree tree;
    test_support::writeFile(tree / "data.json", "{}", 0400);
    for (int i = 0; i < 64; ++i) {
        test_support::writeFile(tree / temporaryName(i), "x", 0600);
    }
    std::vector<std::string> removedOrder;
    EXPECT_EQ(outcomeOf([&] {
                  Disk::cleanupAtomicTemporaries(tree.root(), 1000, 255000, [&](TrustedViewStoreFailpoint point) {
                      EXPECT_EQ(point, TrustedViewStoreFailpoint::afterTemporaryArtifactRemoved);
                      removedOrder.push_back(std::to_string(removedOrder.size()));
                  });
              }),
              "ok");
    EXPECT_EQ(removedOrder.size(), 64u);
    EXPECT_EQ(test_support::namesIn(tree.root()), std::vector<std::string>{"data.json"});

    for (int i = 0; i < 65; ++i) {
        test_support::writeFile(tree / temporaryName(i), "x", 0600);
    }
    EXPECT_EQ(outcomeOf([&] { Disk::cleanupAtomicTemporaries(tree.root(), 1000, 255000, {}); }),
              "limitExceeded(\"temporary artifacts\")");
    EXPECT_EQ(test_support::temporariesIn(tree.root()).size(), 65u) << "nothing removed before the count is known";
}

TEST(StoreDiskRemovalTest, CrashAfterTheFirstRemovalLeavesTheRestForTheNextRun) {
    TempTree tree;
    for (int i = 0; i < 3; ++i) {
        test_support::writeFile(tree / temporaryName(i), "x", 0600);
    }
    const int status = test_support::runInCrashingChild([&] {
        Disk::cleanupAtomicTemporaries(tree.root(), 100, 25500,
                                       [](TrustedViewStoreFailpoint) { ::_exit(test_support::kCrashedStatus); });
    });
    ASSERT_EQ(status, test_support::kCrashedStatus);
    EXPECT_EQ(test_support::temporariesIn(tree.root()),
              (std::vector<std::string>{temporaryName(1), temporaryName(2)}));
    EXPECT_EQ(outcomeOf([&] { Disk::cleanupAtomicTemporaries(tree.root(), 100, 25500, {}); }), "ok");
    EXPECT_TRUE(test_support::temporariesIn(tree.root()).empty());
    EXPECT_EQ(outcomeOf([&] { Disk::cleanupAtomicTemporaries(tree.root(), 100, 25500, {}); }), "ok");
}

TEST(StoreDiskRemovalTest, CleanupRefusesAMalformedTemporaryName) {
    TempTree tree;
    test_support::writeFile(tree / ".tmp-not-a-uuid", "x", 0600);
    EXPECT_EQ(outcomeOf([&] { Disk::cleanupAtomicTemporaries(tree.root(), 100, 25500, {}); }),
              "corruptStore(\"invalid temporary filename\")");
}

TEST(StoreDiskRemovalTest, DirectoriesAndFilesAreRemovedOnlyAfterTheirChecks) {
    TempTree tree;
    const auto dir = [&](const char* name, mode_t mode) {
        fs::create_directory(tree / name);
        ::chmod((tree / name).c_str(), mode);
        return tree / name;
    };
    const auto oneEntry = dir("oneEntry", 0700);
    test_support::writeFile(oneEntry / "f", "");
    const auto twoEntries = dir("twoEntries", 0700);
    test_support::writeFile(twoEntries / "f", "");
    test_support::writeFile(twoEntries / "g", "");
    EXPECT_EQ(outcomeOf([&] { Disk::removeEmptyDirectory(oneEntry); }),
              "corruptStore(\"unexpected directory inventory\")");
    EXPECT_EQ(outcomeOf([&] { Disk::removeEmptyDirectory(twoEntries); }), "limitExceeded(\"directory entries\")");
    EXPECT_EQ(outcomeOf([&] { Disk::removeEmptyDirectory(dir("open", 0755)); }), "corruptStore(\"insecure directory\")");
    EXPECT_EQ(outcomeOf([&] { Disk::removeEmptyDirectory(dir("empty", 0700)); }), "ok");
    EXPECT_FALSE(fs::exists(tree / "empty"));

    test_support::writeFile(tree / "plusOne", "abcd", 0400);
    test_support::writeFile(tree / "plusTwo", "abcde", 0400);
    test_support::writeFile(tree / "writable", "abc", 0600);
    test_support::writeFile(tree / "exact", "abc", 0400);
    const auto expected = platform::crypto::bytesOf(std::string("abc"));
    EXPECT_EQ(outcomeOf([&] { Disk::removeImmutable(tree / "plusOne", expected); }),
              "corruptStore(\"immutable removal mismatch\")");
    EXPECT_EQ(outcomeOf([&] { Disk::removeImmutable(tree / "plusTwo", expected); }),
              "corruptStore(\"invalid regular file\")");
    EXPECT_EQ(outcomeOf([&] { Disk::removeImmutable(tree / "writable", expected); }),
              "corruptStore(\"invalid immutable mode\")");
    EXPECT_EQ(outcomeOf([&] { Disk::removeImmutable(tree / "exact", expected); }), "ok");
    EXPECT_FALSE(fs::exists(tree / "exact"));

    test_support::writeFile(tree / "leaf", "abc", 0600);
    fs::create_hard_link(tree / "leaf", tree / "leaf-twin");
    EXPECT_EQ(outcomeOf([&] { Disk::removeValidatedRegularMetadataOnly(tree / "leaf", 0600); }),
              "corruptStore(\"invalid reclaim leaf\")");
    fs::remove(tree / "leaf-twin");
    EXPECT_EQ(outcomeOf([&] { Disk::removeValidatedRegularMetadataOnly(tree / "leaf", 0400); }),
              "corruptStore(\"invalid reclaim leaf\")");
    EXPECT_EQ(outcomeOf([&] { Disk::removeValidatedRegularMetadataOnly(tree / "leaf", 0600); }), "ok");
    EXPECT_FALSE(fs::exists(tree / "leaf"));
}

TEST(StoreDiskRemovalTest, ValidatedRemovalStreamsLargeFilesAndRefusesLinks) {
    TempTree tree;
    // Larger than any single read piece: proven by streaming, never held whole.
    test_support::writeFile(tree / "large", std::string(3 * 1024 * 1024 + 7, 'z'), 0600);
    test_support::writeFile(tree / "linked", "abc", 0600);
    fs::create_hard_link(tree / "linked", tree / "linked-twin");
    test_support::writeFile(tree / "mode", "abc", 0644);
    fs::create_symlink(tree / "large", tree / "symlink");
    EXPECT_EQ(outcomeOf([&] { Disk::removeValidatedRegular(tree / "linked", 0600); }),
              "corruptStore(\"invalid regular file\")");
    EXPECT_EQ(outcomeOf([&] { Disk::removeValidatedRegular(tree / "mode", 0600); }),
              "corruptStore(\"invalid immutable mode\")");
    EXPECT_EQ(outcomeOf([&] { Disk::removeValidatedRegular(tree / "symlink", 0600); }),
              "corruptStore(\"invalid regular file\")");
    EXPECT_TRUE(fs::exists(tree / "linked") && fs::exists(tree / "mode") && fs::is_symlink(tree / "symlink"));
    EXPECT_EQ(outcomeOf([&] { Disk::removeValidatedRegular(tree / "large", 0600); }), "ok");
    EXPECT_FALSE(fs::exists(tree / "large"));
}

}  // namespace
}  // namespace orvel::trusted_core
