/*
 * Runs the removal functions of TrustedStoreDisk on real entries in temporary trees and compares
 * each outcome, turned to text by outcomeOf, with a fixed string. Tables hold the cases; a loop
 * plants the entries, asks for the removal and then looks at the directory again, so that a
 * refusal which still deleted something fails the test. Most removals have two forms, by path and
 * by name under an open parent descriptor, and outcomeOfRemoval chooses between them so that one
 * table serves both. The last test swaps in its own durability barrier to see when the parent
 * directory is flushed.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

// The number is written as eight lowercase hex digits, zero-padded, so names sort in the order of
// their numbers: 9 gives .tmp-00000009-..., 10 gives .tmp-0000000a-.... The crash test relies on
// this to know which temporary goes first. A name is 41 characters long and fits the buffer with
// its terminator.
std::string temporaryName(int n) {
    char text[64];
    std::snprintf(text, sizeof text, ".tmp-%08x-0000-4000-8000-000000000000", n);
    return text;
}

// One entry of a removal table: the name removed and the outcome expected.
struct RemovalCase {
    // Serves both as the entry's file name under the tree root and as the label printed when the
    // row fails.
    const char* name;
    // The text "ok" has a second use: the file tables compare with it to decide whether the entry
    // must be gone afterwards.
    std::string expected;
};

// The outcome of a removal asked for by name in the open parent, or by path.
template <typename ByName, typename ByPath>
std::string outcomeOfRemoval(bool byName, const ByName& removeByName, const ByPath& removeByPath) {
    // Just one of the two callables runs, so an entry is asked for once per call and the other
    // form cannot hide a failure of the first.
    return byName ? outcomeOf(removeByName) : outcomeOf(removeByPath);
}

// Each row plants one temporary, alone or with a twin, and states both the outcome and what the
// directory holds afterwards. A temporary with one link needs mode 0600; one with two links needs
// its twin in the same directory and mode 0400.
TEST(StoreDiskRemovalTest, TemporariesAreRemovedOnlyWhenProven) {
    TempTree tree;
    test_support::OpenDir dir(tree.root());
    struct Case {
        const char* label;
        std::function<std::string()> plant;  // returns the temporary's name
        std::string expected;
        // Compared as a whole vector, so the names stand in name order: the dot of a temporary
        // sorts before the letters of "elsewhere" or "writable".
        std::vector<std::string> remaining;
    };
    const std::vector<Case> cases = {
        {"singleLink0600",
         [&] {
             // The plain accepted case: a regular file with one link and mode 0600. The rows below
             // each depart from it.
             test_support::writeFile(tree / temporaryName(1), "x", 0600);
             return temporaryName(1);
         },
         "ok", {}},
        {"groupReadable",
         [&] {
             // Differs from the accepted case in its mode alone: 0644 lets group and others read.
             test_support::writeFile(tree / temporaryName(2), "x", 0644);
             return temporaryName(2);
         },
         "corruptStore(\"invalid temporary file\")", {temporaryName(2)}},
        {"symlink",
         [&] {
             // The link dangles, so following it would end in ENOENT. ELOOP shows that the link
             // itself was met and not followed.
             fs::create_symlink("target", tree / temporaryName(3));
             return temporaryName(3);
         },
         "ELOOP", {temporaryName(3)}},
        {"linkedToPublishedTwin",
         [&] {
             // Two names for one 0400 file, as when a publication stopped before its temporary was
             // unlinked. Removing the temporary drops the link count from 2 to 1, and the content
             // stays under "published".
             test_support::writeFile(tree / "published", "x", 0400);
             fs::create_hard_link(tree / "published", tree / temporaryName(4));
             return temporaryName(4);
         },
         "ok", {"published"}},
        {"twinElsewhere",
         [&] {
             // The link count is 2 and the mode 0400, just as in the row before, but the other
             // name is outside the directory. The count alone therefore does not justify a
             // removal.
             fs::create_directory(tree / "elsewhere");
             test_support::writeFile(tree / "elsewhere" / "published", "x", 0400);
             fs::create_hard_link(tree / "elsewhere" / "published", tree / temporaryName(5));
             return temporaryName(5);
         },
         "corruptStore(\"unsafe temporary target relationship\")", {temporaryName(5), "elsewhere"}},
        {"twinWritable",
         [&] {
             // A mode belongs to the file and not to a name, so the chmod through "writable" turns
             // the temporary into 0600 too. With two links that mode is refused, although a lone
             // temporary must have it.
             test_support::writeFile(tree / "writable", "x", 0400);
             fs::create_hard_link(tree / "writable", tree / temporaryName(6));
             ::chmod((tree / "writable").c_str(), 0600);
             return temporaryName(6);
         },
         "corruptStore(\"invalid linked temporary mode\")", {temporaryName(6), "writable"}},
        {"uppercaseUuid",
         [&] {
             // Differs from temporaryName(10) in the case of one hex digit, so the name is the
             // sole reason for the refusal.
             test_support::writeFile(tree / ".tmp-0000000A-0000-4000-8000-000000000000", "x", 0600);
             return std::string(".tmp-0000000A-0000-4000-8000-000000000000");
         },
         "corruptStore(\"invalid temporary filename\")", {".tmp-0000000A-0000-4000-8000-000000000000"}},
    };
    for (const auto& c : cases) {
        // All rows share one tree and one open descriptor, so what the previous row left is
        // cleared first; otherwise it would show up in the names compared below. The root itself
        // stays, which keeps the descriptor good.
        for (const auto& name : test_support::namesIn(tree.root())) {
            // One row leaves a directory with a file in it, which a plain remove would not delete.
            fs::remove_all(tree / name);
        }
        const std::string name = c.plant();
        EXPECT_EQ(outcomeOf([&] { Disk::removeTemporaryRegular(name, dir.get()); }), c.expected) << c.label;
        // Checked after refusals as well as successes: a refused temporary must still be there.
        EXPECT_EQ(test_support::namesIn(tree.root()), c.remaining) << c.label;
    }
    // Giving a file to another user needs root, so this case is skipped for other users. The file
    // has the accepted name, mode and link count, which leaves its owner as the reason for the
    // refusal.
    if (test_support::runningAsRoot()) {
        test_support::writeFile(tree / temporaryName(9), "x", 0600);
        ASSERT_EQ(::chown((tree / temporaryName(9)).c_str(), 65534, 65534), 0);
        EXPECT_EQ(outcomeOf([&] { Disk::removeTemporaryRegular(temporaryName(9), dir.get()); }),
                  "corruptStore(\"invalid temporary file\")");
    }
}

// Sixty-four temporaries are cleared in one run, while sixty-five make the run refuse before it
// touches any of them.
TEST(StoreDiskRemovalTest, CleanupRemovesUpToSixtyFourTemporariesInOrder) {
    TempTree tree;
    // Has no temporary name, so the cleanup must pass over it; it is the one name left at the end
    // of the first half.
    test_support::writeFile(tree / "data.json", "{}", 0400);
    for (int i = 0; i < 64; ++i) {
        test_support::writeFile(tree / temporaryName(i), "x", 0600);
    }
    std::vector<std::string> removedOrder;
    EXPECT_EQ(outcomeOf([&] {
                  // The hook runs after each removal with the failpoint that names this moment.
                  // The expectation inside it fails if the cleanup announces any other failpoint.
                  Disk::cleanupAtomicTemporaries(tree.root(), 1000, 255000, [&](TrustedViewStoreFailpoint point) {
                      EXPECT_EQ(point, TrustedViewStoreFailpoint::afterTemporaryArtifactRemoved);
                      // Every call adds one element, so the size of the vector is the number of
                      // removals announced.
                      removedOrder.push_back(std::to_string(removedOrder.size()));
                  });
              }),
              "ok");
    EXPECT_EQ(removedOrder.size(), 64u);
    EXPECT_EQ(test_support::namesIn(tree.root()), std::vector<std::string>{"data.json"});

    // The first half left no temporaries behind, so the directory now holds exactly one more than
    // the limit.
    for (int i = 0; i < 65; ++i) {
        test_support::writeFile(tree / temporaryName(i), "x", 0600);
    }
    EXPECT_EQ(outcomeOf([&] { Disk::cleanupAtomicTemporaries(tree.root(), 1000, 255000, {}); }),
              "limitExceeded(\"temporary artifacts\")");
    EXPECT_EQ(test_support::temporariesIn(tree.root()).size(), 65u) << "nothing removed before the count is known";
}

// A process that dies between two removals must leave a directory that a later run can finish. The
// hook ends the child at its first call, so one temporary of three is gone and the other two wait.
TEST(StoreDiskRemovalTest, CrashAfterTheFirstRemovalLeavesTheRestForTheNextRun) {
    TempTree tree;
    for (int i = 0; i < 3; ++i) {
        test_support::writeFile(tree / temporaryName(i), "x", 0600);
    }
    // The child works on the same directory on disk, so the parent sees what it removed. _exit
    // runs no destructors, which keeps the child from tidying up the tree on its way out.
    const int status = test_support::runInCrashingChild([&] {
        Disk::cleanupAtomicTemporaries(tree.root(), 100, 25500,
                                       [](TrustedViewStoreFailpoint) { ::_exit(test_support::kCrashedStatus); });
    });
    ASSERT_EQ(status, test_support::kCrashedStatus);
    // Number 0 is the one missing, which also shows that temporaries are removed in name order.
    EXPECT_EQ(test_support::temporariesIn(tree.root()),
              (std::vector<std::string>{temporaryName(1), temporaryName(2)}));
    EXPECT_EQ(outcomeOf([&] { Disk::cleanupAtomicTemporaries(tree.root(), 100, 25500, {}); }), "ok");
    EXPECT_TRUE(test_support::temporariesIn(tree.root()).empty());
    // A directory without temporaries is no error, so the cleanup can be run again at will.
    EXPECT_EQ(outcomeOf([&] { Disk::cleanupAtomicTemporaries(tree.root(), 100, 25500, {}); }), "ok");
}

// The prefix is enough to make an entry count as a temporary. A name that has it but no UUID after
// it is refused, unlike data.json above, which is passed over.
TEST(StoreDiskRemovalTest, CleanupRefusesAMalformedTemporaryName) {
    TempTree tree;
    test_support::writeFile(tree / ".tmp-not-a-uuid", "x", 0600);
    EXPECT_EQ(outcomeOf([&] { Disk::cleanupAtomicTemporaries(tree.root(), 100, 25500, {}); }),
              "corruptStore(\"invalid temporary filename\")");
}

// An empty directory's removal has its own table below.
TEST(StoreDiskRemovalTest, FilesAreRemovedOnlyAfterTheirChecks) {
    TempTree tree;
    // The planted "abcd" and "abcde" both begin with these three bytes, so a comparison that
    // stopped at their length would accept them.
    const auto expected = platform::crypto::bytesOf("abc");
    // One surplus byte is reported as a mismatch of content, two as an invalid file: 4 bytes
    // against 3 still reach the comparison, 5 do not.
    const std::vector<RemovalCase> cases = {
        {"plusOne", "corruptStore(\"immutable removal mismatch\")"},
        {"plusTwo", "corruptStore(\"invalid regular file\")"},
        {"writable", "corruptStore(\"invalid immutable mode\")"},
        {"exact", "ok"},
    };
    // An immutable file is removed by path, or by name in its open parent.
    for (const bool byName : {false, true}) {
        // Planted anew in each round, because the round before removed "exact" and then cleared
        // the rest.
        test_support::writeFile(tree / "plusOne", "abcd", 0400);
        test_support::writeFile(tree / "plusTwo", "abcde", 0400);
        test_support::writeFile(tree / "writable", "abc", 0600);
        test_support::writeFile(tree / "exact", "abc", 0400);
        test_support::OpenDir dir(tree.root());
        for (const auto& c : cases) {
            EXPECT_EQ(outcomeOfRemoval(
                          byName,
                          [&] {
                              Disk::removeImmutable(dir.get(), c.name, expected, TrustedDurabilityBarrier::system());
                          },
                          [&] { Disk::removeImmutable(tree / c.name, expected); }),
                      c.expected)
                << c.name << (byName ? " by name" : " by path");
            // A refused file must still exist and a removed one must not, so the check turns on
            // the expected text.
            EXPECT_EQ(fs::exists(tree / c.name), c.expected != "ok") << c.name;
        }
        // Removing "exact" a second time is harmless: fs::remove returns false for a name that is
        // not there.
        for (const auto& c : cases) {
            fs::remove(tree / c.name);
        }
    }

    // This removal is given a mode but no content. The three calls change one thing at a time: a
    // second link with the right mode, then one link with the wrong mode, then both right.
    test_support::writeFile(tree / "leaf", "abc", 0600);
    fs::create_hard_link(tree / "leaf", tree / "leaf-twin");
    EXPECT_EQ(outcomeOf([&] { Disk::removeValidatedRegularMetadataOnly(tree / "leaf", 0600); }),
              "corruptStore(\"invalid reclaim leaf\")");
    // Back to one link, so the next refusal can come from the mode alone.
    fs::remove(tree / "leaf-twin");
    EXPECT_EQ(outcomeOf([&] { Disk::removeValidatedRegularMetadataOnly(tree / "leaf", 0400); }),
              "corruptStore(\"invalid reclaim leaf\")");
    EXPECT_EQ(outcomeOf([&] { Disk::removeValidatedRegularMetadataOnly(tree / "leaf", 0600); }), "ok");
    EXPECT_FALSE(fs::exists(tree / "leaf"));
}

// Each removal is asked for by path and, in a fresh tree, by name in the
// directory already open: both refuse alike and leave what they refuse.
TEST(StoreDiskRemovalTest, ValidatedRemovalStreamsLargeFilesAndRefusesLinks) {
    // Five different faults, a missing entry among them, share the text "invalid regular file", so
    // a caller cannot tell them apart by it.
    const std::vector<RemovalCase> cases = {
        {"linked", "corruptStore(\"invalid regular file\")"},
        {"mode", "corruptStore(\"invalid immutable mode\")"},
        {"symlink", "corruptStore(\"invalid regular file\")"},
        {"fifo", "corruptStore(\"invalid regular file\")"},
        {"directory", "corruptStore(\"invalid regular file\")"},
        {"acl", "unsupportedStore"},
        {"missing", "corruptStore(\"invalid regular file\")"},
        // Larger than any single read piece: proven by streaming, never held whole.
        {"large", "ok"},
    };
    for (const bool byName : {false, true}) {
        // A fresh tree for each form, since the first round removes "large".
        TempTree tree;
        // 3 MiB and 7 bytes, 3145735 in all, so the last piece read is a short one.
        test_support::writeFile(tree / "large", std::string(3 * 1024 * 1024 + 7, 'z'), 0600);
        test_support::writeFile(tree / "linked", "abc", 0600);
        fs::create_hard_link(tree / "linked", tree / "linked-twin");
        test_support::writeFile(tree / "mode", "abc", 0644);
        // Points to a file that would itself be accepted, so the refusal concerns the link and not
        // its target.
        fs::create_symlink(tree / "large", tree / "symlink");
        // Opening a FIFO for reading normally waits for a writer, so a removal that opened it that
        // way would hang here instead of failing.
        ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
        // The directory gets the expected mode 0600 below, which leaves its type as the fault.
        fs::create_directory(tree / "directory");
        ::chmod((tree / "directory").c_str(), 0600);
        test_support::writeFile(tree / "acl", "abc", 0600);
        // An access control list can alter the group bits that stat reports, so the mode is set
        // again afterwards and the list remains the one difference.
        ASSERT_EQ(test_support::addExtendedAcl(tree / "acl"), 0) << std::strerror(errno);
        ::chmod((tree / "acl").c_str(), 0600);
        test_support::OpenDir dir(tree.root());
        for (const auto& c : cases) {
            // Taken before the removal, and from the link's own status, so that the symlink counts
            // as present whatever it points to.
            const bool present = fs::exists(fs::symlink_status(tree / c.name));
            EXPECT_EQ(outcomeOfRemoval(
                          byName,
                          [&] {
                              Disk::removeValidatedRegular(dir.get(), c.name, 0600, TrustedDurabilityBarrier::system());
                          },
                          [&] { Disk::removeValidatedRegular(tree / c.name, 0600); }),
                      c.expected)
                << c.name << (byName ? " by name" : " by path");
            // "missing" gives false and must stay false, "large" goes from true to false, and
            // refused entries stay true.
            EXPECT_EQ(fs::exists(fs::symlink_status(tree / c.name)), present && c.expected != "ok") << c.name;
        }
    }
}

TEST(StoreDiskRemovalTest, DirectoriesAreRemovedOnlyEmptyAndProvenByPathOrByNameInTheirOpenParent) {
    // One entry and two entries are refused with different texts: the second entry already exceeds
    // the listing's limit.
    const std::vector<RemovalCase> cases = {
        {"oneEntry", "corruptStore(\"unexpected directory inventory\")"},
        {"twoEntries", "limitExceeded(\"directory entries\")"},
        {"open", "corruptStore(\"insecure directory\")"},
        {"link", "ENOTDIR"},
        {"empty", "ok"},
    };
    for (const bool byName : {false, true}) {
        TempTree tree;
        // create_directory is subject to the umask, so the mode is set explicitly. The path is
        // returned so that a file can be planted in the same expression.
        const auto dir = [&](const char* name, mode_t mode) {
            fs::create_directory(tree / name);
            ::chmod((tree / name).c_str(), mode);
            return tree / name;
        };
        test_support::writeFile(dir("oneEntry", 0700) / "f", "");
        test_support::writeFile(dir("twoEntries", 0700) / "f", "");
        test_support::writeFile(tree / "twoEntries" / "g", "");
        // Empty like the accepted directory, so mode 0755 is what it is refused for.
        dir("open", 0755);
        // The link leads to a directory that may be removed, yet ENOTDIR is expected for the link
        // itself. Its row comes before "empty", so the target still exists when it is tried.
        fs::create_directory_symlink(dir("empty", 0700), tree / "link");
        test_support::OpenDir parent(tree.root());
        for (const auto& c : cases) {
            EXPECT_EQ(outcomeOfRemoval(
                          byName,
                          [&] { Disk::removeEmptyDirectory(parent.get(), c.name, TrustedDurabilityBarrier::system()); },
                          [&] { Disk::removeEmptyDirectory(tree / c.name); }),
                      c.expected)
                << c.name << (byName ? " by name" : " by path");
        }
        EXPECT_FALSE(fs::exists(tree / "empty"));
        // is_symlink looks at the link itself and so holds even though "empty", its target, is
        // gone by now.
        EXPECT_TRUE(fs::exists(tree / "oneEntry") && fs::exists(tree / "open") && fs::is_symlink(tree / "link"));
    }
}

// Each removal, asked for by path or by name in the open parent, flushes
// that parent once the entry is gone from it, and only then; a refused one
// flushes nothing.
TEST(StoreDiskRemovalTest, EachRemovalFlushesItsParentOnceTheEntryIsGone) {
    using Remove = std::function<void(bool byName, int parent, const fs::path& path,
                                      const TrustedDurabilityBarrier& barrier)>;
    const auto abc = platform::crypto::bytesOf("abc");
    // The three adapters give the removals one signature, so that a row can hold any of them. The
    // form by name uses the descriptor and the last component of the path; the form by path
    // ignores the descriptor.
    const Remove validated = [](bool byName, int parent, const fs::path& path, const TrustedDurabilityBarrier& b) {
        byName ? Disk::removeValidatedRegular(parent, path.filename().string(), 0600, b)
               : Disk::removeValidatedRegular(path, 0600, b);
    };
    const Remove immutable = [&](bool byName, int parent, const fs::path& path, const TrustedDurabilityBarrier& b) {
        byName ? Disk::removeImmutable(parent, path.filename().string(), abc, b) : Disk::removeImmutable(path, abc, b);
    };
    const Remove directory = [](bool byName, int parent, const fs::path& path, const TrustedDurabilityBarrier& b) {
        byName ? Disk::removeEmptyDirectory(parent, path.filename().string(), b) : Disk::removeEmptyDirectory(path, b);
    };
    // Returns a function that plants such a file later. It captures by copy, because the
    // parameters are gone by the time a row calls it.
    const auto file = [](const char* content, mode_t mode) {
        return [=](const fs::path& path) { test_support::writeFile(path, content, mode); };
    };
    const struct {
        const char* label;
        std::function<void(const fs::path&)> plant;
        Remove remove;
        std::string expected;
    } rows[] = {
        {"validated regular file", file("abc", 0600), validated, "ok"},
        {"immutable file", file("abc", 0400), immutable, "ok"},
        {"empty directory",
         [](const fs::path& path) {
             fs::create_directory(path);
             ::chmod(path.c_str(), 0700);
         },
         directory, "ok"},
        {"validated regular file of another mode", file("abc", 0400), validated,
         "corruptStore(\"invalid immutable mode\")"},
        {"immutable file of other content", file("abd", 0400), immutable,
         "corruptStore(\"immutable removal mismatch\")"},
    };
    // Device and inode say which directory was flushed, whatever descriptor was used for it.
    struct Flush {
        dev_t device;
        ino_t inode;
        // Looked up at the moment of the flush, so a flush made before the removal records false
        // and fails the comparison.
        bool entryGone;
        bool operator==(const Flush&) const = default;
    };
    for (const auto& row : rows) {
        for (const bool byName : {false, true}) {
            SCOPED_TRACE(std::string(row.label) + (byName ? " by name" : " by path"));
            TempTree tree;
            const fs::path target = tree / "entry";
            row.plant(target);
            std::vector<Flush> flushes;
            // The first callable records and then flushes for real; the second passes straight
            // through and adds nothing to the record.
            const TrustedDurabilityBarrier barrier(
                [&](int descriptor) {
                    struct stat record {};
                    ::fstat(descriptor, &record);
                    flushes.push_back({record.st_dev, record.st_ino, !fs::exists(fs::symlink_status(target))});
                    // The real result is handed back, so the removal sees the same success or
                    // failure as with an ordinary barrier.
                    return ::fsync(descriptor);
                },
                [](int descriptor) { return ::fdatasync(descriptor); });
            test_support::OpenDir parent(tree.root());
            EXPECT_EQ(outcomeOf([&] { row.remove(byName, parent.get(), target, barrier); }), row.expected);
            struct stat parentRecord {};
            ASSERT_EQ(::stat(tree.root().c_str(), &parentRecord), 0);
            // A success allows exactly one flush, of the parent, with the entry gone. A second
            // flush or one of the entry itself would make the vectors differ.
            const std::vector<Flush> expected =
                row.expected == "ok" ? std::vector<Flush>{{parentRecord.st_dev, parentRecord.st_ino, true}}
                                     : std::vector<Flush>{};
            EXPECT_TRUE(flushes == expected) << flushes.size() << " flushes";
            EXPECT_EQ(fs::exists(fs::symlink_status(target)), row.expected != "ok");
        }
    }
}

}  // namespace
}  // namespace orvel::trusted_core
