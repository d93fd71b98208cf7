// A domain removed: a drive that cannot be unmounted or whose unsent files
// cannot be kept fails the removal and serves on, the registry forgets the
// domain before the answer, a domain that is not mounted keeps what an
// earlier run left, and removing everything leaves no preserved folder.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Platform/FileProvider/DriveControlProtocol.hpp"
#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"
#include "Platform/FileProvider/Fuse/DriveHost.hpp"
#include "Platform/FileProvider/Fuse/UnsentFilePreservation.hpp"
#include "PlatformFileProviderFuseTests/DriveHost/DriveHostTesting.hpp"
#include "TestSupport/KernelMountCalls.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

// Takes one draft.md through four stages in order: refused unmounts, an unmount whose preservation
// fails, a removal that succeeds, and then a host stop with a new file. Each stage relies on the
// state the one before left behind.
TEST_F(DriveHostTest, ARemovalOrReplacementWhoseDriveCannotBeUnmountedOrEmptiedFailsAndTheDriveServesOn) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    auto drive = drives.at("Quillbank");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    const auto point = mountPoint("Quillbank").string();
    // Drops the "mount" line from the addition, so the exact comparisons below see only what each
    // request caused.
    mounts->take();
    // Same identifier but epoch 8 instead of 7, so adding it is a replacement and the mounted
    // drive has to be detached first.
    auto changed = workDomain;
    changed.userInfo = FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "8"}};
    struct Case {
        const char* name;
        DriveControlRequest request;
    };
    const std::vector<Case> cases = {
        {"a removal keeping unsent files",
         DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::preserveDirtyUserData)},
        {"a removal of everything", DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::removeAll)},
        {"an addition with other details", DriveControlRequest::add(changed)},
    };
    mounts->setDetachable(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept to show that the refused replacement made no extension for the new details.
        const int made = extensionsMade;
        const auto answer = host->perform(c.request);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->code(), FileProviderError::Code::operationFailed);
        EXPECT_NE(std::string(answer.error->what()).find("could not be unmounted from " + point), std::string::npos)
            << answer.error->what();
        EXPECT_FALSE(answer.preservedPath);
        // Compared with workDomain and not with the changed copy: a refused replacement must not
        // reach the registry either.
        EXPECT_EQ(registered(), std::vector<FileProviderDomain>{workDomain});
        EXPECT_EQ(host->mounted(),
                  (std::map<std::string, std::filesystem::path>{{workDomain.identifier, mountPoint("Quillbank")}}));
        // Exactly one attempt and no "mount" line: the refused mount simply stayed in place.
        // Taking the log also clears it for the next case.
        EXPECT_EQ(mounts->take(), std::vector<std::string>{"unmount refused " + point});
        EXPECT_EQ(extensionsMade, made);
        // The unsent file stays with the drive, which still serves it.
        EXPECT_EQ(drive->unsentFiles().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain) / "draft.md"));
        EXPECT_TRUE(drive->lookup(DriveFilesystem::rootInode, "draft.md").ok());
    }

    // When the unsent file cannot be kept, the same drive is mounted again
    // and the removal fails.
    mounts->setDetachable(true);
    std::filesystem::create_directories(preservedFolder(home, workDomain).parent_path());
    // A regular file where the preserved folder belongs, so the folder cannot be made and the
    // draft has nowhere to go.
    std::ofstream(preservedFolder(home, workDomain)) << "in the way";
    const auto blocked =
        host->perform(DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::preserveDirtyUserData));
    ASSERT_TRUE(blocked.error);
    EXPECT_FALSE(blocked.preservedPath);
    EXPECT_EQ(registered(), std::vector<FileProviderDomain>{workDomain});
    EXPECT_EQ(host->mounted(),
              (std::map<std::string, std::filesystem::path>{{workDomain.identifier, mountPoint("Quillbank")}}));
    // The order matters: the drive is detached before its files are kept, and the failure is
    // undone by mounting at the same point again.
    EXPECT_EQ(mounts->take(), (std::vector<std::string>{"unmount " + point, "mount " + point}));
    // Compares pointers: the remounted drive is the same object, not a new one built from the
    // replica, so its inodes and unsent file carry on.
    EXPECT_EQ(drives.at("Quillbank"), drive);
    EXPECT_EQ(drive->unsentFiles().size(), 1u);
    // Clears the obstacle, as the next removal needs this path for its folder.
    std::filesystem::remove(preservedFolder(home, workDomain));

    // Once it can be unmounted, the removal keeps the file and goes through.
    const auto removed =
        host->perform(DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::preserveDirtyUserData));
    EXPECT_FALSE(removed.error);
    ASSERT_TRUE(removed.preservedPath);
    EXPECT_EQ(slurp(*removed.preservedPath / "draft.md"), "draft");
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(host->mounted().empty());
    EXPECT_EQ(mounts->take(), std::vector<std::string>{"unmount " + point});

    // A host stopping keeps the unsent files of a drive it cannot unmount
    // in its replica, for the next start, and says it could not detach it.
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    // The domain was added anew, so the old pointer refers to the removed drive and has to be
    // replaced.
    drive = drives.at("Quillbank");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "late.md", "late"));
    mounts->setDetachable(false);
    host->stop();
    // Searches by content because files in the replica need not carry the name they have in the
    // drive, "late.md".
    EXPECT_EQ(filesHolding(DriveHost::privateFolder(home, workDomain) / "files", "late"), 1u);
    EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain) / "late.md"));
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
        return line.find("could not be detached from " + point) != std::string::npos;
    }));
}

