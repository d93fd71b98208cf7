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

// A folder made here at a name the extension has a folder of (made on
// another machine, not yet listed here) is refused: once the extension's
// folder is listed, the one made here moves on to "photos 2" and goes
// again there, with everything the user made or moved into it, which had
// waited for it or been refused as "its folder was not created". Nothing
// stays unsent, also when the extension's folder is first listed while the
// create is out (and so taken for the create's own); a host started again
// on the journal has it all where it was.
TEST_F(DriveFilesystemTest, AFolderMadeHereAtANameTheExtensionHasGoesOutUnderTheNextFreeWithWhatItHolds) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    // How the extension's folder comes: made elsewhere and listed after
    // the refusal; made elsewhere and listed while the create is out (so
    // taken for the create's own), then again after the refusal; or a
    // folder listed here already, renamed onto the name elsewhere while the
    // create is out, so that it holds the name when the refusal comes.
    enum class Comes { afterTheRefusal, whileTheCreateIsOut, renamedOntoIt };
    struct Row {
        const char* label;
        Comes comes;
    };
    const std::vector<Row> rows = {{"listed after the refusal", Comes::afterTheRefusal},
                                   {"listed while the create is out", Comes::whileTheCreateIsOut},
                                   {"renamed onto the name while the create is out", Comes::renamedOntoIt}};
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("extension-" + std::to_string(++round)), clock);
        const auto moved = extension->addFile(rootId, "moved.txt", "moved");
        const auto album = extension->addFolder(rootId, "album");
        auto drive = rowDrive("row" + std::to_string(round));
        std::uint64_t mine = 0;
        std::uint64_t madeInside = 0;
        std::uint64_t movedInside = 0;
        std::string theirs;
        const auto requireAll = [&](DriveFilesystem& fs) {
            const auto kept = fs.lookup(DriveFilesystem::rootInode, "photos");
            ASSERT_TRUE(kept.ok()) << kept.error;
            EXPECT_NE(kept.value.inode, mine);
            const auto yielded = fs.lookup(DriveFilesystem::rootInode, "photos 2");
            ASSERT_TRUE(yielded.ok()) << yielded.error;
            EXPECT_EQ(yielded.value.inode, mine);
            EXPECT_EQ(fs.lookup(mine, "new.txt").value.inode, madeInside);
            EXPECT_EQ(fs.lookup(mine, "moved.txt").value.inode, movedInside);
            for (const auto inode : {mine, madeInside, movedInside}) {
                EXPECT_EQ(fs.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "uploaded") << inode;
            }
            EXPECT_EQ(fs.queuedChanges(), 0u);
        };
        {
            DriveFilesystem fresh(extension, clock, drive.files, drive.options);
            ASSERT_EQ(fresh.start(), 0);
            const bool held = row.comes != Comes::afterTheRefusal;
            if (row.comes == Comes::renamedOntoIt) {
                theirs = album;
            } else {
                // Made on another machine: in the change log, not yet listed.
                theirs = extension->addFolder(rootId, "photos");
                extension->remoteRename(theirs, "photos");
            }
            if (held) {
                extension->failNext("create", conflict);
                extension->holdNext("create", std::chrono::milliseconds(0));
            }
            auto made = fresh.mkdir(DriveFilesystem::rootInode, "photos");
            ASSERT_TRUE(made.ok()) << made.error;
            mine = made.value.inode;
            auto file = fresh.create(mine, "new.txt", O_WRONLY);
            ASSERT_TRUE(file.ok()) << file.error;
            madeInside = file.value.attributes.inode;
            ASSERT_TRUE(fresh.write(file.value.handle, 0, "mine").ok());
            ASSERT_EQ(fresh.release(file.value.handle), 0);
            movedInside = fresh.lookup(DriveFilesystem::rootInode, "moved.txt").value.inode;
            ASSERT_EQ(fresh.rename(DriveFilesystem::rootInode, "moved.txt", mine, "moved.txt"), 0);
            if (held) {
                ASSERT_TRUE(extension->waitForHeld());
                if (row.comes == Comes::renamedOntoIt) extension->remoteRename(album, "photos");
                ASSERT_TRUE(fresh.signalWorkingSet().ok());
                extension->answerHeld();
                ASSERT_TRUE(settledIn(fresh));
                if (row.comes == Comes::whileTheCreateIsOut) {
                    // Taken for the create's own, the folder was not kept;
                    // the next listing, after the refusal, brings it.
                    extension->remoteRename(theirs, "photos");
                    ASSERT_TRUE(fresh.signalWorkingSet().ok());
                    ASSERT_TRUE(settledIn(fresh));
                }
            } else {
                ASSERT_TRUE(settledIn(fresh));
                EXPECT_NE(fresh.getxattr(madeInside, DriveFilesystem::uploadStateAttribute).value.find("failed: "),
                          std::string::npos);
                ASSERT_TRUE(fresh.signalWorkingSet().ok());
                ASSERT_TRUE(settledIn(fresh));
            }
            ASSERT_NO_FATAL_FAILURE(requireAll(fresh));
        }
        // The extension's folder as it was, the one made here beside it with
        // what the user put in it.
        EXPECT_EQ(extension->find(rootId, "photos"), theirs);
        EXPECT_FALSE(extension->find(theirs, "new.txt"));
        EXPECT_FALSE(extension->find(theirs, "moved.txt"));
        const auto sent = extension->find(rootId, "photos 2");
        ASSERT_TRUE(sent);
        const auto file = extension->find(*sent, "new.txt");
        ASSERT_TRUE(file);
        EXPECT_EQ(extension->bytesOf(*file), "mine");
        EXPECT_EQ(extension->find(*sent, "moved.txt"), moved);
        EXPECT_EQ(extension->bytesOf(moved), "moved");
        DriveFilesystem again(extension, clock, drive.files, drive.options);
        ASSERT_EQ(again.start(), 0);
        ASSERT_NO_FATAL_FAILURE(requireAll(again));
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

