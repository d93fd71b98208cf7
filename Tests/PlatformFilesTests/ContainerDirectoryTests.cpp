/*
 * Exercises reads bounded by a byte limit, opens by name inside a directory, and moves that refuse
 * to overwrite, mostly on real files in a temporary tree. Read outcomes come back as a status with
 * bytes, so those tests compare tables, whereas refused opens and moves throw, so the later tests
 * catch exceptions and check their codes. Each test builds its own tree and depends on no other.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/Files/ContainerDirectory.hpp"
#include "Platform/Files/FileOperationError.hpp"
#include "Platform/Files/MoveWithoutReplacing.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::platform::files {
namespace {

using test_support::readFile;
using test_support::TempTree;
using test_support::writeFile;
using Status = BoundedFileRead::Status;

TEST(ContainerDirectoryTest, BoundedReadTellsEachShapeApart) {
    TempTree tree;
    writeFile(tree / "small", "12345");
    writeFile(tree / "exact", std::string(8, 'x'));
    writeFile(tree / "large", std::string(9, 'x'));
    writeFile(tree / "empty", "");
    ASSERT_EQ(::symlink((tree / "small").c_str(), (tree / "link").c_str()), 0);
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((tree / "dir").c_str(), 0700), 0);

    struct Case {
        const char* name;
        Status status;
        std::string bytes;
    };
    // The limit used below is 8 and is inclusive: the 8-byte file is read whole, while the 9-byte
    // one is tooLarge and yields no bytes, not a truncated prefix. A link is unreadable even
    // though its target is a readable file.
    const std::vector<Case> cases = {
        {"small", Status::read, "12345"},    {"exact", Status::read, std::string(8, 'x')},
        {"empty", Status::read, ""},         {"large", Status::tooLarge, ""},
        {"absent", Status::missing, ""},     {"link", Status::unreadable, ""},
        {"fifo", Status::unreadable, ""},    {"dir", Status::unreadable, ""},
        {"../small", Status::unreadable, ""}, {"", Status::unreadable, ""},
    };
    const auto container = ContainerDirectory::open(tree.root());
    for (const auto& c : cases) {
        const auto read = container.readFile(c.name, 8);
        EXPECT_EQ(read.status, c.status) << c.name;
        EXPECT_EQ(read.bytes, c.bytes) << c.name;
        // The path-taking variant must agree wherever the name is a single component. Joined to
        // the root, "../small" would just be another path, one that climbs out of the tree.
        if (isSingleComponent(c.name)) {
            EXPECT_EQ(readBoundedFile(tree.root() / c.name, 8).status, c.status) << c.name;
        }
    }
    // A missing parent folder counts as missing too, not as unreadable.
    EXPECT_EQ(readBoundedFile(tree / "missing-dir/file", 8).status, Status::missing);
}

TEST(ContainerDirectoryTest, BoundedReadTakesLargeFilesWholeAndFilesThatTellNoSize) {
    TempTree tree;
    std::string large;
    // Counting upwards makes each stretch of the content differ, so a chunk lost, repeated or
    // swapped shows up in the comparison. The loop stops at the first size of at least 300,000,
    // which is why the limits below use large.size().
    for (int i = 0; large.size() < 300'000; ++i) large += std::to_string(i) + ' ';
    writeFile(tree / "large", large);
    const auto container = ContainerDirectory::open(tree.root());
    struct Case {
        std::size_t limit;
        Status status;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {std::size_t{1} << 20, Status::read, large},
        {large.size(), Status::read, large},
        {large.size() - 1, Status::tooLarge, ""},
    };
    for (const auto& c : cases) {
        const auto read = container.readFile("large", c.limit);
        EXPECT_EQ(read.status, c.status) << c.limit;
        EXPECT_EQ(read.bytes, c.bytes) << c.limit;
    }
    // A file whose status gives no size, as a /proc file: read to its end
    // all the same, and still held to the limit.
    const auto proc = ContainerDirectory::open("/proc/self");
    const auto status = proc.readFile("status", 1 << 20);
    ASSERT_EQ(status.status, Status::read);
    EXPECT_TRUE(status.bytes.starts_with("Name:")) << status.bytes.substr(0, 40);
    EXPECT_NE(status.bytes.find("\nPid:"), std::string::npos);
    // The status text is longer than 16 bytes, and since its reported size does not reveal that,
    // the limit has to be enforced while reading.
    EXPECT_EQ(proc.readFile("status", 16).status, Status::tooLarge);
}

TEST(ContainerDirectoryTest, OpenRefusesSymbolicLinksAndPathNames) {
    TempTree tree;
    writeFile(tree / "target", "t");
    ASSERT_EQ(::symlink((tree / "target").c_str(), (tree / "link").c_str()), 0);
    const auto container = ContainerDirectory::open(tree.root());
    // EXPECT_THROW checks only the exception type, so the inner try checks the code and rethrows;
    // without the rethrow the outer check would see no exception. ELOOP shows that the link itself
    // was refused, although its target exists.
    EXPECT_THROW(
        {
            try {
                container.openFile("link", O_RDONLY);
            } catch (const PosixError& e) {
                EXPECT_EQ(e.code(), ELOOP);
                throw;
            }
        },
        PosixError);
    EXPECT_THROW(container.openFile("a/b", O_RDONLY), PosixError);
    auto created = container.openFile("new.lock", O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_TRUE(created.valid());
    // The flags passed above leave out O_CLOEXEC, so openFile itself has to add it.
    EXPECT_NE(::fcntl(created.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_THROW(ContainerDirectory::open(tree / "target"), PosixError);
}

TEST(MoveWithoutReplacingTest, NeverReplacesAnExistingDestination) {
    TempTree tree;
    writeFile(tree / "source", "new");
    writeFile(tree / "taken", "old");
    ASSERT_EQ(::mkdir((tree / "emptyDir").c_str(), 0700), 0);

    struct Case {
        const char* to;
        bool refused;
    };
    for (const Case& c : {Case{"taken", true}, Case{"emptyDir", true}}) {
        try {
            moveWithoutReplacing(tree / "source", tree / c.to);
            ADD_FAILURE() << c.to;
        } catch (const FileOperationError& e) {
            EXPECT_EQ(e.errorCase(), FileOperationError::Case::fileWriteFileExists) << c.to;
            EXPECT_EQ(e.code(), 516);
        }
    }
    // A refused move leaves both ends untouched, and the next move relies on source still being
    // there.
    EXPECT_EQ(readFile(tree / "taken"), "old");
    EXPECT_EQ(readFile(tree / "source"), "new");

    moveWithoutReplacing(tree / "source", tree / "moved");
    EXPECT_EQ(readFile(tree / "moved"), "new");

    // The successful move took source away, so this one fails for want of a source, with a free
    // destination.
    try {
        moveWithoutReplacing(tree / "source", tree / "again");
        ADD_FAILURE();
    } catch (const FileOperationError& e) {
        EXPECT_EQ(e.errorCase(), FileOperationError::Case::fileNoSuchFile);
        EXPECT_EQ(e.code(), 4);
        EXPECT_STREQ(e.what(), "fileNoSuchFile");
    }
    // A missing destination folder is a plain POSIX error, not "no such file".
    try {
        moveWithoutReplacing(tree / "moved", tree / "absent-dir/x");
        ADD_FAILURE();
    } catch (const PosixError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

}  // namespace
}  // namespace orvel::platform::files
