// Changes whose answer the host never heard: the worker took them and went
// away before saying so, and the host was started again after. Through the
// kernel mount over the real extension and the content test worker. Needs
// root, /dev/fuse and fusermount3.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/WorkerDriveMount.hpp"
#include "TestSupport/WorkerDriveMountFixture.hpp"

// The process's unlink(2), observed: a test can see the moment a file goes
// and copy what a host killed at that moment leaves on disk. Without an
// observer it is unlink(2) itself.
namespace drive_answer_lost_unlinks {
std::atomic<std::function<void(const char*)>*> observer{nullptr};
thread_local bool observing = false;
}  // namespace drive_answer_lost_unlinks

extern "C" int unlink(const char* path) {
    const int result = ::unlinkat(AT_FDCWD, path, 0);
    if (auto* observe = drive_answer_lost_unlinks::observer.load(); observe && !drive_answer_lost_unlinks::observing) {
        drive_answer_lost_unlinks::observing = true;
        (*observe)(path);
        drive_answer_lost_unlinks::observing = false;
    }
    return result;
}

namespace orvel::file_provider::drive_answer_lost_tests {
namespace {

namespace fs = std::filesystem;
using platform::file_provider::fuse::testing::eventually;
using platform::file_provider::fuse::testing::settle;
using platform::file_provider::fuse::testing::shell;
using platform::file_provider::fuse::testing::shellQuoted;
using platform::file_provider::fuse::testing::slurp;
using platform::file_provider::fuse::testing::uploadState;
using platform::file_provider::fuse::testing::waitForUpload;
using platform::file_provider::fuse::testing::writeAndSync;
using file_provider::testing::WorkerDriveMount;

class DriveAnswerLostTest : public file_provider::testing::WorkerDriveMountFixture {
protected:
    int in(const std::string& script) { return shell("cd " + shellQuoted(drive->mountPoint()) + " && " + script); }
};

// Waits until the drive has said, in a message after its first `before`,
// that the worker could not be reached: a change went and found it away.
bool toldWorkerAway(const WorkerDriveMount& drive, std::size_t before) {
    return eventually([&] {
        const auto messages = drive.logMessages();
        for (std::size_t i = before; i < messages.size(); ++i) {
            if (messages[i].find("the worker could not be reached") != std::string::npos) return true;
        }
        return false;
    });
}

// A change that moved a folder's version on the worker, answered to nobody:
// the extension still names the folder's older version. Found to have
// arrived, it leaves the folder marked as one whose version is to be read
// again before the next create in it, and that mark is recorded before the
// change's end: a host killed at once, and started again, still reads the
// version first, so the create goes at the folder's version.
TEST_F(DriveAnswerLostTest, AFolderWhoseVersionMovedUnansweredTakesTheNextCreateAfterAStart) {
    struct Case {
        const char* name;
        const char* lost;     // the method whose answer goes nowhere
        const char* change;   // made in the drive's top folder
        const char* changed;  // the item it changed
        const char* folder;   // where the folder then is
    };
    const std::vector<Case> cases{
        {"a file made in it", "content.create", "echo b > f0/b.txt", "f0/b.txt", "f0"},
        {"a folder made in it", "content.create", "mkdir f1/sub", "f1/sub", "f1"},
        {"it renamed", "content.rename", "mv f2 g2", "g2", "g2"},
    };
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path killed = drive->folder() / "killed";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "f" + std::to_string(n++);
        ASSERT_EQ(in("mkdir " + folder + " && echo a > " + folder + "/a.txt"), 0);
        ASSERT_EQ(waitForUpload(drive->mountPoint() / folder / "a.txt"), "uploaded");
        ASSERT_TRUE(settle(drive->filesystem()));

        worker.loseAnswers(c.lost);
        ASSERT_EQ(in(c.change), 0);
        // Sent again once the worker answers, refused, and found to have
        // arrived.
        ASSERT_EQ(waitForUpload(drive->mountPoint() / c.changed), "uploaded");
        // What a host killed now leaves (a host that ends records more).
        drive->copyReplica(killed);
        ASSERT_TRUE(settle(drive->filesystem()));
        ASSERT_EQ(drive->remount([&] { drive->putReplicaBack(killed); }), 0) << drive->standardError();

        ASSERT_EQ(in(std::string("echo c > ") + c.folder + "/c.txt"), 0);
        const fs::path made = drive->mountPoint() / c.folder / "c.txt";
        EXPECT_EQ(waitForUpload(made), "uploaded");
        EXPECT_TRUE(settle(drive->filesystem()));
        const auto id = worker.findPath(std::string(c.folder) + "/c.txt");
        EXPECT_TRUE(id);
        if (id) {
            EXPECT_EQ(worker.contents(*id), "c\n");
        }
        EXPECT_EQ(drive->filesystem().queuedChanges(), 0u);
    }
    drive->unmount();
}

// A create whose answer was lost, and creates in the same folder made while
// the worker was away: the creates behind it wait until it is found to have
// arrived and the folder's version is read again, so each is uploaded,
// whether the host that queued them is started again or not.
TEST_F(DriveAnswerLostTest, CreatesQueuedInAFolderBehindACreateWhoseAnswerWasLostAreAllUploaded) {
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    int n = 0;
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "the host started again" : "the same host");
        const std::string folder = "q" + std::to_string(n++);
        ASSERT_EQ(in("mkdir " + folder + " && echo a > " + folder + "/a.txt"), 0);
        ASSERT_EQ(waitForUpload(drive->mountPoint() / folder / "a.txt"), "uploaded");
        ASSERT_TRUE(settle(drive->filesystem()));

