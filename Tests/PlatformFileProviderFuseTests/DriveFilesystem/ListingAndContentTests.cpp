// What the drive shows and holds: folders listed and cached, contents fetched
// into private files and evicted, the host's own folder, the root item asked
// for until it comes, and working-set signals with their anchors.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "PlatformFileProviderFuseTests/DriveFilesystem/DriveFilesystemTesting.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

TEST_F(DriveFilesystemTest, FoldersAreListedOnceFromTheInitialPageToTheLastAndServedFromTheCache) {
    drive->setPageSize(1);
    auto listed = fs->readdir(DriveFilesystem::rootInode);
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> names;
    for (const auto& entry : listed.value) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "docs", "readonly.txt", "shared"}));
    EXPECT_EQ(drive->calls(), (std::vector<std::string>{"item " + rootId, "enumerator " + rootId, "list " + rootId + " initial",
                                                        "list " + rootId + " p1", "list " + rootId + " p2",
                                                        "list " + rootId + " p3"}));
    drive->clearCalls();
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    EXPECT_TRUE(fs->getattr(docsInode).value.isFolder);
    EXPECT_EQ(fs->lookup(docsInode, "b.txt").value.size, 5u);
    EXPECT_EQ(fs->lookup(docsInode, "missing").error, ENOENT);
    EXPECT_TRUE(fs->readdir(DriveFilesystem::rootInode).ok());
    // Only docs was listed; the root came from the cache.
    EXPECT_EQ(drive->calls(), (std::vector<std::string>{"enumerator " + docs, "list " + docs + " initial"}));
    EXPECT_EQ(fs->lookup(inodeOf(DriveFilesystem::rootInode, "a.txt"), "x").error, ENOTDIR);
}

TEST_F(DriveFilesystemTest, OpenFetchesTheCachedVersionOnceIntoAPrivateFile) {
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    const mode_t previous = ::umask(0);
    EXPECT_EQ(readWhole(inode), "alpha");
    ::umask(previous);
    EXPECT_EQ(readWhole(inode), "alpha");
    EXPECT_EQ(drive->callCount("fetch"), 1u);
    EXPECT_EQ(drive->calls().back(), "fetch " + a + " c1");
    EXPECT_EQ(modeOf(folder / "host"), 0700u);
    const auto held = hostFiles();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(modeOf(folder / "host" / held[0]), 0600u);
    // The extension's file was taken over, not copied beside it.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "extension"));

    // A newer version elsewhere is fetched again at that version.
    drive->remoteWrite(a, "alpha two");
    ASSERT_TRUE(fs->signalWorkingSet().ok());
    EXPECT_EQ(readWhole(inode), "alpha two");
    EXPECT_EQ(drive->calls().back(), "fetch " + a + " c2");
    EXPECT_EQ(hostFiles().size(), 1u);
}

TEST_F(DriveFilesystemTest, EvictingDropsDownloadedCopiesBelowTheItemAndKeepsWrittenOrOpenFiles) {
    const auto aInode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    const auto bInode = inodeOf(docsInode, "b.txt");
    EXPECT_EQ(readWhole(aInode), "alpha");
    EXPECT_EQ(readWhole(bInode), "bravo");
    auto created = fs->create(docsInode, "draft.md", O_WRONLY);
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(fs->write(created.value.handle, 0, "draft").ok());
    ASSERT_EQ(hostFiles().size(), 3u);

    // The folder: its file's copy goes (and the kernel forgets its pages),
    // the written file and the file beside the folder keep theirs.
    auto evicted = fs->evict(docs);
    ASSERT_TRUE(evicted.ok());
    EXPECT_EQ(evicted.value, (std::vector<KernelInvalidation>{{0, "", bInode}}));
    EXPECT_EQ(hostFiles().size(), 2u);
    ASSERT_EQ(fs->unsentFiles().size(), 1u);
    drive->clearCalls();
    EXPECT_EQ(readWhole(aInode), "alpha");
    EXPECT_EQ(drive->callCount("fetch"), 0u);
    EXPECT_EQ(readWhole(bInode), "bravo");
    EXPECT_EQ(drive->callCount("fetch"), 1u);

    // A file open now keeps its copy; once closed, evicting it drops it.
    auto opened = fs->open(aInode, O_RDONLY);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(fs->evict(a).value.empty());
    EXPECT_EQ(fs->read(opened.value.handle, 0, 100).value, "alpha");
    EXPECT_EQ(fs->release(opened.value.handle), 0);
    EXPECT_EQ(fs->evict(rootId).value.size(), 2u);
    EXPECT_EQ(hostFiles().size(), 1u);
    EXPECT_EQ(fs->unsentFiles().size(), 1u);

    EXPECT_EQ(fs->evict("no such item").error, ENOENT);
}

