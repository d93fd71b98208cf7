// Two entries never share a name: an item the extension keeps at a name holds
// it, and a file or folder made here at that name moves on to the next free
// one; a refused move or removal brings the item back where it is kept.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The extension keeps an entry it refuses to delete, and then a move onto
// its name is refused too: the replica asks for both again and takes the
// extension's places for them, so nothing is overwritten.
TEST_F(DriveFilesystemTest, AReplacedEntryTheExtensionKeepsStaysAndTheMoveOntoItGoesBack) {
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    const auto moving = inodeOf(DriveFilesystem::rootInode, "a.txt");
    drive->failNext("delete", ExtensionError::fileProvider(-2005, "Orvel sync conflict: changed."));
    EXPECT_EQ(fs->rename(DriveFilesystem::rootInode, "a.txt", docsInode, "b.txt"), 0);
    settled();
    EXPECT_EQ(drive->mutationCalls(), (std::vector<std::string>{"delete " + b + " base=c1 options=0",
                                                                "modify " + a + " base=c1 fields=6 " + docs + "/b.txt"}));
    EXPECT_EQ(drive->itemOf(a)->name, "a.txt");
    EXPECT_TRUE(drive->itemOf(b));
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "a.txt").value.inode, moving);
    EXPECT_NE(stateOf(moving).find("failed: "), std::string::npos) << stateOf(moving);
    ASSERT_TRUE(fs->signalWorkingSet().ok());
    EXPECT_EQ(readWhole(fs->lookup(docsInode, "b.txt").value.inode), "bravo");
}

