// A create refused: a node made here that the user renames or moves goes
// again from where it is; what the user moved into a folder refused stays
// where they put it until the folder goes; and the listing that follows a
// refusal records only what it looks for.

#include <fcntl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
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

// An item of the extension's moved out of a folder of the extension's into
// a folder made here whose create is refused as a conflict, the folder it
// left then removed by the user: the extension keeps the item in that
// folder until the folder made here goes again as "photos 2" with it, and
// does not remove a folder that holds an item, so the removal goes behind
// the item's move, as do those of removed folders the left one was in, and
// a folder made at the removed one's name goes behind its removal. The
// extension's "photos" is found by the listing that follows the refusal, or
// made only after it and found by a later one: until then the item's move
// waits, failed, and so does the removal. Nothing the user removed comes
// back, and each change goes once.
TEST_F(DriveFilesystemTest, AFolderAnItemLeftForARefusedFolderMadeHereIsRemovedOnlyOnceTheItemHasMoved) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    struct Row {
        const char* label;
        // Whether the item is in a folder of its own in "album", and
        // whether a folder is made at "album" once it is removed.
        bool nested;
        bool madeAgain;
    };
    const std::vector<Row> rows = {{"the folder it left removed", false, false},
                                   {"the folder it left and the one that folder is in removed", true, false},
                                   {"the folder it left removed, and one made at its name", false, true}};
    int round = 0;
    // When the extension's "photos" is found.
    enum class Found { byTheRefusalsListing, byALaterListing, byALaterListingAfterARestart };
    const auto leftAndRemoved = [&](const Row& row, Found found) {
        const bool listedLater = found != Found::byTheRefusalsListing;
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("left-" + std::to_string(++round)), clock);
        const auto album = extension->addFolder(rootId, "album");
        const auto inner = row.nested ? extension->addFolder(album, "inner") : album;
        const auto moved = extension->addFile(inner, "moved.txt", "moved");
        const auto drive = rowDrive("left-" + std::to_string(round));
        auto host = std::make_unique<DriveFilesystem>(extension, clock, drive.files, drive.options);
        ASSERT_EQ(host->start(), 0);
        // Made on another machine, not yet listed here.
        std::string theirs = listedLater ? std::string() : extension->addFolder(rootId, "photos");
        const auto albumHere = host->lookup(DriveFilesystem::rootInode, "album").value.inode;
        const auto innerHere = row.nested ? host->lookup(albumHere, "inner").value.inode : albumHere;
        const auto item = host->lookup(innerHere, "moved.txt").value.inode;
        extension->failNext("create", conflict);
        extension->holdNext("create", std::chrono::milliseconds(0));
        const auto mine = host->mkdir(DriveFilesystem::rootInode, "photos");
        ASSERT_TRUE(mine.ok()) << mine.error;
        ASSERT_EQ(host->rename(innerHere, "moved.txt", mine.value.inode, "moved.txt"), 0);
        if (row.nested) {
            ASSERT_EQ(host->rmdir(albumHere, "inner"), 0);
        }
        ASSERT_EQ(host->rmdir(DriveFilesystem::rootInode, "album"), 0);
        std::uint64_t madeAgain = 0;
        if (row.madeAgain) {
            const auto made = host->mkdir(DriveFilesystem::rootInode, "album");
            ASSERT_TRUE(made.ok()) << made.error;
            madeAgain = made.value.inode;
        }
        ASSERT_TRUE(extension->waitForHeld());
        extension->answerHeld();
        ASSERT_TRUE(settledIn(*host));
        if (listedLater) {
            // Nothing holds the name in the listing: the item stays where
            // the user put it, failed, and no removal has gone.
            EXPECT_EQ(host->lookup(mine.value.inode, "moved.txt").value.inode, item);
            EXPECT_NE(host->getxattr(item, DriveFilesystem::uploadStateAttribute).value.find("failed: "),
                      std::string::npos);
            EXPECT_EQ(host->lookup(DriveFilesystem::rootInode, "album").error == ENOENT, !row.madeAgain);
            EXPECT_EQ(extension->callCount("delete "), 0u);
            EXPECT_TRUE(extension->itemOf(album));
            if (found == Found::byALaterListingAfterARestart) {
                host.reset();
                host = std::make_unique<DriveFilesystem>(extension, clock, drive.files, drive.options);
                ASSERT_EQ(host->start(), 0);
                ASSERT_TRUE(settledIn(*host));
                EXPECT_EQ(extension->callCount("delete "), 0u);
                EXPECT_EQ(host->lookup(mine.value.inode, "moved.txt").value.inode, item);
                EXPECT_EQ(host->lookup(DriveFilesystem::rootInode, "album").error == ENOENT, !row.madeAgain);
            }
            theirs = extension->addFolder(rootId, "photos");
            extension->remoteRename(theirs, "photos");
            ASSERT_TRUE(host->signalWorkingSet().ok());
            ASSERT_TRUE(settledIn(*host));
        }
        EXPECT_EQ(host->lookup(mine.value.inode, "moved.txt").value.inode, item);
        EXPECT_EQ(host->getxattr(item, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(host->queuedChanges(), 0u);
        const auto sent = extension->find(rootId, "photos 2");
        ASSERT_TRUE(sent);
        EXPECT_EQ(extension->find(*sent, "moved.txt"), moved);
        EXPECT_EQ(extension->find(rootId, "photos"), theirs);
        EXPECT_FALSE(extension->itemOf(album));
        EXPECT_FALSE(extension->itemOf(inner));
        EXPECT_EQ(extension->callCount("delete "), row.nested ? 2u : 1u);
        if (row.madeAgain) {
            EXPECT_EQ(host->lookup(DriveFilesystem::rootInode, "album").value.inode, madeAgain);
            EXPECT_EQ(host->getxattr(madeAgain, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            const auto made = extension->find(rootId, "album");
            ASSERT_TRUE(made);
            EXPECT_NE(*made, album);
        } else {
            EXPECT_EQ(host->lookup(DriveFilesystem::rootInode, "album").error, ENOENT);
        }
    };
    const std::vector<std::pair<Found, const char*>> finds = {
        {Found::byTheRefusalsListing, ", found by the refusal's listing"},
        {Found::byALaterListing, ", found by a later listing"},
        {Found::byALaterListingAfterARestart, ", found by a later listing after a restart"}};
    for (const auto& [found, how] : finds) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.label) + how);
            leftAndRemoved(row, found);
        }
    }
}

