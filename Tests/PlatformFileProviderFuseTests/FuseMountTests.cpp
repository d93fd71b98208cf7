#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/FileProvider/Fuse/FuseMount.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"
#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using orvel::platform::file_provider::fuse::testing::FakeDriveExtension;
using orvel::platform::file_provider::fuse::testing::fusermountOnPath;
using orvel::platform::file_provider::fuse::testing::isMounted;
using orvel::platform::file_provider::fuse::testing::mountCount;
using orvel::platform::file_provider::fuse::testing::mountUnavailableReason;
using orvel::platform::file_provider::fuse::testing::namesIn;
using orvel::platform::file_provider::fuse::testing::settle;
using orvel::platform::file_provider::fuse::testing::shell;
using orvel::platform::file_provider::fuse::testing::shellQuoted;
using orvel::platform::file_provider::fuse::testing::slurp;
using orvel::platform::file_provider::fuse::testing::uploadState;
using orvel::platform::file_provider::fuse::testing::waitForUpload;
using orvel::platform::file_provider::fuse::testing::writeAndSync;

const std::string mountRootId{FileProviderItemIdentifier::rootContainer};

// A folder of its own holding the mount point, the fake drive's files and the
// host's private file folder, which goes away with the test. Needs /dev/fuse,
// fusermount3, and root or a set-user-ID fusermount3: the kernel mounts the
// drive.
class FuseMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = mountUnavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "fuse-mount-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        mountPoint = folder / "mount";
        std::filesystem::create_directory(mountPoint);
        drive = std::make_shared<FakeDriveExtension>(folder / "extension");
    }
    void TearDown() override {
        filesystem.reset();
        if (pathBefore) ::setenv("PATH", pathBefore->c_str(), 1);
        if (!folder.empty()) {
            orvel::test_support::removeTemporaryFolder(folder);
        }
    }

    // Puts first on the path, for the rest of the test, a fusermount3 that
    // runs the shell lines `before` and then the real one.
    void wrapFusermount(const std::string& before) {
        const auto real = fusermountOnPath();
        ASSERT_FALSE(real.empty());
        const auto programs = folder / "bin";
        std::filesystem::create_directory(programs);
        {
            std::ofstream script(programs / "fusermount3");
            script << "#!/bin/sh\n" << before << "exec " << shellQuoted(real) << " \"$@\"\n";
        }
        std::filesystem::permissions(programs / "fusermount3", std::filesystem::perms::owner_all);
        if (!pathBefore) pathBefore = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ASSERT_EQ(::setenv("PATH", (programs.string() + ":" + *pathBefore).c_str(), 1), 0);
    }

    // Builds the file system over the drive as it stands now and starts it.
    void startFilesystem() {
        filesystem = std::make_shared<DriveFilesystem>(drive, std::make_shared<orvel::platform::system::SystemClock>(),
                                                       std::make_shared<HostFileStore>(folder / "host"),
                                                       DriveFilesystem::Options{});
        ASSERT_EQ(filesystem->start(), 0);
    }

    std::filesystem::path folder;
    std::filesystem::path mountPoint;
    std::shared_ptr<FakeDriveExtension> drive;
    std::shared_ptr<DriveFilesystem> filesystem;
    std::optional<std::string> pathBefore;
};