// Two entries never share a name: an item of the extension's that comes
// back to a name (a removal or move refused) or is renamed onto one
// elsewhere keeps it, and a file made here and not yet sent that held it
// moves on to the next free name, where its create goes.
TEST_F(DriveFilesystemTest, AFileMadeHereYieldsItsNameToAnItemOfTheExtensionsAndGoesOutUnderTheNextFree) {
    using namespace std::chrono_literals;
    // Away with a text: the worker answered that it did not take the
    // change. Without one, the change may have reached it.
    const auto busy = ExtensionError::fileProvider(-1004, "The worker asks to retry.");
    const auto unanswered = ExtensionError::fileProvider(-1004);
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: changed.");
    struct Case {
        const char* route;
        // The operation the extension refuses, which brings the item back;
        // none when a listing brings it.
        const char* refused;
        // Frees "a.txt" here, or has the item leave it elsewhere and come
        // back unseen.
        std::function<void(DriveFilesystem&, FakeDriveExtension&, const std::string& file)> free;
        // The file made here is still being written when the item comes.
        bool open;
        // The first attempt went unanswered, so that the refusal is checked.
        bool uncertain;
        const char* yielded;
    };
    const std::vector<Case> cases = {
        {"its removal refused", "delete",
         [](DriveFilesystem& fs, FakeDriveExtension&, const std::string&) {
             EXPECT_EQ(fs.unlink(DriveFilesystem::rootInode, "a.txt"), 0);
         },
         false, false, "a 2.txt"},
        {"its move refused", "modify",
         [](DriveFilesystem& fs, FakeDriveExtension&, const std::string&) {
             EXPECT_EQ(fs.rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "moved.txt"), 0);
         },
         false, false, "a 2.txt"},
        {"its move refused once checked", "modify",
         [](DriveFilesystem& fs, FakeDriveExtension&, const std::string&) {
             EXPECT_EQ(fs.rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "moved.txt"), 0);
         },
         false, true, "a 2.txt"},
        {"its removal refused after an unanswered attempt", "delete",
         [](DriveFilesystem& fs, FakeDriveExtension&, const std::string&) {
             EXPECT_EQ(fs.unlink(DriveFilesystem::rootInode, "a.txt"), 0);
         },
         false, true, "a 2.txt"},
        {"its removal refused, the next name taken", "delete",
         [](DriveFilesystem& fs, FakeDriveExtension&, const std::string&) {
             EXPECT_EQ(fs.unlink(DriveFilesystem::rootInode, "a.txt"), 0);
         },
         false, false, "a 3.txt"},
        {"renamed onto it elsewhere", nullptr,
         [](DriveFilesystem& fs, FakeDriveExtension& extension, const std::string& file) {
             extension.remoteRename(file, "other.txt");
             EXPECT_TRUE(fs.signalWorkingSet().ok());
             extension.remoteRename(file, "a.txt");
         },
         true, false, "a 2.txt"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("extension-" + std::to_string(++round)), clock);
        const auto file = extension->addFile(rootId, "a.txt", "theirs");
        if (std::string(c.yielded) == "a 3.txt") extension->addFile(rootId, "a 2.txt", "taken");
        auto row = rowDrive("row" + std::to_string(round));
        std::uint64_t item = 0;
        std::uint64_t mine = 0;
        {
            DriveFilesystem fresh(extension, clock, row.files, row.options);
            ASSERT_EQ(fresh.start(), 0);
            item = fresh.lookup(DriveFilesystem::rootInode, "a.txt").value.inode;
            // The worker is away when the change goes first, so that the
            // file made here is at the name before the extension answers.
            if (c.refused) extension->failNext(c.refused, c.uncertain ? unanswered : busy);
            c.free(fresh, *extension, file);
            ASSERT_TRUE(settledIn(fresh));
            auto made = fresh.create(DriveFilesystem::rootInode, "a.txt", O_WRONLY);
            ASSERT_TRUE(made.ok()) << made.error;
            mine = made.value.attributes.inode;
            ASSERT_TRUE(fresh.write(made.value.handle, 0, "mine").ok());
            if (!c.open) {
                ASSERT_EQ(fresh.release(made.value.handle), 0);
            }
            if (c.refused) {
                extension->failNext(c.refused, conflict);
                clock->advance(1001ms);
                ASSERT_TRUE(settledIn(fresh));
            } else {
                auto signalled = fresh.signalWorkingSet();
                ASSERT_TRUE(signalled.ok()) << signalled.error;
                for (const auto& moved : {KernelInvalidation{DriveFilesystem::rootInode, "a.txt", mine},
                                          KernelInvalidation{DriveFilesystem::rootInode, c.yielded, mine}}) {
                    EXPECT_NE(std::find(signalled.value.begin(), signalled.value.end(), moved), signalled.value.end())
                        << moved.name;
                }
                EXPECT_TRUE(extension->mutationCalls().empty());
                ASSERT_EQ(fresh.release(made.value.handle), 0);
            }
            ASSERT_TRUE(settledIn(fresh));

            // The extension's item at its name, the file made here at the
            // next free one, each with its own bytes, here and there.
            const auto kept = fresh.lookup(DriveFilesystem::rootInode, "a.txt");
            ASSERT_TRUE(kept.ok()) << kept.error;
            EXPECT_EQ(kept.value.inode, item);
            const auto yielded = fresh.lookup(DriveFilesystem::rootInode, c.yielded);
            ASSERT_TRUE(yielded.ok()) << yielded.error;
            EXPECT_EQ(yielded.value.inode, mine);
            EXPECT_EQ(fresh.getxattr(mine, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(extension->find(rootId, "a.txt"), file);
            EXPECT_EQ(extension->bytesOf(file), "theirs");
            const auto sent = extension->find(rootId, c.yielded);
            ASSERT_TRUE(sent);
            EXPECT_EQ(extension->bytesOf(*sent), "mine");
            // Its create went only to the name it took.
            EXPECT_EQ(extension->createsAt(rootId, "a.txt"), 0u);
            EXPECT_EQ(extension->createsAt(rootId, c.yielded), 1u);
            const auto listed = fresh.readdir(DriveFilesystem::rootInode);
            ASSERT_TRUE(listed.ok());
            std::map<std::string, std::uint64_t> names;
            for (const auto& entry : listed.value) names[entry.name] = entry.attributes.inode;
            EXPECT_EQ(names["a.txt"], item);
            EXPECT_EQ(names[c.yielded], mine);
            EXPECT_EQ(names.size(), std::string(c.yielded) == "a 3.txt" ? 3u : 2u);
        }
        // A host started again on the journal has both where they were.
        DriveFilesystem again(extension, clock, row.files, row.options);
        ASSERT_EQ(again.start(), 0);
        EXPECT_EQ(again.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, item);
        EXPECT_EQ(again.lookup(DriveFilesystem::rootInode, c.yielded).value.inode, mine);
        EXPECT_EQ(again.queuedChanges(), 0u);
    }
}