// An item of the extension's moved out of a folder of the extension's into
// a folder made here whose create is refused for good, the folder it left
// then removed by the user: the item's move fails, and the removal waits
// (the extension keeps the item in that folder, and would refuse it) until
// the item's next change takes it out: moved to a folder the extension has,
// removed, removed with the refused folder, or sent with that folder once
// the user renames it. Nothing the user removed comes back.
TEST_F(DriveFilesystemTest, AFolderAnItemLeftForAFolderNotCreatedIsRemovedOnceThatItemGoesElsewhere) {
    const auto refusal = ExtensionError::fileProvider(-1000, "not allowed here");
    struct Row {
        const char* label;
        std::function<void(DriveFilesystem&, std::uint64_t photos)> act;
        // Whether the item is removed; else where it ends, by folder name
        // ("" for the top folder).
        bool removed;
        const char* endsIn;
    };
    const std::vector<Row> rows = {
        {"the item moved to the top folder",
         [](DriveFilesystem& host, std::uint64_t photos) {
             ASSERT_EQ(host.rename(photos, "moved.txt", DriveFilesystem::rootInode, "moved.txt"), 0);
         },
         false, ""},
        {"the item removed",
         [](DriveFilesystem& host, std::uint64_t photos) { ASSERT_EQ(host.unlink(photos, "moved.txt"), 0); }, true,
         nullptr},
        {"the refused folder removed with the item",
         [](DriveFilesystem& host, std::uint64_t photos) {
             ASSERT_EQ(host.unlink(photos, "moved.txt"), 0);
             ASSERT_EQ(host.rmdir(DriveFilesystem::rootInode, "photos"), 0);
         },
         true, nullptr},
        {"the refused folder renamed",
         [](DriveFilesystem& host, std::uint64_t) {
             ASSERT_EQ(host.rename(DriveFilesystem::rootInode, "photos", DriveFilesystem::rootInode, "mine"), 0);
         },
         false, "mine"},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("gone-" + std::to_string(++round)), clock);
        const auto album = extension->addFolder(rootId, "album");
        const auto moved = extension->addFile(album, "moved.txt", "moved");
        DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
        ASSERT_EQ(host.start(), 0);
        const auto albumHere = host.lookup(DriveFilesystem::rootInode, "album").value.inode;
        const auto item = host.lookup(albumHere, "moved.txt").value.inode;
        extension->failNext("create", refusal);
        const auto photos = host.mkdir(DriveFilesystem::rootInode, "photos");
        ASSERT_TRUE(photos.ok()) << photos.error;
        ASSERT_EQ(host.rename(albumHere, "moved.txt", photos.value.inode, "moved.txt"), 0);
        ASSERT_EQ(host.rmdir(DriveFilesystem::rootInode, "album"), 0);
        ASSERT_TRUE(settledIn(host));
        EXPECT_EQ(host.getxattr(item, DriveFilesystem::uploadStateAttribute).value,
                  "failed: its folder was not created");
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "album").error, ENOENT);
        EXPECT_EQ(extension->callCount("delete "), 0u);
        EXPECT_TRUE(extension->itemOf(album));

        row.act(host, photos.value.inode);
        ASSERT_TRUE(settledIn(host));
        EXPECT_EQ(host.queuedChanges(), 0u);
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "album").error, ENOENT);
        EXPECT_FALSE(extension->itemOf(album));
        EXPECT_EQ(extension->callCount("delete "), row.removed ? 2u : 1u);
        if (row.removed) {
            EXPECT_FALSE(extension->itemOf(moved));
        } else {
            const auto in = std::string(row.endsIn).empty() ? std::optional<std::string>(rootId)
                                                            : extension->find(rootId, row.endsIn);
            ASSERT_TRUE(in);
            EXPECT_EQ(extension->find(*in, "moved.txt"), moved);
            EXPECT_EQ(host.getxattr(item, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        }
    }
}

