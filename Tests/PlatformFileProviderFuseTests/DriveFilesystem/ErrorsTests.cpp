// What a call refused or unanswered gives the kernel: names refused without a
// call, the extension's errors through the errno table, a journal that cannot
// be written, a read-only drive, and completions that come late or never.

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/FileProvider/Fuse/HostErrno.hpp"
#include "PlatformFileProviderFuseTests/DriveFilesystem/DriveFilesystemTesting.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

TEST_F(DriveFilesystemTest, NamesThatAreNotUtf8OrTooLongAreRefusedWithoutACall) {
    ASSERT_TRUE(fs->readdir(DriveFilesystem::rootInode).ok());
    drive->clearCalls();
    struct Name {
        const char* label;
        std::string name;
        int error;
    };
    const std::vector<Name> names = {
        {"not UTF-8", "bad\xff\xfe", EINVAL},
        {"256 bytes", std::string(256, 'n'), ENAMETOOLONG},
        {"too long and not UTF-8", std::string(300, '\xff'), ENAMETOOLONG},
    };
    for (const auto& [label, bad, error] : names) {
        SCOPED_TRACE(label);
        struct Case {
            const char* operation;
            std::function<int()> run;
        };
        const std::vector<Case> cases = {
            {"lookup", [&] { return fs->lookup(DriveFilesystem::rootInode, bad).error; }},
            {"create", [&] { return fs->create(DriveFilesystem::rootInode, bad, O_WRONLY).error; }},
            {"mkdir", [&] { return fs->mkdir(DriveFilesystem::rootInode, bad).error; }},
            {"rename from", [&] { return fs->rename(DriveFilesystem::rootInode, bad, DriveFilesystem::rootInode, "ok"); }},
            {"rename to", [&] { return fs->rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, bad); }},
            {"unlink", [&] { return fs->unlink(DriveFilesystem::rootInode, bad); }},
            {"rmdir", [&] { return fs->rmdir(DriveFilesystem::rootInode, bad); }},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.run(), error) << c.operation;
        }
    }
    EXPECT_TRUE(drive->calls().empty());
    // The longest name there is, 255 bytes, is a name like any other.
    EXPECT_TRUE(fs->mkdir(DriveFilesystem::rootInode, std::string(255, 'n')).ok());
}

TEST(HostErrnoTest, EveryRowOfTheTable) {
    struct Case {
        ExtensionError error;
        int expected;
    };
    const std::vector<Case> cases = {
        {ExtensionError::fileProvider(-1005), ENOENT},
        {ExtensionError::fileProvider(-1004), EIO},
        {ExtensionError::fileProvider(-2005), EIO},
        {ExtensionError::fileProvider(-2005, "Orvel sync conflict: x."), EIO},
        {ExtensionError::fileProvider(-1002), EIO},
        {ExtensionError::fileProvider(-2005, "Refused: '.git' is code/repo content and must never enter the File "
                                             "Provider domain (docs/03)."),
         EPERM},
        {ExtensionError::fileProvider(-2005, "Refused to create or move synced content beneath File Provider's "
                                             "reserved container 'x'."),
         EPERM},
        {ExtensionError::fileProvider(-2005, "Refused to materialize: content hash mismatch."), EIO},
        {ExtensionError("NSCocoaErrorDomain", -1005, std::nullopt), EIO},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostErrno(c.error), c.expected)
            << c.error.code() << " " << c.error.localizedDescription().value_or("-");
    }
}