TEST_F(FuseMountTest, TheKernelListsReadsWritesCreatesRenamesAndRemovesThroughTheExtension) {
    const auto a = drive->addFile(mountRootId, "a.txt", "alpha");
    const auto docs = drive->addFolder(mountRootId, "docs");
    const auto b = drive->addFile(docs, "b.txt", "bravo");
    ASSERT_NO_FATAL_FAILURE(startFilesystem());
    {
        FuseMount mount(filesystem, mountPoint, FuseMount::Options{"orvel-test", ::getuid(), ::getgid(), {}});
        ASSERT_TRUE(isMounted(mountPoint));

        // List and read.
        EXPECT_EQ(namesIn(mountPoint), (std::set<std::string>{"a.txt", "docs"}));
        EXPECT_EQ(namesIn(mountPoint / "docs"), (std::set<std::string>{"b.txt"}));
        EXPECT_EQ(slurp(mountPoint / "a.txt"), "alpha");
        EXPECT_EQ(std::filesystem::file_size(mountPoint / "docs" / "b.txt"), 5u);

        // Evicting drops the downloaded copy: the kernel's next read fetches.
        const auto fetches = drive->callCount("fetch");
        auto evicted = filesystem->evict(mountRootId);
        ASSERT_TRUE(evicted.ok());
        EXPECT_EQ(evicted.value.size(), 1u);
        mount.invalidate(evicted.value);
        EXPECT_EQ(slurp(mountPoint / "a.txt"), "alpha");
        EXPECT_EQ(drive->callCount("fetch"), fetches + 1);

        // Write an existing file: a modification at the cached version, sent
        // once the file is closed; its state tells when.
        ASSERT_EQ(writeAndSync(mountPoint / "a.txt", "alpha two", O_WRONLY | O_TRUNC), 0);
        EXPECT_EQ(waitForUpload(mountPoint / "a.txt"), "uploaded");
        EXPECT_EQ(drive->bytesOf(a), "alpha two");
        EXPECT_EQ(slurp(mountPoint / "a.txt"), "alpha two");

        // Create a file and a folder.
        ASSERT_EQ(writeAndSync(mountPoint / "new.txt", "fresh", O_WRONLY | O_CREAT | O_EXCL), 0);
        EXPECT_EQ(waitForUpload(mountPoint / "new.txt"), "uploaded");
        const auto made = drive->find(mountRootId, "new.txt");
        ASSERT_TRUE(made);
        EXPECT_EQ(drive->bytesOf(*made), "fresh");
        ASSERT_EQ(::mkdir((mountPoint / "made").c_str(), 0755), 0);
        ASSERT_TRUE(settle(*filesystem));
        const auto madeFolder = drive->find(mountRootId, "made");
        ASSERT_TRUE(madeFolder);

        // Rename, move, and rename onto an existing file.
        ASSERT_EQ(::rename((mountPoint / "new.txt").c_str(), (mountPoint / "made" / "moved.txt").c_str()), 0);
        ASSERT_TRUE(settle(*filesystem));
        EXPECT_EQ(drive->itemOf(*made)->parentIdentifier, *madeFolder);
        EXPECT_EQ(drive->itemOf(*made)->name, "moved.txt");
        ASSERT_EQ(::rename((mountPoint / "a.txt").c_str(), (mountPoint / "docs" / "b.txt").c_str()), 0);
        ASSERT_TRUE(settle(*filesystem));
        EXPECT_FALSE(drive->itemOf(b));
        EXPECT_EQ(drive->itemOf(a)->name, "b.txt");
        EXPECT_EQ(slurp(mountPoint / "docs" / "b.txt"), "alpha two");

        // Remove: a non-empty folder is refused without a call.
        EXPECT_NE(::rmdir((mountPoint / "made").c_str()), 0);
        EXPECT_EQ(errno, ENOTEMPTY);
        ASSERT_EQ(::unlink((mountPoint / "made" / "moved.txt").c_str()), 0);
        ASSERT_EQ(::rmdir((mountPoint / "made").c_str()), 0);
        ASSERT_TRUE(settle(*filesystem));
        EXPECT_FALSE(drive->itemOf(*made));
        EXPECT_FALSE(drive->itemOf(*madeFolder));
        EXPECT_EQ(namesIn(mountPoint), (std::set<std::string>{"docs"}));

        // A conflicting write is refused, its state says so, and nothing is
        // overwritten: the local copy stays.
        drive->remoteWrite(a, "theirs");
        EXPECT_EQ(writeAndSync(mountPoint / "docs" / "b.txt", "mine", O_WRONLY | O_TRUNC), 0);
        EXPECT_EQ(waitForUpload(mountPoint / "docs" / "b.txt"), "failed: Orvel sync conflict: stale base.");
        EXPECT_EQ(drive->bytesOf(a), "theirs");
        EXPECT_EQ(slurp(mountPoint / "docs" / "b.txt"), "mine");

        // A change elsewhere reaches the kernel after the working-set signal.
        drive->remoteRename(a, "c.txt");
        auto signalled = filesystem->signalWorkingSet();
        ASSERT_TRUE(signalled.ok());
        mount.invalidate(signalled.value);
        EXPECT_EQ(namesIn(mountPoint / "docs"), (std::set<std::string>{"c.txt"}));
        EXPECT_FALSE(std::filesystem::exists(mountPoint / "docs" / "b.txt"));

        EXPECT_TRUE(mount.unmount());
        EXPECT_FALSE(isMounted(mountPoint));
    }
    EXPECT_FALSE(isMounted(mountPoint));
}

