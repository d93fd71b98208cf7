/*
 * Checks the lock that lets one host run per home folder, and the way unsent files are carried
 * into a folder where they are kept. Files still held by a drive go through preserveUnsentFiles,
 * loose ones in a leftover folder through preserveLeftoverFiles. In both, a file kept earlier
 * stays as it is and the newcomer gets a number in its name. Within one file system a file is
 * moved; between two it is copied and synced, and its source is dropped last. A recording sync
 * stands in for the real one to show which paths were flushed and to make a chosen call fail.
 */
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

#include "DurableFileTestSupport/RecordingSync.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/FileProvider/Fuse/HostInstanceLock.hpp"
#include "Platform/FileProvider/Fuse/UnsentFilePreservation.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using orvel::platform::file_provider::fuse::testing::FakeDriveExtension;

// Gives each test a home folder of its own, so a lock or a kept file from one test cannot affect
// the next.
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
        // The lock is a temporary that is gone at the end of this statement, so asking does not
        // keep it from whoever tries next.
        const bool got = HostInstanceLock::tryAcquire(home).has_value();
        ::_exit(got ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that died of a signal counts as not having got the lock.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(HostProcessTest, OnlyOneHostProcessHoldsTheLockAndItIsFreedWhenTheHolderEnds) {
    // Shows that the lock is free at first; otherwise the refusal further down would prove
    // nothing.
    EXPECT_TRUE(anotherProcessGetsTheLock(home));
    {
        // Held until the end of the block; the last check of the test relies on that release.
        auto held = HostInstanceLock::tryAcquire(home);
        ASSERT_TRUE(held);
        EXPECT_FALSE(anotherProcessGetsTheLock(home));
        struct stat info{};
        ASSERT_EQ(::stat((home / "Library/Application Support/FileProvider/orvel-file-provider.lock").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(anotherProcessGetsTheLock(home));
}

TEST_F(HostProcessTest, AnUnsentFileWithTheLongestNameIsKeptAndANumberedOneStaysWithinTheLimit) {
    // The drive takes names of up to 255 bytes, as the disk does; a second
    // file of that name must still be kept, numbered within the limit, or
    // its drive's unsent files could never be.
    auto drive = std::make_shared<FakeDriveExtension>(home / "extension");
    auto files = std::make_shared<HostFileStore>(home / "host");
    DriveFilesystem fs(drive, std::make_shared<orvel::platform::system::ManualClock>(), files, DriveFilesystem::Options{});
    const FileProviderDomain domain{"com.vorne.orvel.drive", "Quillbank", std::nullopt};
    // 252 + 3 = 255 bytes, exactly the limit. The extra "x" below makes 256, which create refuses.
    const std::string name = std::string(252, 'y') + ".md";
    EXPECT_EQ(fs.create(DriveFilesystem::rootInode, name + "x", O_WRONLY).error, ENAMETOOLONG);
    auto created = fs.create(DriveFilesystem::rootInode, name, O_WRONLY);
    ASSERT_TRUE(created.ok());
    // The handle is left open, so the text is still unsent when the files are preserved.
    ASSERT_TRUE(fs.write(created.value.handle, 0, "draft").ok());
    const auto folder = preservedFolder(home, domain);
    std::filesystem::create_directories(folder);
    // Takes the name first, which forces the unsent file to be numbered.
    std::ofstream(folder / name) << "kept before";
    EXPECT_EQ(preserveUnsentFiles(fs, home, domain), folder);
    // The " 2" needs two bytes, so the stem gives up two: 250 + 2 + 3 is 255 again, and the
    // extension is whole.
    std::ifstream in(folder / (std::string(250, 'y') + " 2.md"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "draft");
}

TEST_F(HostProcessTest, UnsentFilesMoveToTheDomainsPreservedFolderUnderTheirNames) {
    const std::string root{FileProviderItemIdentifier::rootContainer};
    auto drive = std::make_shared<FakeDriveExtension>(home / "extension");
    drive->addFile(root, "report.txt", "old");
    auto files = std::make_shared<HostFileStore>(home / "host");
    DriveFilesystem fs(drive, std::make_shared<orvel::platform::system::ManualClock>(), files, DriveFilesystem::Options{});
    const FileProviderDomain domain{"com.vorne.orvel/drive", "Quillbank", std::nullopt};
    const auto folder = preservedFolder(home, domain);
    // The slash in the identifier is escaped as %2F, so the domain gets a single folder and not
    // one nested in another.
    EXPECT_EQ(folder, home / "Library/Application Support/FileProvider/Preserved/com.vorne.orvel%2Fdrive");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "report.txt") << "kept before";

    // One file written and still open (nothing is sent before it closes),
    // one created and never sent.
    auto existing = fs.open(fs.lookup(DriveFilesystem::rootInode, "report.txt").value.inode, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fs.write(existing.value.handle, 0, "mine").ok());
    // A successful fsync does not count as sending: the file is still found among the unsent ones
    // below.
    EXPECT_EQ(fs.fsync(existing.value.handle), 0);
    auto created = fs.create(DriveFilesystem::rootInode, "draft.md", O_WRONLY);
    ASSERT_TRUE(fs.write(created.value.handle, 0, "draft").ok());

    orvel::test_support::RecordingSync sync;
    EXPECT_EQ(preserveUnsentFiles(fs, home, domain, sync.call()), folder);
    // The folder's chain is synced into its parents, though it was made
    // beforehand; the files moved within one file system need no copy.
    const auto support = home / "Library/Application Support";
    // Five flushes for five entries: home records Library, Library records Application Support,
    // and so on down to Preserved, which records the domain's own folder.
    EXPECT_EQ(sync.flushed, orvel::test_support::RecordingSync::of({home, home / "Library", support, support / "FileProvider",
                                                                    support / "FileProvider/Preserved"}));
    auto slurp = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(slurp(folder / "report.txt"), "kept before");
    // The number goes between stem and extension, so the file keeps its type. The draft below
    // meets no file of its name and needs none.
    EXPECT_EQ(slurp(folder / "report 2.txt"), "mine");
    EXPECT_EQ(slurp(folder / "draft.md"), "draft");
}

}  // namespace

namespace {

// A file that is missing reads as an empty string, so comparing with some text also proves that
// the file exists.
std::string keptBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UnsentFilePreservationNamesTest, ANameThatRepeatsIsNumberedWithinTheLongestNameAFolderTakes) {
    // A name of 254 or 255 bytes that is already kept could never be
    // numbered, and then the drive's unsent files could never be kept.
    const std::string e = "\xC3\xA9";  // é: two bytes, never cut apart
    std::string accents;
    // 127 characters of two bytes make 254 bytes; the "a" added in the table brings the name to
    // 255.
    for (int i = 0; i < 127; ++i) accents += e;
    // One name that is already kept, and the name its newcomer has to get. Lengths count bytes,
    // not characters.
    struct Case {
        const char* label;
        std::string name;
        int taken;  // numbered copies already kept: " 2" ... up to " taken"
        std::string numbered;
    };
    // The number's bytes come off the stem: 255 - 2 leaves 253, and with ".txt" 249. For two-byte
    // characters, 253 would split the 127th, so the cut falls back to 252. In "a." plus 253
    // letters the extension alone takes 254 bytes, so the name is cut at its end as if it had
    // none. A " 10" takes three bytes and leaves 252.
    const std::vector<Case> cases = {
        {"255 bytes", std::string(255, 'x'), 1, std::string(253, 'x') + " 2"},
        {"254 bytes", std::string(254, 'x'), 1, std::string(253, 'x') + " 2"},
        {"a long stem and an extension", std::string(251, 'x') + ".txt", 1, std::string(249, 'x') + " 2.txt"},
        {"two-byte characters", accents + "a", 1, accents.substr(0, 252) + " 2"},
        {"an extension that leaves no room", "a." + std::string(253, 'x'), 1, "a." + std::string(251, 'x') + " 2"},
        {"a two-digit number", std::string(255, 'x'), 9, std::string(252, 'x') + " 10"},
        {"a short name", "report.txt", 1, "report 2.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        orvel::test_support::TempTree tree;
        std::filesystem::create_directories(tree / "leftover");
        std::filesystem::create_directories(tree / "kept");
        std::ofstream(tree.root() / "leftover" / c.name) << "unsent";
        std::ofstream(tree.root() / "kept" / c.name) << "kept before";
        // With taken at 9 this writes the copies " 2" to " 9", so 10 is the first free number;
        // with taken at 1 it writes none. Each name is filled up to 255 bytes, as the numbered
        // names are.
        for (int n = 2; n <= c.taken; ++n) {
            std::ofstream(tree.root() / "kept" / (std::string(255 - 1 - std::to_string(n).size(), 'x') + " " + std::to_string(n)))
                << "kept before";
        }
        // The answer is the number of files kept.
        EXPECT_EQ(preserveLeftoverFiles(tree / "leftover", tree / "kept"), 1u);
        EXPECT_EQ(keptBytes(tree.root() / "kept" / c.numbered), "unsent");
        EXPECT_EQ(keptBytes(tree.root() / "kept" / c.name), "kept before");
    }
}

TEST(UnsentFilePreservationNamesTest, AKeptFolderNamedWithATrailingSlashIsSyncedIntoItsParent) {
    // For "kept/" and "kept/." the standard library's parent_path gives "kept" itself, so taking
    // the parent of the path as written would sync the wrong folder.
    for (const std::string suffix : {"/", "/."}) {
        SCOPED_TRACE(suffix);
        orvel::test_support::TempTree tree;
        std::filesystem::create_directories(tree / "leftover");
        std::filesystem::create_directories(tree / "kept");
        std::ofstream(tree.root() / "leftover" / "content-1") << "unsent";
        orvel::test_support::RecordingSync sync;
        EXPECT_EQ(preserveLeftoverFiles(tree / "leftover", (tree / "kept").string() + suffix, sync.call()), 1u);
        // The tree's root alone is flushed: it holds the entry of the kept folder, and the file
        // was moved without a copy.
        EXPECT_EQ(sync.flushed, orvel::test_support::RecordingSync::of({tree.root()}));
        EXPECT_EQ(keptBytes(tree.root() / "kept" / "content-1"), "unsent");
    }
}

// Two folders on two file systems: one in the temporary folder and one in
// /dev/shm, when that is a file system apart. Removed with what they hold.
class UnsentFilePreservationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "preserve-XXXXXX").string();
        here = ::mkdtemp(pattern.data());
        std::string shmPattern = "/dev/shm/preserve-XXXXXX";
        if (::mkdtemp(shmPattern.data()) == nullptr) GTEST_SKIP() << "no writable /dev/shm for a second file system";
        // Set only when the folder was made. TearDown also runs after a skip in SetUp and uses the
        // empty path to tell that there is nothing to remove.
        there = shmPattern;
        struct stat a{};
        struct stat b{};
        ::stat(here.c_str(), &a);
        ::stat(there.c_str(), &b);
        // On a single device files could simply be moved, and the copying these tests are about
        // would not happen.
        if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the temporary folder are one file system";
    }
    void TearDown() override {
        // Errors while cleaning up are dropped, so TearDown does not throw over them.
        std::error_code ignored;
        std::filesystem::remove_all(here, ignored);
        if (!there.empty()) std::filesystem::remove_all(there, ignored);
    }

    std::vector<std::string> namesIn(const std::filesystem::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is listed in no particular order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path here;
    std::filesystem::path there;
};

TEST_F(UnsentFilePreservationTest, FilesFromAnotherFileSystemAreCopiedWholeThenDropped) {
    std::ofstream(there / "content-1") << "unsent one";
    // Compared in full at the end, so a copy cut short would show.
    std::ofstream(there / "content-2") << std::string(200'000, 'x');
    std::filesystem::create_directories(here / "kept");
    // Without an extension the number goes to the very end: "content-1 2".
    std::ofstream(here / "kept" / "content-1") << "kept before";

    EXPECT_EQ(preserveLeftoverFiles(there, here / "kept"), 2u);
    // No temporary copy is left behind.
    EXPECT_EQ(namesIn(here / "kept"), (std::vector<std::string>{"content-1", "content-1 2", "content-2"}));
    EXPECT_EQ(keptBytes(here / "kept" / "content-1"), "kept before");
    EXPECT_EQ(keptBytes(here / "kept" / "content-1 2"), "unsent one");
    EXPECT_EQ(keptBytes(here / "kept" / "content-2"), std::string(200'000, 'x'));
    EXPECT_TRUE(std::filesystem::is_empty(there));
}

TEST_F(UnsentFilePreservationTest, ACopyWhoseFolderCannotBeSyncedIsUndoneAndTheSourceStays) {
    // Dropping the source before the copy's name is durable could lose the
    // only copy of an unsent file at a power loss.
    std::ofstream(there / "content-1") << "unsent one";
    struct Case {
        const char* name;
        int failing;  // 1: the kept folder into its parent, 2: the copy, 3: the kept folder
    };
    // The numbers follow the order of the syncs: first the folder's entry in its parent, then the
    // copied bytes, then the copy's name in the folder. The source is dropped after all three.
    for (const Case& c : {Case{"the kept folder's own entry", 1}, Case{"the copy", 2}, Case{"the copy's name", 3}}) {
        SCOPED_TRACE(c.name);
        // The kept folder starts out missing in each round, and the fresh recorder below counts
        // its calls from one again, so a number means the same step each time.
        std::filesystem::remove_all(here / "kept");
        orvel::test_support::RecordingSync sync;
        sync.failing = c.failing;
        try {
            preserveLeftoverFiles(there, here / "kept", sync.call());
            // Reached when the failed sync was not reported, which would leave the caller
            // believing the file is kept.
            ADD_FAILURE() << "kept";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::error_code(EIO, std::generic_category()));
        }
        EXPECT_EQ(keptBytes(there / "content-1"), "unsent one");
        // The folder itself may stay or go after a failure; what counts is that no copy is left in
        // it. A copy left behind would make the next attempt keep the file twice.
        if (std::filesystem::exists(here / "kept")) {
            EXPECT_TRUE(namesIn(here / "kept").empty());
        }
    }
    // The failures did no lasting harm: the same source is kept under its own name, without a
    // number, once the syncs succeed.
    orvel::test_support::RecordingSync sync;
    EXPECT_EQ(preserveLeftoverFiles(there, here / "kept", sync.call()), 1u);
    EXPECT_EQ(sync.flushed, orvel::test_support::RecordingSync::of({here, here / "kept" / "content-1", here / "kept"}));
    EXPECT_TRUE(std::filesystem::is_empty(there));
}

}  // namespace
