// Domain identifiers: each has a folder of its own, two that look alike keep
// their files apart, and identifiers equal in NFC reach the same domain.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FileProvider/DriveControlProtocol.hpp"
#include "Platform/FileProvider/SocketFileProviderSystem.hpp"
#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"
#include "Platform/FileProvider/Fuse/DriveHost.hpp"
#include "Platform/FileProvider/Fuse/UnsentFilePreservation.hpp"
#include "PlatformFileProviderFuseTests/DriveHost/DriveHostTesting.hpp"
#include "TestSupport/KernelMountCalls.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

// Compares only the computed paths: for every pair in the table it requires two different names
// directly under the Preserved folder, then checks the cases where two identifiers must meet in
// one folder.
TEST(DomainFolderTest, EveryIdentifierHasAFolderOfItsOwnAndNfcEqualOnesShareOne) {
    const std::filesystem::path home = "/home/u";
    const auto folder = [&](const std::string& identifier) {
        return preservedFolder(home, FileProviderDomain{identifier, "N", std::nullopt});
    };
    // Each pair once mapped to one folder.
    const std::vector<std::pair<std::string, std::string>> distinct = {
        {"a/b", "a_b"}, {".", "_"}, {"..", "_"}, {".", ".."}, {"a/b", "a%2Fb"}, {"%", ""},
        {"", "%25"}, {".", "%2E"}, {std::string("a\0b", 3), "a%00b"}, {"a\xff" "b", "a\xfe" "b"},
    };
    // The pairs aim at the ways a name mapping can collide. If "/" became "%2F" while "%" stayed
    // as it is, "a/b" and "a%2Fb" would both give "a%2Fb". The NUL identifier is built with its
    // length, 3, because a plain literal would end at "a". The bytes ff and fe never occur in
    // valid UTF-8, so replacing bad bytes with one common character would merge that pair.
    for (const auto& [left, right] : distinct) {
        SCOPED_TRACE(left + " | " + right);
        EXPECT_NE(folder(left), folder(right));
        // An unescaped slash shows up here: "a/b" would give the parent Preserved/a instead of
        // Preserved.
        EXPECT_EQ(folder(left).parent_path(), home / DomainRegistry::folder / "Preserved");
        EXPECT_EQ(folder(left), folder(left));
        const auto name = folder(left).filename().string();
        // A name of "." or ".." would point at the Preserved folder itself or at the folder above
        // it, where files of other domains live.
        EXPECT_TRUE(name != "." && name != ".." && !name.empty() && name.find('/') == std::string::npos) << name;
    }
    // "é" composed and decomposed.
    EXPECT_EQ(folder("caf\xc3\xa9"), folder("cafe\xcc\x81"));
    // The display names differ, N and M, so this also shows that the private folder depends on the
    // identifier and not on the name.
    EXPECT_EQ(DriveHost::privateFolder(home, {"caf\xc3\xa9", "N", std::nullopt}),
              DriveHost::privateFolder(home, {"cafe\xcc\x81", "M", std::nullopt}));
    // An identifier of plain letters and inner dots is used unchanged as the folder name.
    EXPECT_EQ(folder("com.vorne.orvel.drive").filename(), "com.vorne.orvel.drive");
}

// The domain with the slash is removed with removeAll while the other one holds an unsent file.
// Were both identifiers mapped to "a_b", that removal would take the other drive's file with it.
TEST_F(DriveHostTest, RemovingOneOfTwoDomainsWhoseIdentifiersLookAlikeLeavesTheOthersFiles) {
    startHost();
    const FileProviderDomain slash{"a/b", "Slash", std::nullopt};
    const FileProviderDomain underscore{"a_b", "Underscore", std::nullopt};
    ASSERT_FALSE(host->perform(DriveControlRequest::add(slash)).error);
    ASSERT_FALSE(host->perform(DriveControlRequest::add(underscore)).error);
    // Drives are looked up by the last part of their mount point, here the display name, not by
    // identifier.
    auto drive = drives.at("Underscore");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "mine.md", "mine"));
    const auto removed = host->perform(DriveControlRequest::remove(slash.identifier, DomainRemovalMode::removeAll));
    ASSERT_FALSE(removed.error);
    ASSERT_EQ(drive->unsentFiles().size(), 1u);
    EXPECT_EQ(slurp(drive->unsentFiles()[0].path), "mine");
    // The second removal proves that the bytes, and not just the list entry, survived the first
    // one: the file has to arrive in the preserved folder.
    const auto kept =
        host->perform(DriveControlRequest::remove(underscore.identifier, DomainRemovalMode::preserveDirtyUserData));
    ASSERT_TRUE(kept.preservedPath);
    EXPECT_EQ(slurp(*kept.preservedPath / "mine.md"), "mine");
}

TEST_F(DriveHostTest, AnIdentifierEqualInNfcReachesTheSameDomain) {
    startHost();
    serve();
    SocketFileProviderSystem client(socketContext());
    const FileProviderDomain composed{"caf\xC3\xA9", "Cafe", std::nullopt};
    const FileProviderDomain decomposed{"cafe\xCC\x81", "Cafe", std::nullopt};
    client.addDomain(composed);
    auto manager = client.manager(decomposed);
    ASSERT_TRUE(manager);
    // An empty answer means the call succeeded, so the manager made from the decomposed form
    // reached the domain added in the composed form.
    EXPECT_FALSE(managerAnswer([&](auto done) { manager->signalEnumerator(FileProviderItemIdentifier::workingSet, done); }));
    auto drive = drives.at("Cafe");
    ASSERT_NO_FATAL_FAILURE(writeUnsentFile(*drive, "draft.md", "draft"));
    const auto preserved = client.removeDomain(decomposed, DomainRemovalMode::preserveDirtyUserData);
    ASSERT_TRUE(preserved);
    // The removal was asked for with the decomposed form, yet the path is compared with the one
    // computed from the composed form.
    EXPECT_EQ(*preserved, preservedFolder(home, composed));
    EXPECT_EQ(slurp(*preserved / "draft.md"), "draft");
    EXPECT_TRUE(client.listDomains().empty());
    EXPECT_TRUE(host->mounted().empty());
}

}  // namespace