        worker.loseAnswers("content.create");
        ASSERT_EQ(in("echo b > " + folder + "/b.txt"), 0);
        ASSERT_TRUE(eventually([&] { return worker.findPath(folder + "/b.txt").has_value(); }));
        worker.stop();
        const std::vector<std::string> queued{"c.txt", "d.txt", "e.txt"};
        for (const auto& name : queued) ASSERT_EQ(in("echo " + name + " > " + folder + "/" + name), 0);
        if (started) {
            ASSERT_EQ(drive->remount([&] { worker.start(); }), 0) << drive->standardError();
        } else {
            worker.start();
        }

        for (const std::string name : {"b.txt", "c.txt", "d.txt", "e.txt"}) {
            const fs::path made = drive->mountPoint() / folder / name;
            EXPECT_EQ(waitForUpload(made), "uploaded") << name;
            const auto id = worker.findPath(folder + "/" + name);
            EXPECT_TRUE(id) << name;
            if (id) {
                EXPECT_EQ(worker.contents(*id), slurp(made)) << name;
            }
        }
        EXPECT_TRUE(settle(drive->filesystem()));
        EXPECT_EQ(worker.children(*worker.findPath(folder)).size(), 5u);
        EXPECT_EQ(drive->filesystem().queuedChanges(), 0u);
    }
    drive->unmount();
}

// A change the worker took whose answer a host that ended never heard,
// with the user's next change of the same file made meanwhile: once the
// host is started again, the worker ends with what the user has, and the
// file is uploaded, neither refused as a conflict nor moved on to another
// name.
TEST_F(DriveAnswerLostTest, AChangeWhoseAnswerWasLostIsFollowedByTheChangeMadeMeanwhile) {
    struct Case {
        const char* name;
        const char* held;      // the method whose answer the host never hears
        const char* first;     // the change the worker takes
        const char* taken;     // where the worker then has the file
        const char* next;      // the user's next change, made meanwhile
        const char* last;      // where the file ends
    };
    const std::vector<Case> cases{
        {"a write, then another", "content.modify", "echo second > x.txt", "x.txt", "echo third >> x.txt", "x.txt"},
        {"a new file, then a write", "content.create", "echo made > n.txt", "n.txt", "echo more >> n.txt", "n.txt"},
    };
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = "t" + std::to_string(n++);
        const auto in = [&](const std::string& script) {
            return shell("cd " + shellQuoted(drive->mountPoint() / top) + " && " + script);
        };
        ASSERT_EQ(shell("mkdir " + shellQuoted(drive->mountPoint() / top)), 0);
        ASSERT_EQ(in("echo first > x.txt"), 0);
        ASSERT_EQ(waitForUpload(drive->mountPoint() / top / "x.txt"), "uploaded");
        ASSERT_TRUE(settle(drive->filesystem()));

        worker.holdAnswers(c.held);
        ASSERT_EQ(in(c.first), 0);
        const std::string taken = top + "/" + c.taken;
        ASSERT_TRUE(eventually([&] {
            const auto id = worker.findPath(taken);
            return id && worker.contents(*id) == slurp(drive->mountPoint() / taken);
        }));
        ASSERT_EQ(in(c.next), 0);
        const std::string mine = slurp(drive->mountPoint() / top / c.last);
        ASSERT_EQ(drive->remount(), 0) << drive->standardError();
        worker.releaseAnswers();
        EXPECT_TRUE(settle(drive->filesystem()));

        const fs::path last = drive->mountPoint() / top / c.last;
        EXPECT_EQ(slurp(last), mine);
        EXPECT_EQ(uploadState(last), "uploaded");
        const auto id = worker.findPath(top + "/" + c.last);
        ASSERT_TRUE(id);
        EXPECT_EQ(worker.contents(*id), mine);
        EXPECT_EQ(worker.children(*worker.findPath(top)).size(), std::string(c.name) == "a new file, then a write" ? 2u : 1u);
        EXPECT_EQ(drive->filesystem().queuedChanges(), 0u);
    }
    drive->unmount();
}

