// A create refused: a node made here that the user renames or moves goes
// again from where it is; what the user moved into a folder refused stays
// where they put it until the folder goes; and the listing that follows a
// refusal records only what it looks for. (The removal of a folder an item
// moved into such a folder left: FolderRemovalWaitTests.cpp.)

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "PlatformFileProviderFuseTests/DriveFilesystem/DriveFilesystemTesting.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

// An item of the extension's that the user moves into a folder made here
// and then writes stays where the user put it while the folder's create is
// refused as a conflict: while the folder is listed again after the
// refusal, its move and content wait (pending, nothing sent); when the
// listing finds nothing at the name, its move fails, its content still goes,
// and neither that answer, a listing nor a host started again on the
// journal puts it back where the extension keeps it. Once the extension's
// folder is listed, it goes with the folder as "photos 2" has it, with the
// bytes the user wrote, sent once.
TEST_F(DriveFilesystemTest, AnItemMovedIntoAFolderRefusedAsAConflictStaysWhereTheUserPutIt) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    enum class Found { byTheListingHeld, onlyLater };
    struct Row {
        const char* label;
        Found found;
    };
    const std::vector<Row> rows = {
        {"found by the listing that follows the refusal, held while the user writes", Found::byTheListingHeld},
        {"made after that listing, found by a later one", Found::onlyLater}};
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("kept-place-" + std::to_string(++round)), clock);
        const auto moved = extension->addFile(rootId, "moved.txt", "moved");
        auto drive = rowDrive("kept-place-" + std::to_string(round));
        std::uint64_t mine = 0;
        std::uint64_t file = 0;
        std::string theirs;
        const auto write = [](DriveFilesystem& host, std::uint64_t inode, const char* bytes) {
            auto opened = host.open(inode, O_WRONLY | O_TRUNC);
            ASSERT_TRUE(opened.ok()) << opened.error;
            ASSERT_TRUE(host.write(opened.value.handle, 0, bytes).ok());
            ASSERT_EQ(host.release(opened.value.handle), 0);
        };
        const auto inTheFolder = [&](DriveFilesystem& host) {
            EXPECT_EQ(host.lookup(mine, "moved.txt").value.inode, file);
            EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "moved.txt").error, ENOENT);
            EXPECT_EQ(readWholeIn(host, file), "edited");
        };
        {
            DriveFilesystem host(extension, clock, drive.files, drive.options);
            ASSERT_EQ(host.start(), 0);
            if (row.found == Found::byTheListingHeld) {
                // Made on another machine, not yet listed here.
                theirs = extension->addFolder(rootId, "photos");
                extension->remoteRename(theirs, "photos");
            }
            extension->failNext("create", conflict);
            extension->holdNext("create", std::chrono::milliseconds(0));
            const auto made = host.mkdir(DriveFilesystem::rootInode, "photos");
            ASSERT_TRUE(made.ok()) << made.error;
            mine = made.value.inode;
            file = host.lookup(DriveFilesystem::rootInode, "moved.txt").value.inode;
            ASSERT_EQ(host.rename(DriveFilesystem::rootInode, "moved.txt", mine, "moved.txt"), 0);
            ASSERT_TRUE(extension->waitForHeld());
            if (row.found == Found::byTheListingHeld) {
                extension->holdNext("list", std::chrono::milliseconds(0));
                extension->answerHeld();
                ASSERT_TRUE(extension->waitForHeld());
                ASSERT_NO_FATAL_FAILURE(write(host, file, "edited"));
                EXPECT_EQ(host.getxattr(file, DriveFilesystem::uploadStateAttribute).value, "pending");
                ASSERT_NO_FATAL_FAILURE(inTheFolder(host));
                EXPECT_EQ(extension->callCount("modify " + moved + " "), 0u);
                extension->answerHeld();
                ASSERT_TRUE(settledIn(host));
            } else {
                extension->answerHeld();
                ASSERT_TRUE(settledIn(host));
                EXPECT_EQ(host.getxattr(file, DriveFilesystem::uploadStateAttribute).value,
                          "failed: its folder was not created");
                // Its content goes on its own and is taken where the
                // extension keeps it; the answer leaves it here.
                ASSERT_NO_FATAL_FAILURE(write(host, file, "edited"));
                ASSERT_TRUE(settledIn(host));
                EXPECT_EQ(extension->bytesOf(moved), "edited");
                EXPECT_EQ(host.getxattr(file, DriveFilesystem::uploadStateAttribute).value,
                          "failed: its folder was not created");
                ASSERT_NO_FATAL_FAILURE(inTheFolder(host));
                // A new listing of the working set (the feed's anchor
                // expired) has it where the extension keeps it.
                extension->expireAnchors(true);
                ASSERT_TRUE(host.signalWorkingSet().ok());
                extension->expireAnchors(false);
                ASSERT_TRUE(settledIn(host));
                ASSERT_NO_FATAL_FAILURE(inTheFolder(host));
            }
        }
        if (row.found == Found::onlyLater) {
            {
                DriveFilesystem again(extension, clock, drive.files, drive.options);
                ASSERT_EQ(again.start(), 0);
                ASSERT_TRUE(settledIn(again));
                ASSERT_NO_FATAL_FAILURE(inTheFolder(again));
            }
            theirs = extension->addFolder(rootId, "photos");
            extension->remoteRename(theirs, "photos");
        }
        DriveFilesystem host(extension, clock, drive.files, drive.options);
        ASSERT_EQ(host.start(), 0);
        ASSERT_TRUE(host.signalWorkingSet().ok());
        ASSERT_TRUE(settledIn(host));
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "photos 2").value.inode, mine);
        EXPECT_EQ(host.lookup(mine, "moved.txt").value.inode, file);
        EXPECT_EQ(host.getxattr(file, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(host.queuedChanges(), 0u);
        const auto sent = extension->find(rootId, "photos 2");
        ASSERT_TRUE(sent);
        EXPECT_EQ(extension->find(*sent, "moved.txt"), moved);
        EXPECT_EQ(extension->bytesOf(moved), "edited");
        EXPECT_EQ(contentSendsOf(*extension, moved), 1u);
        EXPECT_EQ(extension->find(rootId, "photos"), theirs);
        EXPECT_FALSE(extension->find(theirs, "moved.txt"));
    }
}

