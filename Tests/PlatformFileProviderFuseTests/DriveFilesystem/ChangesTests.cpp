// Changes made here and how they go to the extension: creates, writes,
// folders, renames and removals, each sent once at the version it was made
// from, kept while the worker is away, and logged.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/Log/Logger.hpp"
#include "PlatformFileProviderFuseTests/DriveFilesystem/DriveFilesystemTesting.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

// A file made here is known by an identifier built from its inode until the extension answers with
// its own. Nothing is sent while it is open for writing, and its bytes go along with the creation.
TEST_F(DriveFilesystemTest, ACreatedFileGoesOutOnReleaseUnderItsLocalIdentifierWithItsContents) {
    auto created = fs->create(DriveFilesystem::rootInode, "new.txt", O_WRONLY | O_CREAT);
    ASSERT_TRUE(created.ok()) << created.error;
    const auto inode = created.value.attributes.inode;
    ASSERT_TRUE(fs->write(created.value.handle, 0, "hello").ok());
    // The size is already visible here although the extension knows nothing of the file yet:
    // "hello" counts 5 bytes.
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "new.txt").value.size, 5u);
    // After this wait a send that was free to go would have gone, so the empty call list shows
    // that the open handle holds it back.
    settled();
    EXPECT_TRUE(drive->mutationCalls().empty()) << "sent before it was closed";
    EXPECT_EQ(stateOf(inode), "pending");
    ASSERT_EQ(fs->release(created.value.handle), 0);
    settled();
    // The fake records each change as one line of text. `fields` adds up what is sent: 1 for the
    // contents, 2 for the name, 4 for the parent. A new file with its bytes sends all three, which
    // makes 7.
    EXPECT_EQ(drive->mutationCalls(),
              (std::vector<std::string>{"create __fp/fs/fileID(" + std::to_string(inode) + ") " + rootId +
                                        "/new.txt public.data fields=7 contents=hello"}));
    EXPECT_EQ(stateOf(inode), "uploaded");
    const auto made = drive->find(rootId, "new.txt");
    ASSERT_TRUE(made);
    EXPECT_EQ(drive->bytesOf(*made), "hello");
    // Now the extension's item: read back without a fetch, and a write goes
    // out as a modification at its version.
    EXPECT_EQ(readWhole(inode), "hello");
    // The bytes written here serve as the cached content after the upload, so reading them back
    // needs no fetch.
    EXPECT_EQ(drive->callCount("fetch"), 0u);
    auto opened = fs->open(inode, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(fs->write(opened.value.handle, 0, "again").ok());
    ASSERT_EQ(fs->fsync(opened.value.handle), 0);
    ASSERT_EQ(fs->release(opened.value.handle), 0);
    settled();
    // base=c1 is the version that the creation was answered with. The local identifier is gone
    // from the call; the item goes by the extension's own.
    EXPECT_EQ(drive->mutationCalls().back(), "modify " + *made + " base=c1 fields=1 " + rootId + "/new.txt contents=again");
    // fsync and release both ran on the same written bytes, yet one modification goes out.
    EXPECT_EQ(drive->callCount("modify"), 1u);
    EXPECT_TRUE(fs->unsentFiles().empty());
}

TEST_F(DriveFilesystemTest, AWrittenFileIsModifiedAtTheCachedVersionOnFsyncAndOnlyOnce) {
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    auto opened = fs->open(inode, O_RDWR);
    ASSERT_TRUE(opened.ok());
    // Opened without O_TRUNC, so the cached "alpha" stays and a write at offset 5 adds to its end:
    // "alpha!".
    ASSERT_TRUE(fs->write(opened.value.handle, 5, "!").ok());
    ASSERT_EQ(fs->fsync(opened.value.handle), 0);
    ASSERT_EQ(fs->release(opened.value.handle), 0);
    settled();
    EXPECT_EQ(drive->mutationCalls(),
              (std::vector<std::string>{"modify " + a + " base=c1 fields=1 " + rootId + "/a.txt contents=alpha!"}));
    EXPECT_EQ(readWhole(inode), "alpha!");
    // Opening for writing without writing sends nothing.
    auto untouched = fs->open(inode, O_WRONLY);
    // A handle that was opened for writing but never written has nothing to send, so closing it
    // queues no change.
    ASSERT_EQ(fs->release(untouched.value.handle), 0);
    settled();
    EXPECT_EQ(drive->callCount("modify"), 1u);
    // A truncation without an open handle is queued at once.
    ASSERT_TRUE(fs->truncate(inode, 2).ok());
    settled();
    // The first modification moved the item from c1 to c2, so this one has to name c2. Cutting
    // "alpha!" to 2 bytes leaves "al".
    EXPECT_EQ(drive->mutationCalls().back(), "modify " + a + " base=c2 fields=1 " + rootId + "/a.txt contents=al");
}

