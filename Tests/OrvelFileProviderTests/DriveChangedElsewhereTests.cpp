// What the user does to an item that another computer changed before this
// drive heard of it. Through the kernel mount over the real extension and
// the content test worker. Needs root, /dev/fuse and fusermount3.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/WorkerDriveMount.hpp"
#include "TestSupport/WorkerDriveMountFixture.hpp"

namespace orvel::file_provider::drive_changed_elsewhere_tests {
namespace {

namespace fs = std::filesystem;
using platform::file_provider::fuse::testing::eventually;
using platform::file_provider::fuse::testing::namesIn;
using platform::file_provider::fuse::testing::settle;
using platform::file_provider::fuse::testing::shell;
using platform::file_provider::fuse::testing::shellQuoted;
using platform::file_provider::fuse::testing::slurp;
using platform::file_provider::fuse::testing::uploadState;
using platform::file_provider::fuse::testing::waitForUpload;
using file_provider::testing::WorkerDriveMount;

const std::string root(sync_model::ContentItem::rootContainerIdentifier);

class DriveChangedElsewhereTest : public file_provider::testing::WorkerDriveMountFixture {};

// A file renamed or moved here whose content another computer changed: the
// worker refuses the move at the version the drive knew, and the move goes
// again at the version the worker has, since a new content and a new name
// do not conflict. The file ends where the user put it, with the other
// computer's bytes, here and on the worker. One the user wrote to as well
// ends where the user put it too, its bytes a conflict there (never sent
// over the other computer's). A file the other computer moved as well, or
// one the user moved away to put another file at its name (as an editor
// that keeps a backup by renaming saves), is a conflict: it stays where the
// worker has it, and says so.
TEST_F(DriveChangedElsewhereTest, AFileMovedHereWhileItsContentChangedElsewhereEndsWhereTheUserPutIt) {
    struct Case {
        const char* name;
        // What the other computer does to "a.txt" in the row's folder.
        std::function<void(const std::string& folder, const std::string& file)> elsewhere;
        // Run in the row's folder.
        const char* script;
        // Where the file ends, in the row's folder, and its state there.
        const char* at;
        const char* state;
        std::set<std::string> names;
        std::set<std::string> sub;
        // The worker's next move answer is lost first.
        bool answerLost = false;
        // What the file holds here at the end.
        const char* here = "theirs";
    };
    auto& worker = drive->worker();
    const std::vector<Case> cases{
        {"renamed in its folder",
         [&](const std::string&, const std::string& file) { worker.writeFile(file, "theirs"); }, "mv a.txt b.txt",
         "b.txt", "uploaded", {"b.txt", "sub"}, {}},
        {"moved to another folder",
         [&](const std::string&, const std::string& file) { worker.writeFile(file, "theirs"); }, "mv a.txt sub/",
         "sub/a.txt", "uploaded", {"sub"}, {"a.txt"}},
        {"renamed, the refusal's answer lost",
         [&](const std::string&, const std::string& file) { worker.writeFile(file, "theirs"); }, "mv a.txt b.txt",
         "b.txt", "uploaded", {"b.txt", "sub"}, {}, true},
        {"moved elsewhere as well",
         [&](const std::string& folder, const std::string& file) {
             worker.writeFile(file, "theirs");
             worker.moveItem(file, folder, "c.txt");
         },
         "mv a.txt b.txt", "c.txt", "failed:", {"c.txt", "sub"}, {}},
        // The refusal's answer is lost, so that the move goes again only
        // after the wait that follows: by then the script has made the new
        // file, as an editor does at once.
        {"moved away, another file put at its name",
         [&](const std::string&, const std::string& file) { worker.writeFile(file, "theirs"); },
         "mv a.txt a.txt~ && echo mine > a.txt", "a.txt", "failed:", {"a.txt", "a 2.txt", "sub"}, {}, true,
         "theirs"},
        {"written here, then renamed",
         [&](const std::string&, const std::string& file) { worker.writeFile(file, "theirs"); },
         "echo mine >> a.txt && mv a.txt b.txt", "b.txt", "failed:", {"b.txt", "sub"}, {}, false, "oursmine\n"},
        {"renamed, then written here",
         [&](const std::string&, const std::string& file) { worker.writeFile(file, "theirs"); },
         "mv a.txt b.txt && echo mine >> b.txt", "b.txt", "failed:", {"b.txt", "sub"}, {}, false, "oursmine\n"},
    };
    std::vector<std::pair<std::string, std::string>> made;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto folder = worker.addFolder(root, "t" + std::to_string(i));
        worker.addFolder(folder, "sub");
        made.emplace_back(folder, worker.addFile(folder, "a.txt", "ours"));
    }
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path m = drive->mountPoint();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path top = m / ("t" + std::to_string(i));
        const auto& [folder, file] = made[i];
        ASSERT_EQ(slurp(top / "a.txt"), "ours");
        c.elsewhere(folder, file);
        if (c.answerLost) worker.loseAnswers("content.rename");
        ASSERT_EQ(shell("cd " + shellQuoted(top) + " && " + c.script), 0);
        // A lost answer leaves the move to go again after a wait.
        EXPECT_TRUE(eventually([&] { return drive->filesystem().queuedChanges() == 0; }));
        EXPECT_TRUE(settle(drive->filesystem()));
        const auto state = waitForUpload(top / c.at);
        EXPECT_TRUE(state.starts_with(c.state)) << state;
        EXPECT_EQ(namesIn(top), c.names);
        EXPECT_EQ(namesIn(top / "sub"), c.sub);
        EXPECT_EQ(slurp(top / c.at), c.here);
        // The file the user put at the name goes on at the next free one.
        if (c.names.contains("a 2.txt")) {
            EXPECT_EQ(slurp(top / "a 2.txt"), "mine\n");
        }
        EXPECT_EQ(worker.findPath("t" + std::to_string(i) + "/" + c.at), file);
        EXPECT_EQ(worker.contents(file), "theirs");
    }
    drive->unmount();
}

