/*
 * Checks that creating a protected directory or lock file either returns an open descriptor on an
 * object with the wanted owner, group and mode, or refuses and leaves the existing object as it
 * was. A call makes or adopts the entry, corrects a mode that a umask narrowed, then flushes the
 * object before its parent, and an injector is called between these steps. The tests use the
 * injector to record the order, to throw, or to end a child process midway so that a second call
 * has to finish the work. Later tests swap the barrier for a supplied function and list the
 * descriptors it receives.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "DurabilityTestHelpers.hpp"
#include "OrvelTrustedDurability/TrustedDurableProtectedCreate.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_durability {
namespace {

using Create = TrustedDurableProtectedCreate;
using Point = TrustedDurableProtectedCreateFaultPoint;
using platform::files::UniqueFd;
using test_support::OpenDir;
using test_support::TempTree;
using testing::posixCodeOf;
using testing::ScopedUmask;
namespace fs = std::filesystem;

// The creating helpers return a raw descriptor that the caller owns, so each use wraps it in
// UniqueFd at once. The parent is opened anew for each call and is not needed after it.
class ProtectedCreateTest : public ::testing::Test {
protected:
    // Handing a file to another owner or group needs root; without it those
    // cases are left out and the test reports itself skipped once the other
    // cases have run.
    static bool canHandToAnotherOwner() { return test_support::runningAsRoot(); }
    // GTEST_SKIP returns from this helper and not from the test, so tests call it as their last
    // statement, when the other rows have been checked.
    static void skipIfCasesWereLeftOut(int leftOut) {
        if (leftOut > 0) {
            GTEST_SKIP() << leftOut << " case(s) hand a file to another owner and need root";
        }
    }
    std::uint32_t owner() const { return ::geteuid(); }
    // The group is the primary group of the effective user, not the group of the process; the
    // dereference needs that lookup to succeed.
    std::uint32_t group() const { return *platform::files::primaryGroupOf(::geteuid()); }

    int directory(const std::string& name, std::uint16_t permissions = 0755, Create::FaultInjector injector = {}) {
        OpenDir parent(tree.root());
        return Create::directory(parent.get(), name, owner(), group(), permissions, 0,
                                 TrustedDurabilityBarrier::system(), {}, {}, std::move(injector));
    }
    int storeLock(const std::string& name, std::uint16_t permissions = 0600, Create::FaultInjector injector = {}) {
        OpenDir parent(tree.root());
        return Create::storeLock(parent.get(), name, owner(), group(), permissions, 0,
                                 TrustedDurabilityBarrier::system(), {}, std::move(injector));
    }
    // Closes the descriptor straight away and keeps just the code, for tests that look at the
    // result on disk.
    int codeOfDirectory(const std::string& name, std::uint16_t permissions = 0755) {
        return posixCodeOf([&] { UniqueFd fd(directory(name, permissions)); });
    }
    int codeOfLock(const std::string& name, std::uint16_t permissions = 0600) {
        return posixCodeOf([&] { UniqueFd fd(storeLock(name, permissions)); });
    }

    TempTree tree;
};

TEST_F(ProtectedCreateTest, CreatesUnderARestrictiveUmaskAndHardensTheMode) {
    ScopedUmask mask(077);
    // With umask 077 a mkdir asking for 0755 yields 0755 & ~077 = 0700, so the 0755 expected below
    // takes a further step after creation.
    UniqueFd fd(directory("store", 0755));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(test_support::permissionsOf(tree / "store"), 0755u);
    struct stat st {};
    // Asks the returned descriptor and not the path, which shows that the descriptor itself refers
    // to the directory.
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, owner());
}

TEST_F(ProtectedCreateTest, AdoptsACorrectDirectoryWithoutChangingIt) {
    UniqueFd first(directory("store", 0700));
    struct stat before {};
    ::stat((tree / "store").c_str(), &before);
    std::vector<Point> fired;
    UniqueFd second(directory("store", 0700, [&](Point p) { fired.push_back(p); }));
    struct stat after {};
    ::stat((tree / "store").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // Setting a mode or an owner moves the change time even if the value stays the same, so this
    // can catch a needless chmod that comparing modes would miss.
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec) << "an exact directory is not modified";
    // afterCreateBeforeOpen is absent because nothing was created. The hardening and flush points
    // still fire for an adopted directory, so code that waits for them works in both cases.
    EXPECT_EQ(fired, (std::vector<Point>{Point::afterOpenBeforeHarden, Point::afterHardenBeforeChildSync,
                                         Point::afterChildSyncBeforeParentSync, Point::afterParentSync}));
}

TEST_F(ProtectedCreateTest, RefusesEveryMismatchOfAnExistingDirectory) {
    struct Case {
        // Serves as the entry's name in the tree too, so it must be unique within the table.
        const char* name;
        std::function<void(const fs::path&)> plant;
        int expected;
        bool handsToAnotherOwner = false;
    };
    const std::vector<Case> cases = {
        {"otherGroup", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 0, 80), 0); }, EIO, true},
        {"otherOwner", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 0), 0); }, EIO, true},
        {"extraAccessBits", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0777), 0); }, EIO},
        {"setgidBit", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 02755), 0); }, EIO},
        {"extendedAcl", [](const fs::path& p) { ASSERT_EQ(test_support::addExtendedAcl(p), 0); }, EIO},
        {"unexpectedAttribute", [](const fs::path& p) { ASSERT_EQ(test_support::setAttribute(p, "user.x", "1"), 0); },
         EIO},
        {"regularFile", [](const fs::path& p) {
             // The plant is handed a directory that already exists, so a row that needs another
             // kind of object removes it first.
             fs::remove(p);
             test_support::writeFile(p, "");
         },
         ENOTDIR},
        // Linux reports a symbolic link opened as a directory without following as ENOTDIR.
        {"symlinkToGoodDirectory", [](const fs::path& p) {
             fs::remove(p);
             // The target has the right kind and mode, which leaves the link itself as the reason
             // for the refusal.
             fs::create_directory(p.string() + "-real");
             ::chmod((p.string() + "-real").c_str(), 0755);
             fs::create_symlink(p.string() + "-real", p);
         },
         ENOTDIR},
    };
    int leftOut = 0;
    for (const auto& c : cases) {
        if (c.handsToAnotherOwner && !canHandToAnotherOwner()) {
            ++leftOut;
            continue;
        }
        const fs::path path = tree / c.name;
        // The umask may narrow what mkdir makes, so the chmod that follows pins the starting mode
        // to 0755. Without it a row could be refused for a reason other than the one it plants.
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        ::chmod(path.c_str(), 0755);
        c.plant(path);
        // lstat describes a link and not its target, so in the symlink row both snapshots belong
        // to the planted entry.
        struct stat before {};
        ::lstat(path.c_str(), &before);
        EXPECT_EQ(codeOfDirectory(c.name, 0755), c.expected) << c.name;
        struct stat after {};
        ::lstat(path.c_str(), &after);
        EXPECT_EQ(before.st_mode, after.st_mode) << c.name << ": nothing is changed";
        EXPECT_EQ(before.st_gid, after.st_gid) << c.name << ": nothing is chowned";
    }
    skipIfCasesWereLeftOut(leftOut);
}

TEST_F(ProtectedCreateTest, ArgumentsAreRefusedBeforeAnySystemCall) {
    // 0750 would be a sensible mode, yet it is refused like 0777: the permitted modes are a fixed
    // choice, not everything below some limit.
    EXPECT_EQ(codeOfDirectory("d", 0750), EINVAL);
    EXPECT_EQ(codeOfDirectory("d", 0777), EINVAL);
    EXPECT_EQ(codeOfLock("l", 0644), EINVAL);
    EXPECT_EQ(codeOfLock("l", 0), EINVAL);
    // A Linux file name holds at most 255 bytes, so 256 is the first length to be refused. The
    // 255-byte name further down succeeds.
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string(256, 'n')}) {
        EXPECT_EQ(codeOfDirectory(name), EINVAL) << name.size();
        EXPECT_EQ(codeOfLock(name), EINVAL) << name.size();
    }
    EXPECT_EQ(codeOfDirectory(std::string(255, 'n')), 0);
    // The single entry is the 255-byte directory, so none of the refused calls left anything
    // behind.
    EXPECT_EQ(test_support::namesIn(tree.root()).size(), 1u);
}

// An empty 0700 directory is what umask 077 makes of 0755, and such a leftover may be replaced.
// With a file inside, replacing it would lose data, so the call gives EIO.
TEST_F(ProtectedCreateTest, NarrowedLeftoverHoldingAFileIsRefusedAndKept) {
    ScopedUmask mask(077);
    ASSERT_EQ(::mkdir((tree / "store").c_str(), 0700), 0);
    test_support::writeFile(tree / "store" / "keep", "data");
    EXPECT_EQ(codeOfDirectory("store", 0755), EIO);
    EXPECT_EQ(test_support::readFile(tree / "store" / "keep"), "data");
}

TEST_F(ProtectedCreateTest, LockFilesAreAdoptedOnlyWhenEmptyAndSingleLinked) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        int expected;
        // The mode expected after the call. In narrowMode 0400 has no bit outside 0600, so it is
        // raised to 0600; in extraBits 0640 brings the bit 040, so the file is refused and stays
        // 0640.
        mode_t modeAfter;
        bool handsToAnotherOwner = false;
    };
    const std::vector<Case> cases = {
        {"narrowMode", [](const fs::path& p) { test_support::writeFile(p, "", 0400); }, 0, 0600},
        {"withContent", [](const fs::path& p) { test_support::writeFile(p, "x", 0600); }, EIO, 0600},
        {"twoLinks",
         [](const fs::path& p) {
             test_support::writeFile(p, "", 0600);
             // Both names share one inode, so a change of mode made through this name would reach
             // the twin as well.
             fs::create_hard_link(p, p.string() + ".twin");
         },
         EIO, 0600},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EIO, 0600},
        {"symlink",
         [](const fs::path& p) {
             // Linux gives a symbolic link the mode 0777, so the mode expected below is that of
             // the link. Opening a link without following it gives ELOOP here, where the directory
             // case gives ENOTDIR.
             test_support::writeFile(p.string() + ".target", "", 0600);
             fs::create_symlink(p.string() + ".target", p);
         },
         ELOOP, 0777},
        {"otherOwner",
         [](const fs::path& p) {
             test_support::writeFile(p, "", 0600);
             ASSERT_EQ(::chown(p.c_str(), 65534, 0), 0);
         },
         EIO, 0600, true},
        {"extraBits", [](const fs::path& p) { test_support::writeFile(p, "", 0640); }, EIO, 0640},
    };
    int leftOut = 0;
    for (const auto& c : cases) {
        if (c.handsToAnotherOwner && !canHandToAnotherOwner()) {
            ++leftOut;
            continue;
        }
        c.plant(tree / c.name);
        EXPECT_EQ(codeOfLock(c.name), c.expected) << c.name;
        EXPECT_EQ(test_support::permissionsOf(tree / c.name), c.modeAfter) << c.name;
    }
    skipIfCasesWereLeftOut(leftOut);
}

TEST_F(ProtectedCreateTest, InjectorFailureAfterEverythingIsDurableStillClosesTheDescriptor) {
    // Listing /proc/self/fd opens a descriptor of its own. It is counted both times and so cancels
    // out in the comparison.
    const auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = openDescriptors();
    const auto failLast = [](Point p) {
        if (p == Point::afterParentSync) {
            throw std::runtime_error("injected");
        }
    };
    // -1 stands for an exception that carries no errno. The call throws before it returns, so this
    // UniqueFd is never built and closing the descriptor is up to the create call.
    EXPECT_EQ(posixCodeOf([&] { UniqueFd fd(directory("d", 0700, failLast)); }), -1);
    EXPECT_EQ(posixCodeOf([&] { UniqueFd fd(storeLock("l", 0600, failLast)); }), -1);
    EXPECT_EQ(openDescriptors(), before);
    // The objects were complete when the injector threw, so a plain repeat adopts them.
    EXPECT_EQ(codeOfDirectory("d", 0700), 0);
    EXPECT_EQ(codeOfLock("l"), 0);
}

// A crash at every fault point, in a child process that dies on the spot; the
// next call in a fresh process state must finish the work.
class ProtectedCreateCrashTest : public ProtectedCreateTest, public ::testing::WithParamInterface<Point> {};

TEST_P(ProtectedCreateCrashTest, DirectoryCreationResumesAfterACrash) {
    // The umask makes a crash between creation and hardening leave 0700 where 0755 is wanted,
    // which is the state the next call must recover from.
    ScopedUmask mask(077);
    const Point crashAt = GetParam();
    const int status = test_support::runInCrashingChild([&] {
        UniqueFd fd(directory("store", 0755, [&](Point p) {
            // _exit runs no destructors, so the child cleans nothing up. What it did to the tree
            // stays visible to the parent process, so this covers half-finished steps and not
            // writes lost with the power.
            if (p == crashAt) {
                ::_exit(test_support::kCrashedStatus);
            }
        }));
    });
    // The status shows that the child died at the chosen point; without this check a point that
    // did not fire would pass as a successful recovery.
    ASSERT_EQ(status, test_support::kCrashedStatus) << faultPointName(crashAt);
    EXPECT_EQ(codeOfDirectory("store", 0755), 0) << faultPointName(crashAt);
    EXPECT_EQ(test_support::permissionsOf(tree / "store"), 0755u);
    EXPECT_EQ(codeOfDirectory("store", 0755), 0) << "repeating is idempotent";
}

TEST_P(ProtectedCreateCrashTest, LockCreationResumesAfterACrash) {
    // 0600 & ~077 is still 0600, so the umask does not narrow this mode as it does 0755.
    ScopedUmask mask(077);
    const Point crashAt = GetParam();
    const int status = test_support::runInCrashingChild([&] {
        UniqueFd fd(storeLock("store.lock", 0600, [&](Point p) {
            if (p == crashAt) {
                ::_exit(test_support::kCrashedStatus);
            }
        }));
    });
    ASSERT_EQ(status, test_support::kCrashedStatus);
    EXPECT_EQ(codeOfLock("store.lock"), 0) << faultPointName(crashAt);
    EXPECT_EQ(test_support::permissionsOf(tree / "store.lock"), 0600u);
    EXPECT_EQ(fs::file_size(tree / "store.lock"), 0u);
}

// A point added to the list gets a crash run for directories and for lock files, so both must
// reach it when they create something new.
INSTANTIATE_TEST_SUITE_P(EveryPoint, ProtectedCreateCrashTest, ::testing::ValuesIn(kAllProtectedCreateFaultPoints),
                         [](const auto& info) { return std::string(faultPointName(info.param)); });

TEST_F(ProtectedCreateTest, UmaskLeftoverIsReplacedWithAFreshIdentity) {
    ScopedUmask mask(077);
    ASSERT_EQ(::mkdir((tree / "store").c_str(), 0700), 0);
    struct stat leftover {};
    ::stat((tree / "store").c_str(), &leftover);
    std::vector<Point> fired;
    UniqueFd fd(directory("store", 0755, [&](Point p) { fired.push_back(p); }));
    struct stat now {};
    ::fstat(fd.get(), &now);
    EXPECT_EQ(now.st_mode & 07777, 0755u);
    EXPECT_TRUE(now.st_ino != leftover.st_ino || now.st_ctim.tv_nsec != leftover.st_ctim.tv_nsec);
    // The first point fires for the leftover, which is opened and examined before it is replaced.
    // afterCreateBeforeOpen then belongs to the new directory, and afterOpenBeforeHarden does not
    // fire a second time for it.
    EXPECT_EQ(fired, (std::vector<Point>{Point::afterOpenBeforeHarden, Point::afterCreateBeforeOpen,
                                         Point::afterHardenBeforeChildSync, Point::afterChildSyncBeforeParentSync,
                                         Point::afterParentSync}));
}

TEST(ProtectedCreatePredicatesTest, UmaskAndReplacementRules) {
    // A mode is recoverable if a umask could have cut it from the wanted one, so its bits must all
    // lie within that mode. 0700 lies within 0755, while 0775 adds 020, which no umask can do. The
    // setuid bit rules recovery out on either side.
    EXPECT_TRUE(Create::isRecoverableUmaskMode(0700, 0755));
    EXPECT_TRUE(Create::isRecoverableUmaskMode(0755, 0755));
    EXPECT_FALSE(Create::isRecoverableUmaskMode(0775, 0755));
    EXPECT_FALSE(Create::isRecoverableUmaskMode(04700, 0755));
    EXPECT_FALSE(Create::isRecoverableUmaskMode(0700, 04755));
    FileStat a;
    a.mode = S_IFDIR | 0700;
    a.inode = 10;
    FileStat b = a;
    EXPECT_FALSE(Create::isFreshReplacementIdentity(a, b));
    // Both sides keep inode 10, as a filesystem may hand a freed number to the next object. The
    // birth time is then what tells a new directory from the old one.
    b.birthTime.nanoseconds = 1;
    EXPECT_TRUE(Create::isFreshReplacementIdentity(a, b));
    // Even with a new birth time, an object of another type does not count as the replacement.
    b.mode = S_IFREG | 0700;
    EXPECT_FALSE(Create::isFreshReplacementIdentity(a, b));
}

}  // namespace
}  // namespace orvel::trusted_durability

namespace orvel::trusted_durability {
namespace {

TEST(ProtectedCreateSynchronizationTest, ASuppliedSynchronizationReplacesTheBarrierForEveryFlush) {
    test_support::TempTree tree;
    test_support::OpenDir parent(tree.root());
    int barrierCalls = 0;
    std::vector<int> synchronized;
    TrustedDurabilityBarrier barrier(
        [&](int) {
            ++barrierCalls;
            return 0;
        },
        [](int) { return 0; });
    const auto group = *platform::files::primaryGroupOf(::geteuid());
    platform::files::UniqueFd dir(TrustedDurableProtectedCreate::directory(
        parent.get(), "d", ::geteuid(), group, 0700, 0, barrier, [&](int fd) { synchronized.push_back(fd); }, {}, {}));
    platform::files::UniqueFd lock(TrustedDurableProtectedCreate::storeLock(
        parent.get(), "l", ::geteuid(), group, 0600, 0, barrier, [&](int fd) { synchronized.push_back(fd); }, {}));
    EXPECT_EQ(barrierCalls, 0);
    // dir and lock are both still open, so their numbers differ and the list shows which object
    // each flush was for.
    EXPECT_EQ(synchronized, (std::vector<int>{dir.get(), parent.get(), lock.get(), parent.get()}))
        << "the object first, then its parent";
    // An error thrown by the supplied function comes out with its own code, like a barrier
    // failure.
    EXPECT_EQ(testing::posixCodeOf([&] {
                  platform::files::UniqueFd again(TrustedDurableProtectedCreate::storeLock(
                      parent.get(), "m", ::geteuid(), group, 0600, 0, barrier,
                      [](int) { throw platform::files::PosixError(EIO); }, {}));
              }),
              EIO);
}


// Only a lock file that a call makes or whose mode it sets is flushed; every
// later call adopts the file as it is, with the same fault points and no
// flush of the file or of its directory.
TEST(ProtectedCreateSynchronizationTest, ALockFileIsFlushedWhenMadeOrHardenedNotWhenAdoptedAsItIs) {
    test_support::TempTree tree;
    test_support::OpenDir parent(tree.root());
    const auto group = *platform::files::primaryGroupOf(::geteuid());
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool flushed;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, true},
        {"narrowMode", [](const fs::path& p) { test_support::writeFile(p, "", 0400); }, true},
        {"exact", [](const fs::path& p) { test_support::writeFile(p, "", 0600); }, false},
    };
    const std::vector<TrustedDurableProtectedCreateFaultPoint> afterOpen = {
        TrustedDurableProtectedCreateFaultPoint::afterOpenBeforeHarden,
        TrustedDurableProtectedCreateFaultPoint::afterHardenBeforeChildSync,
        TrustedDurableProtectedCreateFaultPoint::afterChildSyncBeforeParentSync,
        TrustedDurableProtectedCreateFaultPoint::afterParentSync};
    for (const auto& c : cases) {
        c.plant(tree.root() / c.name);
        // Must be read after planting and before the call, because the call itself creates the
        // file.
        const bool made = !fs::exists(tree.root() / c.name);
        std::vector<int> synchronized;
        std::vector<TrustedDurableProtectedCreateFaultPoint> fired;
        platform::files::UniqueFd lock(TrustedDurableProtectedCreate::storeLock(
            parent.get(), c.name, ::geteuid(), group, 0600, 0, TrustedDurabilityBarrier::system(),
            [&](int fd) { synchronized.push_back(fd); }, [&](auto point) { fired.push_back(point); }));
        // Built after the call, since the number of the lock's descriptor is not known earlier.
        const std::vector<int> flushes =
            c.flushed ? std::vector<int>{lock.get(), parent.get()} : std::vector<int>{};
        EXPECT_EQ(synchronized, flushes) << c.name << ": the file first, then its parent";
        auto expected = afterOpen;
        // A file made by the call has one more point in front; from the open onwards all three
        // rows fire the same sequence, whether or not a flush happens.
        if (made) expected.insert(expected.begin(), TrustedDurableProtectedCreateFaultPoint::afterCreateBeforeOpen);
        EXPECT_EQ(fired, expected) << c.name;
        EXPECT_EQ(test_support::permissionsOf(tree.root() / c.name), 0600u) << c.name;

        // By now each row's file is empty with mode 0600, so the rows that flushed the first time
        // must also stay silent on this call.
        synchronized.clear();
        platform::files::UniqueFd again(TrustedDurableProtectedCreate::storeLock(
            parent.get(), c.name, ::geteuid(), group, 0600, 0, TrustedDurabilityBarrier::system(),
            [&](int fd) { synchronized.push_back(fd); }, {}));
        EXPECT_TRUE(synchronized.empty()) << c.name << ": the second call adopts the file";
    }
}

}  // namespace
}  // namespace orvel::trusted_durability
