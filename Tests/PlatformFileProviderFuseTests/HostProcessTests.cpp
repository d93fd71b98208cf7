#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/FileProvider/Fuse/HostInstanceLock.hpp"
#include "Platform/FileProvider/Fuse/UnsentFilePreservation.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using orvel::platform::file_provider::fuse::testing::FakeDriveExtension;

class HostProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "host-process-XXXXXX").string();
        home = ::mkdtemp(pattern.data());
    }
    void TearDown() override { std::filesystem::remove_all(home); }

    std::filesystem::path home;
};

// Whether a child process (another host) gets the lock while this one holds
// what it holds.
bool anotherProcessGetsTheLock(const std::filesystem::path& home) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool got = HostInstanceLock::tryAcquire(home).has_value();
        ::_exit(got ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(HostProcessTest, OnlyOneHostProcessHoldsTheLockAndItIsFreedWhenTheHolderEnds) {
    EXPECT_TRUE(anotherProcessGetsTheLock(home));
    {
        auto held = HostInstanceLock::tryAcquire(home);
        ASSERT_TRUE(held);
        EXPECT_FALSE(anotherProcessGetsTheLock(home));
        struct stat info{};
        ASSERT_EQ(::stat((home / "Library/Application Support/FileProvider/orvel-file-provider.lock").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(anotherProcessGetsTheLock(home));
}

TEST_F(HostProcessTest, UnsentFilesMoveToTheDomainsPreservedFolderUnderTheirNames) {
    const std::string root{FileProviderItemIdentifier::rootContainer};
    auto drive = std::make_shared<FakeDriveExtension>(home / "extension");
    drive->addFile(root, "report.txt", "old");
    auto files = std::make_shared<HostFileStore>(home / "host");
    DriveFilesystem fs(drive, std::make_shared<orvel::platform::system::ManualClock>(), files, DriveFilesystem::Options{});
    const FileProviderDomain domain{"com.vorne.orvel/drive", "Quillbank", std::nullopt};
    const auto folder = preservedFolder(home, domain);
    EXPECT_EQ(folder, home / "Library/Application Support/FileProvider/Preserved/com.vorne.orvel%2Fdrive");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "report.txt") << "kept before";

    // One file the extension refused, one created and never sent.
    auto existing = fs.open(fs.lookup(DriveFilesystem::rootInode, "report.txt").value.inode, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fs.write(existing.value.handle, 0, "mine").ok());
    drive->failNext("modify", ExtensionError::fileProvider(-1004));
    EXPECT_EQ(fs.fsync(existing.value.handle), EIO);
    auto created = fs.create(DriveFilesystem::rootInode, "draft.md", O_WRONLY);
    ASSERT_TRUE(fs.write(created.value.handle, 0, "draft").ok());

    EXPECT_EQ(preserveUnsentFiles(fs, home, domain), folder);
    auto slurp = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(slurp(folder / "report.txt"), "kept before");
    EXPECT_EQ(slurp(folder / "report 2.txt"), "mine");
    EXPECT_EQ(slurp(folder / "draft.md"), "draft");
}

}  // namespace

namespace {

std::string keptBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Needs a second file system: /dev/shm, when it is one apart from the
// temporary folder.
TEST(UnsentFilePreservationTest, FilesFromAnotherFileSystemAreCopiedWholeThenDropped) {
    std::string pattern = (std::filesystem::temp_directory_path() / "preserve-XXXXXX").string();
    const std::filesystem::path here = ::mkdtemp(pattern.data());
    std::string shmPattern = "/dev/shm/preserve-XXXXXX";
    if (::mkdtemp(shmPattern.data()) == nullptr) {
        std::filesystem::remove_all(here);
        GTEST_SKIP() << "no writable /dev/shm for a second file system";
    }
    const std::filesystem::path there = shmPattern;
    struct stat a{};
    struct stat b{};
    ::stat(here.c_str(), &a);
    ::stat(there.c_str(), &b);
    if (a.st_dev == b.st_dev) {
        std::filesystem::remove_all(here);
        std::filesystem::remove_all(there);
        GTEST_SKIP() << "/dev/shm and the temporary folder are one file system";
    }
    std::ofstream(there / "content-1") << "unsent one";
    std::ofstream(there / "content-2") << std::string(200'000, 'x');
    std::filesystem::create_directories(here / "kept");
    std::ofstream(here / "kept" / "content-1") << "kept before";

    EXPECT_EQ(preserveLeftoverFiles(there, here / "kept"), 2u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(here / "kept")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // No temporary copy is left behind.
    EXPECT_EQ(names, (std::vector<std::string>{"content-1", "content-1 2", "content-2"}));
    EXPECT_EQ(keptBytes(here / "kept" / "content-1"), "kept before");
    EXPECT_EQ(keptBytes(here / "kept" / "content-1 2"), "unsent one");
    EXPECT_EQ(keptBytes(here / "kept" / "content-2"), std::string(200'000, 'x'));
    EXPECT_TRUE(std::filesystem::is_empty(there));
    std::filesystem::remove_all(here);
    std::filesystem::remove_all(there);
}

}  // namespace