// A change the extension refuses (here a conflict: the cached version is
// stale) ends: the written file is kept, its state says why, and it is not
// sent again by itself.
TEST_F(DriveFilesystemTest, ARefusedSendKeepsTheWrittenFileAndIsNotSentAgain) {
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    auto opened = fs->open(inode, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fs->write(opened.value.handle, 0, "mine").ok());
    drive->remoteWrite(a, "theirs");  // the cached version is now stale
    EXPECT_EQ(fs->fsync(opened.value.handle), 0) << "fsync waits for the disk, not the extension";
    settled();
    // A successful fsync means that the bytes are kept here. The state stays pending because the
    // file is still open for writing.
    EXPECT_EQ(stateOf(inode), "pending");
    EXPECT_TRUE(drive->mutationCalls().empty()) << "sent while it is open for writing";
    EXPECT_EQ(fs->release(opened.value.handle), 0);
    settled();
    auto unsent = fs->unsentFiles();
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0].name, "a.txt");
    // The send named c1, but the extension had moved on, so it refused and the other side's bytes
    // stand.
    EXPECT_EQ(drive->bytesOf(a), "theirs");
    // The state is the word "failed" followed by the error's own text, which is how a user can
    // learn why the file did not go.
    EXPECT_EQ(stateOf(inode), "failed: Orvel sync conflict: stale base.");
    using namespace std::chrono_literals;
    // Far longer than the waits after which an unreachable worker is tried again, so a refusal
    // taken for a passing failure would show up as a second call.
    clock->advance(10min);
    settled();
    EXPECT_EQ(drive->callCount("modify"), 1u);
    EXPECT_EQ(fs->unsentFiles().size(), 1u);
    // Reads here keep giving the user's bytes, not those of the version that won at the extension.
    EXPECT_EQ(readWhole(inode), "mine");
}

// A folder has no handle to wait for, so its creation is queued by mkdir itself.
TEST_F(DriveFilesystemTest, MkdirQueuesTheFolderAtOnce) {
    auto made = fs->mkdir(DriveFilesystem::rootInode, "new folder");
    ASSERT_TRUE(made.ok()) << made.error;
    EXPECT_TRUE(made.value.isFolder);
    // The inode is the same before the creation is answered and, checked again below, after the
    // extension has given the folder its own identifier. The kernel may hold on to the inode all
    // that time.
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "new folder").value.inode, made.value.inode);
    EXPECT_TRUE(fs->readdir(made.value.inode).value.empty());
    settled();
    // fields=6 is name (2) and parent (4); a folder has no contents to send.
    EXPECT_EQ(drive->mutationCalls(), (std::vector<std::string>{"create __fp/fs/fileID(" + std::to_string(made.value.inode) +
                                                                ") " + rootId + "/new folder public.folder fields=6"}));
    const auto identifier = drive->find(rootId, "new folder");
    ASSERT_TRUE(identifier);
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "new folder").value.inode, made.value.inode);
    // The name is already taken by a folder in the tree, so the call fails at once and the
    // existing folder is not handed back.
    EXPECT_EQ(fs->mkdir(DriveFilesystem::rootInode, "docs").error, EEXIST);
}

// Sends just the part that changed: a new name alone gives fields=2, a new parent alone gives
// fields=4.
TEST_F(DriveFilesystemTest, RenameModifiesTheNameAndParentAtTheCachedVersion) {
    struct Case {
        std::string from;
        // Empty stands for the root.
        std::string toFolder;
        std::string toName;
        std::string fields;
    };
    // The second case moves the file that the first one renamed, so the order is fixed.
    const std::vector<Case> cases = {
        {"a.txt", "", "renamed.txt", "2"},
        {"renamed.txt", "docs", "renamed.txt", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.toFolder + "/" + c.toName);
        // Drops the calls of the round before, as the list below is compared whole.
        drive->clearCalls();
        const auto target = c.toFolder.empty() ? DriveFilesystem::rootInode : inodeOf(DriveFilesystem::rootInode, c.toFolder);
        const auto inode = inodeOf(DriveFilesystem::rootInode, c.from);
        ASSERT_EQ(fs->rename(DriveFilesystem::rootInode, c.from, target, c.toName), 0);
        settled();
        const std::string parent = c.toFolder.empty() ? rootId : docs;
        // Both rounds expect base=c1, so a rename at the fake does not move the version that the
        // next change has to name.
        EXPECT_EQ(drive->mutationCalls(),
                  (std::vector<std::string>{"modify " + a + " base=c1 fields=" + c.fields + " " + parent + "/" + c.toName}));
        EXPECT_EQ(drive->itemOf(a)->name, c.toName);
        EXPECT_EQ(drive->itemOf(a)->parentIdentifier, parent);
        // The file keeps its inode through a rename and through a move to another folder; only the
        // entry that leads to it changes.
        EXPECT_EQ(fs->lookup(target, c.toName).value.inode, inode);
        EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, c.from).error, ENOENT);
    }
}