TEST_F(DriveFilesystemTest, AnExistingHostFolderIsMadePrivateAndAnotherUsersIsRefused) {
    const auto existing = folder / "open";
    std::filesystem::create_directory(existing);
    ::chmod(existing.c_str(), 0777);
    HostFileStore store(existing);
    EXPECT_EQ(modeOf(existing), 0700u);
    const auto link = folder / "link";
    std::filesystem::create_directory_symlink(existing, link);
    EXPECT_THROW(HostFileStore{link}, HostFileStoreError);
}

// A fetched "file" that is not a regular file is refused at once (a FIFO
// would otherwise block the host until some writer opened it) and left where
// it was; nothing is added to the host's folder.
TEST_F(DriveFilesystemTest, TheHostTakesOverOnlyRegularFiles) {
    struct Case {
        const char* kind;
        std::function<void(const std::filesystem::path&)> make;
    };
    const auto outside = folder / "outside.txt";
    std::ofstream(outside) << "secret";
    const std::vector<Case> cases = {
        {"FIFO", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"symbolic link", [&](const std::filesystem::path& path) { std::filesystem::create_symlink(outside, path); }},
        {"folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); }},
    };
    std::filesystem::create_directories(folder / "handed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto source = folder / "handed" / c.kind;
        c.make(source);
        try {
            files->adopt(source);
            ADD_FAILURE() << "taken over";
        } catch (const HostFileStoreError& error) {
            EXPECT_EQ(error.code(), HostFileStoreError::Code::fileNotAdopted);
        }
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(source)));
        EXPECT_TRUE(hostFiles().empty());
    }
    EXPECT_EQ(contentsOf(outside), "secret");
}

// A refused root item is never kept for the session: it is asked for again
// until it is answered, at once for a change in the root, after a short
// back-off for a read. Until then the root shows a folder's bits, so that
// the kernel lets a change through to be judged by the answer; a stand-in
// kept would show it read-only.
TEST_F(DriveFilesystemTest, TheRootIsAskedForAgainUntilItsItemIsAnswered) {
    using namespace std::chrono_literals;
    const auto rootMode = [&] { return fs->getattr(DriveFilesystem::rootInode).value.permissions; };
    // The stand-in root a lookup answers while the extension's lease is
    // refused grants reading alone: it is not kept.
    drive->setRootCapabilities(ItemCapabilities::allowsReading);
    EXPECT_EQ(fs->start(), EIO);
    EXPECT_EQ(drive->callCount("item"), 1u);
    EXPECT_EQ(rootMode(), 0755u);
    EXPECT_EQ(drive->callCount("item"), 1u) << "asked again within the back-off";
    clock->advance(1s);
    EXPECT_EQ(rootMode(), 0755u);
    EXPECT_EQ(drive->callCount("item"), 2u);
    // A change in the root while it is refused is refused, and asks again.
    EXPECT_EQ(fs->mkdir(DriveFilesystem::rootInode, "early").error, EROFS);
    EXPECT_EQ(drive->callCount("item"), 3u);
    // A refusal is not kept either.
    drive->setRootCapabilities(127);
    drive->failNext("item", ExtensionError::fileProvider(-1004));
    clock->advance(1s);
    EXPECT_EQ(rootMode(), 0755u);
    EXPECT_EQ(drive->callCount("item"), 4u);
    // A change in the root asks at once.
    EXPECT_TRUE(fs->mkdir(DriveFilesystem::rootInode, "x").ok());
    EXPECT_EQ(drive->callCount("item"), 5u);
    EXPECT_EQ(rootMode(), 0755u);
    clock->advance(1s);
    EXPECT_EQ(rootMode(), 0755u);
    EXPECT_EQ(drive->callCount("item"), 5u) << "a real answer is kept";
}

