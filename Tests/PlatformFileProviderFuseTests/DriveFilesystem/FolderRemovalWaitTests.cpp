// A folder of the extension's that the user removed here while the
// extension still keeps in it an item the user moved out of it (its move
// waiting for, or failed with, a folder whose create was refused, or
// refused itself): the removal goes only once the item's next change takes
// it out, holds up nothing else meanwhile, and the folder does not come
// back.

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

}  // namespace