// A file or folder made here whose create was refused, with nothing of the
// extension's at its name, goes again once the user renames it, under its
// new name: a folder with what was made and moved into it. So does a file
// made in such a folder once the user moves it out to a folder the
// extension has.
TEST_F(DriveFilesystemTest, ANodeMadeHereRefusedAndThenRenamedGoesAgainUnderItsNewName) {
    const auto refusals = {ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken."),
                           ExtensionError::fileProvider(-1000, "not allowed here")};
    enum class Made { folder, file, fileInTheFolder };
    int round = 0;
    for (const auto kind : {Made::folder, Made::file, Made::fileInTheFolder}) {
        const bool isFolder = kind == Made::folder;
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(std::string(isFolder                     ? "a folder"
                                     : kind == Made::file ? "a file"
                                                          : "a file made in the folder, moved out") +
                         ", refused with " + refusal.localizedDescription().value_or(""));
            auto extension = std::make_shared<FakeDriveExtension>(folder / ("renamed-" + std::to_string(++round)), clock);
            const auto moved = extension->addFile(rootId, "moved.txt", "moved");
            DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
            ASSERT_EQ(host.start(), 0);
            extension->failNext("create", refusal);
            std::uint64_t mine = 0;
            std::uint64_t inner = 0;
            std::uint64_t movedIn = 0;
            std::uint64_t from = DriveFilesystem::rootInode;
            std::string fromName = "photos";
            if (kind == Made::file) {
                mine = writtenIn(host, DriveFilesystem::rootInode, "photos", "mine");
            } else {
                const auto made = host.mkdir(DriveFilesystem::rootInode, "photos");
                ASSERT_TRUE(made.ok()) << made.error;
                inner = writtenIn(host, made.value.inode, "new.txt", "mine");
                movedIn = host.lookup(DriveFilesystem::rootInode, "moved.txt").value.inode;
                ASSERT_EQ(host.rename(DriveFilesystem::rootInode, "moved.txt", made.value.inode, "moved.txt"), 0);
                mine = isFolder ? made.value.inode : inner;
                if (!isFolder) {
                    from = made.value.inode;
                    fromName = "new.txt";
                }
            }
            ASSERT_TRUE(settledIn(host));
            EXPECT_NE(host.getxattr(mine, DriveFilesystem::uploadStateAttribute).value.find("failed: "),
                      std::string::npos);
            ASSERT_EQ(host.rename(from, fromName, DriveFilesystem::rootInode, "mine"), 0);
            ASSERT_TRUE(settledIn(host));
            EXPECT_EQ(host.getxattr(mine, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(host.queuedChanges(), 0u);
            const auto sent = extension->find(rootId, "mine");
            ASSERT_TRUE(sent);
            EXPECT_FALSE(extension->find(rootId, "photos"));
            EXPECT_EQ(extension->createsAt(rootId, "mine"), 1u);
            EXPECT_EQ(extension->callCount("create "), 2u + (isFolder ? 1u : 0u));
            if (isFolder) {
                for (const auto inode : {inner, movedIn}) {
                    EXPECT_EQ(host.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "uploaded") << inode;
                }
                const auto file = extension->find(*sent, "new.txt");
                ASSERT_TRUE(file);
                EXPECT_EQ(extension->bytesOf(*file), "mine");
                EXPECT_EQ(extension->find(*sent, "moved.txt"), moved);
            } else {
                EXPECT_EQ(extension->bytesOf(*sent), "mine");
            }
        }
    }
}

// A file or folder made here that the user renames while its create is out
// goes again under its new name once that create is refused (the rename
// could not go: the node was not created), whatever the refusal: a folder
// with what was made in it.
TEST_F(DriveFilesystemTest, ANodeMadeHereRenamedWhileItsCreateIsOutGoesAgainUnderItsNewNameWhenRefused) {
    const auto refusals = {ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken."),
                           ExtensionError::fileProvider(-1000, "not allowed here")};
    int round = 0;
    const auto renamedWhileOut = [&](bool isFolder, const ExtensionError& refusal) {
        auto extension =
            std::make_shared<FakeDriveExtension>(folder / ("renamed-out-" + std::to_string(++round)), clock);
        DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
        ASSERT_EQ(host.start(), 0);
        extension->failNext("create", refusal);
        extension->holdNext("create", std::chrono::milliseconds(0));
        std::uint64_t mine = 0;
        std::uint64_t inner = 0;
        if (isFolder) {
            const auto made = host.mkdir(DriveFilesystem::rootInode, "photos");
            ASSERT_TRUE(made.ok()) << made.error;
            mine = made.value.inode;
            inner = writtenIn(host, mine, "new.txt", "inner");
        } else {
            mine = writtenIn(host, DriveFilesystem::rootInode, "photos", "mine");
        }
        ASSERT_TRUE(extension->waitForHeld());
        ASSERT_EQ(host.rename(DriveFilesystem::rootInode, "photos", DriveFilesystem::rootInode, "mine"), 0);
        extension->answerHeld();
        ASSERT_TRUE(settledIn(host));
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "mine").value.inode, mine);
        EXPECT_EQ(host.getxattr(mine, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(host.queuedChanges(), 0u);
        const auto sent = extension->find(rootId, "mine");
        ASSERT_TRUE(sent);
        EXPECT_FALSE(extension->find(rootId, "photos"));
        EXPECT_EQ(extension->createsAt(rootId, "mine"), 1u);
        if (isFolder) {
            EXPECT_EQ(host.getxattr(inner, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            const auto file = extension->find(*sent, "new.txt");
            ASSERT_TRUE(file);
            EXPECT_EQ(extension->bytesOf(*file), "inner");
        } else {
            EXPECT_EQ(extension->bytesOf(*sent), "mine");
        }
    };
    for (const bool isFolder : {true, false}) {
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(std::string(isFolder ? "a folder" : "a file") + ", refused with " +
                         refusal.localizedDescription().value_or(""));
            renamedWhileOut(isFolder, refusal);
        }
    }
}

// An item of the extension's moved into a folder made here whose create is
// refused as a conflict, and a file made here at the name the item left
// ("mv report.txt photos/; echo > report.txt"): the extension keeps the
// item at that name until the folder goes again as "photos 2" with it, so
// the file's create is refused as a conflict too, and goes again behind the
// item's move. The extension's folder is found by the listing that follows
// the refusal, or made after it and found by a later one. Each ends where
// the user put it, with its bytes.
TEST_F(DriveFilesystemTest, AFileMadeAtTheNameAnItemMovedIntoARefusedFolderLeftGoesOnceThatItemMoves) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    int round = 0;
    const auto madeWhereItWas = [&](bool foundAtOnce) {
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("freed-" + std::to_string(++round)), clock);
        const auto moved = extension->addFile(rootId, "moved.txt", "moved");
        DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
        ASSERT_EQ(host.start(), 0);
        std::string theirs;
        // Made on another machine, not yet listed here.
        if (foundAtOnce) theirs = extension->addFolder(rootId, "photos");
        extension->failNext("create", conflict);
        extension->holdNext("create", std::chrono::milliseconds(0));
        const auto mine = host.mkdir(DriveFilesystem::rootInode, "photos");
        ASSERT_TRUE(mine.ok()) << mine.error;
        const auto item = host.lookup(DriveFilesystem::rootInode, "moved.txt").value.inode;
        ASSERT_EQ(host.rename(DriveFilesystem::rootInode, "moved.txt", mine.value.inode, "moved.txt"), 0);
        auto made = host.create(DriveFilesystem::rootInode, "moved.txt", O_WRONLY);
        ASSERT_TRUE(made.ok()) << made.error;
        const auto file = made.value.attributes.inode;
        ASSERT_TRUE(host.write(made.value.handle, 0, "fresh").ok());
        ASSERT_EQ(host.release(made.value.handle), 0);
        ASSERT_TRUE(extension->waitForHeld());
        extension->answerHeld();
        ASSERT_TRUE(settledIn(host));
        if (!foundAtOnce) {
            theirs = extension->addFolder(rootId, "photos");
            extension->remoteRename(theirs, "photos");
            ASSERT_TRUE(host.signalWorkingSet().ok());
            ASSERT_TRUE(settledIn(host));
        }
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "photos 2").value.inode, mine.value.inode);
        EXPECT_EQ(host.lookup(mine.value.inode, "moved.txt").value.inode, item);
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "moved.txt").value.inode, file);
        for (const auto inode : {mine.value.inode, item, file}) {
            EXPECT_EQ(host.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "uploaded") << inode;
        }
        EXPECT_EQ(host.queuedChanges(), 0u);
        EXPECT_EQ(extension->find(rootId, "photos"), theirs);
        const auto sent = extension->find(rootId, "photos 2");
        ASSERT_TRUE(sent);
        EXPECT_EQ(extension->find(*sent, "moved.txt"), moved);
        EXPECT_EQ(extension->bytesOf(moved), "moved");
        const auto fresh = extension->find(rootId, "moved.txt");
        ASSERT_TRUE(fresh);
        EXPECT_NE(*fresh, moved);
        EXPECT_EQ(extension->bytesOf(*fresh), "fresh");
        EXPECT_FALSE(extension->find(rootId, "moved.txt 2"));
    };
    for (const bool foundAtOnce : {true, false}) {
        SCOPED_TRACE(foundAtOnce ? "the extension's folder found by the listing that follows the refusal"
                                 : "the extension's folder made after that listing, found by a later one");
        madeWhereItWas(foundAtOnce);
    }
}