// The extension has no call that replaces one item with another, so the host sends a removal and
// then a move. The removal goes first; the other way round the folder would hold two items of one
// name in between.
TEST_F(DriveFilesystemTest, RenameOntoAnExistingEntryDeletesItAtItsVersionFirst) {
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    const auto moving = inodeOf(DriveFilesystem::rootInode, "a.txt");
    ASSERT_EQ(fs->rename(DriveFilesystem::rootInode, "a.txt", docsInode, "b.txt"), 0);
    // The new entry is in place here as soon as rename returns, whether or not the two calls have
    // been made.
    EXPECT_EQ(fs->lookup(docsInode, "b.txt").value.inode, moving);
    settled();
    // Each call names the version of its own item. fields=6 is name (2) and parent (4), as both
    // change in one move.
    EXPECT_EQ(drive->mutationCalls(),
              (std::vector<std::string>{"delete " + b + " base=c1 options=0",
                                        "modify " + a + " base=c1 fields=6 " + docs + "/b.txt"}));
    EXPECT_FALSE(drive->itemOf(b));
    EXPECT_EQ(fs->lookup(docsInode, "b.txt").value.inode, moving);
    // A file cannot take the place of a folder. The next call passes true as its last argument,
    // which refuses a target that exists even where it could be replaced. The last one would put a
    // folder inside itself.
    EXPECT_EQ(fs->rename(docsInode, "b.txt", DriveFilesystem::rootInode, "shared", false), EISDIR);
    EXPECT_EQ(fs->rename(docsInode, "b.txt", DriveFilesystem::rootInode, "readonly.txt", true), EEXIST);
    EXPECT_EQ(fs->rename(DriveFilesystem::rootInode, "docs", docsInode, "inside"), EINVAL);
}

// While the extension has not heard of a file, renaming or removing it is a local matter and must
// not cause a call.
TEST_F(DriveFilesystemTest, AFileNotYetSentIsRenamedAndRemovedLocally) {
    auto created = fs->create(DriveFilesystem::rootInode, "draft", O_WRONLY);
    ASSERT_TRUE(fs->write(created.value.handle, 0, "x").ok());
    // The file is still open, so its creation has not gone out. It is later created under the
    // final name straight away, with no rename to follow.
    ASSERT_EQ(fs->rename(DriveFilesystem::rootInode, "draft", DriveFilesystem::rootInode, "final"), 0);
    settled();
    EXPECT_TRUE(drive->mutationCalls().empty());
    ASSERT_EQ(fs->release(created.value.handle), 0);
    settled();
    EXPECT_TRUE(drive->find(rootId, "final"));

    auto other = fs->create(DriveFilesystem::rootInode, "scratch", O_WRONLY);
    // Removed while its handle is open: the handle stays valid and closes without error, but its
    // close must not queue the file again.
    ASSERT_EQ(fs->unlink(DriveFilesystem::rootInode, "scratch"), 0);
    EXPECT_EQ(fs->release(other.value.handle), 0);
    // Queued and removed again before it went (it waits while another
    // handle writes it): nothing goes.
    auto queued = fs->create(DriveFilesystem::rootInode, "brief", O_WRONLY);
    auto writing = fs->open(queued.value.attributes.inode, O_WRONLY);
    ASSERT_TRUE(writing.ok());
    EXPECT_EQ(fs->release(queued.value.handle), 0);
    ASSERT_EQ(fs->unlink(DriveFilesystem::rootInode, "brief"), 0);
    // The last writer goes after the file was removed. This close would otherwise have let the
    // queued creation out.
    EXPECT_EQ(fs->release(writing.value.handle), 0);
    settled();
    // The one creation is that of "final". The other two files came and went without a creation,
    // and so without a removal either.
    EXPECT_EQ(drive->callCount("create"), 1u);
    EXPECT_EQ(drive->callCount("delete"), 0u);
}