// How many modifications of the item carried content.
std::size_t contentSendsOf(const FakeDriveExtension& extension, const std::string& identifier) {
    std::size_t sends = 0;
    for (const auto& call : extension.mutationCalls()) {
        if (call.starts_with("modify " + identifier + " ") && call.find(" contents=") != std::string::npos) ++sends;
    }
    return sends;
}

// A folder made here whose create the extension refuses (it has a folder
// of that name) goes out as "photos 2" with whatever the user did in it
// while it waited or after the refusal: a folder made in it with a file of
// its own, an item of the extension's moved in and written since, a folder
// of the extension's moved in with a file being written in it, a file
// renamed or removed in it, an item moved in and removed, a file still open
// for writing. The extension's folder is listed after the refusal, or
// renamed onto the name while the create is out. Until the new create is
// answered all of it is pending, none failed; each change goes once, and
// the extension's folder gets none of it.
TEST_F(DriveFilesystemTest, WhatAFolderMadeHereHoldsGoesWithItWhenItMovesOn) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    enum class Comes { afterTheRefusal, renamedOntoIt };
    struct Case {
        FakeDriveExtension& extension;
        DriveFilesystem& host;
        std::uint64_t folder = 0;
        // The extension's file and folder the user may move in.
        std::string moved;
        std::string album;
        // A handle left open, and the nodes that wait for the folder.
        std::uint64_t handle = 0;
        std::vector<std::uint64_t> inodes;
    };
    const auto made = [](Case& at, std::uint64_t folder, const char* name, const char* bytes) {
        auto file = at.host.create(folder, name, O_WRONLY);
        EXPECT_TRUE(file.ok()) << name << ": " << file.error;
        EXPECT_TRUE(at.host.write(file.value.handle, 0, bytes).ok());
        EXPECT_EQ(at.host.release(file.value.handle), 0);
        return file.value.attributes.inode;
    };
    const auto opened = [](Case& at, std::uint64_t inode, const char* bytes) {
        auto file = at.host.open(inode, O_WRONLY | O_TRUNC);
        EXPECT_TRUE(file.ok()) << file.error;
        EXPECT_TRUE(at.host.write(file.value.handle, 0, bytes).ok());
        return file.value.handle;
    };
    const auto closeLater = [](Case& at) { ASSERT_EQ(at.host.release(at.handle), 0); };
    const auto movedIn = [](Case& at, const char* name) {
        const auto inode = at.host.lookup(DriveFilesystem::rootInode, name).value.inode;
        EXPECT_EQ(at.host.rename(DriveFilesystem::rootInode, name, at.folder, name), 0);
        return inode;
    };
    struct Row {
        const char* label;
        std::vector<Comes> comes;
        // What the user does in the folder while its create is out, and
        // once it has moved on, before its new create is answered.
        std::function<void(Case&)> act;
        std::function<void(Case&)> later;
        // What the extension has in the folder sent as "photos 2".
        std::function<void(Case&, const std::string& sent)> expect;
    };
    const std::vector<Comes> both = {Comes::afterTheRefusal, Comes::renamedOntoIt};
    const std::vector<Row> rows = {
        {"a folder made in it, with a file", both,
         [&](Case& at) {
             const auto sub = at.host.mkdir(at.folder, "sub");
             ASSERT_TRUE(sub.ok()) << sub.error;
             at.inodes = {sub.value.inode, made(at, sub.value.inode, "inner.txt", "inner")};
         },
         nullptr,
         [](Case& at, const std::string& sent) {
             const auto sub = at.extension.find(sent, "sub");
             ASSERT_TRUE(sub);
             const auto inner = at.extension.find(*sub, "inner.txt");
             ASSERT_TRUE(inner);
             EXPECT_EQ(at.extension.bytesOf(*inner), "inner");
             EXPECT_EQ(at.extension.createsAt(sent, "sub"), 1u);
             EXPECT_EQ(at.extension.createsAt(*sub, "inner.txt"), 1u);
         }},
        // Its content queued behind its move, which waits for the folder.
        {"an item of the extension's moved in and written since", {Comes::renamedOntoIt},
         [&](Case& at) {
             const auto file = movedIn(at, "moved.txt");
             at.handle = opened(at, file, "edited");
             closeLater(at);
             at.inodes = {file};
         },
         nullptr,
         [](Case& at, const std::string& sent) {
             EXPECT_EQ(at.extension.find(sent, "moved.txt"), at.moved);
             EXPECT_EQ(at.extension.bytesOf(at.moved), "edited");
             EXPECT_EQ(contentSendsOf(at.extension, at.moved), 1u);
         }},
        {"an item of the extension's moved in and still open for writing", both,
         [&](Case& at) {
             const auto file = movedIn(at, "moved.txt");
             at.handle = opened(at, file, "edited");
             at.inodes = {file};
         },
         closeLater,
         [](Case& at, const std::string& sent) {
             EXPECT_EQ(at.extension.find(sent, "moved.txt"), at.moved);
             EXPECT_EQ(at.extension.bytesOf(at.moved), "edited");
             EXPECT_EQ(contentSendsOf(at.extension, at.moved), 1u);
         }},
        {"a folder of the extension's moved in, with a file being written in it", both,
         [&](Case& at) {
             const auto folder = movedIn(at, "album");
             auto file = at.host.create(folder, "x.txt", O_WRONLY);
             ASSERT_TRUE(file.ok()) << file.error;
             ASSERT_TRUE(at.host.write(file.value.handle, 0, "x").ok());
             at.handle = file.value.handle;
             at.inodes = {folder, file.value.attributes.inode};
         },
         closeLater,
         [](Case& at, const std::string& sent) {
             EXPECT_EQ(at.extension.find(sent, "album"), at.album);
             const auto file = at.extension.find(at.album, "x.txt");
             ASSERT_TRUE(file);
             EXPECT_EQ(at.extension.bytesOf(*file), "x");
         }},
        {"a file renamed in it", both,
         [&](Case& at) {
             const auto file = made(at, at.folder, "new.txt", "mine");
             ASSERT_EQ(at.host.rename(at.folder, "new.txt", at.folder, "renamed.txt"), 0);
             at.inodes = {file};
         },
         nullptr,
         [](Case& at, const std::string& sent) {
             const auto file = at.extension.find(sent, "renamed.txt");
             ASSERT_TRUE(file);
             EXPECT_EQ(at.extension.bytesOf(*file), "mine");
             EXPECT_FALSE(at.extension.find(sent, "new.txt"));
             EXPECT_EQ(at.extension.createsAt(sent, "renamed.txt"), 1u);
         }},
        {"a file removed in it, and an item moved in and removed", both,
         [&](Case& at) {
             made(at, at.folder, "gone.txt", "gone");
             ASSERT_EQ(at.host.unlink(at.folder, "gone.txt"), 0);
             movedIn(at, "moved.txt");
             ASSERT_EQ(at.host.unlink(at.folder, "moved.txt"), 0);
         },
         nullptr,
         [](Case& at, const std::string&) {
             for (const auto& call : at.extension.mutationCalls()) {
                 EXPECT_EQ(call.find("gone.txt"), std::string::npos) << call;
             }
             EXPECT_FALSE(at.extension.itemOf(at.moved));
         }},
        {"a file still open for writing", both,
         [](Case& at) {
             auto file = at.host.create(at.folder, "open.txt", O_WRONLY);
             ASSERT_TRUE(file.ok()) << file.error;
             ASSERT_TRUE(at.host.write(file.value.handle, 0, "first").ok());
             at.handle = file.value.handle;
             at.inodes = {file.value.attributes.inode};
         },
         [](Case& at) {
             ASSERT_TRUE(at.host.write(at.handle, 5, ", then more").ok());
             ASSERT_EQ(at.host.release(at.handle), 0);
         },
         [](Case& at, const std::string& sent) {
             const auto file = at.extension.find(sent, "open.txt");
             ASSERT_TRUE(file);
             EXPECT_EQ(at.extension.bytesOf(*file), "first, then more");
             EXPECT_EQ(at.extension.createsAt(sent, "open.txt"), 1u);
         }},
    };
    int round = 0;
    for (const auto& row : rows) {
        for (const auto comes : row.comes) {
            const bool renamedOntoIt = comes == Comes::renamedOntoIt;
            SCOPED_TRACE(std::string(row.label) +
                         (renamedOntoIt ? ", the extension's folder renamed onto the name while the create is out"
                                        : ", the extension's folder listed after the refusal"));
            auto extension = std::make_shared<FakeDriveExtension>(folder / ("holds-" + std::to_string(++round)), clock);
            const auto moved = extension->addFile(rootId, "moved.txt", "moved");
            const auto album = extension->addFolder(rootId, "album");
            const auto listed = extension->addFolder(rootId, "listed");
            DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
            ASSERT_EQ(host.start(), 0);
            // Made on another machine, not yet listed here; or listed here
            // under another name.
            const auto theirs = renamedOntoIt ? listed : extension->addFolder(rootId, "photos");
            extension->failNext("create", conflict);
            extension->holdNext("create", std::chrono::milliseconds(0));
            const auto mine = host.mkdir(DriveFilesystem::rootInode, "photos");
            ASSERT_TRUE(mine.ok()) << mine.error;
            Case at{*extension, host, mine.value.inode, moved, album, 0, {}};
            ASSERT_NO_FATAL_FAILURE(row.act(at));
            ASSERT_TRUE(extension->waitForHeld());
            // The folder's new create is held, so that what waits for it is
            // seen waiting (no other create can go before it).
            if (renamedOntoIt) {
                extension->remoteRename(theirs, "photos");
                ASSERT_TRUE(host.signalWorkingSet().ok());
                extension->holdNext("create", std::chrono::milliseconds(0));
                extension->answerHeld();
            } else {
                extension->answerHeld();
                ASSERT_TRUE(settledIn(host));
                extension->remoteRename(theirs, "photos");
                extension->holdNext("create", std::chrono::milliseconds(0));
                ASSERT_TRUE(host.signalWorkingSet().ok());
            }
            ASSERT_TRUE(extension->waitForHeld());
            const auto yielded = host.lookup(DriveFilesystem::rootInode, "photos 2");
            ASSERT_TRUE(yielded.ok()) << yielded.error;
            EXPECT_EQ(yielded.value.inode, at.folder);
            for (const auto inode : at.inodes) {
                EXPECT_EQ(host.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "pending") << inode;
            }
            EXPECT_EQ(host.getxattr(at.folder, DriveFilesystem::uploadStateAttribute).value, "pending");
            if (row.later) {
                ASSERT_NO_FATAL_FAILURE(row.later(at));
            }
            extension->answerHeld();
            ASSERT_TRUE(settledIn(host));
            for (const auto inode : at.inodes) {
                EXPECT_EQ(host.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "uploaded") << inode;
            }
            EXPECT_EQ(host.getxattr(at.folder, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(host.queuedChanges(), 0u);
            EXPECT_EQ(extension->find(rootId, "photos"), theirs);
            EXPECT_EQ(extension->createsAt(rootId, "photos 2"), 1u);
            const auto sent = extension->find(rootId, "photos 2");
            ASSERT_TRUE(sent);
            ASSERT_NO_FATAL_FAILURE(row.expect(at, *sent));
            for (const auto& call : extension->mutationCalls()) {
                EXPECT_EQ(call.find(" " + theirs + "/"), std::string::npos) << call;
            }
        }
    }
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

namespace {

// A folder made here whose create was refused (the extension has a folder of
// that name, not yet listed here) holds what the user moved into it whose
// own change is with the extension as the extension's folder is listed: a
// file or a folder made elsewhere here, its create out (the folder with a
// file made in it), an item of the extension's whose content upload is out,
// or one moved elsewhere first, that move out. Once that change is
// answered, the item goes into the folder as "photos 2" has it, from where
// the answer puts it, each change once.
TEST_F(DriveFilesystemTest, WhatWasMovedIntoAFolderMadeHereWhileItsOwnChangeWasOutGoesWithTheFolder) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    struct Case {
        FakeDriveExtension& extension;
        DriveFilesystem& host;
        std::uint64_t folder = 0;
        std::string moved;
        std::string album;
        std::vector<std::uint64_t> inodes;
    };
    struct Row {
        const char* label;
        // The call held, and what the user does: the change that goes, and
        // the move into the folder while it is out.
        const char* held;
        std::function<void(Case&)> act;
        std::function<void(Case&)> moveIn;
        std::function<void(Case&, const std::string& sent)> expect;
    };
    const std::vector<Row> rows = {
        {"a file made elsewhere here, its create out", "create",
         [](Case& at) {
             auto file = at.host.create(DriveFilesystem::rootInode, "draft.txt", O_WRONLY);
             ASSERT_TRUE(file.ok()) << file.error;
             ASSERT_TRUE(at.host.write(file.value.handle, 0, "draft").ok());
             ASSERT_EQ(at.host.release(file.value.handle), 0);
             at.inodes = {file.value.attributes.inode};
         },
         [](Case& at) { ASSERT_EQ(at.host.rename(DriveFilesystem::rootInode, "draft.txt", at.folder, "draft.txt"), 0); },
         [](Case& at, const std::string& sent) {
             const auto file = at.extension.find(sent, "draft.txt");
             ASSERT_TRUE(file);
             EXPECT_EQ(at.extension.bytesOf(*file), "draft");
             EXPECT_FALSE(at.extension.find(rootId, "draft.txt"));
             EXPECT_EQ(at.extension.callCount("create "), 3u);
         }},
        {"a folder made elsewhere here, its create out, with a file made in it", "create",
         [](Case& at) {
             const auto trip = at.host.mkdir(DriveFilesystem::rootInode, "trip");
             ASSERT_TRUE(trip.ok()) << trip.error;
             auto file = at.host.create(trip.value.inode, "a.txt", O_WRONLY);
             ASSERT_TRUE(file.ok()) << file.error;
             ASSERT_TRUE(at.host.write(file.value.handle, 0, "a").ok());
             ASSERT_EQ(at.host.release(file.value.handle), 0);
             at.inodes = {trip.value.inode, file.value.attributes.inode};
         },
         [](Case& at) { ASSERT_EQ(at.host.rename(DriveFilesystem::rootInode, "trip", at.folder, "trip"), 0); },
         [](Case& at, const std::string& sent) {
             const auto trip = at.extension.find(sent, "trip");
             ASSERT_TRUE(trip);
             const auto file = at.extension.find(*trip, "a.txt");
             ASSERT_TRUE(file);
             EXPECT_EQ(at.extension.bytesOf(*file), "a");
             EXPECT_FALSE(at.extension.find(rootId, "trip"));
             EXPECT_EQ(at.extension.callCount("create "), 4u);
         }},
        {"an item of the extension's, its content upload out", "modify",
         [](Case& at) {
             const auto file = at.host.lookup(DriveFilesystem::rootInode, "moved.txt").value.inode;
             ASSERT_EQ(at.host.rename(DriveFilesystem::rootInode, "moved.txt", at.folder, "moved.txt"), 0);
             ASSERT_TRUE(settledIn(at.host));
             auto opened = at.host.open(file, O_WRONLY | O_TRUNC);
             ASSERT_TRUE(opened.ok()) << opened.error;
             ASSERT_TRUE(at.host.write(opened.value.handle, 0, "edited").ok());
             ASSERT_EQ(at.host.release(opened.value.handle), 0);
             at.inodes = {file};
         },
         nullptr,
         [](Case& at, const std::string& sent) {
             EXPECT_EQ(at.extension.find(sent, "moved.txt"), at.moved);
             EXPECT_EQ(at.extension.bytesOf(at.moved), "edited");
             EXPECT_EQ(contentSendsOf(at.extension, at.moved), 1u);
         }},
        {"an item of the extension's moved elsewhere first, that move out", "modify",
         [](Case& at) {
             at.inodes = {at.host.lookup(DriveFilesystem::rootInode, "album").value.inode};
             ASSERT_EQ(at.host.rename(DriveFilesystem::rootInode, "album", DriveFilesystem::rootInode, "trips"), 0);
         },
         [](Case& at) { ASSERT_EQ(at.host.rename(DriveFilesystem::rootInode, "trips", at.folder, "trips"), 0); },
         [](Case& at, const std::string& sent) {
             EXPECT_EQ(at.extension.find(sent, "trips"), at.album);
             EXPECT_FALSE(at.extension.find(rootId, "trips"));
             EXPECT_FALSE(at.extension.find(rootId, "album"));
         }},
    };
    int round = 0;
    const auto sentWith = [&](const Row& row) {
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("out-" + std::to_string(++round)), clock);
        const auto moved = extension->addFile(rootId, "moved.txt", "moved");
        const auto album = extension->addFolder(rootId, "album");
        DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
        ASSERT_EQ(host.start(), 0);
        // Made on another machine, not yet listed here; the change log has
        // it before what the user's changes here make there.
        const auto theirs = extension->addFolder(rootId, "photos");
        extension->remoteRename(theirs, "photos");
        const auto mine = host.mkdir(DriveFilesystem::rootInode, "photos");
        ASSERT_TRUE(mine.ok()) << mine.error;
        ASSERT_TRUE(settledIn(host));
        ASSERT_NE(host.getxattr(mine.value.inode, DriveFilesystem::uploadStateAttribute).value.find("failed: "),
                  std::string::npos);
        Case at{*extension, host, mine.value.inode, moved, album, {}};
        extension->holdNext(row.held, std::chrono::milliseconds(0));
        ASSERT_NO_FATAL_FAILURE(row.act(at));
        ASSERT_TRUE(extension->waitForHeld());
        if (row.moveIn) {
            ASSERT_NO_FATAL_FAILURE(row.moveIn(at));
        }
        ASSERT_TRUE(host.signalWorkingSet().ok());
        extension->answerHeld();
        ASSERT_TRUE(settledIn(host));
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "photos 2").value.inode, at.folder);
        for (const auto inode : at.inodes) {
            EXPECT_EQ(host.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "uploaded") << inode;
        }
        EXPECT_EQ(host.getxattr(at.folder, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(host.queuedChanges(), 0u);
        EXPECT_EQ(extension->find(rootId, "photos"), theirs);
        const auto sent = extension->find(rootId, "photos 2");
        ASSERT_TRUE(sent);
        ASSERT_NO_FATAL_FAILURE(row.expect(at, *sent));
        for (const auto& call : extension->mutationCalls()) {
            EXPECT_EQ(call.find(" " + theirs + "/"), std::string::npos) << call;
        }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        sentWith(row);
    }
}

}  // namespace