// Once an answer for the root is kept, the root shows the bits it gives, as
// any folder: without the writing capability, none of its w bits (a change
// there is refused without asking again), whatever bits the user set. The
// stand-in a refused lease answers is not kept: the root shows its folder's
// bits, and a change there asks again. Each row starts a drive of its own,
// its root's bits set by the user or not.
TEST_F(DriveFilesystemTest, TheRootShowsTheBitsOfTheAnswerItKeeps) {
    constexpr std::uint32_t readingOnly = ItemCapabilities::allowsReading;
    constexpr std::uint32_t sharedForReading = ItemCapabilities::allowsReading | ItemCapabilities::allowsEvicting;
    struct Row {
        const char* label;
        std::uint32_t capabilities;             // the extension's answer for the root
        std::optional<std::uint32_t> userMode;  // the bits the user gave the root
        std::uint32_t shown;
        bool kept;
        int mkdirError;
    };
    const std::vector<Row> rows = {
        {"the stand-in", readingOnly, std::nullopt, 0755, false, EROFS},
        {"the stand-in, bits the user set", readingOnly, 0750, 0750, false, EROFS},
        {"a writable root", 127, std::nullopt, 0755, true, 0},
        {"a writable root, bits the user set", 127, 0750, 0750, true, 0},
        {"a root without the writing capability", sharedForReading, std::nullopt, 0555, true, EROFS},
        {"a root without the writing capability, bits the user set", sharedForReading, 0750, 0550, true, EROFS},
    };
    using namespace std::chrono_literals;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        drive->setRootCapabilities(row.capabilities);
        auto made = rowDrive(row.label);
        DriveFilesystem started(drive, clock, made.files, made.options);
        if (row.userMode) {
            AttributeChanges changes;
            changes.mode = *row.userMode;
            ASSERT_TRUE(started.setattr(DriveFilesystem::rootInode, changes).ok());
        }
        EXPECT_EQ(started.start(), row.kept ? 0 : EIO);
        EXPECT_EQ(started.getattr(DriveFilesystem::rootInode).value.permissions, row.shown);
        drive->clearCalls();
        clock->advance(1s);
        EXPECT_EQ(started.getattr(DriveFilesystem::rootInode).value.permissions, row.shown);
        EXPECT_EQ(drive->callCount("item"), row.kept ? 0u : 1u);
        drive->clearCalls();
        // (Named after the row: the extension keeps what an earlier row made.)
        EXPECT_EQ(started.mkdir(DriveFilesystem::rootInode, row.label).error, row.mkdirError);
        EXPECT_EQ(drive->callCount("item"), row.kept ? 0u : 1u);
        EXPECT_EQ(started.getattr(DriveFilesystem::rootInode).value.permissions, row.shown);
        ASSERT_TRUE(settledIn(started));
    }
}

// Every change in the root after a start whose root item was refused asks for
// the item at once and is judged by the answer, not only a new entry: a
// removal there and a move out of it too, so that the first one after the
// lease is free goes through even within the back-off of reads, and none
// goes through while only the stand-in is answered. Each row starts a drive
// of its own over entries of its own.
TEST_F(DriveFilesystemTest, EveryChangeInTheRootAsksForARefusedRootAtOnce) {
    struct Row {
        const char* label;
        std::function<int(DriveFilesystem&, const std::string&)> change;  // its errno; the row's names end in `n`
    };
    const auto docsOf = [](DriveFilesystem& started) {
        return started.lookup(DriveFilesystem::rootInode, "docs").value.inode;
    };
    const std::vector<Row> rows = {
        {"making a folder", [](DriveFilesystem& started, const std::string& n) {
             return started.mkdir(DriveFilesystem::rootInode, "made" + n).error;
         }},
        {"creating a file", [](DriveFilesystem& started, const std::string& n) {
             auto created = started.create(DriveFilesystem::rootInode, "made" + n, O_WRONLY);
             return created.ok() ? started.release(created.value.handle) : created.error;
         }},
        {"removing a file", [](DriveFilesystem& started, const std::string& n) {
             return started.unlink(DriveFilesystem::rootInode, "file" + n);
         }},
        {"removing a folder", [](DriveFilesystem& started, const std::string& n) {
             return started.rmdir(DriveFilesystem::rootInode, "folder" + n);
         }},
        {"renaming a file in the root", [](DriveFilesystem& started, const std::string& n) {
             return started.rename(DriveFilesystem::rootInode, "file" + n, DriveFilesystem::rootInode, "renamed" + n,
                                   false);
         }},
        {"moving a file out of the root", [&](DriveFilesystem& started, const std::string& n) {
             return started.rename(DriveFilesystem::rootInode, "file" + n, docsOf(started), "file" + n, false);
         }},
        {"moving a file into the root", [&](DriveFilesystem& started, const std::string& n) {
             return started.rename(docsOf(started), "inner" + n, DriveFilesystem::rootInode, "inner" + n, false);
         }},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string n = " " + std::to_string(++round);
        drive->addFile(rootId, "file" + n, "f");
        drive->addFolder(rootId, "folder" + n);
        drive->addFile(docs, "inner" + n, "i");
        drive->setRootCapabilities(ItemCapabilities::allowsReading);
        auto made = rowDrive(row.label);
        DriveFilesystem started(drive, clock, made.files, made.options);
        EXPECT_EQ(started.start(), EIO);
        // Listed while the root is refused, as the kernel looks up before it
        // changes.
        ASSERT_TRUE(started.readdir(DriveFilesystem::rootInode).ok());
        ASSERT_TRUE(started.readdir(docsOf(started)).ok());
        // Refused while the stand-in is all the extension answers.
        drive->clearCalls();
        EXPECT_EQ(row.change(started, n), EROFS);
        EXPECT_EQ(drive->callCount("item"), 1u);
        // Let through by the first real answer.
        drive->setRootCapabilities(127);
        drive->clearCalls();
        EXPECT_EQ(row.change(started, n), 0);
        EXPECT_EQ(drive->callCount("item"), 1u);
        ASSERT_TRUE(settledIn(started));
    }
}