// A host ends while the change that frees a name and the create of a file
// made here at that name are both queued. When the extension refuses that
// change, the host started again has the extension's item back at the name
// and, once the create that went there is refused too, the file made here at
// the next free name, sent there; a host started after that has both where
// they were.
TEST_F(DriveFilesystemTest, AFileMadeHereBehindARefusedChangeAHostEndedWithYieldsItsNameOnceStartedAgain) {
    const auto unanswered = ExtensionError::fileProvider(-1004);
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: changed.");
    struct Row {
        const char* label;
        const char* refused;
        std::function<void(DriveFilesystem&)> free;
    };
    const std::vector<Row> rows = {
        {"removal", "delete",
         [](DriveFilesystem& host) { EXPECT_EQ(host.unlink(DriveFilesystem::rootInode, "a.txt"), 0); }},
        {"move", "modify",
         [](DriveFilesystem& host) {
             EXPECT_EQ(host.rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "moved.txt"), 0);
         }},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("ended-extension-" + std::to_string(++round)), clock);
        const auto file = extension->addFile(rootId, "a.txt", "theirs");
        auto ended = rowDrive(std::string("ended-") + row.label);
        std::uint64_t item = 0;
        std::uint64_t mine = 0;
        {
            DriveFilesystem first(extension, clock, ended.files, ended.options);
            ASSERT_EQ(first.start(), 0);
            item = first.lookup(DriveFilesystem::rootInode, "a.txt").value.inode;
            // The worker does not answer the change: it waits to go again,
            // and the create at the name it frees waits behind it.
            extension->failNext(row.refused, unanswered);
            row.free(first);
            ASSERT_TRUE(settledIn(first));
            auto made = first.create(DriveFilesystem::rootInode, "a.txt", O_WRONLY);
            ASSERT_TRUE(made.ok()) << made.error;
            mine = made.value.attributes.inode;
            ASSERT_TRUE(first.write(made.value.handle, 0, "mine").ok());
            ASSERT_EQ(first.release(made.value.handle), 0);
            ASSERT_TRUE(settledIn(first));
            ASSERT_EQ(first.queuedChanges(), 2u);
        }
        extension->clearCalls();
        extension->failNext(row.refused, conflict);
        {
            // Every change a host ended with may have reached the worker:
            // the create goes at the name it had, the worker refuses it,
            // and the file moves on to the next free name and goes there.
            DriveFilesystem again(extension, clock, ended.files, ended.options);
            ASSERT_EQ(again.start(), 0);
            ASSERT_TRUE(settledIn(again));
            const auto kept = again.lookup(DriveFilesystem::rootInode, "a.txt");
            ASSERT_TRUE(kept.ok()) << kept.error;
            EXPECT_EQ(kept.value.inode, item);
            const auto yielded = again.lookup(DriveFilesystem::rootInode, "a 2.txt");
            ASSERT_TRUE(yielded.ok()) << yielded.error;
            EXPECT_EQ(yielded.value.inode, mine);
            EXPECT_EQ(again.getxattr(mine, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(again.queuedChanges(), 0u);
        }
        // Started once more on the journal: both where they were, and the
        // file made here sent under the name it took.
        DriveFilesystem last(extension, clock, ended.files, ended.options);
        ASSERT_EQ(last.start(), 0);
        ASSERT_TRUE(settledIn(last));
        EXPECT_EQ(last.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, item);
        EXPECT_EQ(last.lookup(DriveFilesystem::rootInode, "a 2.txt").value.inode, mine);
        EXPECT_EQ(last.getxattr(mine, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(extension->find(rootId, "a.txt"), file);
        EXPECT_EQ(extension->bytesOf(file), "theirs");
        const auto sent = extension->find(rootId, "a 2.txt");
        ASSERT_TRUE(sent);
        EXPECT_EQ(extension->bytesOf(*sent), "mine");
        EXPECT_EQ(extension->createsAt(rootId, "a 2.txt"), 1u);
        // Taken as one that may have reached the worker before the host
        // ended, the create went once where it was, and its refusal was
        // checked against what the folder holds.
        EXPECT_EQ(extension->createsAt(rootId, "a.txt"), 1u);
        EXPECT_EQ(last.queuedChanges(), 0u);
    }
}

// A file made here whose create has gone (or may have) when an item of the
// extension's takes its name here is left to the extension's answer; once
// the extension refuses the create, the file moves on to the next free name
// and goes out there.
TEST_F(DriveFilesystemTest, AFileMadeHereWhoseCreateHadGoneWhenAnItemTookItsNameGoesOutUnderTheNextFreeOnceRefused) {
    using namespace std::chrono_literals;
    const auto unanswered = ExtensionError::fileProvider(-1004);
    const auto taken = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    // Where the create is when the item comes: with the extension, to be
    // refused; unanswered, its next attempt's refusal checked; or refused
    // already.
    enum class Create { withTheExtension, unanswered, refused };
    struct Row {
        const char* label;
        Create create;
        // Written again meanwhile: the create that goes again sends it.
        bool writtenAgain;
    };
    const std::vector<Row> rows = {
        {"with the extension", Create::withTheExtension, false},
        {"with the extension, written again", Create::withTheExtension, true},
        {"unanswered, then checked", Create::unanswered, false},
        {"refused already", Create::refused, false},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("gone-extension-" + std::to_string(++round)), clock);
        const auto other = extension->addFile(rootId, "other.txt", "theirs");
        DriveFilesystem::Options options;
        options.callTimeout = callTimeout;
        DriveFilesystem host(extension, clock, std::make_shared<HostFileStore>(folder / ("gone-host-" + std::to_string(round))),
                             options);
        std::mutex told;
        std::vector<KernelInvalidation> invalidated;
        host.onInvalidations([&](const std::vector<KernelInvalidation>& changes) {
            std::lock_guard lock(told);
            invalidated.insert(invalidated.end(), changes.begin(), changes.end());
        });
        ASSERT_EQ(host.start(), 0);
        const auto item = host.lookup(DriveFilesystem::rootInode, "other.txt").value.inode;
        extension->failNext("create", row.create == Create::unanswered ? unanswered : taken);
        if (row.create == Create::withTheExtension) extension->holdNext("create", 0ms);
        auto made = host.create(DriveFilesystem::rootInode, "a.txt", O_WRONLY);
        ASSERT_TRUE(made.ok()) << made.error;
        const auto mine = made.value.attributes.inode;
        ASSERT_TRUE(host.write(made.value.handle, 0, "mine").ok());
        ASSERT_EQ(host.release(made.value.handle), 0);
        if (row.create == Create::withTheExtension) {
            ASSERT_TRUE(extension->waitForHeld());
        } else {
            ASSERT_TRUE(settledIn(host));
        }
        if (row.writtenAgain) {
            auto again = host.open(mine, O_WRONLY);
            ASSERT_TRUE(again.ok()) << again.error;
            ASSERT_TRUE(host.write(again.value.handle, 4, ", more").ok());
            ASSERT_EQ(host.release(again.value.handle), 0);
        }
        // Renamed onto the name elsewhere, and seen here. The signal also
        // has the waiting create go again: its refusal may come before or
        // after the signal's listing, and the kernel is told of the move in
        // the signal's answer or by the host.
        extension->remoteRename(other, "a.txt");
        auto signalled = host.signalWorkingSet();
        ASSERT_TRUE(signalled.ok()) << signalled.error;
        {
            std::lock_guard lock(told);
            invalidated.insert(invalidated.end(), signalled.value.begin(), signalled.value.end());
        }
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, item);
        if (row.create == Create::withTheExtension) {
            extension->answerHeld();
        } else if (row.create == Create::unanswered) {
            clock->advance(1001ms);
        }
        ASSERT_TRUE(settledIn(host));

        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, item);
        const auto yielded = host.lookup(DriveFilesystem::rootInode, "a 2.txt");
        ASSERT_TRUE(yielded.ok()) << yielded.error;
        EXPECT_EQ(yielded.value.inode, mine);
        EXPECT_EQ(host.getxattr(mine, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(extension->find(rootId, "a.txt"), other);
        EXPECT_EQ(extension->bytesOf(other), "theirs");
        const auto sent = extension->find(rootId, "a 2.txt");
        ASSERT_TRUE(sent);
        EXPECT_EQ(extension->bytesOf(*sent), row.writtenAgain ? "mine, more" : "mine");
        EXPECT_EQ(host.queuedChanges(), 0u);
        std::lock_guard lock(told);
        for (const auto& moved : {KernelInvalidation{DriveFilesystem::rootInode, "a.txt", mine},
                                  KernelInvalidation{DriveFilesystem::rootInode, "a 2.txt", mine}}) {
            EXPECT_NE(std::find(invalidated.begin(), invalidated.end(), moved), invalidated.end()) << moved.name;
        }
    }
}

// A refused move brings the node back where the extension keeps the item:
// where the check of an unanswered attempt finds it, else where it is asked
// for again. A node removed here since stays removed, and its removal goes.
TEST_F(DriveFilesystemTest, ARefusedMoveBringsTheNodeBackWhereTheExtensionKeepsTheItem) {
    using namespace std::chrono_literals;
    const auto busy = ExtensionError::fileProvider(-1004, "The worker asks to retry.");
    const auto unanswered = ExtensionError::fileProvider(-1004);
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: changed.");
    struct Row {
        const char* label;
        // The first attempt went unanswered, so that the refusal is checked.
        bool uncertain;
        // The check cannot read the item.
        bool unread;
        // The node is removed here before the move is refused.
        bool removed;
        // Where the replica and the extension have the item at the end; none
        // when it is gone.
        const char* at;
    };
    const std::vector<Row> rows = {
        {"checked", true, false, false, "elsewhere.txt"},
        {"checked, the item not read", true, true, false, "elsewhere.txt"},
        {"removed since", false, false, true, nullptr},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("moved-extension-" + std::to_string(++round)), clock);
        const auto file = extension->addFile(rootId, "a.txt", "theirs");
        DriveFilesystem::Options options;
        options.callTimeout = callTimeout;
        DriveFilesystem host(extension, clock, std::make_shared<HostFileStore>(folder / ("moved-host-" + std::to_string(round))),
                             options);
        ASSERT_EQ(host.start(), 0);
        const auto item = host.lookup(DriveFilesystem::rootInode, "a.txt").value.inode;
        extension->failNext("modify", row.uncertain ? unanswered : busy);
        ASSERT_EQ(host.rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "moved.txt"), 0);
        ASSERT_TRUE(settledIn(host));
        if (row.removed) {
            ASSERT_EQ(host.unlink(DriveFilesystem::rootInode, "moved.txt"), 0);
        }
        // Renamed elsewhere meanwhile, unseen here.
        if (row.at) extension->remoteRename(file, row.at);
        extension->failNext("modify", conflict);
        if (row.unread) extension->failNext("item", ExtensionError::fileProvider(ExtensionError::Code::serverUnreachable));
        clock->advance(1001ms);
        ASSERT_TRUE(settledIn(host));

        for (const char* name : {"a.txt", "moved.txt"}) {
            EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, name).error, ENOENT) << name;
        }
        if (row.at) {
            const auto back = host.lookup(DriveFilesystem::rootInode, row.at);
            ASSERT_TRUE(back.ok()) << back.error;
            EXPECT_EQ(back.value.inode, item);
            EXPECT_NE(host.getxattr(item, DriveFilesystem::uploadStateAttribute).value.find("failed: "),
                      std::string::npos);
            EXPECT_EQ(extension->find(rootId, row.at), file);
        } else {
            EXPECT_EQ(host.getattr(item).error, ENOENT);
            EXPECT_FALSE(extension->itemOf(file));
        }
        EXPECT_EQ(host.queuedChanges(), 0u);
    }
}

