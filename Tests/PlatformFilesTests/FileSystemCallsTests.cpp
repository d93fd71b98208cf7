#include <gtest/gtest.h>

#include <linux/fs.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::platform::files {
namespace {

using test_support::OpenDir;
using test_support::TempTree;
using test_support::writeFile;

TEST(PosixErrorTest, UnknownAndZeroCodesBecomeEio) {
    struct Case {
        int code;
        int expected;
    };
    for (const Case& c : {Case{0, EIO}, Case{-1, EIO}, Case{5000, EIO}, Case{ENOENT, ENOENT}, Case{ELOOP, ELOOP}}) {
        EXPECT_EQ(PosixError::knownOrEio(c.code), c.expected) << c.code;
    }
    EXPECT_EQ(PosixError::name(ENOENT), "ENOENT");
    EXPECT_EQ(PosixError(EEXIST), PosixError(EEXIST));
}

TEST(FileSystemCallsTest, DescriptorAndNameStatsAgreeOnIdentity) {
    TempTree tree;
    writeFile(tree / "a", "hello", 0400);
    OpenDir dir(tree.root());
    UniqueFd fd(::openat(dir.get(), "a", O_RDONLY | O_CLOEXEC));
    FileStat byFd;
    FileStat byName;
    ASSERT_EQ(statDescriptor(fd.get(), byFd), 0);
    ASSERT_EQ(statAt(dir.get(), "a", byName), 0);
    EXPECT_EQ(byFd.inode, byName.inode);
    EXPECT_EQ(byFd.device, byName.device);
    EXPECT_EQ(byFd.birthTime, byName.birthTime);
    EXPECT_EQ(byFd.size, 5);
    EXPECT_EQ(byFd.permissions(), 0400u);
    ASSERT_TRUE(byFd.flags.has_value());
    EXPECT_EQ(*byFd.flags, 0u) << "file-system bookkeeping flags must be masked";
    EXPECT_TRUE(byFd.generation.has_value());
    EXPECT_FALSE(byName.flags.has_value());
    FileStat identity;
    ASSERT_EQ(statDescriptorIdentity(fd.get(), identity), 0);
    EXPECT_EQ(identity.inode, byFd.inode);
    EXPECT_EQ(identity.device, byFd.device);
    EXPECT_EQ(identity.mode, byFd.mode);
    EXPECT_EQ(identity.linkCount, byFd.linkCount);
    EXPECT_EQ(identity.owner, byFd.owner);
    EXPECT_EQ(identity.size, byFd.size);
    EXPECT_FALSE(identity.flags.has_value());
    EXPECT_FALSE(identity.generation.has_value());
    FileStat withFlags;
    ASSERT_EQ(statDescriptorWithFlags(fd.get(), withFlags), 0);
    EXPECT_EQ(withFlags.inode, byFd.inode);
    EXPECT_EQ(withFlags.modificationTime, byFd.modificationTime);
    EXPECT_EQ(withFlags.statusChangeTime, byFd.statusChangeTime);
    EXPECT_EQ(withFlags.flags, byFd.flags);
    EXPECT_FALSE(withFlags.generation.has_value());
}

TEST(FileSystemCallsTest, OwnerSettableFlagsAreReported) {
    TempTree tree;
    writeFile(tree / "a", "x");
    UniqueFd fd(::open((tree / "a").c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_NODUMP_FL;
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) {
        GTEST_SKIP() << "file system refuses inode flags";
    }
    FileStat record;
    ASSERT_EQ(statDescriptor(fd.get(), record), 0);
    EXPECT_EQ(record.flags.value_or(0), static_cast<std::uint32_t>(FS_NODUMP_FL));
    FileStat withFlags;
    ASSERT_EQ(statDescriptorWithFlags(fd.get(), withFlags), 0);
    EXPECT_EQ(withFlags.flags.value_or(0), static_cast<std::uint32_t>(FS_NODUMP_FL));
}

TEST(FileSystemCallsTest, NameStatDoesNotFollowLinks) {
    TempTree tree;
    writeFile(tree / "target", "x");
    std::filesystem::create_symlink(tree / "target", tree / "link");
    OpenDir dir(tree.root());
    FileStat record;
    ASSERT_EQ(statAt(dir.get(), "link", record), 0);
    EXPECT_EQ(record.fileType(), static_cast<std::uint32_t>(S_IFLNK));
}

TEST(FileSystemCallsTest, ADirectoryOpenedInOneCallFollowsNoLinkOnTheWay) {
    TempTree tree;
    std::filesystem::create_directories(tree / "a" / "b");
    writeFile(tree / "a" / "file", "x", 0600);
    std::filesystem::create_directory_symlink("a", tree / "link");
    std::filesystem::create_directory_symlink("b", tree / "a" / "last");
    struct Case {
        std::string path;
        int error;  // 0: opened
    };
    const std::vector<Case> cases = {
        {(tree / "a" / "b").string(), 0},
        {(tree / "link" / "b").string(), ELOOP},
        // A link as the last component is no directory to O_NOFOLLOW.
        {(tree / "a" / "last").string(), ENOTDIR},
        {(tree / "a" / "missing").string(), ENOENT},
        {(tree / "a" / "file").string(), ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        UniqueFd fd(openDirectoryWithoutLinks(c.path.c_str()));
        if (errno == ENOSYS) GTEST_SKIP() << "the kernel has no openat2";
        if (c.error == 0) {
            ASSERT_TRUE(fd.valid()) << std::strerror(errno);
            FileStat opened;
            FileStat named;
            ASSERT_EQ(statDescriptorIdentity(fd.get(), opened), 0);
            OpenDir parent(tree / "a");
            ASSERT_EQ(statAt(parent.get(), "b", named), 0);
            EXPECT_EQ(opened.inode, named.inode);
        } else {
            EXPECT_FALSE(fd.valid());
            EXPECT_EQ(errno, c.error);
        }
    }
}

TEST(FileSystemCallsTest, ExclusiveRenameNeverReplaces) {
    TempTree tree;
    writeFile(tree / "a", "new");
    writeFile(tree / "b", "old");
    OpenDir dir(tree.root());
    errno = 0;
    EXPECT_NE(renameExclusive(dir.get(), "a", dir.get(), "b"), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(test_support::readFile(tree / "b"), "old");
    ASSERT_EQ(renameExclusive(dir.get(), "a", dir.get(), "c"), 0);
    EXPECT_EQ(test_support::readFile(tree / "c"), "new");
}

TEST(FileSystemCallsTest, ExchangeSwapsTwoNames) {
    TempTree tree;
    writeFile(tree / "a", "A");
    writeFile(tree / "b", "B");
    OpenDir dir(tree.root());
    ASSERT_EQ(renameExchange(dir.get(), "a", dir.get(), "b"), 0);
    EXPECT_EQ(test_support::readFile(tree / "a"), "B");
    EXPECT_EQ(test_support::readFile(tree / "b"), "A");
}

TEST(FileSystemCallsTest, ExtendedAclIsSeenAndHiddenFromAttributeNames) {
    TempTree tree;
    writeFile(tree / "a", "x");
    UniqueFd fd(::open((tree / "a").c_str(), O_RDONLY | O_CLOEXEC));
    errno = 0;
    EXPECT_EQ(extendedAclEntries(fd.get()), -1);
    EXPECT_EQ(errno, ENOENT);
    if (test_support::addExtendedAcl(tree / "a") != 0) {
        GTEST_SKIP() << "no POSIX ACL support";
    }
    EXPECT_EQ(extendedAclEntries(fd.get()), 5);
    EXPECT_EQ(listAttributeNames(fd.get(), nullptr, 0), 0);
    ASSERT_EQ(test_support::setAttribute(tree / "a", "user.other", "v"), 0);
    char buffer[64] = {};
    const ssize_t size = listAttributeNames(fd.get(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), std::string("user.other\0", 11));
}

// A regular file's ACL is its access ACL alone: the kernel refuses it a
// default one, so the query that asks for no default ACL sees all of it; a
// directory's default ACL still counts with the whole query.
TEST(FileSystemCallsTest, NonDirectoryAclIsItsAccessAclAndDirectoriesKeepTheirDefaultAcl) {
    TempTree tree;
    writeFile(tree / "a", "x");
    ASSERT_EQ(::mkdir((tree / "d").c_str(), 0700), 0);
    UniqueFd file(::open((tree / "a").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd directory(::open((tree / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    errno = 0;
    EXPECT_EQ(extendedAclEntriesOfNonDirectory(file.get()), -1);
    EXPECT_EQ(errno, ENOENT);
    if (test_support::addExtendedAcl(tree / "a") != 0) {
        GTEST_SKIP() << "no POSIX ACL support";
    }
    EXPECT_EQ(extendedAclEntriesOfNonDirectory(file.get()), 5);
    EXPECT_EQ(extendedAclEntries(file.get()), 5);

    errno = 0;
    EXPECT_EQ(test_support::addDefaultAcl(tree / "a"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(extendedAclEntriesOfNonDirectory(file.get()), 5);

    ASSERT_EQ(test_support::addDefaultAcl(tree / "d"), 0);
    EXPECT_EQ(extendedAclEntries(directory.get()), 5);
}

TEST(FileSystemCallsTest, FileSystemSpaceIsOfTheDescriptorsVolume) {
    TempTree tree;
    OpenDir dir(tree.root());
    FileSystemSpace space;
    ASSERT_EQ(fileSystemSpace(dir.get(), space), 0);
    struct statvfs byPath {};
    ASSERT_EQ(::statvfs(tree.root().c_str(), &byPath), 0);
    EXPECT_EQ(space.fragmentSize, byPath.f_frsize);
    EXPECT_EQ(space.totalFragments, byPath.f_blocks);
    EXPECT_GT(space.totalFragments, 0u);
    EXPECT_LE(space.availableFragments, space.totalFragments);

    errno = 0;
    EXPECT_EQ(fileSystemSpace(-1, space), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(FileSystemCallsTest, RandomUuidsAreLowercaseCanonicalAndFresh) {
    const std::string a = randomLowercaseUuid();
    const std::string b = randomLowercaseUuid();
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(hyphen ? a[i] == '-' : std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(static_cast<unsigned char>(a[i]))) << a;
    }
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(a, b);
}

TEST(FileSystemCallsTest, PrimaryGroupComesFromThePasswordDatabase) {
    EXPECT_EQ(primaryGroupOf(0), std::optional<gid_t>(0));
    EXPECT_FALSE(primaryGroupOf(3999999999u).has_value());
}

}  // namespace
}  // namespace orvel::platform::files