// A file whose bytes were refused as a conflict, then renamed here, the
// move's answer lost on the way: found to have arrived, the move leaves the
// file under its new name still saying that its bytes failed, and they
// never go over the other computer's.
TEST_F(DriveChangedElsewhereTest, ARefusedFileRenamedWithTheAnswerLostStillSaysItFailed) {
    auto& worker = drive->worker();
    const auto file = worker.addFile(root, "a.txt", "ours");
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path m = drive->mountPoint();
    ASSERT_EQ(slurp(m / "a.txt"), "ours");
    worker.writeFile(file, "theirs");
    ASSERT_EQ(shell("cd " + shellQuoted(m) + " && echo mine >> a.txt"), 0);
    const auto refused = waitForUpload(m / "a.txt");
    ASSERT_TRUE(refused.starts_with("failed: ")) << refused;
    auto signalled = drive->filesystem().signalWorkingSet();
    ASSERT_EQ(signalled.error, 0);
    drive->fuseMount().invalidate(signalled.value);
    worker.loseAnswers("content.rename");
    ASSERT_EQ(shell("cd " + shellQuoted(m) + " && mv a.txt b.txt"), 0);
    EXPECT_TRUE(eventually([&] { return drive->filesystem().queuedChanges() == 0; }));
    const auto state = waitForUpload(m / "b.txt");
    EXPECT_TRUE(state.starts_with("failed: ")) << state;
    EXPECT_EQ(worker.findPath("b.txt"), file);
    EXPECT_EQ(worker.contents(file), "theirs");
    EXPECT_EQ(slurp(m / "b.txt"), "oursmine\n");
    drive->unmount();
}