// rm -r of a folder holding a file the extension keeps: the file's removal
// is refused, so the folder comes back with it (and the removed folders it
// is in), and the folder's removal, which waits behind its children's, is
// dropped before it goes: sent, the extension would take the kept file with
// it. What it accepted to remove stays gone. A folder made here at the top
// folder's name meanwhile (a file written in it) moves on to the next free
// name and goes out there, and the file after it.
// The kernel is told of each entry that comes back or moves on. A host
// started again on the journal has the same.
TEST_F(DriveFilesystemTest, AFolderRemovedHereThatHoldsAnItemTheExtensionKeepsComesBackWithIt) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: kept.");
    struct Row {
        const char* label;
        // Folders from the top, the kept file in the last.
        std::vector<std::string> folders;
        // The operation the extension refuses, and how the kept file leaves.
        const char* refused;
        std::function<void(DriveFilesystem&, std::uint64_t folder)> leave;
        // A folder is made here at the top folder's name once it is removed,
        // and a file written in it.
        bool madeAtItsName = false;
    };
    const std::vector<Row> rows = {
        {"its removal refused", {"docs"}, "delete",
         [](DriveFilesystem& fs, std::uint64_t folder) { EXPECT_EQ(fs.unlink(folder, "kept.txt"), 0); }},
        {"its move out refused", {"docs"}, "modify",
         [](DriveFilesystem& fs, std::uint64_t folder) {
             EXPECT_EQ(fs.rename(folder, "kept.txt", DriveFilesystem::rootInode, "out.txt"), 0);
         }},
        {"its removal refused two folders deep", {"docs", "inner"}, "delete",
         [](DriveFilesystem& fs, std::uint64_t folder) { EXPECT_EQ(fs.unlink(folder, "kept.txt"), 0); }},
        {"a folder made here at its name meanwhile", {"docs"}, "delete",
         [](DriveFilesystem& fs, std::uint64_t folder) { EXPECT_EQ(fs.unlink(folder, "kept.txt"), 0); }, true},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("extension-" + std::to_string(++round)), clock);
        std::vector<std::string> folderItems;
        std::string parent = rootId;
        for (const auto& name : row.folders) {
            parent = extension->addFolder(parent, name);
            folderItems.push_back(parent);
        }
        const auto kept = extension->addFile(parent, "kept.txt", "kept");
        const auto gone = extension->addFile(parent, "gone.txt", "gone");
        auto drive = rowDrive("row" + std::to_string(round));
        std::vector<std::uint64_t> folderInodes;
        std::uint64_t keptInode = 0;
        const auto requireKept = [&](DriveFilesystem& fs) {
            std::uint64_t at = DriveFilesystem::rootInode;
            for (std::size_t i = 0; i < row.folders.size(); ++i) {
                const auto found = fs.lookup(at, row.folders[i]);
                ASSERT_TRUE(found.ok()) << row.folders[i] << ": " << found.error;
                EXPECT_EQ(found.value.inode, folderInodes[i]);
                at = found.value.inode;
            }
            const auto listed = fs.readdir(at);
            ASSERT_TRUE(listed.ok());
            ASSERT_EQ(listed.value.size(), 1u);
            EXPECT_EQ(listed.value[0].name, "kept.txt");
            EXPECT_EQ(listed.value[0].attributes.inode, keptInode);
            auto opened = fs.open(keptInode, O_RDONLY);
            ASSERT_TRUE(opened.ok()) << opened.error;
            EXPECT_EQ(fs.read(opened.value.handle, 0, 64).value, "kept");
            EXPECT_EQ(fs.release(opened.value.handle), 0);
            EXPECT_EQ(fs.queuedChanges(), 0u);
        };
        {
            DriveFilesystem fresh(extension, clock, drive.files, drive.options);
            std::mutex told;
            std::vector<KernelInvalidation> invalidated;
            fresh.onInvalidations([&](const std::vector<KernelInvalidation>& changes) {
                std::lock_guard lock(told);
                invalidated.insert(invalidated.end(), changes.begin(), changes.end());
            });
            ASSERT_EQ(fresh.start(), 0);
            std::uint64_t at = DriveFilesystem::rootInode;
            for (const auto& name : row.folders) {
                at = fresh.lookup(at, name).value.inode;
                folderInodes.push_back(at);
            }
            keptInode = fresh.lookup(at, "kept.txt").value.inode;
            // rm -r: the children first, then each folder from the deepest.
            EXPECT_EQ(fresh.unlink(at, "gone.txt"), 0);
            ASSERT_TRUE(settledIn(fresh));
            // The refusal comes once the folders are removed here (before,
            // they would hold the file again and their rmdir be refused).
            extension->failNext(row.refused, conflict);
            extension->holdNext(row.refused, std::chrono::milliseconds(0));
            row.leave(fresh, at);
            for (std::size_t i = row.folders.size(); i-- > 0;) {
                const auto above = i == 0 ? DriveFilesystem::rootInode : folderInodes[i - 1];
                EXPECT_EQ(fresh.rmdir(above, row.folders[i]), 0);
            }
            std::uint64_t made = 0;
            if (row.madeAtItsName) {
                const auto folderMade = fresh.mkdir(DriveFilesystem::rootInode, row.folders[0]);
                ASSERT_TRUE(folderMade.ok()) << folderMade.error;
                made = folderMade.value.inode;
                auto mine = fresh.create(made, "mine.txt", O_WRONLY);
                ASSERT_TRUE(mine.ok()) << mine.error;
                ASSERT_TRUE(fresh.write(mine.value.handle, 0, "mine").ok());
                EXPECT_EQ(fresh.release(mine.value.handle), 0);
            }
            ASSERT_TRUE(extension->waitForHeld());
            const auto shown = fresh.lookup(DriveFilesystem::rootInode, row.folders[0]);
            if (row.madeAtItsName) {
                EXPECT_EQ(shown.value.inode, made);
            } else {
                EXPECT_FALSE(shown.ok());
            }
            extension->answerHeld();
            ASSERT_TRUE(settledIn(fresh));
            ASSERT_NO_FATAL_FAILURE(requireKept(fresh));
            EXPECT_FALSE(fresh.lookup(DriveFilesystem::rootInode, "out.txt").ok());
            std::vector<KernelInvalidation> expected{{folderInodes.back(), "kept.txt", keptInode}};
            for (std::size_t i = 0; i < row.folders.size(); ++i) {
                const auto above = i == 0 ? DriveFilesystem::rootInode : folderInodes[i - 1];
                expected.push_back({above, row.folders[i], folderInodes[i]});
            }
            if (row.madeAtItsName) {
                const std::string movedOn = row.folders[0] + " 2";
                const auto found = fresh.lookup(DriveFilesystem::rootInode, movedOn);
                ASSERT_TRUE(found.ok()) << found.error;
                EXPECT_EQ(found.value.inode, made);
                const auto sent = extension->find(rootId, movedOn);
                ASSERT_TRUE(sent);
                EXPECT_TRUE(extension->itemOf(*sent)->isFolder());
                const auto mine = fresh.lookup(made, "mine.txt");
                ASSERT_TRUE(mine.ok()) << mine.error;
                EXPECT_EQ(fresh.getxattr(mine.value.inode, DriveFilesystem::uploadStateAttribute).value, "uploaded");
                const auto mineSent = extension->find(*sent, "mine.txt");
                ASSERT_TRUE(mineSent);
                EXPECT_EQ(extension->bytesOf(*mineSent), "mine");
                expected.push_back({DriveFilesystem::rootInode, row.folders[0], made});
                expected.push_back({DriveFilesystem::rootInode, movedOn, made});
            }
            std::lock_guard lock(told);
            for (const auto& entry : expected) {
                EXPECT_NE(std::find(invalidated.begin(), invalidated.end(), entry), invalidated.end()) << entry.name;
            }
        }
        // The extension was asked to remove only what it accepted to.
        for (const auto& item : folderItems) {
            EXPECT_TRUE(extension->itemOf(item)) << item;
            EXPECT_EQ(extension->callCount("delete " + item + " "), 0u) << item;
        }
        EXPECT_EQ(extension->itemOf(kept)->parentIdentifier, folderItems.back());
        EXPECT_EQ(extension->bytesOf(kept), "kept");
        EXPECT_FALSE(extension->itemOf(gone));
        DriveFilesystem again(extension, clock, drive.files, drive.options);
        ASSERT_EQ(again.start(), 0);
        ASSERT_NO_FATAL_FAILURE(requireKept(again));
        ASSERT_TRUE(settledIn(again));
        for (const auto& item : folderItems) EXPECT_EQ(extension->callCount("delete " + item + " "), 0u) << item;
    }
}