TEST_F(DriveFilesystemTest, UnlinkAndRmdirDeleteAtTheCachedVersionAndANonEmptyFolderIsRefusedWithoutACall) {
    // Refused from what is known here: the extension is not asked, and its count of removals stays
    // at zero.
    EXPECT_EQ(fs->rmdir(DriveFilesystem::rootInode, "docs"), ENOTEMPTY);
    EXPECT_EQ(drive->callCount("delete"), 0u);
    // unlink takes files and rmdir takes folders; each refuses the other kind with the error POSIX
    // names for it.
    EXPECT_EQ(fs->unlink(DriveFilesystem::rootInode, "docs"), EISDIR);
    EXPECT_EQ(fs->rmdir(DriveFilesystem::rootInode, "a.txt"), ENOTDIR);
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    ASSERT_EQ(fs->unlink(docsInode, "b.txt"), 0);
    // Succeeds because b.txt is already gone from the tree here, even if its removal has not yet
    // been sent.
    ASSERT_EQ(fs->rmdir(DriveFilesystem::rootInode, "docs"), 0);
    settled();
    // The removals go out in the order they were made. Sent the other way round, the extension
    // would be asked to remove a folder that still holds a file.
    EXPECT_EQ(drive->mutationCalls(),
              (std::vector<std::string>{"delete " + b + " base=c1 options=0", "delete " + docs + " base=c1 options=0"}));
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "docs").error, ENOENT);
    EXPECT_EQ(fs->unlink(DriveFilesystem::rootInode, "missing"), ENOENT);
}

TEST_F(DriveFilesystemTest, AQueuedChangeWaitsWhileTheWorkerIsAwayAndARefusalEndsIt) {
    using namespace std::chrono_literals;
    struct Operation {
        // The extension call that the operation leads to; failures are scripted and calls are
        // counted under this name.
        const char* scripted;
        std::function<std::uint64_t(DriveFilesystem&)> run;  // the inode changed
    };
    const std::vector<Operation> operations = {
        {"create",
         [](DriveFilesystem& fs) {
             auto created = fs.create(DriveFilesystem::rootInode, "new.txt", O_WRONLY);
             fs.write(created.value.handle, 0, "new");
             fs.release(created.value.handle);
             return created.value.attributes.inode;
         }},
        {"create", [](DriveFilesystem& fs) { return fs.mkdir(DriveFilesystem::rootInode, "folder").value.inode; }},
        // The inode taken before the move: a refusal may bring the file
        // back to its old name before a lookup of the new one.
        {"modify",
         [](DriveFilesystem& fs) {
             const auto inode = fs.lookup(DriveFilesystem::rootInode, "a.txt").value.inode;
             fs.rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "z.txt");
             return inode;
         }},
        {"modify",
         [](DriveFilesystem& fs) {
             const auto inode = fs.lookup(DriveFilesystem::rootInode, "a.txt").value.inode;
             fs.truncate(inode, 1);
             return inode;
         }},
    };
    // An error the host takes as final. The error with code -1004 used below is instead one it
    // waits out, and the two halves of this test show the difference.
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: x.");
    for (const auto& operation : operations) {
        for (const bool reachable : {false, true}) {
            SCOPED_TRACE(std::string(operation.scripted) + (reachable ? " refused" : " unreachable"));
            // Each round gets an extension and a filesystem of its own, so call counts, waits and
            // the tree start afresh.
            auto extension = std::make_shared<FakeDriveExtension>(folder / "changes", clock);
            extension->addFile(rootId, "a.txt", "alpha");
            DriveFilesystem::Options options;
            options.callTimeout = callTimeout;
            DriveFilesystem fresh(extension, clock, files, options);
            ASSERT_EQ(fresh.start(), 0);
            // Starting may have called the extension; the counts below are about the operation
            // alone.
            extension->clearCalls();
            if (reachable) {
                extension->failNext(operation.scripted, conflict);
            } else {
                extension->failNext(operation.scripted, ExtensionError::fileProvider(-1004));
            }
            const auto inode = operation.run(fresh);
            ASSERT_TRUE(settledIn(fresh));
            // Asked again at each check, as the state changes while the test goes on.
            const auto state = [&] { return fresh.getxattr(inode, DriveFilesystem::uploadStateAttribute).value; };
            EXPECT_EQ(extension->callCount(operation.scripted), 1u);
            if (reachable) {
                EXPECT_EQ(state(), "failed: Orvel sync conflict: x.");
                // Longer than any wait seen in the other branch, so a change that was going to be
                // tried again would have gone by now.
                clock->advance(1h);
                ASSERT_TRUE(settledIn(fresh));
                EXPECT_EQ(extension->callCount(operation.scripted), 1u);
            } else {
                EXPECT_EQ(state(), "pending");
                // Twice away: the second wait is longer than the first.
                extension->failNext(operation.scripted, ExtensionError::fileProvider(-1004));
                // The waits grow. The first call comes at once, the second after 1001 ms. At 2002
                // ms there are still two, so the second wait lasts more than 1001 ms, and at 3003
                // ms the third call has gone and succeeds. A fixed wait of one second would give
                // the third call too early.
                clock->advance(1001ms);
                ASSERT_TRUE(settledIn(fresh));
                EXPECT_EQ(extension->callCount(operation.scripted), 2u);
                clock->advance(1001ms);
                ASSERT_TRUE(settledIn(fresh));
                EXPECT_EQ(extension->callCount(operation.scripted), 2u) << "went again before its wait ended";
                clock->advance(1001ms);
                ASSERT_TRUE(settledIn(fresh));
                EXPECT_EQ(extension->callCount(operation.scripted), 3u);
                EXPECT_EQ(state(), "uploaded");
            }
        }
    }
}