// A file the user moved into a folder that another computer removed, before
// this drive heard of the removal: the worker refuses the move (the folder
// is gone), and the file is where the worker keeps it, here too, saying
// that its move failed. A file the other computer removed itself is gone
// here as well once its move is refused.
TEST_F(DriveChangedElsewhereTest, AFileMovedIntoAFolderRemovedElsewhereStaysWhereTheWorkerKeepsIt) {
    struct Case {
        const char* name;
        bool fileRemoved;
        std::set<std::string> folders;
        std::set<std::string> inA;
    };
    const std::vector<Case> cases{
        {"the folder it went to removed", false, {"A"}, {"x.txt"}},
        {"the file removed too", true, {"A"}, {}},
    };
    auto& worker = drive->worker();
    struct Made {
        std::string file, gone;
    };
    std::vector<Made> made;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto top = worker.addFolder(root, "t" + std::to_string(i));
        const auto from = worker.addFolder(top, "A");
        made.push_back({worker.addFile(from, "x.txt", "x"), worker.addFolder(top, "F")});
    }
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path m = drive->mountPoint();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "t" + std::to_string(i);
        const fs::path top = m / name;
        ASSERT_EQ(namesIn(top), (std::set<std::string>{"A", "F"}));
        ASSERT_EQ(namesIn(top / "A"), (std::set<std::string>{"x.txt"}));
        ASSERT_EQ(namesIn(top / "F"), (std::set<std::string>{}));
        worker.removeItem(made[i].gone);
        if (c.fileRemoved) worker.removeItem(made[i].file);
        ASSERT_EQ(shell("cd " + shellQuoted(top) + " && mv A/x.txt F/"), 0);
        EXPECT_TRUE(settle(drive->filesystem()));
        auto signalled = drive->filesystem().signalWorkingSet();
        ASSERT_EQ(signalled.error, 0);
        drive->fuseMount().invalidate(signalled.value);
        EXPECT_TRUE(settle(drive->filesystem()));
        EXPECT_EQ(namesIn(top), c.folders);
        EXPECT_EQ(namesIn(top / "A"), c.inA);
        if (!c.fileRemoved) {
            EXPECT_EQ(worker.findPath(name + "/A/x.txt"), made[i].file);
            EXPECT_EQ(slurp(top / "A" / "x.txt"), "x");
            const auto state = uploadState(top / "A" / "x.txt");
            EXPECT_TRUE(state.starts_with("failed: ")) << state;
        } else {
            EXPECT_FALSE(worker.item(made[i].file));
        }
        EXPECT_EQ(drive->filesystem().queuedChanges(), 0u);
    }
    drive->unmount();
}

// A program that holds a file open and writes to it after the drive heard
// that another computer changed it writes into the bytes it opened, which
// another program reads meanwhile as the file: those go out at the version
// they were made from, and the worker refuses them as a conflict rather
// than lose the other computer's change. Closed unwritten, the file is the
// newer version again. A program that empties the file and writes it whole
// replaces the version the drive knows.
TEST_F(DriveChangedElsewhereTest, WritesThroughAFileOpenedBeforeAChangeElsewhereDoNotOverwriteIt) {
    auto& worker = drive->worker();
    const auto held = worker.addFile(root, "held.txt", "one\n");
    const auto whole = worker.addFile(root, "whole.txt", "one\n");
    const auto unwritten = worker.addFile(root, "unwritten.txt", "one\n");
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path m = drive->mountPoint();
    ASSERT_EQ(slurp(m / "held.txt"), "one\n");
    ASSERT_EQ(slurp(m / "whole.txt"), "one\n");
    ASSERT_EQ(slurp(m / "unwritten.txt"), "one\n");
    const int descriptor = ::open((m / "held.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    const int unused = ::open((m / "unwritten.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(unused, 0);
    worker.writeFile(held, "theirs\n");
    worker.writeFile(whole, "theirs\n");
    // The same size, so that only the drive, not a new size, drops what the
    // kernel read.
    worker.writeFile(unwritten, "ONE\n");
    auto signalled = drive->filesystem().signalWorkingSet();
    ASSERT_EQ(signalled.error, 0);
    drive->fuseMount().invalidate(signalled.value);
    EXPECT_EQ(fs::file_size(m / "held.txt"), 4u);
    EXPECT_EQ(slurp(m / "held.txt"), "one\n");
    EXPECT_EQ(::write(descriptor, "two\n", 4), 4);
    EXPECT_EQ(::close(descriptor), 0);
    // Held open unwritten, the copy is what is read; closed, the file is the
    // newer version.
    EXPECT_EQ(slurp(m / "unwritten.txt"), "one\n");
    EXPECT_EQ(::close(unused), 0);
    // Once the drive hears of the close, which may come after close(2).
    EXPECT_TRUE(eventually([&] { return slurp(m / "unwritten.txt") == "ONE\n"; }));
    EXPECT_EQ(uploadState(m / "unwritten.txt"), "uploaded");
    EXPECT_EQ(shell("cd " + shellQuoted(m) + " && echo mine > whole.txt"), 0);
    // (A close is answered after close(2) returns: waitForUpload, not
    // settle, sees the change it queues.)
    const auto state = waitForUpload(m / "held.txt");
    EXPECT_TRUE(state.starts_with("failed: ")) << state;
    EXPECT_EQ(worker.contents(held), "theirs\n");
    EXPECT_EQ(slurp(m / "held.txt"), "one\ntwo\n");
    EXPECT_EQ(waitForUpload(m / "whole.txt"), "uploaded");
    EXPECT_EQ(worker.contents(whole), "mine\n");
    drive->unmount();
}

}  // namespace
}  // namespace orvel::file_provider::drive_changed_elsewhere_tests