// Each call a kernel request waits for returns the table's errno and leaves
// the cache as it was.
TEST_F(DriveFilesystemTest, ExtensionErrorsReachTheKernelThroughTheTableForTheCallsItWaitsFor) {
    struct ErrorRow {
        ExtensionError error;
        int expected;
    };
    const std::vector<ErrorRow> rows = {
        {ExtensionError::fileProvider(-1005), ENOENT},
        {ExtensionError::fileProvider(-1004), EIO},
        {ExtensionError::fileProvider(-2005, "Orvel sync conflict: x."), EIO},
        {ExtensionError::fileProvider(-2005, "Refused: 'node_modules' is code/repo content and must never enter the "
                                             "File Provider domain (docs/03)."),
         EPERM},
    };
    struct Operation {
        const char* scripted;
        std::function<int(DriveFilesystem&)> run;
    };
    const std::vector<Operation> operations = {
        {"list", [](DriveFilesystem& fs) { return fs.readdir(DriveFilesystem::rootInode).error; }},
        {"fetch",
         [](DriveFilesystem& fs) {
             return fs.open(fs.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, O_RDONLY).error;
         }},
        {"fetch",
         [](DriveFilesystem& fs) {
             return fs.open(fs.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, O_RDWR).error;
         }},
    };
    for (const auto& operation : operations) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(operation.scripted) + " " + std::to_string(row.error.code()));
            DriveFilesystem::Options options;
            options.callTimeout = callTimeout;
            DriveFilesystem fresh(drive, clock, files, options);
            if (std::string(operation.scripted) != "list") {
                ASSERT_TRUE(fresh.readdir(DriveFilesystem::rootInode).ok());
            }
            drive->failNext(operation.scripted, row.error);
            EXPECT_EQ(operation.run(fresh), row.expected);
            EXPECT_EQ(drive->itemOf(a)->name, "a.txt");
            EXPECT_EQ(drive->bytesOf(a), "alpha");
        }
    }
}

// A queued change the extension answers "server unreachable" waits and goes
// again, its wait growing while the worker stays away; any other refusal ends
// it with the extension's text as its state, and it is not sent again.
// A record the journal could not take (a full disk, a size limit) makes
// fsync and the written file's release answer EIO rather than promise what
// would not outlive the host; once the journal is rewritten whole they
// answer 0 again, and a host started on it has the file.
TEST_F(DriveFilesystemTest, FsyncAnswersEioWhileTheJournalMissesARecord) {
    DriveFilesystem::Options options;
    options.callTimeout = callTimeout;
    options.journal = folder / "replica.journal";
    auto drive = std::make_unique<DriveFilesystem>(this->drive, clock, files, options);
    ASSERT_EQ(drive->start(), 0);
    auto created = drive->create(DriveFilesystem::rootInode, "draft.md", O_WRONLY);
    ASSERT_TRUE(created.ok()) << created.error;
    ASSERT_TRUE(drive->write(created.value.handle, 0, "draft").ok());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    // Nothing grows past one byte meanwhile: neither the journal nor a
    // rewrite of it the sender might try.
    tight.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const int synced = drive->fsync(created.value.handle);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(synced, EIO);

    // Rewritten whole at the sender's next pause.
    ASSERT_TRUE(settledIn(*drive));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (drive->fsync(created.value.handle) != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(drive->fsync(created.value.handle), 0);
    EXPECT_EQ(drive->release(created.value.handle), 0);
    drive.reset();

    DriveFilesystem again(this->drive, clock, files, options);
    auto found = again.lookup(DriveFilesystem::rootInode, "draft.md");
    ASSERT_TRUE(found.ok()) << found.error;
    auto opened = again.open(found.value.inode, O_RDONLY);
    ASSERT_TRUE(opened.ok()) << opened.error;
    EXPECT_EQ(again.read(opened.value.handle, 0, 100).value, "draft");
    EXPECT_EQ(again.release(opened.value.handle), 0);
}

// A write that fails partway (the file reached a size limit) answers the
// bytes that went in, as a short write, and the next write its failure: the
// file was written, and those bytes go to the extension with its change.
TEST_F(DriveFilesystemTest, TheBytesOfAWriteThatFailedPartwayGoWithTheFilesChange) {
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    auto opened = fs->open(inode, O_RDWR);
    ASSERT_TRUE(opened.ok());
    drive->clearCalls();

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = 7;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const auto wrote = fs->write(opened.value.handle, 0, "ABCDEFGHIJ");
    const auto again = fs->write(opened.value.handle, 7, "HIJ");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, previousHandler);
    // A short write, as a local file answers it; the rest meets the failure.
    ASSERT_TRUE(wrote.ok()) << wrote.error;
    EXPECT_EQ(wrote.value, 7u);
    EXPECT_FALSE(again.ok());

    ASSERT_EQ(fs->release(opened.value.handle), 0);
    settled();
    EXPECT_EQ(readWhole(inode), "ABCDEFG");
    EXPECT_EQ(drive->mutationCalls(),
              (std::vector<std::string>{"modify " + a + " base=c1 fields=1 " + rootId + "/a.txt contents=ABCDEFG"}));
}