// A send is with the extension until it answers, however long that takes:
// the file is not sent again meanwhile (no second creation, no modification
// at the old version), and a writer meanwhile writes a copy of its own; once
// the answer comes, what was written since goes at the answered version.
TEST_F(DriveFilesystemTest, ASendAnsweredLateIsRecordedAndNotSentAgainMeanwhile) {
    // `answeredVersion` is what the held send results in: a creation gives c1, and a modification
    // of a file at c1 gives c2. The second send has to name exactly that version.
    struct Case {
        std::string name;
        std::string operation;
        std::string answeredVersion;
    };
    const std::vector<Case> cases = {
        {"new.txt", "create", "c1"},
        {"a.txt", "modify", "c2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        drive->clearCalls();
        HostReply<OpenedFile> first;
        if (c.operation == "create") {
            first = fs->create(DriveFilesystem::rootInode, c.name, O_WRONLY | O_CREAT);
        } else {
            first = fs->open(inodeOf(DriveFilesystem::rootInode, c.name), O_WRONLY | O_TRUNC);
        }
        ASSERT_TRUE(first.ok()) << first.error;
        const auto inode = first.value.attributes.inode;
        ASSERT_TRUE(fs->write(first.value.handle, 0, "one").ok());
        // Set before the release, because closing the file is what lets the send go. waitForHeld()
        // then makes sure that the call has reached the extension, so the writing below really
        // happens while it is under way.
        drive->holdNext(c.operation, callTimeout * 10);
        EXPECT_EQ(fs->release(first.value.handle), 0);
        ASSERT_TRUE(drive->waitForHeld());

        // Written again before the answer comes: kept, not sent a second time.
        auto again = fs->open(inode, O_WRONLY | O_TRUNC);
        ASSERT_TRUE(again.ok()) << again.error;
        ASSERT_TRUE(fs->write(again.value.handle, 0, "two").ok());
        EXPECT_EQ(fs->fsync(again.value.handle), 0);
        // With no time to wait, this reports at once that work is left: the first send has not
        // been answered.
        EXPECT_FALSE(fs->settle(std::chrono::milliseconds(0)));
        EXPECT_EQ(drive->mutationCalls().size(), 1u);
        EXPECT_EQ(fs->unsentFiles().size(), 1u);
        // Readers here see the newest bytes, not those that are on their way.
        EXPECT_EQ(readWhole(inode), "two");

        // The answer arrives while the second writer is still open, so it must not mark that
        // writer's bytes as sent.
        drive->answerHeld();
        EXPECT_EQ(fs->release(again.value.handle), 0);
        settled();
        const auto identifier = drive->find(rootId, c.name);
        ASSERT_TRUE(identifier);
        const auto calls = drive->mutationCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_TRUE(calls[0].starts_with(c.operation + " "));
        EXPECT_NE(calls[0].find("contents=one"), std::string::npos) << calls[0];
        // The second send is a modification in both cases, even where the first was a creation. It
        // uses the identifier and the version from the late answer; a creation sent again would
        // leave two files, and an older base would be refused as a conflict.
        EXPECT_EQ(calls[1], "modify " + *identifier + " base=" + c.answeredVersion + " fields=1 " + rootId + "/" + c.name +
                                " contents=two");
        EXPECT_EQ(drive->bytesOf(*identifier), "two");
        EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, c.name).value.inode, inode);
        EXPECT_TRUE(fs->unsentFiles().empty());
    }
}

