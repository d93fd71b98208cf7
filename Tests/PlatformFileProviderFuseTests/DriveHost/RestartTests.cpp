// A host stopped and started again: files an earlier run never sent are kept
// at start and the registered domains mounted, and the unsent changes of a
// stopped host wait in the replica until the next start sends them.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "Platform/FileProvider/DriveControlProtocol.hpp"
#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"
#include "Platform/FileProvider/Fuse/DriveHost.hpp"
#include "Platform/FileProvider/Fuse/UnsentFilePreservation.hpp"
#include "PlatformFileProviderFuseTests/DriveHost/DriveHostTesting.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"
#include "TestSupport/KernelMountCalls.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

TEST_F(DriveHostTest, FilesAnEarlierRunNeverSentArePreservedAtStartAndRegisteredDomainsMounted) {
    const FileProviderDomain second{"com.vorne.orvel/second", "Second", std::nullopt};
    DomainRegistry(home).save({workDomain, second});
    // An earlier run's content files, and those of a domain since forgotten.
    const FileProviderDomain forgotten{"com.vorne.orvel.gone", "Gone", std::nullopt};
    for (const auto& domain : {workDomain, forgotten}) {
        const auto files = DriveHost::privateFolder(home, domain) / "files";
        std::filesystem::create_directories(files);
        std::ofstream(files / "content-1") << "unsent of " << domain.identifier;
    }
    std::filesystem::create_directories(preservedFolder(home, workDomain));
    std::ofstream(preservedFolder(home, workDomain) / "content-1") << "kept before";

    startHost();
    EXPECT_EQ(slurp(preservedFolder(home, workDomain) / "content-1"), "kept before");
    EXPECT_EQ(slurp(preservedFolder(home, workDomain) / "content-1 2"), "unsent of com.vorne.orvel.drive");
    EXPECT_EQ(slurp(preservedFolder(home, forgotten) / "content-1"), "unsent of com.vorne.orvel.gone");
    EXPECT_TRUE(std::filesystem::is_empty(DriveHost::privateFolder(home, workDomain) / "files"));
    EXPECT_EQ(host->mounted(), (std::map<std::string, std::filesystem::path>{
                                   {workDomain.identifier, mountPoint("Quillbank")},
                                   {second.identifier, mountPoint("Second")}}));

    // Stopping keeps a drive's unsent file in its replica and drops the
    // downloaded copies.
    auto drive = drives.at("Quillbank");
    const auto opened = drive->open(drive->lookup(DriveFilesystem::rootInode, "notes.txt").value.inode, O_RDONLY);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(drive->read(opened.value.handle, 0, 100).value, "first");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    drives.clear();
    drive.reset();
    host->stop();
    EXPECT_EQ(mounts->take().size(), 4u);
    EXPECT_TRUE(host->mounted().empty());
    EXPECT_EQ(registered().size(), 2u);
    const auto files = DriveHost::privateFolder(home, workDomain) / "files";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files), {}), 1);
    EXPECT_EQ(filesHolding(files, "draft"), 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(preservedFolder(home, workDomain)), {}), 2);
}

// A stopped host's unsent changes wait in the replica; the next start sends
// them before the drive is served, a file never closed as its create.
TEST_F(DriveHostTest, AStoppedHostsUnsentChangesAreSentByTheNextStart) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    {
        auto drive = drives.at("Quillbank");
        ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
        // A folder queued, the worker away: it waits.
        extensions.at(workDomain.identifier)->failNext("create", ExtensionError::fileProvider(-1004));
        ASSERT_TRUE(drive->mkdir(DriveFilesystem::rootInode, "folder").ok());
        ASSERT_TRUE(orvel::platform::file_provider::fuse::testing::settle(*drive));
        // A downloaded copy, which is no unsent file.
        const auto opened = drive->open(drive->lookup(DriveFilesystem::rootInode, "notes.txt").value.inode, O_RDONLY);
        ASSERT_TRUE(opened.ok());
        ASSERT_EQ(drive->read(opened.value.handle, 0, 100).value, "first");
        ASSERT_EQ(drive->release(opened.value.handle), 0);
    }
    // Only the host holds the drive now: stopping destroys it.
    drives.clear();
    host->stop();
    const auto files = DriveHost::privateFolder(home, workDomain) / "files";
    EXPECT_EQ(filesHolding(files, "draft"), 1u);
    EXPECT_EQ(filesHolding(files, "first"), 0u);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find("unsent change(s) of domain com.vorne.orvel.drive kept for the next start") != std::string::npos;
    }));

    host.reset();
    startHost();
    auto drive = drives.at("Quillbank");
    ASSERT_TRUE(orvel::platform::file_provider::fuse::testing::settle(*drive));
    auto extension = extensions.at(workDomain.identifier);
    const std::string root{FileProviderItemIdentifier::rootContainer};
    ASSERT_TRUE(extension->find(root, "draft.md"));
    EXPECT_EQ(extension->bytesOf(*extension->find(root, "draft.md")), "draft");
    EXPECT_TRUE(extension->find(root, "folder"));
    EXPECT_EQ(extension->callCount("create"), 2u);
    EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain)));
}

TEST_F(DriveHostTest, AFileWrittenToADriveStillServedAfterTheHostStoppedIsSentByTheNextStart) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    auto drive = drives.at("Quillbank");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "first.md", "early"));
    // The drive cannot be detached: it serves on after the host let it go.
    mounts->setDetachable(false);
    host->stop();
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "late.md", "late"));
    drives.clear();
    drive.reset();
    host.reset();
    mounts->setDetachable(true);
    startHost();
    ASSERT_TRUE(orvel::platform::file_provider::fuse::testing::settle(*drives.at("Quillbank")));
    auto extension = extensions.at(workDomain.identifier);
    const std::string root{FileProviderItemIdentifier::rootContainer};
    ASSERT_TRUE(extension->find(root, "late.md"));
    EXPECT_EQ(extension->bytesOf(*extension->find(root, "late.md")), "late");
    ASSERT_TRUE(extension->find(root, "first.md"));
    EXPECT_EQ(extension->bytesOf(*extension->find(root, "first.md")), "early");
}

}  // namespace
