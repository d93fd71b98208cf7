// A create that may have reached the extension before its answer was lost
// (the host ended while it was out) goes again where it went, so that the
// check of its refusal finds what arrived; what the user did since follows.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// Starts the host with the working set's listing held, so that what the user
// does meanwhile comes before anything the journal kept goes again, then lets
// the start go on; whether it started.
bool startedWhileTheWorkingSetWasHeld(FakeDriveExtension& extension, DriveFilesystem& host,
                                      const std::function<void()>& meanwhile) {
    extension.holdNext("list", std::chrono::milliseconds(0));
    int started = -1;
    std::thread starting([&] { started = host.start(); });
    const bool held = extension.waitForHeld();
    if (held) meanwhile();
    extension.answerHeld();
    starting.join();
    return held && started == 0;
}

// A file or folder made here whose create arrived at the extension as the
// host ended, unanswered, is renamed or moved by the user in the host started
// again before that create goes again: the extension ends with one item, at
// the new place, the one that arrived; nothing stays at the old place.
TEST_F(DriveFilesystemTest, ANodeMovedBeforeItsUnansweredCreateGoesAgainEndsOnceAtItsNewPlace) {
    struct Row {
        const char* label;
        bool isFolder;
        // Into the folder "box" of the extension's, or renamed in place.
        bool intoTheFolder;
    };
    const std::vector<Row> rows = {{"a file renamed", false, false},
                                   {"a file moved into a folder", false, true},
                                   {"a folder renamed", true, false},
                                   {"a folder moved into a folder", true, true}};
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string label = "unanswered-" + std::to_string(++round);
        auto extension = std::make_shared<FakeDriveExtension>(folder / label, clock);
        const auto box = extension->addFolder(rootId, "box");
        const auto drive = rowDrive(label);
        std::uint64_t made = 0;
        {
            DriveFilesystem host(extension, clock, drive.files, drive.options);
            ASSERT_EQ(host.start(), 0);
            ASSERT_TRUE(settledIn(host));
            // It arrives; the host ends before the answer.
            extension->holdNext("create", std::chrono::milliseconds(0));
            if (row.isFolder) {
                const auto folder = host.mkdir(DriveFilesystem::rootInode, "draft");
                ASSERT_TRUE(folder.ok()) << folder.error;
                made = folder.value.inode;
            } else {
                made = writtenIn(host, DriveFilesystem::rootInode, "draft", "mine");
            }
            ASSERT_TRUE(extension->waitForHeld());
        }
        // The answer comes when no host hears it.
        extension->answerHeld();
        ASSERT_TRUE(extension->find(rootId, "draft"));
        DriveFilesystem again(extension, clock, drive.files, drive.options);
        std::uint64_t to = DriveFilesystem::rootInode;
        ASSERT_TRUE(startedWhileTheWorkingSetWasHeld(*extension, again, [&] {
            if (row.intoTheFolder) to = again.lookup(DriveFilesystem::rootInode, "box").value.inode;
            EXPECT_EQ(again.rename(DriveFilesystem::rootInode, "draft", to, "final"), 0);
        }));
        ASSERT_TRUE(settledIn(again));
        EXPECT_EQ(again.lookup(to, "final").value.inode, made);
        EXPECT_EQ(again.getxattr(made, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(again.queuedChanges(), 0u);
        EXPECT_FALSE(extension->find(rootId, "draft"));
        const auto sent = extension->find(row.intoTheFolder ? box : rootId, "final");
        ASSERT_TRUE(sent);
        if (!row.isFolder) {
            EXPECT_EQ(extension->bytesOf(*sent), "mine");
        }
        EXPECT_EQ(extension->callCount("create "), 2u);
    }
}

// The same, when what the host that ended sent never arrived and the create
// that goes again where it went is refused there: by an item made elsewhere
// at that name meanwhile (a conflict the check finds is not the node's), or
// for good. The refusal is of the place the user left: the node goes again
// from where it is now, and the item of the extension's at the old name is
// left as it is.
TEST_F(DriveFilesystemTest, ANodeMovedBeforeItsUnansweredCreateIsRefusedThereGoesAgainFromItsNewPlace) {
    enum class Refused { byAFileMadeElsewhere, forGood };
    struct Row {
        const char* label;
        bool isFolder;
        bool intoTheFolder;
        Refused refused;
    };
    const std::vector<Row> rows = {{"a file renamed, a file made elsewhere at its old name", false, false,
                                    Refused::byAFileMadeElsewhere},
                                   {"a file moved into a folder, refused for good at its old place", false, true,
                                    Refused::forGood},
                                   {"a folder renamed, a file made elsewhere at its old name", true, false,
                                    Refused::byAFileMadeElsewhere},
                                   {"a folder moved into a folder, refused for good at its old place", true, true,
                                    Refused::forGood}};
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string label = "not-arrived-" + std::to_string(++round);
        auto extension = std::make_shared<FakeDriveExtension>(folder / label, clock);
        const auto box = extension->addFolder(rootId, "box");
        const auto drive = rowDrive(label);
        std::uint64_t made = 0;
        std::uint64_t inner = 0;
        {
            DriveFilesystem host(extension, clock, drive.files, drive.options);
            ASSERT_EQ(host.start(), 0);
            ASSERT_TRUE(settledIn(host));
            // It does not arrive, and the host ends before it hears so.
            extension->failNext("create", ExtensionError::fileProvider(-1004));
            extension->holdNext("create", std::chrono::milliseconds(0));
            if (row.isFolder) {
                const auto folder = host.mkdir(DriveFilesystem::rootInode, "draft");
                ASSERT_TRUE(folder.ok()) << folder.error;
                made = folder.value.inode;
                inner = writtenIn(host, made, "inner.txt", "mine");
            } else {
                made = writtenIn(host, DriveFilesystem::rootInode, "draft", "mine");
            }
            ASSERT_TRUE(extension->waitForHeld());
        }
        extension->answerHeld();
        ASSERT_FALSE(extension->find(rootId, "draft"));
        std::optional<std::string> theirs;
        if (row.refused == Refused::byAFileMadeElsewhere) {
            theirs = extension->addFile(rootId, "draft", "theirs");
        } else {
            extension->failNext("create", ExtensionError::fileProvider(-1000, "not allowed here"));
        }
        DriveFilesystem again(extension, clock, drive.files, drive.options);
        std::uint64_t to = DriveFilesystem::rootInode;
        ASSERT_TRUE(startedWhileTheWorkingSetWasHeld(*extension, again, [&] {
            if (row.intoTheFolder) to = again.lookup(DriveFilesystem::rootInode, "box").value.inode;
            EXPECT_EQ(again.rename(DriveFilesystem::rootInode, "draft", to, "final"), 0);
        }));
        ASSERT_TRUE(settledIn(again));
        EXPECT_EQ(again.lookup(to, "final").value.inode, made);
        EXPECT_EQ(again.getxattr(made, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(again.queuedChanges(), 0u);
        const auto sent = extension->find(row.intoTheFolder ? box : rootId, "final");
        EXPECT_TRUE(sent);
        if (!sent) continue;
        EXPECT_EQ(extension->createsAt(row.intoTheFolder ? box : rootId, "final"), 1u);
        if (row.isFolder) {
            EXPECT_EQ(again.getxattr(inner, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            const auto file = extension->find(*sent, "inner.txt");
            ASSERT_TRUE(file);
            EXPECT_EQ(extension->bytesOf(*file), "mine");
        } else {
            EXPECT_EQ(extension->bytesOf(*sent), "mine");
        }
        if (theirs) {
            EXPECT_EQ(extension->find(rootId, "draft"), theirs);
            EXPECT_EQ(extension->bytesOf(*theirs), "theirs");
        } else {
            EXPECT_FALSE(extension->find(rootId, "draft"));
        }
    }
}

// A file made here whose create arrived as the host ended, unanswered, is
// moved by the user into a folder made here whose create was refused, and
// the folder goes again (renamed, or moved into a folder): the file's create
// still goes where it went, and the file follows the folder's new create
// there; nothing stays at its old place.
TEST_F(DriveFilesystemTest, AFileWithAnUnansweredCreateMovedIntoARefusedFolderThatGoesAgainEndsOnceInIt) {
    for (const bool intoTheFolder : {false, true}) {
        SCOPED_TRACE(intoTheFolder ? "the folder moved into a folder" : "the folder renamed");
        const std::string label = std::string("into-refused-") + (intoTheFolder ? "moved" : "renamed");
        auto extension = std::make_shared<FakeDriveExtension>(folder / label, clock);
        const auto box = extension->addFolder(rootId, "box");
        const auto drive = rowDrive(label);
        std::uint64_t photos = 0;
        std::uint64_t made = 0;
        {
            DriveFilesystem host(extension, clock, drive.files, drive.options);
            ASSERT_EQ(host.start(), 0);
            ASSERT_TRUE(settledIn(host));
            extension->failNext("create", ExtensionError::fileProvider(-1000, "not allowed here"));
            const auto folder = host.mkdir(DriveFilesystem::rootInode, "photos");
            ASSERT_TRUE(folder.ok()) << folder.error;
            photos = folder.value.inode;
            ASSERT_TRUE(settledIn(host));
            ASSERT_NE(host.getxattr(photos, DriveFilesystem::uploadStateAttribute).value.find("failed: "),
                      std::string::npos);
            // It arrives; the host ends before the answer.
            extension->holdNext("create", std::chrono::milliseconds(0));
            made = writtenIn(host, DriveFilesystem::rootInode, "draft", "mine");
            ASSERT_TRUE(extension->waitForHeld());
        }
        extension->answerHeld();
        ASSERT_TRUE(extension->find(rootId, "draft"));
        DriveFilesystem again(extension, clock, drive.files, drive.options);
        ASSERT_TRUE(startedWhileTheWorkingSetWasHeld(*extension, again, [&] {
            EXPECT_EQ(again.rename(DriveFilesystem::rootInode, "draft", photos, "draft"), 0);
            const auto to = intoTheFolder ? again.lookup(DriveFilesystem::rootInode, "box").value.inode
                                          : DriveFilesystem::rootInode;
            EXPECT_EQ(again.rename(DriveFilesystem::rootInode, "photos", to, "album"), 0);
        }));
        ASSERT_TRUE(settledIn(again));
        EXPECT_EQ(again.getxattr(photos, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(again.getxattr(made, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(again.queuedChanges(), 0u);
        EXPECT_FALSE(extension->find(rootId, "draft"));
        const auto album = extension->find(intoTheFolder ? box : rootId, "album");
        EXPECT_TRUE(album);
        if (!album) continue;
        const auto sent = extension->find(*album, "draft");
        EXPECT_TRUE(sent);
        if (sent) {
            EXPECT_EQ(extension->bytesOf(*sent), "mine");
        }
        EXPECT_EQ(extension->createsAt(*album, "draft"), 0u);
    }
}

}  // namespace