// A copy written from one version and sent after a newer version reached the
// cache goes out at the version it was made from: the extension sees a
// conflict, and the other side's bytes are not overwritten.
TEST_F(DriveFilesystemTest, AWrittenCopyIsSentAtTheVersionItWasMadeFromNotANewerOneSeenSince) {
    struct Case {
        const char* copy;
        int flags;
        std::uint64_t offset;
        // Writing "mine" at offset 4 of "base" gives "basemine". With O_TRUNC the copy starts
        // empty, and writing at offset 0 gives "mine".
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a copy of the fetched content", O_RDWR, 4, "basemine"},
        {"an empty copy replacing the content", O_WRONLY | O_TRUNC, 0, "mine"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copy);
        // A new folder and extension for each case, so both start from a file at c1.
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("extension-" + std::to_string(++round)), clock);
        const auto file = extension->addFile(rootId, "f.txt", "base");
        DriveFilesystem::Options options;
        options.callTimeout = callTimeout;
        DriveFilesystem fresh(extension, clock, files, options);
        ASSERT_EQ(fresh.start(), 0);
        const auto inode = fresh.lookup(DriveFilesystem::rootInode, "f.txt").value.inode;
        auto opened = fresh.open(inode, c.flags);
        ASSERT_TRUE(opened.ok()) << opened.error;
        ASSERT_TRUE(fresh.write(opened.value.handle, c.offset, "mine").ok());

        // The order matters: the copy was made at c1, then the other side writes, and the signal
        // brings the newer version in before the file is closed. A host that looked up the base at
        // sending time would name the newer version and overwrite "theirs".
        extension->remoteWrite(file, "theirs");
        ASSERT_TRUE(fresh.signalWorkingSet().ok());
        EXPECT_EQ(fresh.release(opened.value.handle), 0);
        ASSERT_TRUE(settledIn(fresh));
        EXPECT_EQ(extension->mutationCalls(),
                  (std::vector<std::string>{"modify " + file + " base=c1 fields=1 " + rootId + "/f.txt contents=" + c.expected}));
        EXPECT_EQ(extension->bytesOf(file), "theirs");
        const auto unsent = fresh.unsentFiles();
        // The refused copy is kept with its bytes and still listed as unsent, so nothing the user
        // wrote is lost.
        ASSERT_EQ(unsent.size(), 1u);
        EXPECT_EQ(contentsOf(unsent[0].path), c.expected);
    }
}