// A folder removed here comes back with the file the extension keeps in it,
// and the user removes both again before the extension is asked for the file
// again: its answer, coming after, brings nothing back, for the file's new
// removal, which the folder's waits behind, is the extension's to answer.
// It takes it: both are gone here and there.
TEST_F(DriveFilesystemTest, AFolderRemovedAgainBeforeItsKeptItemIsAskedForAgainStaysRemoved) {
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    ASSERT_EQ(readWhole(inodeOf(docsInode, "b.txt")), "bravo");
    drive->failNext("delete", ExtensionError::fileProvider(-2005, "Orvel sync conflict: kept."));
    drive->holdNext("delete", std::chrono::milliseconds(0));
    ASSERT_EQ(fs->unlink(docsInode, "b.txt"), 0);
    ASSERT_EQ(fs->rmdir(DriveFilesystem::rootInode, "docs"), 0);
    ASSERT_TRUE(drive->waitForHeld());
    // The refusal brings both back, and the file is asked for again; that
    // answer is held.
    drive->holdNext("item", std::chrono::milliseconds(0));
    drive->answerHeld();
    ASSERT_TRUE(drive->waitForHeld());
    // (Expectations, not assertions, until the held answer is given: the
    // sender waits for it.)
    EXPECT_EQ(inodeOf(DriveFilesystem::rootInode, "docs"), docsInode);
    EXPECT_EQ(fs->unlink(docsInode, "b.txt"), 0);
    EXPECT_EQ(fs->rmdir(DriveFilesystem::rootInode, "docs"), 0);
    drive->answerHeld();
    settled();

    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "docs").error, ENOENT);
    EXPECT_FALSE(drive->itemOf(b));
    EXPECT_FALSE(drive->itemOf(docs));
    EXPECT_EQ(fs->queuedChanges(), 0u);
}

}  // namespace

