#include <gtest/gtest.h>

#include <iostream>

#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "StoreLockTestSupport.hpp"

namespace orvel::trusted_core::store_disk_file_lock_tests {

using platform::files::UniqueFd;
using test_support::ForkedChild;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using trusted_core::testing::setNoDumpFlag;
namespace fs = std::filesystem;
using Disk = TrustedStoreDisk;

// Everything a refused lock file must keep: what it is, its mode, links,
// size, content and owner, or for a link its target.
struct FileState {
    mode_t mode = 0;
    nlink_t links = 0;
    off_t size = 0;
    uid_t owner = 0;
    int flags = 0;
    std::string content;
    std::string target;
    friend bool operator==(const FileState&, const FileState&) = default;
};

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

FileState stateOf(const fs::path& path) {
    struct stat record {};
    FileState state;
    if (::lstat(path.c_str(), &record) != 0) return state;
    state.mode = record.st_mode;
    state.links = record.st_nlink;
    state.size = record.st_size;
    state.owner = record.st_uid;
    if (S_ISLNK(record.st_mode)) {
        state.target = fs::read_symlink(path).string();
    } else {
        state.content = test_support::readFile(path);
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.valid()) ::ioctl(file.get(), FS_IOC_GETFLAGS, &state.flags);
    }
    return state;
}

class StoreDiskFileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(tree / "store");
        ::chmod((tree / "store").c_str(), 0700);
    }
    fs::path lockFile() const { return tree / "store" / "store.lock"; }

    TempTree tree;
};

