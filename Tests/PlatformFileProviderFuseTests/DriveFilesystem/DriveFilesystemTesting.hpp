/*
 * Builds a drive file system over a fake extension in a fresh temporary folder for each test, and
 * supplies the helpers tests use to drive it and inspect the results. SetUp seeds the extension
 * first, then puts the file system over it; the two share one clock. Helpers that take a
 * DriveFilesystem are static, so they work equally on the fixture's own instance and on one a test
 * builds from rowDrive. Most checks inside helpers are EXPECTs, which record a failure and let the
 * test go on.
 */
#pragma once

// The fixture the drive file system's tests share.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"

namespace orvel::platform::file_provider::fuse::testing {

inline const std::string rootId{FileProviderItemIdentifier::rootContainer};
inline constexpr std::chrono::milliseconds callTimeout{1000};

inline std::filesystem::path makeTemporaryFolder() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a mutable string
    // and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "drive-fs-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
}

inline std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::uint32_t modeOf(const std::filesystem::path& path) {
    // lstat describes a symbolic link itself, not its target.
    struct stat info{};
    ::lstat(path.c_str(), &info);
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    return info.st_mode & 07777;
}

// How many modifications of the item carried content.
inline std::size_t contentSendsOf(const FakeDriveExtension& extension, const std::string& identifier) {
    std::size_t sends = 0;
    for (const auto& call : extension.mutationCalls()) {
        // The space after the identifier keeps one that is a prefix of another apart: "f1" does
        // not count "modify f12 ...".
        if (call.starts_with("modify " + identifier + " ") && call.find(" contents=") != std::string::npos) ++sends;
    }
    return sends;
}

// A drive file system over a fake extension holding a.txt, docs/b.txt and a
// read-only file and folder, on a manual clock, in a temporary folder of its
// own.
class DriveFilesystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = makeTemporaryFolder();
        clock = std::make_shared<system::ManualClock>();
        drive = std::make_shared<FakeDriveExtension>(folder / "extension", clock);
        a = drive->addFile(rootId, "a.txt", "alpha");
        docs = drive->addFolder(rootId, "docs");
        // Needs the identifier addFolder returned for docs, so the folder has to be added first.
        b = drive->addFile(docs, "b.txt", "bravo");
        readOnlyFile = drive->addFile(rootId, "readonly.txt", "frozen", ItemCapabilities::allowsReading);
        readOnlyFolder = drive->addFolder(rootId, "shared", ItemCapabilities::allowsReading);
        files = std::make_shared<HostFileStore>(folder / "host");
        DriveFilesystem::Options options;
        options.callTimeout = callTimeout;
        fs = std::make_unique<DriveFilesystem>(drive, clock, files, options);
    }
    void TearDown() override {
        // The file system goes before the folder that holds its host files is deleted.
        fs.reset();
        std::filesystem::remove_all(folder);
    }

    std::uint64_t inodeOf(std::uint64_t parent, const std::string& name) {
        auto found = fs->lookup(parent, name);
        EXPECT_TRUE(found.ok()) << name << ": " << found.error;
        return found.value.inode;
    }
    std::string readWhole(std::uint64_t inode) { return readWholeIn(*fs, inode); }
    // A file made in `parent` with `bytes` written and closed; its inode.
    static std::uint64_t writtenIn(DriveFilesystem& drive, std::uint64_t parent, const std::string& name,
                                   const std::string& bytes) {
        // Inside the static helpers the parameter hides the fixture's drive member, which is the
        // fake extension.
        auto file = drive.create(parent, name, O_WRONLY);
        EXPECT_TRUE(file.ok()) << name << ": " << file.error;
        EXPECT_TRUE(drive.write(file.value.handle, 0, bytes).ok());
        EXPECT_EQ(drive.release(file.value.handle), 0);
        return file.value.attributes.inode;
    }
    static std::string readWholeIn(DriveFilesystem& drive, std::uint64_t inode) {
        auto opened = drive.open(inode, O_RDONLY);
        EXPECT_TRUE(opened.ok()) << opened.error;
        // One read of at most 65536 bytes from offset 0, so longer content comes back cut off.
        auto bytes = drive.read(opened.value.handle, 0, 1 << 16);
        EXPECT_EQ(drive.release(opened.value.handle), 0);
        return bytes.value;
    }
    // Waits (a bound in real time, not a measurement) until no queued
    // change could go now.
    void settled() { ASSERT_TRUE(settledIn(*fs)); }
    static bool settledIn(DriveFilesystem& drive) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A zero wait makes each settle a poll. The deadline uses the steady clock because the
        // fixture's manual clock does not follow real time.
        while (!drive.settle(std::chrono::milliseconds(0))) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::string stateOf(std::uint64_t inode) {
        return fs->getxattr(inode, DriveFilesystem::uploadStateAttribute).value;
    }
    // The journal and host file store of one row of a table of hosts that
    // end and start again, each of its own.
    struct RowDrive {
        DriveFilesystem::Options options;
        std::filesystem::path host;
        std::shared_ptr<HostFileStore> files;
    };
    // Label "x" gives x.journal and x-host under the test's folder, so rows need distinct labels
    // to stay apart. TearDown removes them with the rest.
    RowDrive rowDrive(const std::string& label) const {
        RowDrive made;
        made.options.callTimeout = callTimeout;
        made.options.journal = folder / (label + ".journal");
        made.host = folder / (label + "-host");
        made.files = std::make_shared<HostFileStore>(made.host);
        return made;
    }
    // Lists only the fixture's own store, not those from rowDrive. Directory order is unspecified,
    // so sort before comparing several names.
    std::vector<std::string> hostFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder / "host")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::filesystem::path folder;
    std::shared_ptr<system::ManualClock> clock;
    std::shared_ptr<FakeDriveExtension> drive;
    std::shared_ptr<HostFileStore> files;
    std::unique_ptr<DriveFilesystem> fs;
    // Identifiers the extension returned, not inodes; inodeOf gets an inode from a parent and a
    // name.
    std::string a, docs, b, readOnlyFile, readOnlyFolder;
};

}  // namespace orvel::platform::file_provider::fuse::testing