// A file of the extension's moved out of its folder, the move refused while
// the user goes on: removes the file at its new name, or moves it on into
// another folder of the extension's, then removes the folder it left. The
// refusal puts the file back where the extension keeps it, and its next
// change takes it from there; the folder's removal goes once that change
// is answered, so the folder the user removed does not come back (empty).
// The same when a host ends while the move is out, or once the refusal has
// come and the file's next change waits for the worker.
TEST_F(DriveFilesystemTest, AFolderRemovedAfterAFileRefusedItsMoveOutStaysRemovedWhenTheFileGoesOn) {
    const auto refusal = ExtensionError::fileProvider(-1000, "not allowed here");
    struct Row {
        const char* label;
        bool removed;
    };
    const std::vector<Row> rows = {{"the file then removed", true}, {"the file then moved on", false}};
    // Whether a host ends: while the move is out (the next sends it again,
    // refused again), or once the file's next change waits for the worker
    // (the next starts with it and the folder's removal queued).
    enum class Ends { no, whileTheMoveIsOut, whileTheNextChangeWaits };
    const std::vector<std::pair<Ends, const char*>> ends = {
        {Ends::no, ""},
        {Ends::whileTheMoveIsOut, ", the host started again while the move was out"},
        {Ends::whileTheNextChangeWaits, ", the host started again while the next change waited for the worker"}};
    const auto unreachable = ExtensionError::fileProvider(ExtensionError::Code::serverUnreachable);
    int round = 0;
    for (const auto& [end, how] : ends) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.label) + how);
            const std::string next = row.removed ? "delete" : "modify";
            auto extension = std::make_shared<FakeDriveExtension>(folder / ("went-" + std::to_string(++round)), clock);
            const auto docs = extension->addFolder(rootId, "docs");
            const auto other = extension->addFolder(rootId, "other");
            const auto kept = extension->addFile(docs, "kept.txt", "kept");
            const auto drive = rowDrive("went-" + std::to_string(round));
            auto host = std::make_unique<DriveFilesystem>(extension, clock, drive.files, drive.options);
            ASSERT_EQ(host->start(), 0);
            const auto docsHere = host->lookup(DriveFilesystem::rootInode, "docs").value.inode;
            const auto otherHere = host->lookup(DriveFilesystem::rootInode, "other").value.inode;
            extension->failNext("modify", refusal);
            extension->holdNext("modify", std::chrono::milliseconds(0));
            ASSERT_EQ(host->rename(docsHere, "kept.txt", DriveFilesystem::rootInode, "out.txt"), 0);
            if (row.removed) {
                ASSERT_EQ(host->unlink(DriveFilesystem::rootInode, "out.txt"), 0);
            } else {
                ASSERT_EQ(host->rename(DriveFilesystem::rootInode, "out.txt", otherHere, "out.txt"), 0);
            }
            ASSERT_EQ(host->rmdir(DriveFilesystem::rootInode, "docs"), 0);
            ASSERT_TRUE(extension->waitForHeld());
            if (end == Ends::whileTheMoveIsOut) {
                // Its answer reaches no host; the next one sends it again, and
                // it is refused again.
                host.reset();
                extension->answerHeld();
                extension->failNext("modify", refusal);
                host = std::make_unique<DriveFilesystem>(extension, clock, drive.files, drive.options);
                ASSERT_EQ(host->start(), 0);
            } else if (end == Ends::whileTheNextChangeWaits) {
                extension->failNext(next, unreachable);
                extension->answerHeld();
                ASSERT_TRUE(settledIn(*host));
                host.reset();
                // The worker is still away when the next host sends the file's
                // change, and answers only once the folder's removal could have
                // gone.
                extension->failNext(next, unreachable);
                extension->holdNext(next, std::chrono::milliseconds(0));
                host = std::make_unique<DriveFilesystem>(extension, clock, drive.files, drive.options);
                ASSERT_EQ(host->start(), 0);
                ASSERT_TRUE(extension->waitForHeld());
                // (Sent, the removal would go at once beside the held change.)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                extension->answerHeld();
                ASSERT_TRUE(settledIn(*host));
                EXPECT_EQ(extension->callCount("delete " + docs), 0u);
                EXPECT_EQ(host->lookup(DriveFilesystem::rootInode, "docs").error, ENOENT);
                clock->advance(std::chrono::hours(1));
            } else {
                extension->answerHeld();
            }
            ASSERT_TRUE(settledIn(*host));
            EXPECT_EQ(host->queuedChanges(), 0u);
            EXPECT_EQ(host->lookup(DriveFilesystem::rootInode, "docs").error, ENOENT);
            EXPECT_FALSE(extension->itemOf(docs));
            if (row.removed) {
                EXPECT_FALSE(extension->itemOf(kept));
                EXPECT_EQ(host->lookup(DriveFilesystem::rootInode, "out.txt").error, ENOENT);
            } else {
                EXPECT_EQ(extension->find(other, "out.txt"), kept);
                const auto moved = host->lookup(otherHere, "out.txt");
                ASSERT_TRUE(moved.ok()) << moved.error;
                EXPECT_EQ(host->getxattr(moved.value.inode, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            }
        }
    }
}

