// The host mounting through the kernel: an added domain is mounted and its
// removal keeps the unsent files and leaves no mount, and a mount a killed
// host left behind is detached before the drive is mounted there again.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/FileProvider/SocketFileProviderSystem.hpp"
#include "Platform/FileProvider/Fuse/DriveHost.hpp"
#include "Platform/FileProvider/Fuse/HostFileStore.hpp"
#include "Platform/System/Clock.hpp"
#include "PlatformFileProviderFuseTests/DriveHost/DriveHostTesting.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"
#include "TestSupport/KernelMountCalls.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

// Needs root, /dev/fuse and fusermount3: the host mounts through the kernel.
TEST_F(DriveHostTest, ThroughTheKernelAnAddedDomainIsMountedAndItsRemovalKeepsUnsentFilesAndLeavesNoMount) {
    if (const auto reason = mountUnavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    auto options = hostOptions();
    options.clock = std::make_shared<orvel::platform::system::SystemClock>();
    options.drive.owner = ::geteuid();
    options.drive.group = ::getegid();
    options.mount = [this](std::shared_ptr<DriveFilesystem> drive, const std::filesystem::path& point) {
        {
            std::lock_guard lock(mutex);
            drives[point.filename().string()] = drive;
        }
        return mountWithFuse(drive, point, FuseMount::Options{"orvel-test", ::geteuid(), ::getegid(), {}});
    };
    host = std::make_unique<DriveHost>(options);
    host->start();
    serve();
    SocketFileProviderSystem client(socketContext());
    client.addDomain(workDomain);
    const auto point = mountPoint("Quillbank");
    ASSERT_TRUE(isMounted(point));
    EXPECT_EQ(slurp(point / "notes.txt"), "first");
    // A file the worker took is no unsent file; fsync makes it durable here
    // and leaves the sending to the queue, so the drive is asked when it went.
    ASSERT_EQ(writeAndSync(point / "sent.txt", "sent", O_WRONLY | O_CREAT | O_EXCL), 0);
    ASSERT_EQ(waitForUpload(point / "sent.txt"), "uploaded");
    auto drive = drives.at("Quillbank");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "unsent.md", "unsent"));

    const auto preserved = client.removeDomain(workDomain, DomainRemovalMode::preserveDirtyUserData);
    ASSERT_TRUE(preserved);
    EXPECT_EQ(slurp(*preserved / "unsent.md"), "unsent");
    EXPECT_FALSE(std::filesystem::exists(*preserved / "sent.txt"));
    EXPECT_TRUE(client.listDomains().empty());
    EXPECT_FALSE(isMounted(point));
    EXPECT_TRUE(extensions.at(workDomain.identifier)->find(std::string(FileProviderItemIdentifier::rootContainer),
                                                           "sent.txt"));
}

// Needs root, /dev/fuse and fusermount3. A host killed outright leaves its
// mount behind, answering "not connected"; the next host mounts there anyway.
TEST_F(DriveHostTest, AMountLeftByAKilledHostIsDetachedBeforeMountingAgain) {
    if (const auto reason = mountUnavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const auto point = mountPoint("Quillbank");
    std::filesystem::create_directories(point);
    auto makeDrive = [&](const std::string& scratch) {
        auto extension = std::make_shared<FakeDriveExtension>(root / scratch);
        extension->addFile(std::string(FileProviderItemIdentifier::rootContainer), "notes.txt", "first");
        auto drive = std::make_shared<DriveFilesystem>(extension, std::make_shared<orvel::platform::system::SystemClock>(),
                                                       std::make_shared<HostFileStore>(root / (scratch + "-files")),
                                                       DriveFilesystem::Options{});
        drive->start();
        return drive;
    };
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t earlier = ::fork();
    if (earlier == 0) {
        auto mount = mountWithFuse(makeDrive("earlier"), point, FuseMount::Options{"orvel-test", 0, 0, {}});
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(earlier, SIGKILL);
    ::waitpid(earlier, nullptr, 0);
    struct stat info{};
    ASSERT_NE(::stat(point.c_str(), &info), 0);
    ASSERT_EQ(errno, ENOTCONN);

    auto mount = mountWithFuse(makeDrive("later"), point, FuseMount::Options{"orvel-test", 0, 0, {}});
    EXPECT_EQ(mountCount(point), 1u);
    EXPECT_EQ(slurp(point / "notes.txt"), "first");
    EXPECT_TRUE(mount->unmount());
    EXPECT_EQ(mountCount(point), 0u);
}

}  // namespace