// A change whose answer a host that ended never heard waits, once the host
// is started again, for a worker that is away; what the user writes
// meanwhile goes to a copy of its own, so the change goes again with the
// bytes it sent, is found to have arrived, and the new content follows.
TEST_F(DriveAnswerLostTest, AChangeThatMayHaveArrivedKeepsItsBytesWhileTheWorkerIsAway) {
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path file = drive->mountPoint() / "x.txt";
    ASSERT_EQ(writeAndSync(file, "first\n", O_WRONLY | O_CREAT | O_TRUNC), 0);
    // Uploaded, not only settled: the kernel tells of the close after
    // close(2) returns, and a change sent before it would carry the next
    // write too.
    ASSERT_EQ(waitForUpload(file), "uploaded");
    ASSERT_TRUE(settle(drive->filesystem()));

    worker.holdAnswers("content.modify");
    ASSERT_EQ(writeAndSync(file, "second\n", O_WRONLY | O_CREAT | O_TRUNC), 0);
    ASSERT_TRUE(eventually([&] {
        const auto id = worker.findPath("x.txt");
        return id && worker.contents(*id) == std::string("second\n");
    }));
    const auto heard = drive->logMessages().size();
    drive->remount([&] { worker.stop(); });
    // The change has gone again and found no worker.
    ASSERT_TRUE(toldWorkerAway(*drive, heard));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(shell("echo third >> " + shellQuoted(file)), 0);
    worker.start();
    // It goes again after the wait its refused attempt left.
    EXPECT_EQ(waitForUpload(file), "uploaded");
    EXPECT_TRUE(settle(drive->filesystem()));
    EXPECT_EQ(slurp(file), "second\nthird\n");
    const auto id = worker.findPath("x.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(worker.contents(*id), "second\nthird\n");
    drive->unmount();
}

// The host is killed as the bytes an earlier attempt sent go, once the
// change went again with them and was accepted: started again, it still
// sends what the user wrote since, at the version the worker answered.
TEST_F(DriveAnswerLostTest, AHostKilledAsTheBytesSentBeforeGoStillSendsWhatWasWrittenSince) {
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const auto in = [&](const std::string& script) {
        return shell("cd " + shellQuoted(drive->mountPoint() / "t") + " && " + script);
    };
    ASSERT_EQ(shell("mkdir " + shellQuoted(drive->mountPoint() / "t")), 0);
    ASSERT_EQ(in("echo first > x.txt"), 0);
    ASSERT_EQ(waitForUpload(drive->mountPoint() / "t" / "x.txt"), "uploaded");
    ASSERT_TRUE(settle(drive->filesystem()));

    worker.holdAnswers("content.modify");
    ASSERT_EQ(in("echo second > x.txt"), 0);
    ASSERT_TRUE(eventually([&] {
        const auto id = worker.findPath("t/x.txt");
        return id && worker.contents(*id) == std::string("second\n");
    }));
    ASSERT_EQ(in("echo third >> x.txt"), 0);
    const std::string mine = slurp(drive->mountPoint() / "t" / "x.txt");
    ASSERT_EQ(drive->remount(), 0) << drive->standardError();

    // The file the attempt sent, as the journal names it.
    std::ifstream journalFile(drive->folder() / "replica.journal", std::ios::binary);
    const std::string journal((std::istreambuf_iterator<char>(journalFile)), {});
    std::smatch found;
    ASSERT_TRUE(std::regex_search(journal, found, std::regex("\"sent\":\"([^\"]+)\""))) << journal;
    const std::string sent = (drive->hostFolder() / found[1].str()).string();
    const fs::path killed = drive->folder() / "killed";
    std::atomic<bool> copied{false};
    std::function<void(const char*)> observe = [&](const char* path) {
        if (copied || sent != path) return;
        drive->copyReplica(killed);
        // What this host does afterwards never happens.
        worker.failMethod("content.modify", "read_only: the host was killed");
        copied = true;
    };
    drive_answer_lost_unlinks::observer = &observe;
    worker.releaseAnswers();
    const bool gone = eventually([&] { return copied.load(); });
    settle(drive->filesystem());
    drive_answer_lost_unlinks::observer = nullptr;
    ASSERT_TRUE(gone);

    ASSERT_EQ(drive->remount([&] {
        drive->putReplicaBack(killed);
        worker.clearFailures();
    }), 0) << drive->standardError();
    EXPECT_TRUE(settle(drive->filesystem()));
    const fs::path last = drive->mountPoint() / "t" / "x.txt";
    EXPECT_EQ(slurp(last), mine);
    EXPECT_EQ(uploadState(last), "uploaded");
    const auto id = worker.findPath("t/x.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(worker.contents(*id), mine);
    EXPECT_EQ(drive->filesystem().queuedChanges(), 0u);
    drive->unmount();
}

// A file opened for writing and closed unwritten while a change of it is
// out, or waits after a start to go again with the bytes it sent: the worker
// gets that change once, and no second copy of the same bytes after it.
TEST_F(DriveAnswerLostTest, AFileOpenedForWritingAndClosedUnwrittenWhileAChangeIsOutIsNotSentAgain) {
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    int n = 0;
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "a start in between" : "the same host");
        const fs::path file = drive->mountPoint() / ("o" + std::to_string(n++) + ".txt");
        const std::string name = file.filename().string();
        ASSERT_EQ(writeAndSync(file, "first\n", O_WRONLY | O_CREAT | O_TRUNC), 0);
        ASSERT_EQ(waitForUpload(file), "uploaded");
        ASSERT_TRUE(settle(drive->filesystem()));

        worker.holdAnswers("content.modify");
        ASSERT_EQ(writeAndSync(file, "second\n", O_WRONLY | O_TRUNC), 0);
        ASSERT_TRUE(eventually([&] {
            const auto id = worker.findPath(name);
            return id && worker.contents(*id) == std::string("second\n");
        }));
        if (started) {
            const auto heard = drive->logMessages().size();
            drive->remount([&] { worker.stop(); });
            // The change has gone again and found no worker.
            ASSERT_TRUE(toldWorkerAway(*drive, heard));
        }
        const auto revision = worker.revision();
        const auto sent = worker.requests("content.modify").size();
        // Opened for appending, nothing written.
        ASSERT_EQ(shell(": >> " + shellQuoted(file)), 0);
        if (started) {
            worker.start();
        } else {
            worker.releaseAnswers();
        }
        EXPECT_EQ(waitForUpload(file), "uploaded");
        EXPECT_TRUE(settle(drive->filesystem()));
        EXPECT_EQ(slurp(file), "second\n");
        const auto id = worker.findPath(name);
        ASSERT_TRUE(id);
        EXPECT_EQ(worker.contents(*id), "second\n");
        // Sent again once after the start (refused, found to have arrived);
        // nothing more, and no version of the file beyond the one it had.
        EXPECT_EQ(worker.requests("content.modify").size() - sent, started ? 1u : 0u);
        EXPECT_EQ(worker.revision(), revision);
        EXPECT_EQ(drive->filesystem().queuedChanges(), 0u);
    }
    drive->unmount();
}