// An item of the extension's that the user moved into a folder made here
// (its create refused), in a folder of the extension's that is then removed
// elsewhere, is no longer in the drive's tree with that folder: the next
// answer or listing of it puts it back where the extension keeps it, with
// what the extension has, rather than leaving it out of sight. Moved into
// the folder made here, or into a folder made in that one; told of by a
// change in the feed, or by the working set listed again.
TEST_F(DriveFilesystemTest, AnItemMovedIntoAFolderMadeHereWhoseFolderIsRemovedElsewhereComesBackWhereTheExtensionKeepsIt) {
    struct Row {
        const char* label;
        bool deeper;
        bool listed;
    };
    const std::vector<Row> rows = {{"in the folder made here, a change in the feed", false, false},
                                   {"in the folder made here, the working set listed again", false, true},
                                   {"in a folder made in that one, a change in the feed", true, false}};
    int round = 0;
    const auto removedAbove = [&](const Row& row) {
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("above-" + std::to_string(++round)), clock);
        const auto trips = extension->addFolder(rootId, "trips");
        const auto moved = extension->addFile(rootId, "moved.txt", "moved");
        DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
        ASSERT_EQ(host.start(), 0);
        const auto tripsHere = host.lookup(DriveFilesystem::rootInode, "trips").value.inode;
        const auto item = host.lookup(DriveFilesystem::rootInode, "moved.txt").value.inode;
        extension->failNext("create", ExtensionError::fileProvider(-1000, "not allowed here"));
        const auto mine = host.mkdir(tripsHere, "photos");
        ASSERT_TRUE(mine.ok()) << mine.error;
        auto into = mine.value.inode;
        if (row.deeper) {
            const auto sub = host.mkdir(into, "sub");
            ASSERT_TRUE(sub.ok()) << sub.error;
            into = sub.value.inode;
        }
        ASSERT_EQ(host.rename(DriveFilesystem::rootInode, "moved.txt", into, "moved.txt"), 0);
        ASSERT_TRUE(settledIn(host));
        EXPECT_EQ(host.lookup(into, "moved.txt").value.inode, item);
        extension->remoteDelete(trips);
        ASSERT_TRUE(host.signalWorkingSet().ok());
        ASSERT_TRUE(settledIn(host));
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "trips").error, ENOENT);
        extension->remoteWrite(moved, "changed");
        if (row.listed) extension->expireAnchors(true);
        ASSERT_TRUE(host.signalWorkingSet().ok());
        extension->expireAnchors(false);
        ASSERT_TRUE(settledIn(host));
        const auto back = host.lookup(DriveFilesystem::rootInode, "moved.txt");
        ASSERT_TRUE(back.ok()) << back.error;
        EXPECT_EQ(back.value.inode, item);
        EXPECT_EQ(readWholeIn(host, item), "changed");
        // The user's move into the folder did not go, and says so.
        EXPECT_EQ(host.getxattr(item, DriveFilesystem::uploadStateAttribute).value,
                  "failed: its folder was not created");
        EXPECT_EQ(host.queuedChanges(), 0u);
        EXPECT_EQ(extension->find(rootId, "moved.txt"), moved);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        removedAbove(row);
    }
}