// As above, with the folder renamed or moved before the user removes it:
// mv docs/kept.txt out.txt refused, mv docs (to docs2, or into another
// folder), rmdir of it, rm out.txt, and the worker away when the file's
// removal first goes. The folder's removal waits for the file's, and the
// folder does not come back (empty).
TEST_F(DriveFilesystemTest, AFolderMovedThenRemovedAfterAFileRefusedItsMoveOutStaysRemovedWhenTheFileIsRemoved) {
    const auto refusal = ExtensionError::fileProvider(-1000, "not allowed here");
    struct Row {
        const char* label;
        // Where the folder goes before its removal: "" for the top folder.
        const char* into;
        const char* name;
    };
    const std::vector<Row> rows = {{"the folder renamed", "", "docs2"},
                                   {"the folder moved into another folder", "other", "docs"}};
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("renamed-" + std::to_string(++round)), clock);
        const auto docs = extension->addFolder(rootId, "docs");
        extension->addFolder(rootId, "other");
        const auto kept = extension->addFile(docs, "kept.txt", "kept");
        DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
        ASSERT_EQ(host.start(), 0);
        const auto docsHere = host.lookup(DriveFilesystem::rootInode, "docs").value.inode;
        const auto into = std::string(row.into).empty() ? DriveFilesystem::rootInode
                                                        : host.lookup(DriveFilesystem::rootInode, row.into).value.inode;
        extension->failNext("modify", refusal);
        extension->holdNext("modify", std::chrono::milliseconds(0));
        ASSERT_EQ(host.rename(docsHere, "kept.txt", DriveFilesystem::rootInode, "out.txt"), 0);
        ASSERT_EQ(host.rename(DriveFilesystem::rootInode, "docs", into, row.name), 0);
        ASSERT_EQ(host.rmdir(into, row.name), 0);
        ASSERT_EQ(host.unlink(DriveFilesystem::rootInode, "out.txt"), 0);
        extension->failNext("delete", ExtensionError::fileProvider(ExtensionError::Code::serverUnreachable));
        ASSERT_TRUE(extension->waitForHeld());
        extension->answerHeld();
        ASSERT_TRUE(settledIn(host));
        clock->advance(std::chrono::hours(1));
        ASSERT_TRUE(settledIn(host));
        EXPECT_EQ(host.queuedChanges(), 0u);
        EXPECT_EQ(host.lookup(into, row.name).error, ENOENT);
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "docs").error, ENOENT);
        EXPECT_FALSE(extension->itemOf(docs));
        EXPECT_FALSE(extension->itemOf(kept));
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "out.txt").error, ENOENT);
    }
}