// A change whose answer was lost goes again and is refused (the first
// attempt took the name, or moved the version on); the check of whether it
// had arrived cannot ask the worker the first time (its listing or its
// item read fails). It cannot tell, so the change goes again instead of
// counting as refused: a create is not moved on to a numbered name beside
// the item it made, and a change is not a conflict with itself.
TEST_F(DriveAnswerLostTest, AChangeWhoseCheckCouldNotAskTheWorkerGoesAgain) {
    struct Case {
        const char* name;
        const char* lost;       // the method whose answer goes nowhere
        const char* failed;     // what the check asks, failing once
        const char* change;     // made in the drive's top folder
        const char* item;       // the item it makes or changes
        const char* contents;   // the bytes the worker ends with; none for a folder
    };
    const std::vector<Case> cases{
        {"a folder made", "content.create", "content.enumerate", "mkdir made", "made", nullptr},
        {"a file made", "content.create", "content.enumerate", "echo made > made.txt", "made.txt", "made\n"},
        {"a file changed", "content.modify", "content.item", "echo changed > old.txt", "old.txt", "changed\n"},
    };
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "k" + std::to_string(n++);
        ASSERT_EQ(in("mkdir " + folder + " && echo old > " + folder + "/old.txt"), 0);
        ASSERT_EQ(waitForUpload(drive->mountPoint() / folder / "old.txt"), "uploaded");
        ASSERT_TRUE(settle(drive->filesystem()));

        worker.loseAnswers(c.lost);
        worker.failMethod(c.failed, "busy: the worker is busy", 1);
        ASSERT_EQ(in("cd " + folder + " && " + c.change), 0);
        const fs::path made = drive->mountPoint() / folder / c.item;
        EXPECT_EQ(waitForUpload(made), "uploaded");
        EXPECT_TRUE(settle(drive->filesystem()));
        std::set<std::string> shown;
        for (const auto& entry : fs::directory_iterator(drive->mountPoint() / folder)) {
            shown.insert(entry.path().filename().string());
        }
        std::set<std::string> there;
        for (const auto& child : worker.children(*worker.findPath(folder))) there.insert(child.filename);
        EXPECT_EQ(shown, there);
        EXPECT_EQ(there.size(), std::string(c.item) == "old.txt" ? 1u : 2u);
        const auto id = worker.findPath(folder + "/" + c.item);
        EXPECT_TRUE(id);
        if (id && c.contents) {
            EXPECT_EQ(worker.contents(*id), c.contents);
            EXPECT_EQ(slurp(made), c.contents);
        }
        EXPECT_EQ(drive->filesystem().queuedChanges(), 0u);
        worker.clearFailures();
    }
    drive->unmount();
}