// The listing that follows a create refused as a conflict finds the item
// that holds the name and moves the node made here on; what the change
// feed told of other items of the folder while that listing was out (one
// removed, one renamed elsewhere) is newer than the listing and stays: no
// item removed comes back, no item renamed goes back to its old name.
TEST_F(DriveFilesystemTest, TheListingAfterARefusedCreateLeavesWhatTheFeedToldSinceAsItIs) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    auto extension = std::make_shared<FakeDriveExtension>(folder / "told-since", clock);
    const auto gone = extension->addFile(rootId, "gone.txt", "gone");
    const auto renamed = extension->addFile(rootId, "old.txt", "old");
    // One page: the listing sees the folder as it was when it began.
    extension->setPageSize(100);
    DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
    ASSERT_EQ(host.start(), 0);
    const auto renamedHere = host.lookup(DriveFilesystem::rootInode, "old.txt").value.inode;
    // Made on another machine, not yet listed here.
    const auto theirs = extension->addFolder(rootId, "photos");
    extension->failNext("create", conflict);
    extension->holdNext("list", std::chrono::milliseconds(0));
    const auto mine = host.mkdir(DriveFilesystem::rootInode, "photos");
    ASSERT_TRUE(mine.ok()) << mine.error;
    ASSERT_TRUE(extension->waitForHeld());
    extension->remoteDelete(gone);
    extension->remoteRename(renamed, "new.txt");
    ASSERT_TRUE(host.signalWorkingSet().ok());
    extension->answerHeld();
    ASSERT_TRUE(settledIn(host));
    EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "gone.txt").error, ENOENT);
    EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "old.txt").error, ENOENT);
    EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "new.txt").value.inode, renamedHere);
    EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "photos 2").value.inode, mine.value.inode);
    EXPECT_EQ(host.getxattr(mine.value.inode, DriveFilesystem::uploadStateAttribute).value, "uploaded");
    EXPECT_EQ(extension->find(rootId, "photos"), theirs);
    EXPECT_TRUE(extension->find(rootId, "photos 2"));
}

