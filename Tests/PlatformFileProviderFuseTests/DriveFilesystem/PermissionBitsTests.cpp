// What the journal keeps of a node's permission bits reads as it was meant
// when a host starts again on it, also from a journal an earlier host wrote.

#include <fcntl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "PlatformFileProviderFuseTests/DriveFilesystem/DriveFilesystemTesting.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

// Permission bits all cleared (chmod 000, or a file made with mode 0) are
// the user's, not the default, and stay so when a host starts again on the
// journal (the top folder's too); bits never set stay the default.
TEST_F(DriveFilesystemTest, PermissionBitsAllClearedAreKeptApartFromTheDefault) {
    const auto row = rowDrive("modes");
    std::uint64_t untouched = 0, untouchedFolder = 0, cleared = 0, made = 0, folder = 0;
    const auto check = [&](DriveFilesystem& host) {
        EXPECT_EQ(host.getattr(untouched).value.permissions, 0644u);
        EXPECT_EQ(host.getattr(untouchedFolder).value.permissions, 0755u);
        EXPECT_EQ(host.getattr(DriveFilesystem::rootInode).value.permissions, 0u);
        EXPECT_EQ(host.getattr(cleared).value.permissions, 0u);
        EXPECT_EQ(host.getattr(made).value.permissions, 0u);
        EXPECT_EQ(host.getattr(folder).value.permissions, 0u);
    };
    {
        DriveFilesystem host(drive, clock, row.files, row.options);
        ASSERT_EQ(host.start(), 0);
        untouched = host.lookup(DriveFilesystem::rootInode, "a.txt").value.inode;
        untouchedFolder = host.lookup(DriveFilesystem::rootInode, "docs").value.inode;
        cleared = host.lookup(untouchedFolder, "b.txt").value.inode;
        AttributeChanges changes;
        changes.mode = 0;
        ASSERT_TRUE(host.setattr(cleared, changes).ok());
        ASSERT_TRUE(host.setattr(DriveFilesystem::rootInode, changes).ok());
        auto created = host.create(DriveFilesystem::rootInode, "zero", O_WRONLY, 0);
        ASSERT_TRUE(created.ok()) << created.error;
        made = created.value.attributes.inode;
        ASSERT_EQ(host.release(created.value.handle), 0);
        folder = host.mkdir(DriveFilesystem::rootInode, "closed", 0).value.inode;
        ASSERT_TRUE(settledIn(host));
        check(host);
    }
    DriveFilesystem again(drive, clock, row.files, row.options);
    ASSERT_EQ(again.start(), 0);
    check(again);
}

// The journal of an earlier host, which wrote a node's bits as they were
// and bits never set as 0, and knew no "modeSet": the bits it kept are read
// as they were, its 0 as the default. This host writes them as such a host
// reads them: every node's record has its bits, 0 for bits never set.
TEST_F(DriveFilesystemTest, PermissionBitsAJournalOfAnEarlierHostKeptAreReadAsItMeantThem) {
    const auto row = rowDrive("earlier");
    std::uint64_t untouched = 0, folder = 0, chosen = 0;
    {
        DriveFilesystem host(drive, clock, row.files, row.options);
        ASSERT_EQ(host.start(), 0);
        untouched = host.lookup(DriveFilesystem::rootInode, "a.txt").value.inode;
        folder = host.lookup(DriveFilesystem::rootInode, "docs").value.inode;
        chosen = host.lookup(folder, "b.txt").value.inode;
        AttributeChanges changes;
        changes.mode = 0640;
        ASSERT_TRUE(host.setattr(chosen, changes).ok());
        changes.mode = 0700;
        ASSERT_TRUE(host.setattr(DriveFilesystem::rootInode, changes).ok());
        changes.mode = 0;
        ASSERT_TRUE(host.setattr(folder, changes).ok());
        ASSERT_TRUE(settledIn(host));
    }
    std::vector<nlohmann::json> records;
    {
        std::ifstream in(*row.options.journal);
        for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    }
    bool untouchedRecorded = false;
    for (auto& record : records) {
        if (!record.contains("node")) continue;
        SCOPED_TRACE(record.dump());
        ASSERT_TRUE(record.contains("mode") && record.at("mode").is_number_unsigned());
        if (record.at("node") == untouched) {
            untouchedRecorded = true;
            EXPECT_EQ(record.at("mode"), 0);
            EXPECT_FALSE(record.contains("modeSet"));
        }
        // As an earlier host wrote it: the folder's cleared bits were its 0.
        record.erase("modeSet");
    }
    EXPECT_TRUE(untouchedRecorded);
    {
        std::ofstream out(*row.options.journal, std::ios::trunc);
        for (const auto& record : records) out << record.dump() << "\n";
    }
    DriveFilesystem again(drive, clock, row.files, row.options);
    ASSERT_EQ(again.start(), 0);
    EXPECT_EQ(again.getattr(untouched).value.permissions, 0644u);
    EXPECT_EQ(again.getattr(chosen).value.permissions, 0640u);
    EXPECT_EQ(again.getattr(DriveFilesystem::rootInode).value.permissions, 0700u);
    EXPECT_EQ(again.getattr(folder).value.permissions, 0755u);
}

}  // namespace