TEST_F(DriveFilesystemTest, WithoutTheWritingCapabilityWritesAreReadOnlyWithoutACall) {
    const auto file = inodeOf(DriveFilesystem::rootInode, "readonly.txt");
    const auto shared = inodeOf(DriveFilesystem::rootInode, "shared");
    ASSERT_TRUE(fs->readdir(shared).ok());
    EXPECT_EQ(fs->getattr(file).value.permissions, 0444u);
    EXPECT_EQ(fs->getattr(shared).value.permissions, 0555u);
    drive->clearCalls();
    EXPECT_EQ(fs->open(file, O_WRONLY).error, EROFS);
    EXPECT_EQ(fs->open(file, O_RDWR).error, EROFS);
    EXPECT_EQ(fs->truncate(file, 0).error, EROFS);
    EXPECT_EQ(fs->create(shared, "x", O_WRONLY).error, EROFS);
    EXPECT_EQ(fs->mkdir(shared, "x").error, EROFS);
    // A write bit cannot be given; other bits are the replica's own.
    struct Chmod {
        std::uint64_t inode;
        std::uint32_t mode;
        int error;
        std::uint32_t shown;
    };
    const std::vector<Chmod> chmods = {{file, 0644, EROFS, 0444}, {file, 0200, EROFS, 0444},
                                       {shared, 0755, EROFS, 0555}, {file, 0400, 0, 0400},
                                       {shared, 0500, 0, 0500},     {file, 0444, 0, 0444}};
    for (const auto& chmod : chmods) {
        SCOPED_TRACE(std::to_string(chmod.inode) + " to " + std::to_string(chmod.mode));
        AttributeChanges changes;
        changes.mode = chmod.mode;
        EXPECT_EQ(fs->setattr(chmod.inode, changes).error, chmod.error);
        EXPECT_EQ(fs->getattr(chmod.inode).value.permissions, chmod.shown);
    }
    EXPECT_TRUE(drive->calls().empty());
    EXPECT_EQ(readWhole(file), "frozen");
}

// A completion that does not come by the deadline is EIO; when it comes
// later it is ignored, and a fetched file it hands over is removed.
TEST_F(DriveFilesystemTest, ACallWithoutACompletionByTheDeadlineIsEioAndTheLateCompletionIsIgnored) {
    ASSERT_TRUE(fs->readdir(DriveFilesystem::rootInode).ok());
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    drive->holdNext("fetch", callTimeout + std::chrono::milliseconds(1));
    EXPECT_EQ(fs->open(inode, O_RDONLY).error, EIO);
    ASSERT_TRUE(drive->hasHeld());
    drive->answerHeld();
    drive->holdNext("list", callTimeout + std::chrono::milliseconds(1));
    EXPECT_EQ(fs->readdir(inodeOf(DriveFilesystem::rootInode, "docs")).error, EIO);
    drive->answerHeld();
    // The late answers changed nothing here.
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "a.txt").value.inode, inode);
    // No fetched file is left behind, in the extension's folder or the host's.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "extension"));
    EXPECT_TRUE(hostFiles().empty());
}

TEST_F(DriveFilesystemTest, ALateCompletionAfterTheHostIsGoneIsIgnoredSafely) {
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    drive->holdNext("fetch", callTimeout * 2);
    EXPECT_EQ(fs->open(inode, O_RDONLY).error, EIO);
    fs.reset();
    drive->answerHeld();
    EXPECT_TRUE(std::filesystem::is_empty(folder / "extension"));
}

}  // namespace