// An item removed elsewhere while its file here holds changes not yet sent
// keeps the file: it becomes a file made here, listed under its name, kept
// for preservation, and created again by the next send.
TEST_F(DriveFilesystemTest, AFileWithUnsentChangesRemovedElsewhereStaysAndIsCreatedAgain) {
    struct Case {
        const char* route;
        // Takes the item away at the extension in a way that the host learns of by the route named
        // in the case.
        std::function<void(FakeDriveExtension&, const std::string&)> remove;
    };
    const std::vector<Case> cases = {
        {"the change log", [](FakeDriveExtension& extension, const std::string& file) { extension.remoteDelete(file); }},
        {"listing the working set again after an expired anchor",
         [](FakeDriveExtension& extension, const std::string& file) {
             extension.silentDelete(file);
             extension.expireAnchors(true);
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("extension-" + std::to_string(++round)), clock);
        const auto file = extension->addFile(rootId, "f.txt", "base");
        // The counterpart: removed in the same way but without unsent bytes, so it has to
        // disappear here.
        const auto untouched = extension->addFile(rootId, "g.txt", "other");
        DriveFilesystem::Options options;
        options.callTimeout = callTimeout;
        DriveFilesystem fresh(extension, clock, files, options);
        ASSERT_EQ(fresh.start(), 0);
        const auto inode = fresh.lookup(DriveFilesystem::rootInode, "f.txt").value.inode;
        auto opened = fresh.open(inode, O_WRONLY | O_TRUNC);
        ASSERT_TRUE(opened.ok()) << opened.error;
        ASSERT_TRUE(fresh.write(opened.value.handle, 0, "mine").ok());

        c.remove(*extension, file);
        c.remove(*extension, untouched);
        auto signalled = fresh.signalWorkingSet();
        ASSERT_TRUE(signalled.ok()) << signalled.error;
        // The kept file stays under the same name and the same inode, so the handle that is still
        // open goes on working.
        EXPECT_EQ(fresh.lookup(DriveFilesystem::rootInode, "f.txt").value.inode, inode);
        EXPECT_EQ(fresh.lookup(DriveFilesystem::rootInode, "g.txt").error, ENOENT);
        // The signal's reply has to include an invalidation for the kept inode itself, although
        // its entry in the folder did not change.
        EXPECT_NE(std::find(signalled.value.begin(), signalled.value.end(), KernelInvalidation{0, "", inode}),
                  signalled.value.end());
        const auto unsent = fresh.unsentFiles();
        ASSERT_EQ(unsent.size(), 1u);
        EXPECT_EQ(contentsOf(unsent[0].path), "mine");

        extension->clearCalls();
        EXPECT_EQ(fresh.release(opened.value.handle), 0);
        ASSERT_TRUE(settledIn(fresh));
        // The item it came from is gone, so the file goes as a creation under its local identifier
        // and not as a modification of the old item. It sends contents, name and parent: 1 + 2 + 4
        // = 7.
        EXPECT_EQ(extension->mutationCalls(),
                  (std::vector<std::string>{"create __fp/fs/fileID(" + std::to_string(inode) + ") " + rootId +
                                            "/f.txt public.data fields=7 contents=mine"}));
        EXPECT_TRUE(fresh.unsentFiles().empty());
    }
}

// A folder removed elsewhere while files in it (deeper, too) hold bytes not
// yet sent, a file written and a file made here, keeps those files: the
// folders on their way are made here again, each file goes with its bytes,
// and what the folders held of the extension's and nothing more goes with
// the removal. Told of while the files are still open, or once they were
// closed and sent in vain.
TEST_F(DriveFilesystemTest, AFolderRemovedElsewhereWhileFilesInItHoldUnsentBytesKeepsThemAndIsCreatedAgain) {
    // The two rounds differ in when the files are closed: after the host hears of the removal, or
    // before it.
    for (const bool closedFirst : {false, true}) {
        SCOPED_TRACE(closedFirst ? "closed and sent before the removal is heard of" : "still open");
        auto extension =
            std::make_shared<FakeDriveExtension>(folder / (closedFirst ? "closed" : "open"), clock);
        const auto top = extension->addFolder(rootId, "F");
        const auto sub = extension->addFolder(top, "sub");
        const auto old = extension->addFile(sub, "old.txt", "old");
        const auto other = extension->addFile(top, "other.txt", "other");
        const auto empty = extension->addFolder(top, "empty");
        DriveFilesystem::Options options;
        options.callTimeout = callTimeout;
        DriveFilesystem fresh(extension, clock, files, options);
        ASSERT_EQ(fresh.start(), 0);
        // Looking up and listing the folders makes them and their items known here first,
        // including those that the removal has to take away again.
        const auto topHere = fresh.lookup(DriveFilesystem::rootInode, "F").value.inode;
        const auto subHere = fresh.lookup(topHere, "sub").value.inode;
        ASSERT_TRUE(fresh.readdir(topHere).ok());
        ASSERT_TRUE(fresh.readdir(subHere).ok());
        const auto oldHere = fresh.lookup(subHere, "old.txt").value.inode;

        // Gone elsewhere before this host sends anything.
        for (const auto& id : {top, sub, old, other, empty}) extension->remoteDelete(id);
        // The host has not heard of the removal yet, so opening and creating still work on the
        // tree it knows. O_TRUNC means that the old bytes, already gone at the extension, are not
        // needed.
        auto written = fresh.open(oldHere, O_WRONLY | O_TRUNC);
        ASSERT_TRUE(written.ok()) << written.error;
        ASSERT_TRUE(fresh.write(written.value.handle, 0, "mine").ok());
        auto made = fresh.create(subHere, "new.txt", O_WRONLY);
        ASSERT_TRUE(made.ok()) << made.error;
        ASSERT_TRUE(fresh.write(made.value.handle, 0, "new").ok());
        // Called at one of two places below, once in each round.
        const auto release = [&] {
            EXPECT_EQ(fresh.release(written.value.handle), 0);
            EXPECT_EQ(fresh.release(made.value.handle), 0);
        };
        // Here the sends go out while the host still believes in folders that no longer exist at
        // the extension. Those attempts cannot succeed, and the bytes have to outlast them until
        // the signal explains why.
        if (closedFirst) {
            release();
            ASSERT_TRUE(settledIn(fresh));
        }
        ASSERT_TRUE(fresh.signalWorkingSet().ok());
        if (!closedFirst) release();
        ASSERT_TRUE(settledIn(fresh));

        // Here: the folders and the two files, nothing else.
        EXPECT_EQ(fresh.lookup(DriveFilesystem::rootInode, "F").value.inode, topHere);
        EXPECT_EQ(fresh.lookup(topHere, "other.txt").error, ENOENT);
        EXPECT_EQ(fresh.lookup(topHere, "empty").error, ENOENT);
        EXPECT_EQ(readWholeIn(fresh, fresh.lookup(subHere, "old.txt").value.inode), "mine");
        EXPECT_EQ(readWholeIn(fresh, fresh.lookup(subHere, "new.txt").value.inode), "new");
        // Nothing may be left over, such as the sends that failed in the first attempt.
        EXPECT_EQ(fresh.queuedChanges(), 0u);
        // At the extension: made again, with the user's bytes.
        const auto topThere = extension->find(rootId, "F");
        ASSERT_TRUE(topThere);
        const auto subThere = extension->find(*topThere, "sub");
        ASSERT_TRUE(subThere);
        const auto oldThere = extension->find(*subThere, "old.txt");
        const auto newThere = extension->find(*subThere, "new.txt");
        // Both are dereferenced below, so a missing file has to end the test here.
        ASSERT_TRUE(oldThere && newThere);
        EXPECT_EQ(extension->bytesOf(*oldThere), "mine");
        EXPECT_EQ(extension->bytesOf(*newThere), "new");
        EXPECT_FALSE(extension->find(*topThere, "other.txt"));
        // The two folders must reach the uploaded state as well, not just the files whose bytes
        // were at stake.
        for (const auto inode : {topHere, subHere, fresh.lookup(subHere, "old.txt").value.inode,
                                 fresh.lookup(subHere, "new.txt").value.inode}) {
            EXPECT_EQ(fresh.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        }
    }
}

// close(2) has returned before the host sends: each outcome is logged, a
// file refused stays unsent, and the next close sends it again.
TEST_F(DriveFilesystemTest, EachSendIsLoggedAndARefusedFileIsSentOnTheNextClose) {
    struct Case {
        std::string name;
        std::string operation;
        ExtensionError error;
    };
    // Each error carries a text of its own, which the log has to repeat word for word.
    const std::vector<Case> cases = {
        {"a.txt", "modify", ExtensionError::fileProvider(-2005, "Orvel sync conflict: x.")},
        {"new.txt", "create",
         ExtensionError::fileProvider(-2005, "Refused to create or move synced content beneath File Provider's reserved "
                                             "container 'x'.")},
    };
    // Keeps log messages in memory so that the test can search them.
    auto sink = std::make_shared<orvel::platform::log::CapturingSink>();
    DriveFilesystem::Options options;
    options.callTimeout = callTimeout;
    options.logger = orvel::platform::log::Logger(sink, "com.vorne.orvel.fp", "host");
    DriveFilesystem logged(drive, clock, files, options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        HostReply<OpenedFile> opened;
        if (c.operation == "create") {
            opened = logged.create(DriveFilesystem::rootInode, c.name, O_WRONLY | O_CREAT);
        } else {
            opened = logged.open(logged.lookup(DriveFilesystem::rootInode, c.name).value.inode, O_WRONLY | O_TRUNC);
        }
        ASSERT_TRUE(opened.ok()) << opened.error;
        const auto inode = opened.value.attributes.inode;
        ASSERT_TRUE(logged.write(opened.value.handle, 0, "kept").ok());
        // Scripted before the release, as that is what starts the send.
        drive->failNext(c.operation, c.error);
        // Emptied so that the messages found below belong to this case and not to the one before.
        sink->clear();
        EXPECT_EQ(logged.release(opened.value.handle), 0);
        ASSERT_TRUE(settledIn(logged));
        // The log is where the reason becomes visible, since release has already returned 0. The
        // text is dereferenced without a check because both errors above are made with one.
        EXPECT_TRUE(sink->contains("'" + c.name + "' failed: " + *c.error.localizedDescription()))
            << ::testing::PrintToString(sink->messages());
        ASSERT_EQ(logged.unsentFiles().size(), 1u);
        EXPECT_EQ(contentsOf(logged.unsentFiles()[0].path), "kept");

        // Opened and closed again, unwritten: the kept bytes go out.
        auto reopened = logged.open(inode, O_WRONLY);
        ASSERT_TRUE(reopened.ok()) << reopened.error;
        ASSERT_TRUE(logged.write(reopened.value.handle, 0, "kept").ok());
        EXPECT_EQ(logged.release(reopened.value.handle), 0);
        ASSERT_TRUE(settledIn(logged));
        EXPECT_TRUE(logged.unsentFiles().empty());
        EXPECT_EQ(drive->bytesOf(*drive->find(rootId, c.name)), "kept");
        // The first send failed and the log was cleared before it, so this message can only come
        // from the second.
        EXPECT_TRUE(sink->contains("'" + c.name + "' uploaded")) << ::testing::PrintToString(sink->messages());
    }
}

}  // namespace
