/*
 * Drives a real drive host process from outside, through ordinary file calls on its mounted
 * folder, and compares what the folder shows with what a content worker in the test process holds
 * and was asked. SetUp starts the worker and fills it before any host exists, and a test then
 * starts the host either behind the socket bridge or straight on the worker's socket. Reads go
 * from the mount through the host's extension to the worker, while writes and renames arrive there
 * as recorded requests. Uploads finish apart from the file call that caused them, so tests wait
 * for the upload state before they look at those requests. The closing tests check what is left
 * once a host is stopped or killed.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TestSupport/AppGroupTestHome.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/DriveHostProcess.hpp"
#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/SocketBridgeProcess.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace orvel::file_provider::drive_host_process_tests {
namespace {

using platform::file_provider::fuse::testing::isMounted;
using platform::file_provider::fuse::testing::namesIn;
using platform::file_provider::fuse::testing::slurp;
using platform::file_provider::fuse::testing::waitForUpload;
using platform::file_provider::fuse::testing::writeAndSync;
using sync_model::DaemonRequest;
using sync_model::testing::ContentTestWorker;
using test_support::AppGroupTestHome;
using test_support::SocketBridgeProcess;
using testing::DriveHostProcess;

const std::string rootItem(sync_model::ContentItem::rootContainerIdentifier);

// Every byte value, so that nothing on the way (bridge, extension, kernel)
// can pass text and lose the rest.
std::string everyByte() {
    // The result is 256 + 70,000 + 3 = 70,259 bytes. It passes 65,536, so a transfer cut off there
    // fails the comparison, and the closing "end" at offset 70,256 shows that the tail after the
    // long run of zeros arrived too.
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    return bytes + std::string(70'000, '\0') + "end";
}

// Input that does not decode yields a marker text instead of an exception, so the comparison in
// the test fails with a readable value.
std::string decodedBytes(const std::string& base64) {
    const auto bytes = platform::encoding::tryBase64Decode(base64);
    return bytes ? platform::crypto::toString(*bytes) : "<not base64>";
}

// The system's drive as a user has it: the worker (in this process) at its
// socket in the home, the real socket bridge socket-activated on the control
// group's "s" in front of it, and the real drive host whose extension reaches
// the worker through the bridge. Needs root, /dev/fuse, fusermount3 and
// systemd-socket-activate.
class DriveHostProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown still does.
        // It then finds no worker, which is why it checks the pointer before stopping it.
        for (const auto& reason : {DriveHostProcess::unavailableReason(), SocketBridgeProcess::unavailableReason()}) {
            if (!reason.empty()) GTEST_SKIP() << reason;
        }
        const auto socket = roots.home() / "Library/Application Support/Quillbank/daemon-worker.sock";
        // A Unix socket can only be bound in a directory that exists, so the path is made before
        // the worker starts.
        std::filesystem::create_directories(socket.parent_path());
        worker = std::make_unique<ContentTestWorker>(socket);
        worker->start();
        // The ids are kept because requests name items by id: a test can then tell which item was
        // meant even after its name or folder changed.
        report = worker->addFile(rootItem, "report.bin", everyByte());
        docs = worker->addFolder(rootItem, "docs");
        notes = worker->addFile(docs, "notes.txt", "first line\nsecond line\n");
    }

    void TearDown() override {
        // Taken down from the user's end inwards: the host reaches the worker through the bridge,
        // so each part goes while the one it depends on is still there. Resetting an empty pointer
        // does nothing, so tests without a bridge or a drive need no special case.
        drive.reset();
        bridge.reset();
        if (worker) worker->stop();
    }

    void startThroughTheBridge() {
        SocketBridgeProcess::Options bridgeOptions;
        bridgeOptions.home = roots.home();
        bridgeOptions.workerSocket = worker->socketPath();
        // The bridge has to be up before the host, whose extension connects to the bridge's
        // socket. The host's options name no worker socket, which leaves the control group's
        // socket as the way in.
        bridge = std::make_unique<SocketBridgeProcess>(bridgeOptions);
        DriveHostProcess::Options options;
        options.home = roots.home();
        drive = std::make_unique<DriveHostProcess>(options);
        // Drops whatever starting the host made the worker record, so that the request counts in a
        // test cover only its own file calls.
        worker->clearRequests();
    }

    // Printed when a request count is wrong, to show what the worker was asked instead.
    std::vector<std::string> methods() const { return worker->methods(); }

    // Declared first and so destroyed last: the home directory outlives the processes and the
    // worker that use paths in it.
    test_support::TemporaryRoots roots{"qb-drive-host"};
    std::unique_ptr<ContentTestWorker> worker;
    std::unique_ptr<SocketBridgeProcess> bridge;
    std::unique_ptr<DriveHostProcess> drive;
    std::string report;
    std::string docs;
    std::string notes;
};

TEST_F(DriveHostProcessTest, TheWorkersFilesAreListedAndReadThroughTheBridgeByteForByte) {
    startThroughTheBridge();
    const auto folder = drive->driveFolder();
    EXPECT_EQ(folder, std::filesystem::weakly_canonical(roots.home()) / "Library/CloudStorage/Quillbank");
    // The extension took the bridge's socket, the control group's "s".
    EXPECT_NE(drive->log().find("orvel-appex: content socket = " + AppGroupTestHome::controlSocket(drive->home()).string()),
              std::string::npos)
        << drive->log();

    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"docs", "report.bin"}));
    EXPECT_EQ(namesIn(folder / "docs"), (std::set<std::string>{"notes.txt"}));
    EXPECT_EQ(std::filesystem::file_size(folder / "report.bin"), everyByte().size());
    EXPECT_EQ(slurp(folder / "report.bin"), everyByte());
    EXPECT_EQ(slurp(folder / "docs" / "notes.txt"), "first line\nsecond line\n");
    // Exactly two fetches, in the order of the two reads above: listing the folders and asking for
    // the size fetched no contents, and the large file took a single request.
    const auto fetched = worker->requests("content.fetch");
    ASSERT_EQ(fetched.size(), 2u) << ::testing::PrintToString(methods());
    EXPECT_EQ(fetched[0].as<DaemonRequest::ContentFetch>()->id, report);
    EXPECT_EQ(fetched[1].as<DaemonRequest::ContentFetch>()->id, notes);
}

TEST_F(DriveHostProcessTest, AFileWrittenAtTheDriveReachesTheWorkerAsACreateWithItsBytes) {
    startThroughTheBridge();
    const auto written = everyByte() + "written here";
    // O_EXCL makes the open fail if the name already exists, so success means that the file was
    // really created here.
    ASSERT_EQ(writeAndSync(drive->driveFolder() / "docs" / "new.bin", written, O_WRONLY | O_CREAT | O_EXCL), 0)
        << drive->log();
    EXPECT_EQ(waitForUpload(drive->driveFolder() / "docs" / "new.bin"), "uploaded") << drive->log();

    const auto creates = worker->requests("content.create");
    // A single create carrying all 70,271 bytes (70,259 and the 12 of "written here") rules out an
    // empty create followed by the contents in a second one.
    ASSERT_EQ(creates.size(), 1u) << ::testing::PrintToString(methods());
    const auto* create = creates[0].as<DaemonRequest::ContentCreate>();
    ASSERT_NE(create, nullptr) << creates[0].line;
    EXPECT_EQ(create->parent, docs);
    EXPECT_EQ(create->filename, "new.bin");
    EXPECT_FALSE(create->isDirectory);
    EXPECT_EQ(decodedBytes(create->bytesBase64), written);
    const auto made = worker->find(docs, "new.bin");
    ASSERT_TRUE(made);
    EXPECT_EQ(worker->contents(*made), written);
    EXPECT_EQ(slurp(drive->driveFolder() / "docs" / "new.bin"), written);
}

TEST_F(DriveHostProcessTest, ARenameAtTheDriveReachesTheWorkerAsARename) {
    startThroughTheBridge();
    const auto folder = drive->driveFolder();
    ASSERT_EQ(namesIn(folder), (std::set<std::string>{"docs", "report.bin"}));
    // Read before the rename, which may give the item another version: the request must carry the
    // one the drive knew when the file was moved.
    const auto version = worker->item(report).value().version;
    worker->clearRequests();

    // Folder and name change in one call, and the worker must see one request with both. This
    // overload throws on failure, which ends the test.
    std::filesystem::rename(folder / "report.bin", folder / "docs" / "moved.bin");
    EXPECT_EQ(waitForUpload(folder / "docs" / "moved.bin"), "uploaded") << drive->log();

    const auto renames = worker->requests("content.rename");
    ASSERT_EQ(renames.size(), 1u) << ::testing::PrintToString(methods());
    const auto* rename = renames[0].as<DaemonRequest::ContentRename>();
    ASSERT_NE(rename, nullptr) << renames[0].line;
    EXPECT_EQ(rename->id, report);
    EXPECT_EQ(rename->baseVersion, version);
    EXPECT_EQ(rename->newParent, docs);
    EXPECT_EQ(rename->newFilename, "moved.bin");
    EXPECT_EQ(worker->findPath("docs/moved.bin"), report);
    // The item keeps its id and is moved in place, not copied to a new item with the old one
    // deleted.
    EXPECT_TRUE(worker->requests("content.create").empty());
    EXPECT_TRUE(worker->requests("content.delete").empty());
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"docs"}));
    EXPECT_EQ(slurp(folder / "docs" / "moved.bin"), everyByte());
}

TEST_F(DriveHostProcessTest, StoppingLeavesNoMountSocketProcessOrFile) {
    startThroughTheBridge();
    const auto folder = drive->driveFolder();
    // Something downloaded and something sent, so that the host's private
    // folder held files while it ran.
    ASSERT_EQ(slurp(folder / "report.bin"), everyByte());
    ASSERT_EQ(writeAndSync(folder / "sent.txt", "sent", O_WRONLY | O_CREAT | O_EXCL), 0);
    ASSERT_EQ(waitForUpload(folder / "sent.txt"), "uploaded") << drive->log();
    // Noted while the host runs, since both are needed after it has ended.
    const pid_t host = drive->pid();
    const auto hostSocket = drive->controlSocket();
    ASSERT_TRUE(std::filesystem::exists(hostSocket));

    // A zero status alone is not enough: the log must also name SIGTERM, 15 on Linux, as the
    // signal the host ended on.
    EXPECT_EQ(drive->stop(), 0) << drive->log();
    EXPECT_EQ(drive->leftovers(), std::vector<std::string>{}) << drive->log();
    EXPECT_FALSE(isMounted(folder));
    // Signal 0 delivers nothing and only tests whether the process exists. An ended child that
    // nobody waited for would still count as existing, so this also shows that the host was
    // reaped.
    EXPECT_NE(::kill(host, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(hostSocket));
    // Stopped, the host ran its unmount: nothing was left to keep.
    EXPECT_NE(drive->log().find("ending on signal " + std::to_string(SIGTERM)), std::string::npos) << drive->log();

    // The bridge goes after the host that was using it, and its socket must disappear with it.
    EXPECT_EQ(bridge->stop(), 0) << bridge->log();
    EXPECT_EQ(bridge->leftovers(), std::vector<std::string>{}) << bridge->log();
    EXPECT_FALSE(std::filesystem::exists(AppGroupTestHome::controlSocket(roots.home())));
    // A second stop answers the first one's status and does nothing more.
    EXPECT_EQ(drive->stop(), 0);
    EXPECT_EQ(bridge->stop(), 0);
}

// Without the bridge: a worker socket named to the fixture reaches the host
// in ORVEL_DAEMON_SOCKET, and the extension talks to it directly.
TEST_F(DriveHostProcessTest, ANamedWorkerSocketIsReachedWithoutTheBridge) {
    DriveHostProcess::Options options;
    options.home = roots.home();
    options.workerSocket = worker->socketPath();
    options.displayName = "Quillbank Drive";
    drive = std::make_unique<DriveHostProcess>(options);
    // The display name becomes the last part of the mount folder's path.
    EXPECT_EQ(drive->driveFolder().filename(), "Quillbank Drive");
    EXPECT_TRUE(drive->isMounted());
    EXPECT_NE(drive->log().find("orvel-appex: content socket = " + worker->socketPath().string()), std::string::npos)
        << drive->log();
    EXPECT_EQ(slurp(drive->driveFolder() / "docs" / "notes.txt"), "first line\nsecond line\n");
    // No bridge was started, and the host must not have made the control group's socket itself.
    EXPECT_FALSE(std::filesystem::exists(AppGroupTestHome::controlSocket(roots.home())));
    EXPECT_EQ(drive->stop(), 0) << drive->log();
    EXPECT_EQ(drive->leftovers(), std::vector<std::string>{});
}

// A host that dies leaves its mount behind; stopping the fixture says so and
// detaches it, so no mount outlives the fixture.
TEST_F(DriveHostProcessTest, AKilledHostsMountIsReportedAndDetached) {
    DriveHostProcess::Options options;
    options.home = roots.home();
    options.workerSocket = worker->socketPath();
    drive = std::make_unique<DriveHostProcess>(options);
    const auto folder = drive->driveFolder();
    // SIGKILL cannot be caught, so the host gets no chance to run its own unmount.
    ASSERT_EQ(::kill(drive->pid(), SIGKILL), 0);

    // Death by a signal is reported as a shell does it, 128 plus the signal's number: 128 + 9 =
    // 137 here.
    EXPECT_EQ(drive->stop(), 128 + SIGKILL);
    const auto left = drive->leftovers();
    // Has to be an ASSERT, because front() on an empty vector is undefined.
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.front(), "mount at " + folder.string() + " (still there when the host ended)");
    EXPECT_FALSE(isMounted(folder));
    // Destroying the fixture after an explicit stop must leave the folder unmounted as well.
    drive.reset();
    EXPECT_FALSE(isMounted(folder));
}

}  // namespace
}  // namespace orvel::file_provider::drive_host_process_tests