TEST_F(DriveFilesystemTest, AWorkingSetSignalAppliesTheChangesSinceTheCachedAnchor) {
    ASSERT_EQ(fs->start(), 0);
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    const auto bInode = inodeOf(docsInode, "b.txt");
    const auto aInode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    drive->clearCalls();
    drive->setChangeBatchSize(1);
    drive->remoteRename(b, "c.txt");
    drive->remoteDelete(a);
    auto signalled = fs->signalWorkingSet();
    ASSERT_TRUE(signalled.ok()) << signalled.error;
    EXPECT_EQ(drive->calls(), (std::vector<std::string>{"enumerator " + std::string(FileProviderItemIdentifier::workingSet),
                                                        "changes a0", "changes a1"}));
    const std::vector<KernelInvalidation> expected = {
        {docsInode, "b.txt", bInode},
        {docsInode, "c.txt", bInode},
        {DriveFilesystem::rootInode, "a.txt", aInode},
    };
    EXPECT_EQ(signalled.value, expected);
    EXPECT_EQ(fs->lookup(docsInode, "c.txt").value.inode, bInode);
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "a.txt").error, ENOENT);
    // The next signal starts at the anchor reached.
    drive->clearCalls();
    ASSERT_TRUE(fs->signalWorkingSet().ok());
    EXPECT_EQ(drive->calls().at(1), "changes a2");
}

TEST_F(DriveFilesystemTest, AnExpiredAnchorListsTheWorkingSetAgainToItsLastPage) {
    ASSERT_EQ(fs->start(), 0);
    const auto aInode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    drive->silentDelete(a);
    drive->remoteRename(readOnlyFile, "thawed.txt");
    drive->expireAnchors(true);
    drive->setPageSize(2);
    drive->clearCalls();
    auto signalled = fs->signalWorkingSet();
    ASSERT_TRUE(signalled.ok()) << signalled.error;
    const std::string workingSet{FileProviderItemIdentifier::workingSet};
    const auto calls = drive->calls();
    EXPECT_EQ(calls.at(1), "changes a0");
    // Four items left, two to a page.
    EXPECT_EQ(calls.back(), "list " + workingSet + " p2");
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "a.txt").error, ENOENT);
    EXPECT_TRUE(fs->lookup(DriveFilesystem::rootInode, "thawed.txt").ok());
    EXPECT_NE(std::find(signalled.value.begin(), signalled.value.end(),
                        KernelInvalidation{DriveFilesystem::rootInode, "a.txt", aInode}),
              signalled.value.end());
    // The anchor is fresh again.
    drive->expireAnchors(false);
    drive->clearCalls();
    ASSERT_TRUE(fs->signalWorkingSet().ok());
    EXPECT_EQ(drive->calls().at(1), "changes a1");
}

TEST_F(DriveFilesystemTest, ARenameKeepsTheMaterialisedContentWithoutAnotherFetch) {
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    EXPECT_EQ(readWhole(inode), "alpha");
    ASSERT_EQ(fs->rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "renamed.txt"), 0);
    EXPECT_EQ(readWhole(inode), "alpha");
    EXPECT_EQ(drive->callCount("fetch"), 1u);
}

// A folder's listing that finishes after another listing of it was applied
// is dropped: a file sent in between is not mistaken for a stale entry.
TEST_F(DriveFilesystemTest, AListingOvertakenByAnotherKeepsWhatWasSentMeanwhile) {
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    drive->holdNext("list", std::chrono::milliseconds(0));
    std::thread slow([&] { EXPECT_TRUE(fs->readdir(docsInode).ok()); });
    for (int tries = 0; !drive->hasHeld() && tries < 10'000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(drive->hasHeld());
    ASSERT_TRUE(fs->readdir(docsInode).ok());
    auto created = fs->create(docsInode, "new.txt", O_WRONLY | O_CREAT);
    ASSERT_TRUE(created.ok()) << created.error;
    ASSERT_TRUE(fs->write(created.value.handle, 0, "fresh").ok());
    ASSERT_EQ(fs->release(created.value.handle), 0);
    settled();
    drive->answerHeld();
    slow.join();
    EXPECT_TRUE(fs->lookup(docsInode, "new.txt").ok());
    EXPECT_TRUE(fs->lookup(docsInode, "b.txt").ok());
}

}  // namespace
