// A domain added: the same one again is served on as it is, one with other
// details is served anew and only the replaced drive's unsent files are kept,
// and one that cannot be mounted safely is refused with nothing changed.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/DriveControlProtocol.hpp"
#include "Platform/FileProvider/Fuse/DriveHost.hpp"
#include "Platform/FileProvider/Fuse/UnsentFilePreservation.hpp"
#include "PlatformFileProviderFuseTests/DriveHost/DriveHostTesting.hpp"
#include "TestSupport/KernelMountCalls.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

TEST_F(DriveHostTest, RemovingEverythingAnswersNoPlaceAndAddingAgainServesTheDomainAnew) {
    startHost();
    // A file left in the domain's folder after start is kept before the
    // drive is served over it.
    std::filesystem::create_directories(DriveHost::privateFolder(home, workDomain) / "files");
    std::ofstream(DriveHost::privateFolder(home, workDomain) / "files" / "content-9") << "left";
    EXPECT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    EXPECT_EQ(slurp(preservedFolder(home, workDomain) / "content-9"), "left");
    // Added again exactly as it is: served on as it is.
    EXPECT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    EXPECT_EQ(extensionsMade, 1);
    auto changed = workDomain;
    changed.userInfo = FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "8"}};
    // The unsent file of the drive being replaced is kept.
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drives.at("Quillbank"), "kept.md", "kept"));
    EXPECT_FALSE(host->perform(DriveControlRequest::add(changed)).error);
    EXPECT_EQ(extensionsMade, 2);
    EXPECT_EQ(slurp(preservedFolder(home, workDomain) / "kept.md"), "kept");
    const auto point = mountPoint("Quillbank").string();
    EXPECT_EQ(mounts->take(), (std::vector<std::string>{"mount " + point, "unmount " + point, "mount " + point}));
    EXPECT_EQ(registered(), std::vector<FileProviderDomain>{changed});

    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drives.at("Quillbank"), "dropped.md", "dropped"));
    const auto removed = host->perform(DriveControlRequest::remove(workDomain.identifier, DomainRemovalMode::removeAll));
    EXPECT_FALSE(removed.error);
    EXPECT_FALSE(removed.preservedPath);
    EXPECT_FALSE(std::filesystem::exists(preservedFolder(home, workDomain) / "dropped.md"));
    EXPECT_TRUE(registered().empty());
}

TEST_F(DriveHostTest, ADomainThatCannotBeMountedSafelyIsRefusedAndNothingChanges) {
    startHost();
    const FileProviderDomain first{"com.vorne.orvel.first", "Quillbank", std::nullopt};
    ASSERT_FALSE(host->perform(DriveControlRequest::add(first)).error);
    mounts->take();
    struct Case {
        const char* name;
        FileProviderDomain domain;
        std::function<void()> prepare;
        // What the mount factory fails with (empty: it mounts).
        std::string mountFailure;
        // A part of the answer's text.
        std::string text;
    };
    const std::vector<Case> cases = {
        {"an empty identifier", {"", "Empty", std::nullopt}, [] {}, "", "a domain needs an identifier"},
        {"an empty display name", {"d", "", std::nullopt}, [] {}, "", ""},
        {"a display name with a slash", {"d", "a/b", std::nullopt}, [] {}, "", ""},
        {"a display name of ..", {"d", "..", std::nullopt}, [] {}, "", ""},
        {"the mount point of another domain", {"d", "Quillbank", std::nullopt}, [] {}, "",
         "is the mount point of domain com.vorne.orvel.first"},
        {"a mount that fails", {"d", "Second", std::nullopt}, [] {}, "no /dev/fuse here", "no /dev/fuse here"},
        {"no mount possible at all", {"d", "Third", std::nullopt}, [&] { unmountable = "fusermount3 is missing"; }, "",
         "fusermount3 is missing"},
        {"a registry a client could no longer list",
         {"d", "Big", FileProviderDomain::UserInfo{{"note", std::string(maximumControlLineBytes, 'x')}}}, [] {}, "",
         "would not fit one listing answer"},
        {"the worker's drive folder through a linked folder",
         {"d", "Drive", std::nullopt},
         [&] {
             std::filesystem::create_directories(home / "Library/Application Support/Quillbank/Drive");
             std::filesystem::rename(home / "Library/CloudStorage", home / "Library/CloudStorage-real");
             std::filesystem::create_directory_symlink(home / "Library/Application Support/Quillbank",
                                                       home / "Library/CloudStorage");
         },
         "", "would mount the drive over the worker's drive folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        mountFailure = c.mountFailure;
        const int made = extensionsMade;
        const auto answer = host->perform(DriveControlRequest::add(c.domain));
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->code(), FileProviderError::Code::operationFailed) << answer.error->what();
        EXPECT_NE(std::string(answer.error->what()).find(c.text), std::string::npos) << answer.error->what();
        EXPECT_EQ(registered(), std::vector<FileProviderDomain>{first});
        EXPECT_EQ(host->mounted().size(), 1u);
        EXPECT_TRUE(mounts->take().empty());
        if (!unmountable.empty()) {
            // Refused before an extension was made for it.
            EXPECT_EQ(extensionsMade, made);
            unmountable.clear();
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(home / "Library/Application Support/Quillbank/Drive"));
}

TEST_F(DriveHostTest, ADomainServedAnewKeepsOnlyItsUnsentFilesAndSaysWhere) {
    startHost();
    ASSERT_FALSE(host->perform(DriveControlRequest::add(workDomain)).error);
    // The replaced drive lives on for as long as anything holds it (here the
    // test): its downloaded copy must not be taken for an unsent file.
    auto drive = drives.at("Quillbank");
    const auto opened = drive->open(drive->lookup(DriveFilesystem::rootInode, "notes.txt").value.inode, O_RDONLY);
    ASSERT_EQ(drive->read(opened.value.handle, 0, 100).value, "first");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    auto changed = workDomain;
    changed.userInfo = FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "8"}};
    ASSERT_FALSE(host->perform(DriveControlRequest::add(changed)).error);
    const auto folder = preservedFolder(home, workDomain);
    EXPECT_EQ(slurp(folder / "draft.md"), "draft");
    EXPECT_EQ(filesHolding(folder, "first"), 0u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
        return line == "1 unsent file(s) of domain " + workDomain.identifier + " preserved in " + folder.string();
    }));
}

}  // namespace
