// A drive host killed in the middle of an operation, at each write of its
// journal: what a host started again over what such a kill leaves shows.
// Through the kernel mount over the real extension and the content test
// worker. Needs root, /dev/fuse and fusermount3.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/WorkerDriveMount.hpp"
#include "TestSupport/WorkerDriveMountFixture.hpp"

// The process's write(2), observed: a test sees each write to a file before
// it happens, so it can copy what a host killed just before that write
// leaves on disk. Without an observer it is write(2) itself.
namespace drive_host_killed_writes {
std::atomic<std::function<void(int)>*> observer{nullptr};
thread_local bool observing = false;
}  // namespace drive_host_killed_writes

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    if (auto* observe = drive_host_killed_writes::observer.load(); observe && !drive_host_killed_writes::observing) {
        drive_host_killed_writes::observing = true;
        (*observe)(fd);
        drive_host_killed_writes::observing = false;
    }
    return ::syscall(SYS_write, fd, buffer, count);
}

namespace orvel::file_provider::drive_host_killed_tests {
namespace {

namespace fs = std::filesystem;
using platform::file_provider::fuse::testing::settle;
using platform::file_provider::fuse::testing::shell;
using platform::file_provider::fuse::testing::shellQuoted;
using platform::file_provider::fuse::testing::slurp;
using platform::file_provider::fuse::testing::waitForUpload;
using file_provider::testing::WorkerDriveMount;

// The file a descriptor of this process names.
fs::path pathOf(int fd) {
    char target[PATH_MAX];
    const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return size > 0 ? fs::path(std::string(target, static_cast<std::size_t>(size))) : fs::path();
}

class DriveHostKilledTest : public file_provider::testing::WorkerDriveMountFixture {
protected:
    void TearDown() override { drive_host_killed_writes::observer = nullptr; }
};

// An editor's or git's save: the new bytes written to a file beside the old
// one, then renamed over it. A host killed at any write of its journal
// during the rename, before the worker heard of it, and started again,
// shows the file under its name with the old bytes or the new, never
// neither, and the worker ends with the same.
TEST_F(DriveHostKilledTest, ARenameOverAFileKeepsTheNameWhereverTheHostIsKilled) {
    for (std::size_t at = 0;; ++at) {
        SCOPED_TRACE("killed before journal write " + std::to_string(at));
        if (at > 0) drive = std::make_unique<WorkerDriveMount>();
        auto& worker = drive->worker();
        ASSERT_EQ(drive->mount(), 0) << drive->standardError();
        const fs::path m = drive->mountPoint();
        ASSERT_EQ(shell("cd " + shellQuoted(m) + " && echo old > index && echo new > index.lock"), 0);
        ASSERT_EQ(waitForUpload(m / "index"), "uploaded");
        ASSERT_EQ(waitForUpload(m / "index.lock"), "uploaded");
        ASSERT_TRUE(settle(drive->filesystem()));
        // Nothing of the rename reaches the worker before the kill.
        worker.stop();

        const fs::path journal = fs::canonical(drive->folder() / "replica.journal");
        const fs::path killed = drive->folder() / "killed";
        std::size_t writes = 0;
        std::function<void(int)> observe = [&](int fd) {
            if (pathOf(fd) != journal) return;
            if (writes++ == at) drive->copyReplica(killed);
        };
        drive_host_killed_writes::observer = &observe;
        const int renamed = ::rename((m / "index.lock").c_str(), (m / "index").c_str());
        drive_host_killed_writes::observer = nullptr;
        ASSERT_EQ(renamed, 0);
        ASSERT_GT(writes, 0u);
        // The last row: killed right after the rename's last write.
        const bool last = at >= writes;
        if (last) drive->copyReplica(killed);

        ASSERT_EQ(drive->remount([&] {
            drive->putReplicaBack(killed);
            worker.start();
        }), 0) << drive->standardError();
        const std::string shown = slurp(m / "index");
        EXPECT_TRUE(shown == "old\n" || shown == "new\n") << "index holds \"" << shown << "\"";
        EXPECT_EQ(waitForUpload(m / "index"), "uploaded");
        EXPECT_TRUE(settle(drive->filesystem()));
        const auto id = worker.findPath("index");
        EXPECT_TRUE(id);
        if (id) {
            EXPECT_EQ(worker.contents(*id), shown);
        }
        drive->unmount();
        if (last) break;
    }
}

}  // namespace
}  // namespace orvel::file_provider::drive_host_killed_tests