// A create whose answer was lost goes again while many files of other
// folders wait to be sent; its check lists its folder, of several pages, and
// the worker's tree moves on before the second page. The listing starts
// again once the sends out are answered, not waiting for the ones the
// sender chose to send after the check, and the check finds that the create
// arrived.
TEST_F(DriveAnswerLostTest, ACheckListingAFolderWhileOtherFilesWaitFindsTheCreateArrived) {
    auto& worker = drive->worker();
    worker.setPageSize(2);
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    ASSERT_EQ(in("mkdir p q1 q2 q3 q4 q5 q6 && for i in 1 2 3 4 5 6; do echo $i > p/a$i; done"), 0);
    ASSERT_TRUE(settle(drive->filesystem()));
    const auto folder = *worker.findPath("p");
    const auto heard = drive->logMessages().size();
    worker.loseAnswers("content.create");
    ASSERT_EQ(in("echo x > p/x"), 0);
    ASSERT_TRUE(toldWorkerAway(*drive, heard));
    // Queued while the drive waits for the worker: more than go at once (one
    // at a time in each folder).
    ASSERT_EQ(in("for i in $(seq 1 8); do for q in q1 q2 q3 q4 q5 q6; do echo $i > $q/b$i; done; done"), 0);
    worker.clearRequests();
    worker.holdAnswers("content.enumerate");
    ASSERT_TRUE(eventually([&] { return !worker.requests("content.enumerate").empty(); }));
    const auto listed = worker.requests("content.enumerate").front();
    ASSERT_TRUE(listed.as<sync_model::DaemonRequest::ContentEnumerate>());
    EXPECT_EQ(listed.as<sync_model::DaemonRequest::ContentEnumerate>()->container, folder);
    worker.addFile(sync_model::testing::ContentTestWorker::root.data(), "elsewhere.txt", "e");
    worker.releaseAnswers();

    EXPECT_EQ(waitForUpload(drive->mountPoint() / "p" / "x"), "uploaded");
    EXPECT_TRUE(settle(drive->filesystem()));
    const auto messages = drive->logMessages();
    bool arrived = false;
    for (std::size_t i = heard; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].find("may have arrived, but"), std::string::npos) << messages[i];
        arrived = arrived || messages[i].find("'x' had arrived before the worker went away") != std::string::npos;
    }
    EXPECT_TRUE(arrived);
    EXPECT_EQ(worker.children(folder).size(), 7u);
    for (const std::string q : {"q1", "q2", "q3", "q4", "q5", "q6"}) EXPECT_EQ(worker.children(*worker.findPath(q)).size(), 8u);
    EXPECT_EQ(drive->filesystem().queuedChanges(), 0u);
    drive->unmount();
}

}  // namespace
}  // namespace orvel::file_provider::drive_answer_lost_tests