// A folder made here whose create is refused as a conflict, the folder of
// the extension's at its name told of by the feed while the create was out
// (and so taken for the create's own, not kept): the listing that follows
// the refusal is the one that can find it. When that listing fails (the
// worker went away), what waits for it keeps waiting: a file made in it, an
// item moved in from a folder the user then removed, and that removal behind
// the move (sent now, the extension would refuse it, the folder holding the
// item still, and the folder come back). The folder is listed again once
// the worker signals: it moves on to "photos 2" with what it holds, and the
// emptied folder goes.
TEST_F(DriveFilesystemTest, AFolderRefusedWhoseListingFailedIsListedAgainAtTheNextSignal) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    auto extension = std::make_shared<FakeDriveExtension>(folder / "listed-later", clock);
    const auto album = extension->addFolder(rootId, "album");
    const auto moved = extension->addFile(album, "moved.txt", "moved");
    DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
    ASSERT_EQ(host.start(), 0);
    const auto albumHere = host.lookup(DriveFilesystem::rootInode, "album").value.inode;
    const auto movedHere = host.lookup(albumHere, "moved.txt").value.inode;
    // Made on another machine: in the change log, not yet listed.
    const auto theirs = extension->addFolder(rootId, "photos");
    extension->remoteRename(theirs, "photos");
    extension->failNext("create", conflict);
    extension->holdNext("create", std::chrono::milliseconds(0));
    const auto mine = host.mkdir(DriveFilesystem::rootInode, "photos");
    ASSERT_TRUE(mine.ok()) << mine.error;
    auto file = host.create(mine.value.inode, "new.txt", O_WRONLY);
    ASSERT_TRUE(file.ok()) << file.error;
    ASSERT_TRUE(host.write(file.value.handle, 0, "mine").ok());
    ASSERT_EQ(host.release(file.value.handle), 0);
    const auto inner = file.value.attributes.inode;
    ASSERT_EQ(host.rename(albumHere, "moved.txt", mine.value.inode, "moved.txt"), 0);
    ASSERT_EQ(host.rmdir(DriveFilesystem::rootInode, "album"), 0);
    ASSERT_TRUE(extension->waitForHeld());
    ASSERT_TRUE(host.signalWorkingSet().ok());
    extension->failNext("list", ExtensionError::fileProvider(ExtensionError::Code::serverUnreachable));
    extension->answerHeld();
    ASSERT_TRUE(settledIn(host));
    EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "photos").value.inode, mine.value.inode);
    for (const auto inode : {inner, movedHere}) {
        EXPECT_EQ(host.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "pending") << inode;
    }
    EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "album").error, ENOENT);
    EXPECT_EQ(extension->callCount("delete "), 0u);
    ASSERT_TRUE(host.signalWorkingSet().ok());
    ASSERT_TRUE(settledIn(host));
    EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "photos 2").value.inode, mine.value.inode);
    EXPECT_NE(host.lookup(DriveFilesystem::rootInode, "photos").value.inode, mine.value.inode);
    EXPECT_EQ(host.lookup(mine.value.inode, "moved.txt").value.inode, movedHere);
    EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "album").error, ENOENT);
    for (const auto inode : {mine.value.inode, inner, movedHere}) {
        EXPECT_EQ(host.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "uploaded") << inode;
    }
    EXPECT_EQ(host.queuedChanges(), 0u);
    EXPECT_EQ(extension->find(rootId, "photos"), theirs);
    const auto sent = extension->find(rootId, "photos 2");
    ASSERT_TRUE(sent);
    const auto made = extension->find(*sent, "new.txt");
    ASSERT_TRUE(made);
    EXPECT_EQ(extension->bytesOf(*made), "mine");
    EXPECT_EQ(extension->find(*sent, "moved.txt"), moved);
    EXPECT_FALSE(extension->itemOf(album));
}

}  // namespace