// Uses handle() instead of perform(), since handle() returns the response and the work left for
// after the answer separately. That lets the test look at the registry between the two.
TEST_F(DriveHostTest, ARemovalForgetsTheDomainBeforeAnsweringAndFailsWhenTheRegistryCannotBeWritten) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    auto drive = drives.at("Quillbank");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    const auto point = mountPoint("Quillbank").string();
    mounts->take();
    const auto request = DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::preserveDirtyUserData);

    // A folder where the registry's next version is written: it cannot be.
    const auto blocker = home / DomainRegistry::folder / ("domains.json.new-" + std::to_string(::getpid()));
    std::filesystem::create_directories(blocker);
    const auto refused = host->handle(request);
    ASSERT_TRUE(refused.response.error);
    // A refused removal leaves no work for later; a caller that ran some would be cleaning up a
    // domain that is still registered.
    EXPECT_FALSE(refused.afterAnswer);
    EXPECT_NE(std::string(refused.response.error->what()).find("the domain registry could not be written"),
              std::string::npos)
        << refused.response.error->what();
    EXPECT_EQ(registered(), std::vector<FileProviderDomain>{workDomain});
    EXPECT_EQ(host->mounted().size(), 1u);
    // The drive was already detached when the registry write failed, so the host had to mount it
    // again to keep serving.
    EXPECT_EQ(mounts->take(), (std::vector<std::string>{"unmount " + point, "mount " + point}));
    EXPECT_EQ(drive->unsentFiles().size(), 1u);
    // Whatever was done towards keeping the draft is undone: it is back to being the drive's
    // unsent file, with no second copy in the preserved folder.
    EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain) / "draft.md"));
    std::filesystem::remove(blocker);

    // Answered: the registry no longer has it, whatever follows the answer.
    const auto removed = host->handle(request);
    ASSERT_FALSE(removed.response.error);
    // Checked before afterAnswer runs, so a host that died just after answering would not bring
    // the domain back at its next start.
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(host->mounted().empty());
    ASSERT_TRUE(removed.response.preservedPath);
    EXPECT_EQ(slurp(*removed.response.preservedPath / "draft.md"), "draft");
    ASSERT_TRUE(removed.afterAnswer);
    // No server is running in this test, so the test makes this call itself. The private folder
    // has to be gone once it returns.
    removed.afterAnswer();
    EXPECT_FALSE(std::filesystem::exists(DriveHost::privateFolder(home, workDomain)));
}

TEST_F(DriveHostTest, RemovingADomainThatIsNotMountedKeepsWhatAnEarlierRunLeftOrFails) {
    // Registry, leftover file and obstacle are all laid out before startHost(), because the start
    // is what reads the registry and tries to keep the leftovers.
    DomainRegistry(home).save({workDomain});
    const auto files = DriveHost::privateFolder(home, workDomain) / "files";
    std::filesystem::create_directories(files);
    std::ofstream(files / "content-1") << "left";
    // The earlier run's file cannot be kept: the domain is not mounted.
    std::filesystem::create_directories(preservedFolder(home, workDomain).parent_path());
    // The start meets this file as well: it cannot keep content-1, so it leaves the domain
    // registered but unmounted, which is the state under test.
    std::ofstream(preservedFolder(home, workDomain)) << "in the way";
    startHost();
    ASSERT_TRUE(host->mounted().empty());
    const auto request = DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::preserveDirtyUserData);

    const auto refused = host->perform(request);
    ASSERT_TRUE(refused.error);
    EXPECT_NE(std::string(refused.error->what()).find("not preserved"), std::string::npos) << refused.error->what();
    EXPECT_EQ(registered(), std::vector<FileProviderDomain>{workDomain});
    // The failed removal must not lose the only copy, so the leftover is still in the replica.
    EXPECT_EQ(slurp(files / "content-1"), "left");

    std::filesystem::remove(preservedFolder(home, workDomain));
    const auto removed = host->perform(request);
    ASSERT_FALSE(removed.error);
    ASSERT_TRUE(removed.preservedPath);
    EXPECT_EQ(*removed.preservedPath, preservedFolder(home, workDomain));
    // The file keeps its replica name, content-1, since no mounted drive supplied another one.
    EXPECT_EQ(slurp(*removed.preservedPath / "content-1"), "left");
    EXPECT_TRUE(registered().empty());
    EXPECT_FALSE(std::filesystem::exists(DriveHost::privateFolder(home, workDomain)));
}

// The draft makes this more than an empty case: removeAll drops unsent content, so no path is
// returned and no preserved folder may appear.
TEST_F(DriveHostTest, RemovingEverythingOfAMountedDriveLeavesNoPreservedFolder) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    auto drive = drives.at("Quillbank");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    const auto removed = host->perform(DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::removeAll));
    ASSERT_FALSE(removed.error);
    EXPECT_FALSE(removed.preservedPath);
    EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain)));
    // Unlike handle(), perform() leaves nothing for the caller to run: the private folder is
    // already gone here.
    EXPECT_FALSE(std::filesystem::exists(DriveHost::privateFolder(home, workDomain)));
    EXPECT_TRUE(registered().empty());
}

}  // namespace