// Whether the serving thread let go of the drive (it holds the drive while it
// runs); waits for it, since the thread ends on its own.
bool servingThreadLetGo(const std::shared_ptr<DriveFilesystem>& filesystem) {
    for (int tries = 0; filesystem.use_count() > 1 && tries < 10'000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return filesystem.use_count() == 1;
}

// Whether reopening `held` (a file of the mount) reaches a host that ended the
// connection: an open always asks the host, a cached attribute would not.
bool reopeningIsNotConnected(int held) {
    const int reopened = ::open(("/proc/self/fd/" + std::to_string(held)).c_str(), O_RDONLY | O_CLOEXEC);
    if (reopened >= 0) {
        ::close(reopened);
        return false;
    }
    return errno == ENOTCONN;
}

// rm and a new file at the name, and the extension refuses the removal:
// its file comes back under the name, and the user's goes out beside it as
// "a 2.txt". Neither is lost or hidden.
TEST_F(FuseMountTest, ANewFileAtANameWhoseRemovalTheExtensionRefusedGoesOutUnderTheNextFreeName) {
    const auto kept = drive->addFile(mountRootId, "a.txt", "theirs");
    ASSERT_NO_FATAL_FAILURE(startFilesystem());
    FuseMount mount(filesystem, mountPoint, FuseMount::Options{"orvel-test", ::getuid(), ::getgid(), {}});
    ASSERT_TRUE(isMounted(mountPoint));
    ASSERT_EQ(slurp(mountPoint / "a.txt"), "theirs");

    drive->failNext("delete", ExtensionError::fileProvider(-2005, "Orvel sync conflict: kept."));
    drive->holdNext("delete", std::chrono::milliseconds(0));
    ASSERT_EQ(shell("rm " + shellQuoted(mountPoint / "a.txt")), 0);
    ASSERT_TRUE(drive->waitForHeld());
    ASSERT_EQ(shell("printf mine > " + shellQuoted(mountPoint / "a.txt")), 0);
    drive->answerHeld();
    ASSERT_TRUE(settle(*filesystem));

    EXPECT_EQ(namesIn(mountPoint), (std::set<std::string>{"a.txt", "a 2.txt"}));
    EXPECT_EQ(slurp(mountPoint / "a.txt"), "theirs");
    EXPECT_EQ(slurp(mountPoint / "a 2.txt"), "mine");
    EXPECT_EQ(waitForUpload(mountPoint / "a 2.txt"), "uploaded");
    EXPECT_EQ(drive->find(mountRootId, "a.txt"), kept);
    const auto sent = drive->find(mountRootId, "a 2.txt");
    ASSERT_TRUE(sent);
    EXPECT_EQ(drive->bytesOf(*sent), "mine");
    EXPECT_EQ(drive->createsAt(mountRootId, "a.txt"), 0u);
}

// rm -r of a folder holding a file the extension keeps: the folder comes
// back with the kept file in it, and nothing else of it. (The other file
// goes first, on its own, so that the refusal is the kept file's.)
TEST_F(FuseMountTest, RmOfAFolderHoldingAFileTheExtensionKeepsLeavesTheFolderWithThatFile) {
    const auto docs = drive->addFolder(mountRootId, "docs");
    const auto kept = drive->addFile(docs, "kept.txt", "theirs");
    drive->addFile(docs, "notes.txt", "notes");
    ASSERT_NO_FATAL_FAILURE(startFilesystem());
    FuseMount mount(filesystem, mountPoint, FuseMount::Options{"orvel-test", ::getuid(), ::getgid(), {}});
    ASSERT_TRUE(isMounted(mountPoint));
    ASSERT_EQ(namesIn(mountPoint / "docs"), (std::set<std::string>{"kept.txt", "notes.txt"}));

    ASSERT_EQ(shell("rm " + shellQuoted(mountPoint / "docs" / "notes.txt")), 0);
    ASSERT_TRUE(settle(*filesystem));
    // The refusal comes once rm is done (before, rm would find the folder
    // holding the file again).
    drive->failNext("delete", ExtensionError::fileProvider(-2005, "Orvel sync conflict: kept."));
    drive->holdNext("delete", std::chrono::milliseconds(0));
    ASSERT_EQ(shell("rm -r " + shellQuoted(mountPoint / "docs")), 0);
    ASSERT_TRUE(drive->waitForHeld());
    EXPECT_FALSE(std::filesystem::exists(mountPoint / "docs"));
    drive->answerHeld();
    ASSERT_TRUE(settle(*filesystem));

    EXPECT_EQ(namesIn(mountPoint), (std::set<std::string>{"docs"}));
    EXPECT_EQ(namesIn(mountPoint / "docs"), (std::set<std::string>{"kept.txt"}));
    EXPECT_EQ(slurp(mountPoint / "docs" / "kept.txt"), "theirs");
    EXPECT_TRUE(drive->itemOf(docs));
    EXPECT_EQ(drive->itemOf(kept)->parentIdentifier, docs);
    EXPECT_FALSE(drive->find(docs, "notes.txt"));
}

// Needs root, /dev/fuse and fusermount3. An unmount never waits without a
// bound: when nothing detaches the mount it answers false and the drive keeps
// serving; when a held file keeps a detached mount's connection open, it
// answers at the deadline, having ended the serving loop, and the held file
// reaches nothing any more; a mount destroyed while nothing detaches it does
// not wait either.
TEST_F(FuseMountTest, UnmountAnswersWithinItsBoundWhenTheMountCannotBeDetachedOrIsStillHeld) {
    drive->addFile(mountRootId, "a.txt", "alpha");
    auto clock = std::make_shared<orvel::platform::system::ManualClock>();
    ASSERT_NO_FATAL_FAILURE(startFilesystem());
    FuseMount::Options options;
    options.sourceName = "orvel-test";
    options.owner = ::getuid();
    options.group = ::getgid();
    options.clock = clock;
    options.unmountTimeout = std::chrono::milliseconds(5'000);

    // Nothing detaches: false, still mounted, still serving; then it does.
    bool detachable = false;
    int attempts = 0;
    options.detach = [&](const std::filesystem::path& path) {
        ++attempts;
        return detachable && detachMount(path);
    };
    {
        FuseMount mount(filesystem, mountPoint, options);
        EXPECT_FALSE(mount.unmount());
        EXPECT_TRUE(isMounted(mountPoint));
        EXPECT_EQ(slurp(mountPoint / "a.txt"), "alpha");
        detachable = true;
        EXPECT_TRUE(mount.unmount());
        EXPECT_FALSE(isMounted(mountPoint));
        EXPECT_TRUE(mount.unmount());
        EXPECT_EQ(attempts, 2);
    }
    EXPECT_TRUE(servingThreadLetGo(filesystem));

    // A file held open keeps the detached mount's connection: the wait ends
    // at the deadline (the clock passes it as the mount is detached), the
    // loop is ended and the held file's access ends with ENOTCONN.
    options.detach = [&](const std::filesystem::path& path) {
        const bool detached = detachMount(path);
        clock->advance(options.unmountTimeout + std::chrono::milliseconds(1));
        return detached;
    };
    {
        FuseMount mount(filesystem, mountPoint, options);
        const int held = ::open((mountPoint / "a.txt").c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        EXPECT_TRUE(mount.unmount());
        EXPECT_FALSE(isMounted(mountPoint));
        EXPECT_TRUE(reopeningIsNotConnected(held));
        ::close(held);
    }
    EXPECT_TRUE(servingThreadLetGo(filesystem));

    // Destroyed while nothing detaches it: the destructor returns at once;
    // the serving thread is told to end and unmounts on its own.
    options.detach = [](const std::filesystem::path&) { return false; };
    { FuseMount mount(filesystem, mountPoint, options); }
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(mountPoint / "missing", ignored));
    EXPECT_TRUE(servingThreadLetGo(filesystem));
    EXPECT_FALSE(isMounted(mountPoint));
}

// Needs root, /dev/fuse and fusermount3. A program sitting in the drive
// (a shell's working folder) must not keep the host's unmount waiting past
// its bound: the serving loop ends and that program's access ends with
// ENOTCONN.
TEST_F(FuseMountTest, AProgramStillHoldingTheMountDoesNotKeepUnmountWaiting) {
    drive->addFile(mountRootId, "a.txt", "alpha");
    ASSERT_NO_FATAL_FAILURE(startFilesystem());
    // The unmount bound passes as the mount is detached.
    auto clock = std::make_shared<orvel::platform::system::ManualClock>();
    FuseMount::Options options{"orvel-test", ::getuid(), ::getgid(), {}};
    options.clock = clock;
    options.detach = [&](const std::filesystem::path& path) {
        const bool detached = detachMount(path);
        clock->advance(options.unmountTimeout + std::chrono::milliseconds(1));
        return detached;
    };
    FuseMount mount(filesystem, mountPoint, options);
    int held = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct stat info{};
    ASSERT_EQ(::fstatat(held, "a.txt", &info, 0), 0);

    std::promise<bool> unmounted;
    auto done = unmounted.get_future();
    std::thread unmounting([&] { unmounted.set_value(mount.unmount()); });
    // A bound, not a measurement: should unmount wait for the holder, the
    // holder lets go so the test ends and fails instead of hanging.
    const bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "unmount waited for the program holding the mount";
    if (returned) {
        EXPECT_TRUE(done.get());
        // Opening asks the ended host (a cached attribute would not).
        EXPECT_LT(::openat(held, "a.txt", O_RDONLY | O_CLOEXEC), 0);
        EXPECT_EQ(errno, ENOTCONN);
    }
    ::close(held);
    unmounting.join();
    EXPECT_FALSE(isMounted(mountPoint));
}

// Mounted by fusermount3, as the drive of every user but root is (here
// asked for as root): the mount table shows the drive's source and options,
// the kernel serves reads and writes through the extension, and the mount
// is gone once it is unmounted, or destroyed still attached.
TEST_F(FuseMountTest, AMountMadeByFusermountServesAndGoesAsAnyMount) {
    const auto a = drive->addFile(mountRootId, "a.txt", "alpha");
    ASSERT_NO_FATAL_FAILURE(startFilesystem());
    // The fusermount3 found first on the path notes how it was run.
    const auto runs = folder / "fusermount-runs";
    ASSERT_NO_FATAL_FAILURE(wrapFusermount("echo \"$*\" >> " + shellQuoted(runs) + "\n"));
    for (const bool unmounted : {true, false}) {
        SCOPED_TRACE(unmounted ? "unmounted" : "destroyed");
        {
            FuseMount::Options options{"orvel-test", ::getuid(), ::getgid(), {}};
            options.throughFusermount = true;
            FuseMount mount(filesystem, mountPoint, options);
            ASSERT_TRUE(isMounted(mountPoint));
            std::ifstream table("/proc/self/mounts");
            const std::string mounts((std::istreambuf_iterator<char>(table)), {});
            const auto line = mounts.find(" " + mountPoint.string() + " ");
            ASSERT_NE(line, std::string::npos);
            const std::string entry = mounts.substr(mounts.rfind('\n', line) + 1,
                                                    mounts.find('\n', line) - mounts.rfind('\n', line) - 1);
            EXPECT_TRUE(entry.starts_with("orvel-test ")) << entry;
            EXPECT_NE(entry.find(" fuse.orvel "), std::string::npos) << entry;
            EXPECT_NE(entry.find("default_permissions"), std::string::npos) << entry;
            EXPECT_EQ(entry.find("allow_other"), std::string::npos) << entry;
            EXPECT_EQ(slurp(mountPoint / "a.txt"), unmounted ? "alpha" : "alpha again");
            const std::string next = unmounted ? "alpha again" : "alpha once more";
            ASSERT_EQ(writeAndSync(mountPoint / "a.txt", next, O_WRONLY | O_TRUNC), 0);
            EXPECT_EQ(waitForUpload(mountPoint / "a.txt"), "uploaded");
            EXPECT_EQ(drive->bytesOf(a), next);
            if (unmounted) {
                EXPECT_TRUE(mount.unmount());
                EXPECT_FALSE(isMounted(mountPoint));
            }
        }
        EXPECT_FALSE(isMounted(mountPoint));
        EXPECT_TRUE(servingThreadLetGo(filesystem));
    }
    const std::string mounted = "-o fsname=orvel-test,subtype=orvel,default_permissions -- " + mountPoint.string();
    const std::string detached = "-u -z " + mountPoint.string();
    EXPECT_EQ(slurp(runs), mounted + "\n" + detached + "\n" + mounted + "\n" + detached + "\n");
}

// Needs root, /dev/fuse and fusermount3. A mount someone else unmounted (the
// kernel then ends its connection) has nothing left to detach: unmount
// answers that it is gone rather than that it still serves.
TEST_F(FuseMountTest, AMountUnmountedFromOutsideCountsAsGone) {
    drive->addFile(mountRootId, "a.txt", "alpha");
    ASSERT_NO_FATAL_FAILURE(startFilesystem());
    {
        FuseMount mount(filesystem, mountPoint, FuseMount::Options{"orvel-test", ::getuid(), ::getgid(), {}});
        EXPECT_EQ(slurp(mountPoint / "a.txt"), "alpha");
        ASSERT_TRUE(detachMount(mountPoint));
        // The kernel ends the connection on its own time: until the serving
        // loop has seen that, the answer is still false.
        bool gone = false;
        for (int tries = 0; !gone && tries < 2'000; ++tries) {
            gone = mount.unmount();
            if (!gone) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        EXPECT_TRUE(gone);
        EXPECT_FALSE(isMounted(mountPoint));
        EXPECT_TRUE(mount.unmount());
    }
    EXPECT_TRUE(servingThreadLetGo(filesystem));
}

// A mount someone else unmounted, with another drive mounted at its path
// since (by the same user): unmounting or destroying the first leaves the
// second mounted and serving, whichever road mounted them.
TEST_F(FuseMountTest, AMountUnmountedFromOutsideLeavesTheMountMadeAtItsPathSinceAlone) {
    drive->addFile(mountRootId, "a.txt", "alpha");
    ASSERT_NO_FATAL_FAILURE(startFilesystem());
    auto otherDrive = std::make_shared<FakeDriveExtension>(folder / "other-extension");
    otherDrive->addFile(mountRootId, "b.txt", "bravo");
    auto other = std::make_shared<DriveFilesystem>(otherDrive, std::make_shared<orvel::platform::system::SystemClock>(),
                                                   std::make_shared<HostFileStore>(folder / "other-host"),
                                                   DriveFilesystem::Options{});
    ASSERT_EQ(other->start(), 0);
    for (const bool throughFusermount : {false, true}) {
        for (const bool destroyed : {false, true}) {
            SCOPED_TRACE(std::string(throughFusermount ? "fusermount3, " : "libfuse, ") +
                         (destroyed ? "destroyed" : "unmounted"));
            FuseMount::Options options{"orvel-test", ::getuid(), ::getgid(), {}};
            options.throughFusermount = throughFusermount;
            auto first = std::make_unique<FuseMount>(filesystem, mountPoint, options);
            EXPECT_EQ(slurp(mountPoint / "a.txt"), "alpha");
            ASSERT_TRUE(detachMount(mountPoint));
            ASSERT_FALSE(isMounted(mountPoint));
            FuseMount second(other, mountPoint, options);
            EXPECT_EQ(slurp(mountPoint / "b.txt"), "bravo");
            if (destroyed) {
                first.reset();
            } else {
                EXPECT_TRUE(first->unmount());
            }
            EXPECT_EQ(mountCount(mountPoint), 1u);
            EXPECT_EQ(slurp(mountPoint / "b.txt"), "bravo");
            first.reset();
            EXPECT_TRUE(servingThreadLetGo(filesystem));
            EXPECT_TRUE(second.unmount());
            EXPECT_FALSE(isMounted(mountPoint));
        }
    }
    EXPECT_TRUE(servingThreadLetGo(other));
}

// The descriptors this process has open.
std::set<int> openDescriptors() {
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
    }
    return open;
}

// fusermount3 mounts and hands the device over, but no descriptor is free
// here to take it (this process is at its limit, another thread took the
// last one): the mount it made, which nothing would serve, is unmounted
// again, the error says what became of the device, and no descriptor is
// left behind.
TEST_F(FuseMountTest, AMountWhoseDeviceFindsNoFreeDescriptorIsUnmountedAgain) {
    drive->addFile(mountRootId, "a.txt", "alpha");
    ASSERT_NO_FATAL_FAILURE(startFilesystem());
    // The fusermount3 found first on the path, once started to mount, waits
    // until this process has no free descriptor left.
    const auto started = folder / "started";
    const auto go = folder / "go";
    ASSERT_NO_FATAL_FAILURE(wrapFusermount("if [ \"$1\" != -u ]; then\n  mkdir " + shellQuoted(started) +
                                           "\n  tries=0\n  while [ ! -d " + shellQuoted(go) +
                                           " ] && [ $tries -lt 6000 ]; do sleep 0.01; tries=$((tries + 1)); done\nfi\n"));

    FuseMount::Options options{"orvel-test", ::getuid(), ::getgid(), {}};
    options.throughFusermount = true;
    // Under the sanitizers the first check of an object of a class with
    // virtual functions needs a descriptor: a mount made and unmounted, and
    // an error made, check those the failing mount meets before it runs out.
    {
        ASSERT_EQ(::mkdir(go.c_str(), 0700), 0);
        FuseMount mount(filesystem, mountPoint, options);
        EXPECT_EQ(slurp(mountPoint / "a.txt"), "alpha");
        EXPECT_TRUE(mount.unmount());
        std::filesystem::remove(started);
        std::filesystem::remove(go);
    }
    EXPECT_TRUE(servingThreadLetGo(filesystem));
    EXPECT_EQ(FuseMountError(FuseMountError::Code::mountFailed, "").code(), FuseMountError::Code::mountFailed);
    const auto before = openDescriptors();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lowered = limit;
    lowered.rlim_cur = static_cast<rlim_t>(*before.rbegin()) + 64;
    ASSERT_LE(lowered.rlim_cur, limit.rlim_cur);
    const int copied = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(copied, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    // Once fusermount3 runs (the mount has made its socket pair), this
    // thread takes the next descriptor that comes free, then lets it mount.
    // It runs before the descriptors run out and ends after they are given
    // back: under the sanitizers a thread needs one to start and to end too.
    std::atomic<bool> attempted{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> restored{false};
    std::atomic<int> takenLast{-1};
    std::thread taker([&] {
        waiting = true;
        while (!attempted && !std::filesystem::exists(started)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (!attempted && takenLast < 0) {
            takenLast = ::fcntl(copied, F_DUPFD_CLOEXEC, 0);
        }
        ::mkdir(go.c_str(), 0700);
        while (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!waiting) std::this_thread::yield();

    // Every free descriptor taken but three: the session's wake-up and the
    // socket pair to fusermount3.
    std::vector<int> fillers;
    for (int taken = ::fcntl(copied, F_DUPFD_CLOEXEC, 0); taken >= 0; taken = ::fcntl(copied, F_DUPFD_CLOEXEC, 0)) {
        fillers.push_back(taken);
    }
    for (int freed = 0; freed < 3 && !fillers.empty(); ++freed) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    std::string error;
    bool mounted = false;
    try {
        FuseMount mount(filesystem, mountPoint, options);
        mounted = true;
    } catch (const FuseMountError& thrown) {
        EXPECT_EQ(thrown.code(), FuseMountError::Code::mountFailed);
        error = thrown.what();
    }
    attempted = true;
    while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (takenLast >= 0) ::close(takenLast);
    for (const int filler : fillers) ::close(filler);
    ::close(copied);
    const int limitBack = ::setrlimit(RLIMIT_NOFILE, &limit);
    restored = true;
    taker.join();
    ASSERT_EQ(limitBack, 0);
    EXPECT_FALSE(mounted);
    EXPECT_NE(error.find("device"), std::string::npos) << error;
    EXPECT_FALSE(isMounted(mountPoint));
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