namespace {

// A host ends while the create of a node made here is out, after an item of
// the extension's was renamed onto its name elsewhere and listed here (so
// the item holds the name and the node waits for the create's answer).
// Started again on the journal, the item still holds the name: once the
// create, which may have arrived, is found refused, the node made here
// moves on to the next free name and goes there, a folder with the file
// made in it.
TEST_F(DriveFilesystemTest, ANodeMadeHereWhoseNameAnItemTookWhileItsCreateWasOutMovesOnInTheHostStartedAgain) {
    struct Row {
        const char* label;
        bool isFolder;
        const char* name;
        const char* movedOn;
    };
    const std::vector<Row> rows = {{"a file", false, "a.txt", "a 2.txt"}, {"a folder, with a file made in it", true, "a", "a 2"}};
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("took-" + std::to_string(++round)), clock);
        const auto other = row.isFolder ? extension->addFolder(rootId, "other") : extension->addFile(rootId, "other.txt", "theirs");
        auto drive = rowDrive("took-" + std::to_string(round));
        std::uint64_t item = 0;
        std::uint64_t mine = 0;
        std::uint64_t inner = 0;
        {
            DriveFilesystem first(extension, clock, drive.files, drive.options);
            ASSERT_EQ(first.start(), 0);
            item = first.lookup(DriveFilesystem::rootInode, row.isFolder ? "other" : "other.txt").value.inode;
            // The create is never answered: the host ends with it out.
            extension->failNext("create", ExtensionError::fileProvider(-1004));
            extension->holdNext("create", std::chrono::milliseconds(0));
            if (row.isFolder) {
                const auto made = first.mkdir(DriveFilesystem::rootInode, row.name);
                ASSERT_TRUE(made.ok()) << made.error;
                mine = made.value.inode;
                auto file = first.create(mine, "new.txt", O_WRONLY);
                ASSERT_TRUE(file.ok()) << file.error;
                inner = file.value.attributes.inode;
                ASSERT_TRUE(first.write(file.value.handle, 0, "inner").ok());
                ASSERT_EQ(first.release(file.value.handle), 0);
            } else {
                auto file = first.create(DriveFilesystem::rootInode, row.name, O_WRONLY);
                ASSERT_TRUE(file.ok()) << file.error;
                mine = file.value.attributes.inode;
                ASSERT_TRUE(first.write(file.value.handle, 0, "mine").ok());
                ASSERT_EQ(first.release(file.value.handle), 0);
            }
            ASSERT_TRUE(extension->waitForHeld());
            extension->remoteRename(other, row.name);
            ASSERT_TRUE(first.signalWorkingSet().ok());
            EXPECT_EQ(first.lookup(DriveFilesystem::rootInode, row.name).value.inode, item);
        }
        DriveFilesystem again(extension, clock, drive.files, drive.options);
        ASSERT_EQ(again.start(), 0);
        EXPECT_EQ(again.lookup(DriveFilesystem::rootInode, row.name).value.inode, item);
        ASSERT_TRUE(settledIn(again));
        EXPECT_EQ(again.lookup(DriveFilesystem::rootInode, row.name).value.inode, item);
        const auto yielded = again.lookup(DriveFilesystem::rootInode, row.movedOn);
        ASSERT_TRUE(yielded.ok()) << yielded.error;
        EXPECT_EQ(yielded.value.inode, mine);
        EXPECT_EQ(again.getxattr(mine, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(again.queuedChanges(), 0u);
        EXPECT_EQ(extension->find(rootId, row.name), other);
        const auto sent = extension->find(rootId, row.movedOn);
        ASSERT_TRUE(sent);
        if (row.isFolder) {
            EXPECT_EQ(again.getxattr(inner, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            const auto file = extension->find(*sent, "new.txt");
            ASSERT_TRUE(file);
            EXPECT_EQ(extension->bytesOf(*file), "inner");
            EXPECT_FALSE(extension->find(other, "new.txt"));
        } else {
            EXPECT_EQ(extension->bytesOf(*sent), "mine");
            EXPECT_EQ(extension->bytesOf(other), "theirs");
        }
    }
}

}  // namespace
