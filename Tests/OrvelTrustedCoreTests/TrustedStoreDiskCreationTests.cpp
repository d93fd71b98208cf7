/*
 * Runs the store-disk and genesis-staging code against real temporary directories and compares
 * what each call leaves behind: its outcome, the modes, the file contents and the number of
 * directory flushes. Calls go through outcomeOf, whose string is "ok" on success and otherwise
 * names the error, so refusals are checked as exactly as successes. The flush tests share one int
 * between a counting barrier and the test body, which sets it to zero before each call it
 * measures. A DurableDirectoryEntries object carries knowledge from call to call and stands for
 * one operation. Tests that need root-owned chains skip themselves when not run as root.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedContentReference.hpp"
#include "OrvelTrustedCore/TrustedGenesisStagingDescriptorAuthority.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"

namespace orvel::trusted_core {
namespace {

using test_support::TempTree;
using testing::outcomeOf;
namespace fs = std::filesystem;
using Disk = TrustedStoreDisk;
using platform::crypto::bytesOf;

// A store root whose parent is itself private, as in production: store-disk
// creation opens the parent of the deepest existing directory.
struct StoreBase {
    // The explicit chmod is needed because create_directory applies the process umask, which may
    // leave a mode other than 0700. The temp tree must exist first, since create_directory makes
    // one level and not its parents.
    explicit StoreBase(const TempTree& temp) : base(temp / "root") {
        fs::create_directory(base);
        ::chmod(base.c_str(), 0700);
    }
    fs::path operator/(const std::string& relative) const { return base / relative; }
    fs::path base;
};

// A barrier that flushes for real and counts every directory flush.
TrustedDurabilityBarrier countingBarrier(int& flushes) {
    return TrustedDurabilityBarrier(
        [&flushes](int fd) {
            // Counted before fsync runs, so a flush that fails is counted as well.
            ++flushes;
            return ::fsync(fd);
        },
        [](int) { return 0; });
}

// The iterator holds a descriptor of its own on the directory while it counts, so the result
// includes that one. It is there in each call and cancels out when two counts are compared, which
// is how the result must be used.
std::size_t openDescriptorCount() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// One call has to make three levels, and the mode is checked on each of them, so an intermediate
// directory left with a wider mode than the leaf would fail. The second call finds the whole chain
// in place and costs one flush in total, not one per level.
TEST(StoreDiskCreationTest, CreatesMissingDirectoriesTopDownAndAcceptsExistingOnes) {
    TempTree temp;
    const StoreBase tree(temp);
    int flushes = 0;
    const TrustedDurabilityBarrier counting = countingBarrier(flushes);
    EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "a" / "b" / "c", 0700, counting); }), "ok");
    for (const auto& path : {tree / "a", tree / "a" / "b", tree / "a" / "b" / "c"}) {
        EXPECT_EQ(test_support::permissionsOf(path), 0700u) << path;
    }
    flushes = 0;
    EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "a" / "b" / "c", 0700, counting); }), "ok");
    EXPECT_EQ(flushes, 1) << "an existing directory only has its parent flushed again";
}

// A store root may sit directly in a shared directory (/tmp is sticky and
// owned by root): the existing root's parent is only flushed, never trusted,
// so directories are still made below the root. A parent that is missing or
// a link still stops the call.
TEST(StoreDiskCreationTest, AnExistingDirectoryUnderASharedParentIsAcceptedAndBuiltBelow) {
    struct Case {
        const char* name;
        mode_t parentMode;
    };
    // The store itself has mode 0700 in all three cases, so the parent's mode is the one thing
    // that varies.
    for (const Case c : {Case{"private", 0700}, Case{"shared", 0755}, Case{"sticky", 01777}}) {
        TempTree temp;
        const fs::path parent = temp / "parent";
        fs::create_directory(parent);
        ::chmod(parent.c_str(), c.parentMode);
        // The root is made before the call, which puts the test on the path for an existing
        // directory: one flush of the parent, whatever the parent's mode is.
        const fs::path root = parent / "store";
        fs::create_directory(root);
        ::chmod(root.c_str(), 0700);
        int flushes = 0;
        const TrustedDurabilityBarrier counting = countingBarrier(flushes);
        EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(root, 0700, counting); }), "ok") << c.name;
        EXPECT_EQ(flushes, 1) << c.name;
        // Two levels are missing here, and making them must not bring back a check of the shared
        // parent above the root.
        EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(root / "objects" / "ab", 0700, counting); }), "ok")
            << c.name;
        EXPECT_EQ(test_support::permissionsOf(root / "objects" / "ab"), 0700u) << c.name;
        // A shared directory is never made into a store directory itself.
        const std::string parentOutcome = outcomeOf([&] { Disk::createDirectory(parent, 0700, counting); });
        // The same directory that was accepted as a parent is now the target, and then its own
        // mode decides: 0700 passes, while 0755 and 01777 are refused.
        if (c.parentMode == 0700) {
            EXPECT_EQ(parentOutcome, "ok");
        } else {
            EXPECT_NE(parentOutcome, "ok") << c.name;
        }
    }
}

// One operation that records the directory entries it made durable flushes
// each parent once: a directory it created or already flushed for is taken
// as it is, unless the name now holds another directory.
TEST(StoreDiskCreationTest, RecordedDurableEntriesAreNotFlushedAgain) {
    // Entry i of flushes belongs to entry i of calls, so the two vectors must have the same
    // length; the loop below asserts this before it indexes them.
    struct Case {
        const char* name;
        std::function<void(const StoreBase&)> before;  // the tree before the operation
        std::vector<std::string> calls;                // createDirectory calls of one operation
        std::vector<int> flushes;                      // flushes each call makes
    };
    // An existing directory costs one flush, for its parent. Making one costs two, for itself and
    // its parent, after the parent's own entry has been made durable. So the missing chain starts
    // with 1 for the base's entry, 2 for shards and 2 for shards/ab, which gives 5. The next
    // sibling finds shards recorded and costs 2, and repeating shards/ab costs 0.
    const std::vector<Case> cases = {
        {"existing directory: first call flushes its parent, later ones nothing",
         [](const StoreBase& tree) { fs::create_directories(tree / "shards/ab"); },
         {"shards/ab", "shards/ab", "shards/ab"},
         {1, 0, 0}},
        {"created directory: child and parent once, then nothing",
         [](const StoreBase& tree) {
             fs::create_directory(tree / "shards");
             ::chmod((tree / "shards").c_str(), 0700);
         },
         {"shards/ab", "shards/ab"},
         {1 + 2, 0}},
        {"siblings: the common parent's own entry is flushed once",
         [](const StoreBase& tree) {
             fs::create_directory(tree / "shards");
             ::chmod((tree / "shards").c_str(), 0700);
         },
         {"shards/ab", "shards/cd", "shards/ef", "shards/cd"},
         {1 + 2, 2, 2, 0}},
        {"missing chain: every level made once",
         [](const StoreBase&) {},
         {"shards/ab", "shards/cd", "shards/ab"},
         {1 + 2 + 2, 2, 0}},
    };
    for (const Case& c : cases) {
        TempTree temp;
        const StoreBase tree(temp);
        c.before(tree);
        // create_directories leaves modes shaped by the umask, and a directory with extra bits
        // such as 0755 is refused by createDirectory. Setting 0700 here makes the starting tree
        // acceptable; paths that the case leaves missing are skipped.
        for (const auto& path : {tree / "shards", tree / "shards/ab"}) {
            if (fs::exists(path)) {
                ::chmod(path.c_str(), 0700);
            }
        }
        int flushes = 0;
        const TrustedDurabilityBarrier counting = countingBarrier(flushes);
        // A fresh record for each case, shared by all its calls. Moving it into the inner loop
        // would drop what earlier calls learned, and the expected zeros would become flushes.
        Disk::DurableDirectoryEntries durable;
        ASSERT_EQ(c.calls.size(), c.flushes.size()) << c.name;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            flushes = 0;
            EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(tree / c.calls[i], 0700, counting, {}, durable); }), "ok")
                << c.name << " call " << i;
            EXPECT_EQ(flushes, c.flushes[i]) << c.name << " call " << i;
            // Checked after the repeated calls too, so skipping a flush must not go with a missing
            // directory or a changed mode.
            EXPECT_EQ(test_support::permissionsOf(tree / c.calls[i]), 0700u) << c.name << " call " << i;
        }
        // Without a record every call flushes the parent again.
        flushes = 0;
        EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(tree / c.calls.front(), 0700, counting); }), "ok") << c.name;
        EXPECT_EQ(flushes, 1) << c.name;
    }
}

// Directories side by side are made durable with one flush of their common
// parent for all that exist, a missing one is made as createDirectory makes
// it, and one this operation already made durable costs nothing; afterwards
// every one is known durable to the operation.
TEST(StoreDiskCreationTest, SiblingsThatExistAreMadeDurableWithOneFlushOfTheirParent) {
    // The two lists differ in what the operation knows: existing directories are on disk but still
    // need a flush of the parent, while recorded ones went through createDirectory with the same
    // record and need none.
    struct Case {
        const char* name;
        std::vector<std::string> existing;  // under "shards" before the operation
        std::vector<std::string> recorded;  // made durable earlier in the operation
        int flushes;                        // flushes of the one call
    };
    // With cd missing, ab and ef share 1 flush of shards, the entry of shards in the base takes 1,
    // and making cd takes 2, so 4 in all. With all three missing there is nothing to share: 1 for
    // the entry of shards and 2 for each directory give 7. The entry of shards is not flushed when
    // nothing has to be made, which is why the first case stays at 1.
    const std::vector<Case> cases = {
        {"all there: the parent once", {"ab", "cd", "ef"}, {}, 1},
        // Making one ensures the parent's own entry first, once.
        {"one missing: the parent once, then its entry, the new one and the parent", {"ab", "ef"}, {}, 1 + 1 + 2},
        {"all missing: the parent's entry once, each made with the parent", {}, {}, 1 + 2 + 2 + 2},
        {"one already durable: the parent once for the rest", {"ab", "cd", "ef"}, {"cd"}, 1},
        {"all already durable: nothing", {"ab", "cd", "ef"}, {"ab", "cd", "ef"}, 0},
    };
    for (const Case& c : cases) {
        TempTree temp;
        const StoreBase tree(temp);
        fs::create_directory(tree / "shards");
        ::chmod((tree / "shards").c_str(), 0700);
        for (const auto& name : c.existing) {
            fs::create_directory(tree / "shards" / name);
            ::chmod((tree / "shards" / name).c_str(), 0700);
        }
        int flushes = 0;
        const TrustedDurabilityBarrier counting = countingBarrier(flushes);
        Disk::DurableDirectoryEntries durable;
        for (const auto& name : c.recorded) {
            // These calls flush as well, so the counter is set to zero after the loop and before
            // the measured call.
            ASSERT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "shards" / name, 0700, counting, {}, durable); }),
                      "ok");
        }
        flushes = 0;
        EXPECT_EQ(outcomeOf([&] {
                      // The names are relative to the first argument, and the record is updated in
                      // place, which the loop below depends on.
                      Disk::createDirectories(tree / "shards", {"ab", "cd", "ef"}, 0700, counting, durable);
                  }),
                  "ok")
            << c.name;
        EXPECT_EQ(flushes, c.flushes) << c.name;
        for (const auto& name : {"ab", "cd", "ef"}) {
            EXPECT_EQ(test_support::permissionsOf(tree / "shards" / name), 0700u) << c.name << " " << name;
            flushes = 0;
            // This call is a probe of the record: a directory missing from it would cost one flush
            // of its parent even though it exists, so a count of 0 shows that createDirectories
            // entered it.
            EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "shards" / name, 0700, counting, {}, durable); }),
                      "ok");
            EXPECT_EQ(flushes, 0) << c.name << " " << name << " is known durable";
        }
    }
}

// A directory ensured beside siblings: the flush of the parent that makes
// its entry durable makes theirs durable too, when they were there before it;
// a directory already durable leaves its siblings to one flush of their own.
TEST(StoreDiskCreationTest, SiblingsThereBeforeADirectoryIsMadeShareTheFlushOfItsParent) {
    // The flags set up the state before the one measured call, which ensures shards/ab and names
    // cd as its sibling.
    struct Case {
        const char* name;
        bool exists;       // "shards/ab" before the operation
        bool recorded;     // "shards/ab" made durable earlier in the operation
        bool siblingThere; // "shards/cd" before the operation
        int flushes;       // flushes of the one call
    };
    // The entry of shards is already recorded by the setup, so no case pays for it. Making
    // shards/ab costs 2, and its flush of the parent also covers a cd that was there before. If cd
    // is missing it has to be made after ab, with 2 flushes of its own, which gives 4. If ab is
    // already recorded no flush is due for it, so cd needs 1 itself.
    const std::vector<Case> cases = {
        {"made: itself and the parent, the sibling with it", false, false, true, 2},
        {"there: the parent once, for both", true, false, true, 1},
        {"already durable: the parent once for the sibling", true, true, true, 1},
        {"sibling missing: made after, with the parent", false, false, false, 2 + 2},
    };
    for (const Case& c : cases) {
        TempTree temp;
        const StoreBase tree(temp);
        // The parent comes first because create_directory does not make missing ancestors. Naming
        // std::pair in the first element lets the list's type be deduced; the braced elements
        // after it convert to that type.
        for (const auto& [name, there] : {std::pair{"shards", true}, {"shards/ab", c.exists},
                                          {"shards/cd", c.siblingThere}}) {
            if (there) {
                fs::create_directory(tree / name);
                ::chmod((tree / name).c_str(), 0700);
            }
        }
        int flushes = 0;
        const TrustedDurabilityBarrier counting = countingBarrier(flushes);
        Disk::DurableDirectoryEntries durable;
        // The parent's own entry is made durable first, as an operation that
        // ensured it earlier would have.
        ASSERT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "shards", 0700, counting, {}, durable); }), "ok");
        if (c.recorded) {
            ASSERT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "shards/ab", 0700, counting, {}, durable); }),
                      "ok");
        }
        flushes = 0;
        // The sibling is given as a bare name and is looked up beside the first path, so "cd" here
        // means shards/cd.
        EXPECT_EQ(outcomeOf([&] { Disk::createDirectoryBeside(tree / "shards/ab", {"cd"}, 0700, counting, durable); }),
                  "ok")
            << c.name;
        EXPECT_EQ(flushes, c.flushes) << c.name;
        for (const auto& name : {"shards/ab", "shards/cd"}) {
            EXPECT_EQ(test_support::permissionsOf(tree / name), 0700u) << c.name << " " << name;
            // Both names are probed against the same record, so the sibling must have been entered
            // along with the directory that the call was made for.
            flushes = 0;
            EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(tree / name, 0700, counting, {}, durable); }), "ok");
            EXPECT_EQ(flushes, 0) << c.name << " " << name << " is known durable";
        }
    }
}

// A record that went by path alone would take the replacement as already durable. Three states of
// the same name are tried in turn: another directory, the same one again, and none at all.
TEST(StoreDiskCreationTest, ARecordedDirectoryReplacedUnderItsNameIsFlushedAgain) {
    TempTree temp;
    const StoreBase tree(temp);
    int flushes = 0;
    const TrustedDurabilityBarrier counting = countingBarrier(flushes);
    Disk::DurableDirectoryEntries durable;
    ASSERT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "shards/ab", 0700, counting, {}, durable); }), "ok");
    // Ancestors are recorded too, not just the requested path, so a later call below any of them
    // need not flush for their entries again.
    EXPECT_EQ(durable.size(), 3u) << "the base, shards and shards/ab";
    // Another directory now holds the name (made while the first still
    // exists, so it cannot reuse its inode): its entry is not known durable.
    fs::create_directory(tree / "shards/other");
    ::chmod((tree / "shards/other").c_str(), 0700);
    fs::remove(tree / "shards/ab");
    // The name now leads to a directory with another inode, although its path, mode and owner are
    // as before.
    fs::rename(tree / "shards/other", tree / "shards/ab");
    flushes = 0;
    EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "shards/ab", 0700, counting, {}, durable); }), "ok");
    // The directory exists, so this is the cheap path: one flush of shards and nothing for the
    // levels above.
    EXPECT_EQ(flushes, 1);
    flushes = 0;
    EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "shards/ab", 0700, counting, {}, durable); }), "ok");
    // The call before replaced the stale entry, so the new directory is now the recorded one.
    EXPECT_EQ(flushes, 0);
    // A recorded directory that is gone is made again, with both flushes.
    fs::remove(tree / "shards/ab");
    flushes = 0;
    EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "shards/ab", 0700, counting, {}, durable); }), "ok");
    // Two and not three: the entry of shards is still recorded, so just the new directory and its
    // parent are flushed.
    EXPECT_EQ(flushes, 2);
    EXPECT_EQ(test_support::permissionsOf(tree / "shards/ab"), 0700u);
}

// The two halves differ in the direction of the wrong mode. 0500 lacks a bit of 0700, and as the
// directory is empty it can be made again; 0755 has bits beyond 0700, and the call fails and
// leaves the directory alone.
TEST(StoreDiskCreationTest, ANarrowedEmptyLeftoverIsRemadeThroughProtectedCreation) {
    TempTree tree;
    fs::create_directory(tree / "store");
    ::chmod((tree / "store").c_str(), 0500);
    EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "store", 0700, TrustedDurabilityBarrier::system()); }),
              "ok");
    EXPECT_EQ(test_support::permissionsOf(tree / "store"), 0700u);
    fs::create_directory(tree / "wide");
    ::chmod((tree / "wide").c_str(), 0755);
    EXPECT_EQ(outcomeOf([&] { Disk::createDirectory(tree / "wide", 0700, TrustedDurabilityBarrier::system()); }),
              "EIO");
    EXPECT_EQ(test_support::permissionsOf(tree / "wide"), 0755u) << "an extra bit is never taken away";
}

// The directory generation does not exist before the first call, so writing a marker also makes
// the directory that holds it. A second write of the same marker finds the same content and
// succeeds.
TEST(StoreDiskCreationTest, MarkersArePublishedOnce) {
    TempTree temp;
    const StoreBase tree(temp);
    EXPECT_EQ(outcomeOf([&] { Disk::writeMarker("SEALED", tree / "generation"); }), "ok");
    EXPECT_EQ(outcomeOf([&] { Disk::writeMarker("SEALED", tree / "generation"); }), "ok");
    EXPECT_TRUE(Disk::markerExists("SEALED", tree / "generation"));
    // A file that already has the marker's name but other content is a collision: the call reports
    // a corrupt store instead of replacing the file.
    test_support::writeFile(tree / "generation" / "ABORTED", "nope", 0400);
    EXPECT_EQ(outcomeOf([&] { Disk::writeMarker("ABORTED", tree / "generation"); }),
              "corruptStore(\"immutable identity collision\")");
}

TEST(StoreDiskCreationTest, MutableReplacementIsAtomicAndUnaffectedByTheUmask) {
    TempTree temp;
    const StoreBase tree(temp);
    // Under 0277 a requested 0600 would come out as 0400 and a requested 0700 as 0500. Set after
    // the base is built, the mask applies to the state directory and the files that replaceMutable
    // makes.
    testing::ScopedUmask mask(0277);
    const fs::path target = tree / "state" / "published.json";
    EXPECT_EQ(outcomeOf([&] { Disk::replaceMutable(bytesOf(std::string("one")), target, {}); }), "ok");
    EXPECT_EQ(test_support::readFile(target), "one");
    EXPECT_EQ(test_support::permissionsOf(target), 0600u) << "the mode is set, not left to the umask";
    EXPECT_EQ(outcomeOf([&] { Disk::replaceMutable(bytesOf(std::string("two")), target, {}); }), "ok");
    EXPECT_EQ(test_support::readFile(target), "two");
    // The callback runs once the temporary is durable but before it takes the target's name.
    // Throwing there must leave the target at "two", and as the exception unwinds normally the
    // temporary is removed too.
    EXPECT_EQ(outcomeOf([&] {
                  Disk::replaceMutable(bytesOf(std::string("three")), target,
                                       [] { throw TrustedViewStoreError::injectedFault(
                                                TrustedViewStoreFailpoint::afterMutableStateTemporaryDurable); });
              }),
              "injectedFault(afterMutableStateTemporaryDurable)");
    EXPECT_EQ(test_support::readFile(target), "two");
    EXPECT_TRUE(test_support::temporariesIn(target.parent_path()).empty());
    // A record written under a restrictive umask still reads back as mutable.
    TrustedContentReference reference;
    reference.manifestDigest = std::string(64, '1');
    const std::string canonical = TrustedCanonical::encode(reference);
    // The mask is still in force here, so the reading below also depends on the mode having been
    // set explicitly.
    Disk::replaceMutable(bytesOf(canonical), tree / "state" / "record.json", {});
    EXPECT_EQ(Disk::readCanonical<TrustedContentReference>(tree / "state" / "record.json", 4096, false), reference);
}

// The counterpart of the injected fault: here the process ends at the same point, so no cleanup
// code runs and the temporary stays behind for a later pass to remove.
TEST(StoreDiskCreationTest, CrashAfterTheTemporaryIsDurableKeepsTheOldContent) {
    TempTree temp;
    const StoreBase tree(temp);
    const fs::path target = tree / "state" / "ledger.json";
    Disk::replaceMutable(bytesOf(std::string("old")), target, {});
    const int status = test_support::runInCrashingChild([&] {
        // _exit ends the child without unwinding the stack or running destructors, which an
        // exception or a return would do.
        Disk::replaceMutable(bytesOf(std::string("new")), target, [] { ::_exit(test_support::kCrashedStatus); });
    });
    // Without this check a child that failed earlier, before it wrote anything, would also leave
    // "old" in place and the next line would pass for the wrong reason.
    ASSERT_EQ(status, test_support::kCrashedStatus);
    EXPECT_EQ(test_support::readFile(target), "old") << "never a partial file under the target name";
    // Exactly one leftover shows that the crash came after the temporary was written, and gives
    // the cleanup below something to remove.
    ASSERT_EQ(test_support::temporariesIn(target.parent_path()).size(), 1u);
    EXPECT_EQ(outcomeOf([&] { Disk::cleanupAtomicTemporaries(target.parent_path(), 100, 25500, {}); }), "ok");
    EXPECT_TRUE(test_support::temporariesIn(target.parent_path()).empty());
    EXPECT_EQ(outcomeOf([&] { Disk::replaceMutable(bytesOf(std::string("new")), target, {}); }), "ok");
    EXPECT_EQ(test_support::readFile(target), "new");
}

TEST(StoreDiskCreationTest, TestSeamRootsMustBeTheirOwnRealPath) {
    TempTree tree;
    fs::create_directory(tree / "root");
    fs::create_symlink(tree / "root", tree / "alias");
    EXPECT_EQ(Disk::resolveTestSeamRoot(tree / "root"), tree / "root");
    EXPECT_EQ(outcomeOf([&] { Disk::resolveTestSeamRoot(tree / "alias"); }), "unsupportedStore");
    // This path leads to the same directory as the accepted one, but its spelling is not the
    // resolved one. The root must already be given in its resolved form; it is not normalised for
    // the caller.
    EXPECT_EQ(outcomeOf([&] { Disk::resolveTestSeamRoot(tree / "root" / ".." / "root"); }), "unsupportedStore");
    EXPECT_EQ(outcomeOf([&] { Disk::resolveTestSeamRoot(tree / "missing"); }), "ENOENT");
}

// A system root laid out like the production one, owned by root.
class ProductionChainTest : public ::testing::Test {
protected:
    // Parents come first, as makeOwned makes one level at a time. One test also calls this by hand
    // to rebuild the tree between its cases. A skip in SetUp keeps the test body from running.
    void SetUp() override {
        if (!test_support::runningAsRoot()) {
            GTEST_SKIP() << "the production table requires root-owned directories";
        }
        makeOwned(system(), 0755);
        makeOwned(system() / "Library", 0755);
        makeOwned(system() / "Library" / "Application Support", 0755);
    }
    // Takes the place of the file system root: a logical path such as /Library is looked up below
    // it.
    fs::path system() const { return tree / "system"; }
    // An existing directory is accepted and has its mode and owner set again, so a call can also
    // reset a directory left by an earlier case.
    static void makeOwned(const fs::path& path, mode_t mode) {
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
        ::chown(path.c_str(), 0, 0);
    }
    std::string ensure(const std::string& logical, const std::vector<std::string>& fixed) {
        return outcomeOf([&] {
            Disk::ensureFixedProductionAncestorChain(system(), logical, fixed, TrustedDurabilityBarrier::system());
        });
    }
    TempTree tree;
    // These are the components that a logical path has to begin with, in order. With viewStore the
    // tests add one more component, the checkout id; projection is used as the complete path.
    const std::vector<std::string> viewStore = {"Library", "Application Support", "Quillbank", "TrustedCore"};
    const std::vector<std::string> projection = {"Library", "Application Support", "Quillbank", "Trusted", "v2",
                                                 "projection"};
};

TEST_F(ProductionChainTest, CreatesTheProductOwnedPartOfTheChain) {
    EXPECT_EQ(ensure("/Library/Application Support/Quillbank/TrustedCore/abc_1.x", viewStore), "ok");
    // The product directory is made with 0755, like the system directories above it, and the
    // levels below it are private with 0700.
    const fs::path product = system() / "Library" / "Application Support" / "Quillbank";
    EXPECT_EQ(test_support::permissionsOf(product), 0755u);
    EXPECT_EQ(test_support::permissionsOf(product / "TrustedCore"), 0700u);
    EXPECT_EQ(test_support::permissionsOf(product / "TrustedCore" / "abc_1.x"), 0700u);
    EXPECT_EQ(ensure("/Library/Application Support/Quillbank/Trusted/v2/projection", projection), "ok");
    // The whole chain exists by now, so the repeated call has to accept what the first one made.
    EXPECT_EQ(ensure("/Library/Application Support/Quillbank/Trusted/v2/projection", projection), "ok");
}

TEST_F(ProductionChainTest, RefusesShapesAndOwnersOutsideThePolicy) {
    const std::string base = "/Library/Application Support/Quillbank/TrustedCore";
    // Each call breaks one rule: a space in the id, an id of 129 characters, two components after
    // the fixed ones, a path that stops short of them, and a product name that does not match.
    EXPECT_EQ(ensure(base + "/a b", viewStore), "invalidInput(\"checkout id\")");
    EXPECT_EQ(ensure(base + "/" + std::string(129, 'c'), viewStore), "invalidInput(\"checkout id\")");
    EXPECT_EQ(ensure(base + "/a/b", viewStore), "unsupportedStore");
    EXPECT_EQ(ensure("/Library/Application Support/Quillbank", viewStore), "unsupportedStore");
    EXPECT_EQ(ensure("/Library/Application Support/Other/TrustedCore", viewStore), "unsupportedStore");
    // The owner stays root and just the group changes, so a correct owner is not enough for an
    // ancestor to be accepted.
    ASSERT_EQ(::chown((system() / "Library" / "Application Support").c_str(), 0, 80), 0);
    EXPECT_EQ(ensure(base, viewStore), "unsupportedStore");
    // Checked once at the end, so it covers all the refused calls above: the path has to be
    // rejected before the first directory is made.
    EXPECT_FALSE(fs::exists(system() / "Library" / "Application Support" / "Quillbank")) << "nothing created";
}

TEST_F(ProductionChainTest, RefusesLinksAndAclsPlantedAtEveryComponent) {
    const std::string logical = "/Library/Application Support/Quillbank/TrustedCore/checkout";
    const fs::path support = system() / "Library" / "Application Support";
    struct Case {
        const char* label;
        std::function<void()> plant;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"symlinkedProduct",
         [&] {
             // The decoy lies beside the system root, so it survives the reset between cases. The
             // next case that uses it sets its mode to 0700 through makeOwned.
             makeOwned(tree / "decoy", 0755);
             fs::create_symlink(tree / "decoy", support / "Quillbank");
         },
         "unsupportedStore"},
        {"symlinkedStoreRoot",
         [&] {
             makeOwned(support / "Quillbank", 0755);
             // The link's target has the owner and mode that a real store root would have, so the
             // link itself is what has to be noticed.
             makeOwned(tree / "decoy", 0700);
             fs::create_symlink(tree / "decoy", support / "Quillbank" / "TrustedCore");
         },
         "unsupportedStore"},
        {"aclOnProduct",
         [&] {
             makeOwned(support / "Quillbank", 0755);
             ASSERT_EQ(test_support::addExtendedAcl(support / "Quillbank"), 0);
         },
         "unsupportedStore"},
        {"attributeOnStoreRoot",
         [&] {
             makeOwned(support / "Quillbank", 0755);
             makeOwned(support / "Quillbank" / "TrustedCore", 0700);
             // Mode and owner are right here, so an extended attribute alone is enough to have the
             // directory refused.
             ASSERT_EQ(test_support::setAttribute(support / "Quillbank" / "TrustedCore", "user.x", "1"), 0);
         },
         "unsupportedStore"},
        {"foreignOwner",
         [&] {
             makeOwned(support / "Quillbank", 0755);
             ASSERT_EQ(::chown((support / "Quillbank").c_str(), 65534, 0), 0);
         },
         "unsupportedStore"},
        {"symlinkedLibrary",
         [&] {
             fs::remove_all(system() / "Library");
             makeOwned(tree / "lib", 0755);
             fs::create_symlink(tree / "lib", system() / "Library");
         },
         "unsupportedStore"},
    };
    for (const auto& c : cases) {
        // Each case plants something that would disturb the next, so the system tree is removed
        // and built again. remove_all deletes a link itself and not what it points to.
        fs::remove_all(system());
        SetUp();
        c.plant();
        EXPECT_EQ(ensure(logical, viewStore), c.expected) << c.label;
        // In the symlinkedStoreRoot case a followed link would put checkout directly inside the
        // decoy.
        EXPECT_FALSE(fs::exists(tree / "decoy" / "checkout")) << c.label << ": nothing created through a link";
    }
}

// Gives each test a private staging directory directly below the temp tree, whose own mode one of
// the tests changes to show that it counts too.
class GenesisStagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(root());
        ::chmod(root().c_str(), 0700);
    }
    fs::path root() const { return tree / "staging"; }
    TempTree tree;
};

TEST_F(GenesisStagingTest, HoldsTheChainAndRevalidatesBeforeEachUse) {
    auto authority = TrustedGenesisStagingDescriptorAuthority::test(root(), ::geteuid());
    // The same number twice means that the authority keeps the descriptor open and hands it out
    // again, so the caller does not own it and must not close it.
    const int first = authority->rootDescriptor();
    EXPECT_EQ(authority->rootDescriptor(), first);
    EXPECT_EQ(authority->expectedOwner(), ::geteuid());
    // The held descriptor follows the renamed directory, while the path now leads to a new one
    // with the same mode and owner. Just the identity differs, so comparing modes and owners would
    // not notice the swap.
    fs::rename(root(), tree / "moved");
    fs::create_directory(root());
    ::chmod(root().c_str(), 0700);
    EXPECT_EQ(outcomeOf([&] { authority->revalidate(); }), "corruptStore(\"changed genesis staging ancestry\")");
}

TEST_F(GenesisStagingTest, AnAclAddedAfterTheWalkIsRefused) {
    auto authority = TrustedGenesisStagingDescriptorAuthority::test(root(), ::geteuid());
    // Adding an ACL can alter the mode bits that are shown, so the chmod after it puts 0700 back.
    // What is left for the check to find is the ACL.
    ASSERT_EQ(test_support::addExtendedAcl(root()), 0);
    ::chmod(root().c_str(), 0700);
    // revalidate is not called here: asking for the descriptor makes the check by itself, so a
    // change after construction is caught at the next use.
    EXPECT_EQ(outcomeOf([&] { authority->rootDescriptor(); }), "corruptStore(\"authority ACL\")");
}

TEST_F(GenesisStagingTest, RefusesBadAnchorsAccountsAndLinks) {
    // The directory is valid at this point, so the refusal comes from the owner argument.
    EXPECT_EQ(outcomeOf([&] { TrustedGenesisStagingDescriptorAuthority::test(root(), 3999999999u); }),
              "corruptStore(\"genesis staging account\")");
    fs::create_symlink(root(), tree / "alias");
    EXPECT_EQ(outcomeOf([&] { TrustedGenesisStagingDescriptorAuthority::test(tree / "alias", ::geteuid()); }),
              "unsupportedStore");
    ::chmod(tree.root().c_str(), 0755);
    // The staging directory still has 0700; it is the mode of its parent, now 0755, that is
    // refused. This step comes last because the wider mode stays in place.
    EXPECT_EQ(outcomeOf([&] { TrustedGenesisStagingDescriptorAuthority::test(root(), ::geteuid()); }),
              "corruptStore(\"genesis staging anchor\")");
}

TEST(GenesisStagingProductionTest, WalksTheWholeProductionChainAndClosesEveryDescriptor) {
    if (!test_support::runningAsRoot()) {
        GTEST_SKIP() << "the production table requires root-owned directories";
    }
    TempTree tree;
    fs::path path = tree / "system";
    // Each entry is one level below the one before it, with its mode. The empty name stands for
    // the system root itself, so seven entries make seven directories.
    const std::vector<std::pair<std::string, mode_t>> chain = {
        {"", 0755},        {"Library", 0755}, {"Application Support", 0755}, {"Quillbank", 0755},
        {"Trusted", 0700}, {"v2", 0700},      {"migration-staging", 0700}};
    for (const auto& [name, mode] : chain) {
        // Appending an empty name would add a trailing separator to the path, so the first round
        // leaves it unchanged.
        if (!name.empty()) {
            path /= name;
        }
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
    }
    const std::size_t before = openDescriptorCount();
    {
        auto authority = TrustedGenesisStagingDescriptorAuthority::production(tree / "system");
        // One descriptor is held for each level, the system root included, which matches the seven
        // entries of the chain.
        EXPECT_EQ(openDescriptorCount(), before + 7);
        EXPECT_GE(authority->rootDescriptor(), 0);
        // A directory in the middle of the chain is swapped, not the last one. The descriptor of
        // migration-staging stays valid, so the change shows just when the ancestors are checked
        // again.
        fs::rename(tree / "system" / "Library" / "Application Support" / "Quillbank" / "Trusted" / "v2",
                   tree / "system" / "v2-old");
        fs::create_directory(tree / "system" / "Library" / "Application Support" / "Quillbank" / "Trusted" / "v2");
        ::chmod((tree / "system" / "Library" / "Application Support" / "Quillbank" / "Trusted" / "v2").c_str(), 0700);
        EXPECT_EQ(outcomeOf([&] { authority->revalidate(); }), "corruptStore(\"changed genesis staging ancestry\")");
    }
    // The authority went out of scope with the block, and the count must be back where it started
    // even though its last revalidation failed.
    EXPECT_EQ(openDescriptorCount(), before);
    fs::remove_all(tree / "system" / "Library" / "Application Support" / "Quillbank" / "Trusted" / "v2");
    // v2-old is the directory that was accepted before, with migration-staging still in it, so
    // following the link would lead to a complete chain. A new authority has to refuse it because
    // v2 is a link.
    fs::create_symlink(tree / "system" / "v2-old",
                       tree / "system" / "Library" / "Application Support" / "Quillbank" / "Trusted" / "v2");
    EXPECT_EQ(outcomeOf([&] { TrustedGenesisStagingDescriptorAuthority::production(tree / "system"); }),
              "corruptStore(\"genesis staging ancestry\")");
}

}  // namespace
}  // namespace orvel::trusted_core

namespace orvel::trusted_core {
namespace {

// A symbolic link planted at any component of a store path is never followed:
// the operation fails and nothing is written at the link's target.
TEST(StoreDiskCreationTest, LinksPlantedOnTheWayAreNeverFollowed) {
    TempTree temp;
    const StoreBase tree(temp);
    // The target lies outside the store base and has mode 0700, so it would pass as a store
    // directory if the link were followed.
    fs::create_directory(temp / "decoy");
    ::chmod((temp / "decoy").c_str(), 0700);
    fs::create_directory(tree / "real");
    ::chmod((tree / "real").c_str(), 0700);
    fs::create_symlink(temp / "decoy", tree / "linked");
    struct Case {
        const char* label;
        std::function<void()> run;
    };
    // The cases run one after another on the same tree, with nothing reset between them. This
    // works because each has to leave both the link and the decoy as they were.
    const std::vector<Case> cases = {
        {"createDirectoryBelowLink",
         [&] { Disk::createDirectory(tree / "linked" / "sub", 0700, TrustedDurabilityBarrier::system()); }},
        {"createDirectoryAtLink", [&] { Disk::createDirectory(tree / "linked", 0700, TrustedDurabilityBarrier::system()); }},
        {"markerBelowLink", [&] { Disk::writeMarker("SEALED", tree / "linked"); }},
        {"replaceBelowLink", [&] { Disk::replaceMutable(bytesOf(std::string("x")), tree / "linked" / "state.json", {}); }},
        {"cleanupBelowLink", [&] { Disk::cleanupAtomicTemporaries(tree / "linked", 10, 2550, {}); }},
        {"removeBelowLink", [&] { Disk::removeValidatedRegular(tree / "linked" / "state.json", 0600); }},
    };
    // Written before any case runs, with the same mode that removeValidatedRegular is given below,
    // so a removal that followed the link would find a matching file.
    test_support::writeFile(temp / "decoy" / "state.json", "keep", 0600);
    for (const auto& c : cases) {
        EXPECT_NE(outcomeOf(c.run), "ok") << c.label;
        // The full list of names would show a new subdirectory, a marker or a leftover temporary
        // as well as a removed file; the content check after it covers a replacement under the
        // same name.
        EXPECT_EQ(test_support::namesIn(temp / "decoy"), std::vector<std::string>{"state.json"}) << c.label;
        EXPECT_EQ(test_support::readFile(temp / "decoy" / "state.json"), "keep") << c.label;
    }
}

}  // namespace
}  // namespace orvel::trusted_core