TEST_F(StoreDiskFileLockTest, FirstCallCreatesAPrivateEmptyLockFileAndReturnsTheBodysResult) {
    const int result = Disk::withFileLock(lockFile(), true, [] { return 42; });
    EXPECT_EQ(result, 42);

    struct stat record {};
    ASSERT_EQ(::lstat(lockFile().c_str(), &record), 0);
    EXPECT_TRUE(S_ISREG(record.st_mode));
    EXPECT_EQ(record.st_mode & 07777, 0600u);
    EXPECT_EQ(record.st_size, 0);
    EXPECT_EQ(record.st_nlink, 1u);
    EXPECT_EQ(record.st_uid, ::geteuid());
    EXPECT_EQ(record.st_gid, *platform::files::primaryGroupOf(::geteuid()));

    // A later shared call opens the same file again.
    const std::string text = Disk::withFileLock(lockFile(), false, [] { return std::string("read"); });
    EXPECT_EQ(text, "read");
    struct stat again {};
    ASSERT_EQ(::lstat(lockFile().c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, record.st_ino);
}

TEST_F(StoreDiskFileLockTest, ReadOnlyLockFileIsMadePrivateWritableAndTheBodyRuns) {
    test_support::writeFile(lockFile(), "", 0400);
    bool ran = false;
    Disk::withFileLock(lockFile(), true, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(test_support::permissionsOf(lockFile()), 0600u);
}

TEST_F(StoreDiskFileLockTest, RefusedLockFilesStopTheCallBeforeTheBodyAndStayAsTheyWere) {
    // Each plant answers false where this file system cannot hold the case.
    struct Case {
        std::string name;
        std::function<bool(const fs::path&)> plant;
        std::string expected;
    };
    const auto privateFile = [](mode_t mode, const std::string& content = "") {
        return [mode, content](const fs::path& p) {
            test_support::writeFile(p, content, mode);
            return true;
        };
    };
    const std::vector<Case> cases = {
        {"readable by others", privateFile(0644), "EIO"},
        {"executable", privateFile(0700), "EIO"},
        {"set-user-id", privateFile(04600), "EIO"},
        {"one byte", privateFile(0600, "x"), "EIO"},
        {"second link",
         [](const fs::path& p) {
             test_support::writeFile(p, "", 0600);
             fs::create_hard_link(p, p.parent_path() / "other-name");
             return true;
         },
         "EIO"},
        {"access ACL",
         [](const fs::path& p) {
             test_support::writeFile(p, "", 0600);
             return test_support::addExtendedAcl(p) == 0;
         },
         "EIO"},
        {"file flag",
         [](const fs::path& p) {
             test_support::writeFile(p, "", 0600);
             return setNoDumpFlag(p);
         },
         "EIO"},
        {"symbolic link",
         [](const fs::path& p) {
             test_support::writeFile(p.parent_path() / "real.lock", "", 0600);
             fs::create_symlink("real.lock", p);
             return true;
         },
         "ELOOP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree caseTree;
        const fs::path store = caseTree / "store";
        fs::create_directory(store);
        ::chmod(store.c_str(), 0700);
        const fs::path lock = store / "store.lock";
        if (!c.plant(lock)) {
            std::cout << "[ SKIPPED  ] " << c.name << ": the file system of " << store << " cannot hold it\n";
            continue;
        }
        const FileState before = stateOf(lock);
        const FileState targetBefore = stateOf(store / "real.lock");
        const std::size_t descriptorsBefore = openDescriptorCount();

        bool ran = false;
        EXPECT_EQ(outcomeOf([&] { Disk::withFileLock(lock, true, [&] { ran = true; }); }), c.expected);
        EXPECT_EQ(outcomeOf([&] { Disk::withFileLock(lock, false, [&] { ran = true; }); }), c.expected);
        EXPECT_FALSE(ran);
        // A refusal leaves no descriptor of the file or its directory open.
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
        EXPECT_TRUE(stateOf(lock) == before);
        EXPECT_TRUE(stateOf(store / "real.lock") == targetBefore);
    }
}

TEST_F(StoreDiskFileLockTest, ThrowingBodyPassesItsErrorThroughAndLeavesTheLockReleased) {
    EXPECT_EQ(outcomeOf([&] {
                  Disk::withFileLock(lockFile(), true,
                                     [] { throw TrustedViewStoreError::conflict("body failed"); });
              }),
              "conflict(\"body failed\")");

    // Nobody holds the file any more: a fresh description gets it at once.
    UniqueFd probe(::open(lockFile().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(probe.valid());
    EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
    ::flock(probe.get(), LOCK_UN);

    // And the next exclusive call runs.
    EXPECT_EQ(Disk::withFileLock(lockFile(), true, [] { return 7; }), 7);
}

TEST_F(StoreDiskFileLockTest, LockIsHeldWhileTheBodyRunsAndNoDescriptorOutlivesTheCall) {
    const auto openDescriptors = openDescriptorCount;
    Disk::withFileLock(lockFile(), true, [] {});
    const std::size_t before = openDescriptors();
    int heldDuringBody = -1;
    Disk::withFileLock(lockFile(), false, [&] {
        UniqueFd probe(::open(lockFile().c_str(), O_RDONLY | O_CLOEXEC));
        heldDuringBody = ::flock(probe.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    });
    EXPECT_EQ(heldDuringBody, EWOULDBLOCK);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(StoreDiskFileLockTest, SharedHoldersRunTogetherAndAnExclusiveOneWaitsForBoth) {
    Disk::withFileLock(lockFile(), true, [] {});
    const fs::path firstDone = tree / "first-released";
    const fs::path secondDone = tree / "second-released";

    ForkedChild first("trustedStoreLockHolder", {lockFile().string(), "shared", firstDone.string()});
    ASSERT_TRUE(first.awaitReady());
    // The second shared holder gets in while the first still holds the lock.
    ForkedChild second("trustedStoreLockHolder", {lockFile().string(), "shared", secondDone.string()});
    ASSERT_TRUE(second.awaitReady());

    // The exclusive one enters only when both have left: by then both have
    // written the files they write just before unlocking.
    ForkedChild writer("trustedStoreLockChecker",
                       {lockFile().string(), "exclusive", firstDone.string(), secondDone.string()});
    std::optional<int> writerEndedEarly;
    ASSERT_TRUE(testing::awaitLockWaiter(lockFile(), [&] {
        writerEndedEarly = writer.ended();
        return writerEndedEarly.has_value();
    }));
    first.release();
    EXPECT_EQ(first.wait(), 0);
    second.release();
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(writerEndedEarly ? *writerEndedEarly : writer.wait(), 0);
}

}  // namespace orvel::trusted_core::store_disk_file_lock_tests