// A folder of the extension's that the user removed after moving an item
// out of it waits, removed, until that item goes elsewhere; meanwhile what
// goes behind it is not held up. The item's move failed (its new folder's
// create was refused for good) or was refused (while the user removed the
// folder and then removed the file or moved it on); the folder removed is
// in another folder of the extension's, "proj", and in one row it is in a
// folder removed with it. A file made in "proj" meanwhile is uploaded, and
// the item's next change goes, though it goes into "proj" or takes it out
// of there: the folder's removal goes behind it. A folder removed beside
// it that waits for an item of its own still waits, the two holding each
// other up no more than the rest. The same for a host started again while
// the removal waits, or on the journal as far as the removal queued again
// behind that change, its old entry not yet ended (it then has the removal
// twice).
TEST_F(DriveFilesystemTest, AFolderRemovedThatWaitsForAnItemMovedOutOfItHoldsUpNeitherThatItemNorTheFolderItWasIn) {
    const auto refusal = ExtensionError::fileProvider(-1000, "not allowed here");
    enum class Next { movedIntoProj, removed, movedIntoOther };
    enum class Restart { no, whileItWaits, onTheJournalCutAsTheRemovalGoesAgain };
    struct Row {
        const char* label;
        // Whether the item's move failed for its folder not created; else
        // the worker refused it.
        bool folderNotCreated;
        // Whether the folder it left is in a folder removed with it.
        bool nested;
        Next next;
        Restart restart;
        // Whether a folder removed beside it, "old2", waits for an item of
        // its own moved into the same folder not created, which stays there.
        bool besideWaits = false;
    };
    const std::vector<Row> rows = {
        {"its folder not created, then moved into proj", true, false, Next::movedIntoProj, Restart::no},
        {"its folder not created, then moved into proj, the host started again while the removal waits", true,
         false, Next::movedIntoProj, Restart::whileItWaits},
        {"its folder not created, then moved into proj, the host started on the journal as far as the removal "
         "queued again",
         true, false, Next::movedIntoProj, Restart::onTheJournalCutAsTheRemovalGoesAgain},
        {"its folder not created, the folder left in one removed with it, then moved into proj", true, true,
         Next::movedIntoProj, Restart::no},
        {"its folder not created, then moved into another folder", true, false, Next::movedIntoOther, Restart::no},
        {"its folder not created, beside another folder removed that waits, then moved into proj", true, false,
         Next::movedIntoProj, Restart::no, true},
        {"its move refused, then removed", false, false, Next::removed, Restart::no},
        {"its move refused, then moved into another folder", false, false, Next::movedIntoOther, Restart::no},
        {"its move refused, the folder left in one removed with it, then removed", false, true, Next::removed,
         Restart::no},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("behind-" + std::to_string(++round)), clock);
        const auto proj = extension->addFolder(rootId, "proj");
        const auto outer = row.nested ? extension->addFolder(proj, "outer") : proj;
        const auto old = extension->addFolder(outer, "old");
        const auto other = extension->addFolder(proj, "other");
        const auto moved = extension->addFile(old, "a.txt", "a");
        const auto old2 = extension->addFolder(proj, "old2");
        const auto stays = extension->addFile(old2, "c.txt", "c");
        const auto drive = rowDrive("behind-" + std::to_string(round));
        auto host = std::make_unique<DriveFilesystem>(extension, clock, drive.files, drive.options);
        ASSERT_EQ(host->start(), 0);
        const auto projHere = host->lookup(DriveFilesystem::rootInode, "proj").value.inode;
        const auto outerHere = row.nested ? host->lookup(projHere, "outer").value.inode : projHere;
        const auto oldHere = host->lookup(outerHere, "old").value.inode;
        const auto otherHere = host->lookup(projHere, "other").value.inode;
        const auto item = host->lookup(oldHere, "a.txt").value.inode;
        const auto removeLeft = [&] {
            ASSERT_EQ(host->rmdir(outerHere, "old"), 0);
            if (row.nested) {
                ASSERT_EQ(host->rmdir(projHere, "outer"), 0);
            }
        };
        // Where the item is here before its next change.
        std::uint64_t at = 0;
        std::string name = "a.txt";
        if (row.folderNotCreated) {
            extension->failNext("create", refusal);
            const auto made = host->mkdir(projHere, "new");
            ASSERT_TRUE(made.ok()) << made.error;
            at = made.value.inode;
            ASSERT_EQ(host->rename(oldHere, "a.txt", at, "a.txt"), 0);
            removeLeft();
            if (row.besideWaits) {
                const auto old2Here = host->lookup(projHere, "old2").value.inode;
                ASSERT_EQ(host->rename(old2Here, "c.txt", at, "c.txt"), 0);
                ASSERT_EQ(host->rmdir(projHere, "old2"), 0);
            }
            ASSERT_TRUE(settledIn(*host));
            EXPECT_EQ(host->getxattr(item, DriveFilesystem::uploadStateAttribute).value,
                      "failed: its folder was not created");
        } else {
            extension->failNext("modify", refusal);
            extension->holdNext("modify", std::chrono::milliseconds(0));
            at = projHere;
            name = "out.txt";
            ASSERT_EQ(host->rename(oldHere, "a.txt", at, name), 0);
            removeLeft();
        }
        const auto made = writtenIn(*host, projHere, "b.txt", "b");
        if (row.folderNotCreated) {
            ASSERT_TRUE(settledIn(*host));
            EXPECT_EQ(host->getxattr(made, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(extension->callCount("delete "), 0u);
            if (row.restart == Restart::whileItWaits) {
                host.reset();
                host = std::make_unique<DriveFilesystem>(extension, clock, drive.files, drive.options);
                ASSERT_EQ(host->start(), 0);
                ASSERT_TRUE(settledIn(*host));
            }
        }
        const bool cut = row.restart == Restart::onTheJournalCutAsTheRemovalGoesAgain;
        if (cut) {
            // The item's move goes, and the worker is away.
            extension->failNext("modify", ExtensionError::fileProvider(ExtensionError::Code::serverUnreachable));
            extension->holdNext("modify", std::chrono::milliseconds(0));
        }
        switch (row.next) {
            case Next::movedIntoProj: ASSERT_EQ(host->rename(at, name, projHere, "a.txt"), 0); break;
            case Next::removed: ASSERT_EQ(host->unlink(at, name), 0); break;
            case Next::movedIntoOther: ASSERT_EQ(host->rename(at, name, otherHere, "a.txt"), 0); break;
        }
        if (cut) {
            ASSERT_TRUE(extension->waitForHeld());
            host.reset();
            extension->answerHeld();
            std::vector<std::string> lines;
            std::ifstream in(*drive.options.journal);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            // The last removal queued; the end of the old one follows it.
            std::size_t keep = 0;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const auto record = nlohmann::json::parse(lines[i]);
                if (record.contains("change") && record.at("kind") == "remove") keep = i + 1;
            }
            ASSERT_LT(keep, lines.size());
            ASSERT_TRUE(nlohmann::json::parse(lines[keep]).contains("done"));
            auto options = drive.options;
            options.journal = folder / ("behind-" + std::to_string(round) + "-cut.journal");
            {
                std::ofstream out(*options.journal);
                for (std::size_t i = 0; i < keep; ++i) out << lines[i] << "\n";
            }
            host = std::make_unique<DriveFilesystem>(extension, clock, drive.files, options);
            ASSERT_EQ(host->start(), 0);
        }
        if (!row.folderNotCreated) {
            ASSERT_TRUE(extension->waitForHeld());
            extension->answerHeld();
        }
        ASSERT_TRUE(settledIn(*host));
        EXPECT_EQ(host->queuedChanges(), row.besideWaits ? 1u : 0u);
        EXPECT_EQ(host->lookup(outerHere, "old").error, ENOENT);
        if (row.besideWaits) {
            EXPECT_EQ(host->lookup(projHere, "old2").error, ENOENT);
            EXPECT_EQ(extension->find(old2, "c.txt"), stays);
            const auto left = host->lookup(at, "c.txt").value.inode;
            EXPECT_EQ(host->getxattr(left, DriveFilesystem::uploadStateAttribute).value,
                      "failed: its folder was not created");
        }
        EXPECT_FALSE(extension->itemOf(old));
        EXPECT_EQ(extension->find(proj, "b.txt").has_value(), true);
        EXPECT_EQ(host->getxattr(made, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        if (row.nested) {
            EXPECT_EQ(host->lookup(projHere, "outer").error, ENOENT);
            EXPECT_FALSE(extension->itemOf(outer));
        }
        // (A host with the removal twice sends the second once the first
        // has removed the folder.)
        const bool removed = row.next == Next::removed;
        EXPECT_EQ(extension->callCount("delete "), (row.nested ? 2u : 1u) + (removed ? 1u : 0u) + (cut ? 1u : 0u));
        if (removed) {
            EXPECT_FALSE(extension->itemOf(moved));
        } else {
            const auto in = row.next == Next::movedIntoProj ? proj : other;
            EXPECT_EQ(extension->find(in, "a.txt"), moved);
            EXPECT_EQ(host->lookup(row.next == Next::movedIntoProj ? projHere : otherHere, "a.txt").value.inode, item);
            EXPECT_EQ(host->getxattr(item, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        }
    }
}

// A folder of the extension's that the user removed after moving an item
// out of it (into a folder whose create was refused for good) waits while
// the item is out of it; the user then makes a folder at its name, and puts
// the item into that folder or into another folder made after it. The new
// folder cannot be created while the extension still has the removed one
// at the name, nor can the removal go while the item waits for a folder
// made after it: the one made at the name moves on to the next free name
// ("old 2", as when any item of the extension's holds the name here) when
// the item goes into it, and is created at the name once the removal has
// gone when it goes elsewhere. Nothing waits for ever, and nothing the
// user removed comes back.
TEST_F(DriveFilesystemTest, AFolderMadeAtTheNameOfOneThatWaitsForAnItemMovedOutDoesNotHoldUpThatItem) {
    const auto refusal = ExtensionError::fileProvider(-1000, "not allowed here");
    struct Row {
        const char* label;
        // Whether the folders are in "proj" rather than at the top.
        bool inProj;
        // Whether the item goes into a folder "p" made after the one at the
        // name; else into the one at the name.
        bool intoAnother;
        // The name the folder made at the removed one's name ends with.
        const char* madeEndsAs;
    };
    const std::vector<Row> rows = {
        {"at the top, the item put into the folder made at the name", false, false, "old 2"},
        {"in proj, the item put into the folder made at the name", true, false, "old 2"},
        {"in proj, the item put into a folder made after the one at the name", true, true, "old"},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("again-" + std::to_string(++round)), clock);
        const auto top = row.inProj ? extension->addFolder(rootId, "proj") : rootId;
        const auto old = extension->addFolder(top, "old");
        const auto moved = extension->addFile(old, "a.txt", "a");
        DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
        ASSERT_EQ(host.start(), 0);
        const auto topHere =
            row.inProj ? host.lookup(DriveFilesystem::rootInode, "proj").value.inode : DriveFilesystem::rootInode;
        const auto oldHere = host.lookup(topHere, "old").value.inode;
        const auto item = host.lookup(oldHere, "a.txt").value.inode;
        extension->failNext("create", refusal);
        const auto refused = host.mkdir(topHere, "new");
        ASSERT_TRUE(refused.ok()) << refused.error;
        ASSERT_EQ(host.rename(oldHere, "a.txt", refused.value.inode, "a.txt"), 0);
        ASSERT_EQ(host.rmdir(topHere, "old"), 0);
        ASSERT_TRUE(settledIn(host));
        ASSERT_EQ(extension->callCount("delete "), 0u);

        const auto again = host.mkdir(topHere, "old");
        ASSERT_TRUE(again.ok()) << again.error;
        auto into = again.value.inode;
        if (row.intoAnother) {
            const auto another = host.mkdir(topHere, "p");
            ASSERT_TRUE(another.ok()) << another.error;
            into = another.value.inode;
        }
        ASSERT_EQ(host.rename(refused.value.inode, "a.txt", into, "a.txt"), 0);
        ASSERT_TRUE(settledIn(host));
        EXPECT_EQ(host.queuedChanges(), 0u);
        EXPECT_FALSE(extension->itemOf(old));
        EXPECT_EQ(extension->callCount("delete "), 1u);
        const auto made = host.lookup(topHere, row.madeEndsAs);
        ASSERT_TRUE(made.ok()) << made.error;
        EXPECT_EQ(made.value.inode, again.value.inode);
        EXPECT_EQ(host.getxattr(again.value.inode, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        const auto madeThere = extension->find(top, row.madeEndsAs);
        ASSERT_TRUE(madeThere);
        EXPECT_NE(*madeThere, old);
        const auto intoThere = row.intoAnother ? extension->find(top, "p") : madeThere;
        ASSERT_TRUE(intoThere);
        EXPECT_EQ(extension->find(*intoThere, "a.txt"), moved);
        EXPECT_EQ(host.lookup(into, "a.txt").value.inode, item);
        EXPECT_EQ(host.getxattr(item, DriveFilesystem::uploadStateAttribute).value, "uploaded");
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
