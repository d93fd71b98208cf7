#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/FileProvider/Fuse/HostErrno.hpp"
#include "Platform/Log/Logger.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using orvel::platform::file_provider::fuse::testing::FakeDriveExtension;
using orvel::platform::system::ManualClock;

const std::string rootId{FileProviderItemIdentifier::rootContainer};
constexpr std::chrono::milliseconds callTimeout{1000};

std::filesystem::path makeTemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "drive-fs-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
}

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t modeOf(const std::filesystem::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class DriveFilesystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = makeTemporaryFolder();
        clock = std::make_shared<ManualClock>();
        drive = std::make_shared<FakeDriveExtension>(folder / "extension", clock);
        a = drive->addFile(rootId, "a.txt", "alpha");
        docs = drive->addFolder(rootId, "docs");
        b = drive->addFile(docs, "b.txt", "bravo");
        readOnlyFile = drive->addFile(rootId, "readonly.txt", "frozen", ItemCapabilities::allowsReading);
        readOnlyFolder = drive->addFolder(rootId, "shared", ItemCapabilities::allowsReading);
        files = std::make_shared<HostFileStore>(folder / "host");
        DriveFilesystem::Options options;
        options.callTimeout = callTimeout;
        fs = std::make_unique<DriveFilesystem>(drive, clock, files, options);
    }
    void TearDown() override {
        fs.reset();
        std::filesystem::remove_all(folder);
    }

    std::uint64_t inodeOf(std::uint64_t parent, const std::string& name) {
        auto found = fs->lookup(parent, name);
        EXPECT_TRUE(found.ok()) << name << ": " << found.error;
        return found.value.inode;
    }
    std::string readWhole(std::uint64_t inode) {
        auto opened = fs->open(inode, O_RDONLY);
        EXPECT_TRUE(opened.ok()) << opened.error;
        auto bytes = fs->read(opened.value.handle, 0, 1 << 16);
        EXPECT_EQ(fs->release(opened.value.handle), 0);
        return bytes.value;
    }
    // Waits (a bound in real time, not a measurement) until no queued
    // change could go now.
    void settled() { ASSERT_TRUE(settledIn(*fs)); }
    static bool settledIn(DriveFilesystem& drive) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    RowDrive rowDrive(const std::string& label) const {
        RowDrive made;
        made.options.callTimeout = callTimeout;
        made.options.journal = folder / (label + ".journal");
        made.host = folder / (label + "-host");
        made.files = std::make_shared<HostFileStore>(made.host);
        return made;
    }
    std::vector<std::string> hostFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder / "host")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::filesystem::path folder;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<FakeDriveExtension> drive;
    std::shared_ptr<HostFileStore> files;
    std::unique_ptr<DriveFilesystem> fs;
    std::string a, docs, b, readOnlyFile, readOnlyFolder;
};

TEST_F(DriveFilesystemTest, FoldersAreListedOnceFromTheInitialPageToTheLastAndServedFromTheCache) {
    drive->setPageSize(1);
    auto listed = fs->readdir(DriveFilesystem::rootInode);
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> names;
    for (const auto& entry : listed.value) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "docs", "readonly.txt", "shared"}));
    EXPECT_EQ(drive->calls(), (std::vector<std::string>{"item " + rootId, "enumerator " + rootId, "list " + rootId + " initial",
                                                        "list " + rootId + " p1", "list " + rootId + " p2",
                                                        "list " + rootId + " p3"}));
    drive->clearCalls();
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    EXPECT_TRUE(fs->getattr(docsInode).value.isFolder);
    EXPECT_EQ(fs->lookup(docsInode, "b.txt").value.size, 5u);
    EXPECT_EQ(fs->lookup(docsInode, "missing").error, ENOENT);
    EXPECT_TRUE(fs->readdir(DriveFilesystem::rootInode).ok());
    // Only docs was listed; the root came from the cache.
    EXPECT_EQ(drive->calls(), (std::vector<std::string>{"enumerator " + docs, "list " + docs + " initial"}));
    EXPECT_EQ(fs->lookup(inodeOf(DriveFilesystem::rootInode, "a.txt"), "x").error, ENOTDIR);
}

TEST_F(DriveFilesystemTest, OpenFetchesTheCachedVersionOnceIntoAPrivateFile) {
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    const mode_t previous = ::umask(0);
    EXPECT_EQ(readWhole(inode), "alpha");
    ::umask(previous);
    EXPECT_EQ(readWhole(inode), "alpha");
    EXPECT_EQ(drive->callCount("fetch"), 1u);
    EXPECT_EQ(drive->calls().back(), "fetch " + a + " c1");
    EXPECT_EQ(modeOf(folder / "host"), 0700u);
    const auto held = hostFiles();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(modeOf(folder / "host" / held[0]), 0600u);
    // The extension's file was taken over, not copied beside it.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "extension"));

    // A newer version elsewhere is fetched again at that version.
    drive->remoteWrite(a, "alpha two");
    ASSERT_TRUE(fs->signalWorkingSet().ok());
    EXPECT_EQ(readWhole(inode), "alpha two");
    EXPECT_EQ(drive->calls().back(), "fetch " + a + " c2");
    EXPECT_EQ(hostFiles().size(), 1u);
}

TEST_F(DriveFilesystemTest, EvictingDropsDownloadedCopiesBelowTheItemAndKeepsWrittenOrOpenFiles) {
    const auto aInode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    const auto bInode = inodeOf(docsInode, "b.txt");
    EXPECT_EQ(readWhole(aInode), "alpha");
    EXPECT_EQ(readWhole(bInode), "bravo");
    auto created = fs->create(docsInode, "draft.md", O_WRONLY);
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(fs->write(created.value.handle, 0, "draft").ok());
    ASSERT_EQ(hostFiles().size(), 3u);

    // The folder: its file's copy goes (and the kernel forgets its pages),
    // the written file and the file beside the folder keep theirs.
    auto evicted = fs->evict(docs);
    ASSERT_TRUE(evicted.ok());
    EXPECT_EQ(evicted.value, (std::vector<KernelInvalidation>{{0, "", bInode}}));
    EXPECT_EQ(hostFiles().size(), 2u);
    ASSERT_EQ(fs->unsentFiles().size(), 1u);
    drive->clearCalls();
    EXPECT_EQ(readWhole(aInode), "alpha");
    EXPECT_EQ(drive->callCount("fetch"), 0u);
    EXPECT_EQ(readWhole(bInode), "bravo");
    EXPECT_EQ(drive->callCount("fetch"), 1u);

    // A file open now keeps its copy; once closed, evicting it drops it.
    auto opened = fs->open(aInode, O_RDONLY);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(fs->evict(a).value.empty());
    EXPECT_EQ(fs->read(opened.value.handle, 0, 100).value, "alpha");
    EXPECT_EQ(fs->release(opened.value.handle), 0);
    EXPECT_EQ(fs->evict(rootId).value.size(), 2u);
    EXPECT_EQ(hostFiles().size(), 1u);
    EXPECT_EQ(fs->unsentFiles().size(), 1u);

    EXPECT_EQ(fs->evict("no such item").error, ENOENT);
}

TEST_F(DriveFilesystemTest, AnExistingHostFolderIsMadePrivateAndAnotherUsersIsRefused) {
    const auto existing = folder / "open";
    std::filesystem::create_directory(existing);
    ::chmod(existing.c_str(), 0777);
    HostFileStore store(existing);
    EXPECT_EQ(modeOf(existing), 0700u);
    const auto link = folder / "link";
    std::filesystem::create_directory_symlink(existing, link);
    EXPECT_THROW(HostFileStore{link}, HostFileStoreError);
}

// A fetched "file" that is not a regular file is refused at once (a FIFO
// would otherwise block the host until some writer opened it) and left where
// it was; nothing is added to the host's folder.
TEST_F(DriveFilesystemTest, TheHostTakesOverOnlyRegularFiles) {
    struct Case {
        const char* kind;
        std::function<void(const std::filesystem::path&)> make;
    };
    const auto outside = folder / "outside.txt";
    std::ofstream(outside) << "secret";
    const std::vector<Case> cases = {
        {"FIFO", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"symbolic link", [&](const std::filesystem::path& path) { std::filesystem::create_symlink(outside, path); }},
        {"folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); }},
    };
    std::filesystem::create_directories(folder / "handed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto source = folder / "handed" / c.kind;
        c.make(source);
        try {
            files->adopt(source);
            ADD_FAILURE() << "taken over";
        } catch (const HostFileStoreError& error) {
            EXPECT_EQ(error.code(), HostFileStoreError::Code::fileNotAdopted);
        }
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(source)));
        EXPECT_TRUE(hostFiles().empty());
    }
    EXPECT_EQ(contentsOf(outside), "secret");
}

TEST_F(DriveFilesystemTest, ACreatedFileGoesOutOnReleaseUnderItsLocalIdentifierWithItsContents) {
    auto created = fs->create(DriveFilesystem::rootInode, "new.txt", O_WRONLY | O_CREAT);
    ASSERT_TRUE(created.ok()) << created.error;
    const auto inode = created.value.attributes.inode;
    ASSERT_TRUE(fs->write(created.value.handle, 0, "hello").ok());
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "new.txt").value.size, 5u);
    settled();
    EXPECT_TRUE(drive->mutationCalls().empty()) << "sent before it was closed";
    EXPECT_EQ(stateOf(inode), "pending");
    ASSERT_EQ(fs->release(created.value.handle), 0);
    settled();
    EXPECT_EQ(drive->mutationCalls(),
              (std::vector<std::string>{"create __fp/fs/fileID(" + std::to_string(inode) + ") " + rootId +
                                        "/new.txt public.data fields=7 contents=hello"}));
    EXPECT_EQ(stateOf(inode), "uploaded");
    const auto made = drive->find(rootId, "new.txt");
    ASSERT_TRUE(made);
    EXPECT_EQ(drive->bytesOf(*made), "hello");
    // Now the extension's item: read back without a fetch, and a write goes
    // out as a modification at its version.
    EXPECT_EQ(readWhole(inode), "hello");
    EXPECT_EQ(drive->callCount("fetch"), 0u);
    auto opened = fs->open(inode, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(fs->write(opened.value.handle, 0, "again").ok());
    ASSERT_EQ(fs->fsync(opened.value.handle), 0);
    ASSERT_EQ(fs->release(opened.value.handle), 0);
    settled();
    EXPECT_EQ(drive->mutationCalls().back(), "modify " + *made + " base=c1 fields=1 " + rootId + "/new.txt contents=again");
    EXPECT_EQ(drive->callCount("modify"), 1u);
    EXPECT_TRUE(fs->unsentFiles().empty());
}

TEST_F(DriveFilesystemTest, AWrittenFileIsModifiedAtTheCachedVersionOnFsyncAndOnlyOnce) {
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    auto opened = fs->open(inode, O_RDWR);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(fs->write(opened.value.handle, 5, "!").ok());
    ASSERT_EQ(fs->fsync(opened.value.handle), 0);
    ASSERT_EQ(fs->release(opened.value.handle), 0);
    settled();
    EXPECT_EQ(drive->mutationCalls(),
              (std::vector<std::string>{"modify " + a + " base=c1 fields=1 " + rootId + "/a.txt contents=alpha!"}));
    EXPECT_EQ(readWhole(inode), "alpha!");
    // Opening for writing without writing sends nothing.
    auto untouched = fs->open(inode, O_WRONLY);
    ASSERT_EQ(fs->release(untouched.value.handle), 0);
    settled();
    EXPECT_EQ(drive->callCount("modify"), 1u);
    // A truncation without an open handle is queued at once.
    ASSERT_TRUE(fs->truncate(inode, 2).ok());
    settled();
    EXPECT_EQ(drive->mutationCalls().back(), "modify " + a + " base=c2 fields=1 " + rootId + "/a.txt contents=al");
}

// A change the extension refuses (here a conflict: the cached version is
// stale) ends: the written file is kept, its state says why, and it is not
// sent again by itself.
TEST_F(DriveFilesystemTest, ARefusedSendKeepsTheWrittenFileAndIsNotSentAgain) {
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    auto opened = fs->open(inode, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fs->write(opened.value.handle, 0, "mine").ok());
    drive->remoteWrite(a, "theirs");  // the cached version is now stale
    EXPECT_EQ(fs->fsync(opened.value.handle), 0) << "fsync waits for the disk, not the extension";
    settled();
    EXPECT_EQ(stateOf(inode), "pending");
    EXPECT_TRUE(drive->mutationCalls().empty()) << "sent while it is open for writing";
    EXPECT_EQ(fs->release(opened.value.handle), 0);
    settled();
    auto unsent = fs->unsentFiles();
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0].name, "a.txt");
    EXPECT_EQ(drive->bytesOf(a), "theirs");
    EXPECT_EQ(stateOf(inode), "failed: Orvel sync conflict: stale base.");
    using namespace std::chrono_literals;
    clock->advance(10min);
    settled();
    EXPECT_EQ(drive->callCount("modify"), 1u);
    EXPECT_EQ(fs->unsentFiles().size(), 1u);
    EXPECT_EQ(readWhole(inode), "mine");
}

TEST_F(DriveFilesystemTest, MkdirQueuesTheFolderAtOnce) {
    auto made = fs->mkdir(DriveFilesystem::rootInode, "new folder");
    ASSERT_TRUE(made.ok()) << made.error;
    EXPECT_TRUE(made.value.isFolder);
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "new folder").value.inode, made.value.inode);
    EXPECT_TRUE(fs->readdir(made.value.inode).value.empty());
    settled();
    EXPECT_EQ(drive->mutationCalls(), (std::vector<std::string>{"create __fp/fs/fileID(" + std::to_string(made.value.inode) +
                                                                ") " + rootId + "/new folder public.folder fields=6"}));
    const auto identifier = drive->find(rootId, "new folder");
    ASSERT_TRUE(identifier);
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "new folder").value.inode, made.value.inode);
    EXPECT_EQ(fs->mkdir(DriveFilesystem::rootInode, "docs").error, EEXIST);
}

TEST_F(DriveFilesystemTest, RenameModifiesTheNameAndParentAtTheCachedVersion) {
    struct Case {
        std::string from;
        std::string toFolder;
        std::string toName;
        std::string fields;
    };
    const std::vector<Case> cases = {
        {"a.txt", "", "renamed.txt", "2"},
        {"renamed.txt", "docs", "renamed.txt", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.toFolder + "/" + c.toName);
        drive->clearCalls();
        const auto target = c.toFolder.empty() ? DriveFilesystem::rootInode : inodeOf(DriveFilesystem::rootInode, c.toFolder);
        const auto inode = inodeOf(DriveFilesystem::rootInode, c.from);
        ASSERT_EQ(fs->rename(DriveFilesystem::rootInode, c.from, target, c.toName), 0);
        settled();
        const std::string parent = c.toFolder.empty() ? rootId : docs;
        EXPECT_EQ(drive->mutationCalls(),
                  (std::vector<std::string>{"modify " + a + " base=c1 fields=" + c.fields + " " + parent + "/" + c.toName}));
        EXPECT_EQ(drive->itemOf(a)->name, c.toName);
        EXPECT_EQ(drive->itemOf(a)->parentIdentifier, parent);
        EXPECT_EQ(fs->lookup(target, c.toName).value.inode, inode);
        EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, c.from).error, ENOENT);
    }
}

TEST_F(DriveFilesystemTest, RenameOntoAnExistingEntryDeletesItAtItsVersionFirst) {
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    const auto moving = inodeOf(DriveFilesystem::rootInode, "a.txt");
    ASSERT_EQ(fs->rename(DriveFilesystem::rootInode, "a.txt", docsInode, "b.txt"), 0);
    EXPECT_EQ(fs->lookup(docsInode, "b.txt").value.inode, moving);
    settled();
    EXPECT_EQ(drive->mutationCalls(),
              (std::vector<std::string>{"delete " + b + " base=c1 options=0",
                                        "modify " + a + " base=c1 fields=6 " + docs + "/b.txt"}));
    EXPECT_FALSE(drive->itemOf(b));
    EXPECT_EQ(fs->lookup(docsInode, "b.txt").value.inode, moving);
    EXPECT_EQ(fs->rename(docsInode, "b.txt", DriveFilesystem::rootInode, "shared", false), EISDIR);
    EXPECT_EQ(fs->rename(docsInode, "b.txt", DriveFilesystem::rootInode, "readonly.txt", true), EEXIST);
    EXPECT_EQ(fs->rename(DriveFilesystem::rootInode, "docs", docsInode, "inside"), EINVAL);
}

// The extension keeps an entry it refuses to delete, and then a move onto
// its name is refused too: the replica asks for both again and takes the
// extension's places for them, so nothing is overwritten.
TEST_F(DriveFilesystemTest, AReplacedEntryTheExtensionKeepsStaysAndTheMoveOntoItGoesBack) {
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    const auto moving = inodeOf(DriveFilesystem::rootInode, "a.txt");
    drive->failNext("delete", ExtensionError::fileProvider(-2005, "Orvel sync conflict: changed."));
    EXPECT_EQ(fs->rename(DriveFilesystem::rootInode, "a.txt", docsInode, "b.txt"), 0);
    settled();
    EXPECT_EQ(drive->mutationCalls(), (std::vector<std::string>{"delete " + b + " base=c1 options=0",
                                                                "modify " + a + " base=c1 fields=6 " + docs + "/b.txt"}));
    EXPECT_EQ(drive->itemOf(a)->name, "a.txt");
    EXPECT_TRUE(drive->itemOf(b));
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "a.txt").value.inode, moving);
    EXPECT_NE(stateOf(moving).find("failed: "), std::string::npos) << stateOf(moving);
    ASSERT_TRUE(fs->signalWorkingSet().ok());
    EXPECT_EQ(readWhole(fs->lookup(docsInode, "b.txt").value.inode), "bravo");
}

// Two entries never share a name: an item of the extension's that comes
// back to a name (a removal or move refused) or is renamed onto one
// elsewhere keeps it, and a file made here and not yet sent that held it
// moves on to the next free name, where its create goes.
TEST_F(DriveFilesystemTest, AFileMadeHereYieldsItsNameToAnItemOfTheExtensionsAndGoesOutUnderTheNextFree) {
    using namespace std::chrono_literals;
    // Away with a text: the worker answered that it did not take the
    // change. Without one, the change may have reached it.
    const auto busy = ExtensionError::fileProvider(-1004, "The worker asks to retry.");
    const auto unanswered = ExtensionError::fileProvider(-1004);
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: changed.");
    struct Case {
        const char* route;
        // The operation the extension refuses, which brings the item back;
        // none when a listing brings it.
        const char* refused;
        // Frees "a.txt" here, or has the item leave it elsewhere and come
        // back unseen.
        std::function<void(DriveFilesystem&, FakeDriveExtension&, const std::string& file)> free;
        // The file made here is still being written when the item comes.
        bool open;
        // The first attempt went unanswered, so that the refusal is checked.
        bool uncertain;
        const char* yielded;
    };
    const std::vector<Case> cases = {
        {"its removal refused", "delete",
         [](DriveFilesystem& fs, FakeDriveExtension&, const std::string&) {
             EXPECT_EQ(fs.unlink(DriveFilesystem::rootInode, "a.txt"), 0);
         },
         false, false, "a 2.txt"},
        {"its move refused", "modify",
         [](DriveFilesystem& fs, FakeDriveExtension&, const std::string&) {
             EXPECT_EQ(fs.rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "moved.txt"), 0);
         },
         false, false, "a 2.txt"},
        {"its move refused once checked", "modify",
         [](DriveFilesystem& fs, FakeDriveExtension&, const std::string&) {
             EXPECT_EQ(fs.rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "moved.txt"), 0);
         },
         false, true, "a 2.txt"},
        {"its removal refused after an unanswered attempt", "delete",
         [](DriveFilesystem& fs, FakeDriveExtension&, const std::string&) {
             EXPECT_EQ(fs.unlink(DriveFilesystem::rootInode, "a.txt"), 0);
         },
         false, true, "a 2.txt"},
        {"its removal refused, the next name taken", "delete",
         [](DriveFilesystem& fs, FakeDriveExtension&, const std::string&) {
             EXPECT_EQ(fs.unlink(DriveFilesystem::rootInode, "a.txt"), 0);
         },
         false, false, "a 3.txt"},
        {"renamed onto it elsewhere", nullptr,
         [](DriveFilesystem& fs, FakeDriveExtension& extension, const std::string& file) {
             extension.remoteRename(file, "other.txt");
             EXPECT_TRUE(fs.signalWorkingSet().ok());
             extension.remoteRename(file, "a.txt");
         },
         true, false, "a 2.txt"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("extension-" + std::to_string(++round)), clock);
        const auto file = extension->addFile(rootId, "a.txt", "theirs");
        if (std::string(c.yielded) == "a 3.txt") extension->addFile(rootId, "a 2.txt", "taken");
        auto row = rowDrive("row" + std::to_string(round));
        std::uint64_t item = 0;
        std::uint64_t mine = 0;
        {
            DriveFilesystem fresh(extension, clock, row.files, row.options);
            ASSERT_EQ(fresh.start(), 0);
            item = fresh.lookup(DriveFilesystem::rootInode, "a.txt").value.inode;
            // The worker is away when the change goes first, so that the
            // file made here is at the name before the extension answers.
            if (c.refused) extension->failNext(c.refused, c.uncertain ? unanswered : busy);
            c.free(fresh, *extension, file);
            ASSERT_TRUE(settledIn(fresh));
            auto made = fresh.create(DriveFilesystem::rootInode, "a.txt", O_WRONLY);
            ASSERT_TRUE(made.ok()) << made.error;
            mine = made.value.attributes.inode;
            ASSERT_TRUE(fresh.write(made.value.handle, 0, "mine").ok());
            if (!c.open) {
                ASSERT_EQ(fresh.release(made.value.handle), 0);
            }
            if (c.refused) {
                extension->failNext(c.refused, conflict);
                clock->advance(1001ms);
                ASSERT_TRUE(settledIn(fresh));
            } else {
                auto signalled = fresh.signalWorkingSet();
                ASSERT_TRUE(signalled.ok()) << signalled.error;
                for (const auto& moved : {KernelInvalidation{DriveFilesystem::rootInode, "a.txt", mine},
                                          KernelInvalidation{DriveFilesystem::rootInode, c.yielded, mine}}) {
                    EXPECT_NE(std::find(signalled.value.begin(), signalled.value.end(), moved), signalled.value.end())
                        << moved.name;
                }
                EXPECT_TRUE(extension->mutationCalls().empty());
                ASSERT_EQ(fresh.release(made.value.handle), 0);
            }
            ASSERT_TRUE(settledIn(fresh));

            // The extension's item at its name, the file made here at the
            // next free one, each with its own bytes, here and there.
            const auto kept = fresh.lookup(DriveFilesystem::rootInode, "a.txt");
            ASSERT_TRUE(kept.ok()) << kept.error;
            EXPECT_EQ(kept.value.inode, item);
            const auto yielded = fresh.lookup(DriveFilesystem::rootInode, c.yielded);
            ASSERT_TRUE(yielded.ok()) << yielded.error;
            EXPECT_EQ(yielded.value.inode, mine);
            EXPECT_EQ(fresh.getxattr(mine, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(extension->find(rootId, "a.txt"), file);
            EXPECT_EQ(extension->bytesOf(file), "theirs");
            const auto sent = extension->find(rootId, c.yielded);
            ASSERT_TRUE(sent);
            EXPECT_EQ(extension->bytesOf(*sent), "mine");
            // Its create went only to the name it took.
            EXPECT_EQ(extension->createsAt(rootId, "a.txt"), 0u);
            EXPECT_EQ(extension->createsAt(rootId, c.yielded), 1u);
            const auto listed = fresh.readdir(DriveFilesystem::rootInode);
            ASSERT_TRUE(listed.ok());
            std::map<std::string, std::uint64_t> names;
            for (const auto& entry : listed.value) names[entry.name] = entry.attributes.inode;
            EXPECT_EQ(names["a.txt"], item);
            EXPECT_EQ(names[c.yielded], mine);
            EXPECT_EQ(names.size(), std::string(c.yielded) == "a 3.txt" ? 3u : 2u);
        }
        // A host started again on the journal has both where they were.
        DriveFilesystem again(extension, clock, row.files, row.options);
        ASSERT_EQ(again.start(), 0);
        EXPECT_EQ(again.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, item);
        EXPECT_EQ(again.lookup(DriveFilesystem::rootInode, c.yielded).value.inode, mine);
        EXPECT_EQ(again.queuedChanges(), 0u);
    }
}

// A host ends while the change that frees a name and the create of a file
// made here at that name are both queued. When the extension refuses that
// change, the host started again has the extension's item back at the name
// and, once the create that went there is refused too, the file made here at
// the next free name, sent there; a host started after that has both where
// they were.
TEST_F(DriveFilesystemTest, AFileMadeHereBehindARefusedChangeAHostEndedWithYieldsItsNameOnceStartedAgain) {
    const auto unanswered = ExtensionError::fileProvider(-1004);
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: changed.");
    struct Row {
        const char* label;
        const char* refused;
        std::function<void(DriveFilesystem&)> free;
    };
    const std::vector<Row> rows = {
        {"removal", "delete",
         [](DriveFilesystem& host) { EXPECT_EQ(host.unlink(DriveFilesystem::rootInode, "a.txt"), 0); }},
        {"move", "modify",
         [](DriveFilesystem& host) {
             EXPECT_EQ(host.rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "moved.txt"), 0);
         }},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("ended-extension-" + std::to_string(++round)), clock);
        const auto file = extension->addFile(rootId, "a.txt", "theirs");
        auto ended = rowDrive(std::string("ended-") + row.label);
        std::uint64_t item = 0;
        std::uint64_t mine = 0;
        {
            DriveFilesystem first(extension, clock, ended.files, ended.options);
            ASSERT_EQ(first.start(), 0);
            item = first.lookup(DriveFilesystem::rootInode, "a.txt").value.inode;
            // The worker does not answer the change: it waits to go again,
            // and the create at the name it frees waits behind it.
            extension->failNext(row.refused, unanswered);
            row.free(first);
            ASSERT_TRUE(settledIn(first));
            auto made = first.create(DriveFilesystem::rootInode, "a.txt", O_WRONLY);
            ASSERT_TRUE(made.ok()) << made.error;
            mine = made.value.attributes.inode;
            ASSERT_TRUE(first.write(made.value.handle, 0, "mine").ok());
            ASSERT_EQ(first.release(made.value.handle), 0);
            ASSERT_TRUE(settledIn(first));
            ASSERT_EQ(first.queuedChanges(), 2u);
        }
        extension->clearCalls();
        extension->failNext(row.refused, conflict);
        {
            // Every change a host ended with may have reached the worker:
            // the create goes at the name it had, the worker refuses it,
            // and the file moves on to the next free name and goes there.
            DriveFilesystem again(extension, clock, ended.files, ended.options);
            ASSERT_EQ(again.start(), 0);
            ASSERT_TRUE(settledIn(again));
            const auto kept = again.lookup(DriveFilesystem::rootInode, "a.txt");
            ASSERT_TRUE(kept.ok()) << kept.error;
            EXPECT_EQ(kept.value.inode, item);
            const auto yielded = again.lookup(DriveFilesystem::rootInode, "a 2.txt");
            ASSERT_TRUE(yielded.ok()) << yielded.error;
            EXPECT_EQ(yielded.value.inode, mine);
            EXPECT_EQ(again.getxattr(mine, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(again.queuedChanges(), 0u);
        }
        // Started once more on the journal: both where they were, and the
        // file made here sent under the name it took.
        DriveFilesystem last(extension, clock, ended.files, ended.options);
        ASSERT_EQ(last.start(), 0);
        ASSERT_TRUE(settledIn(last));
        EXPECT_EQ(last.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, item);
        EXPECT_EQ(last.lookup(DriveFilesystem::rootInode, "a 2.txt").value.inode, mine);
        EXPECT_EQ(last.getxattr(mine, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(extension->find(rootId, "a.txt"), file);
        EXPECT_EQ(extension->bytesOf(file), "theirs");
        const auto sent = extension->find(rootId, "a 2.txt");
        ASSERT_TRUE(sent);
        EXPECT_EQ(extension->bytesOf(*sent), "mine");
        EXPECT_EQ(extension->createsAt(rootId, "a 2.txt"), 1u);
        // Taken as one that may have reached the worker before the host
        // ended, the create went once where it was, and its refusal was
        // checked against what the folder holds.
        EXPECT_EQ(extension->createsAt(rootId, "a.txt"), 1u);
        EXPECT_EQ(last.queuedChanges(), 0u);
    }
}

// A file made here whose create has gone (or may have) when an item of the
// extension's takes its name here is left to the extension's answer; once
// the extension refuses the create, the file moves on to the next free name
// and goes out there.
TEST_F(DriveFilesystemTest, AFileMadeHereWhoseCreateHadGoneWhenAnItemTookItsNameGoesOutUnderTheNextFreeOnceRefused) {
    using namespace std::chrono_literals;
    const auto unanswered = ExtensionError::fileProvider(-1004);
    const auto taken = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    // Where the create is when the item comes: with the extension, to be
    // refused; unanswered, its next attempt's refusal checked; or refused
    // already.
    enum class Create { withTheExtension, unanswered, refused };
    struct Row {
        const char* label;
        Create create;
        // Written again meanwhile: the create that goes again sends it.
        bool writtenAgain;
    };
    const std::vector<Row> rows = {
        {"with the extension", Create::withTheExtension, false},
        {"with the extension, written again", Create::withTheExtension, true},
        {"unanswered, then checked", Create::unanswered, false},
        {"refused already", Create::refused, false},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("gone-extension-" + std::to_string(++round)), clock);
        const auto other = extension->addFile(rootId, "other.txt", "theirs");
        DriveFilesystem::Options options;
        options.callTimeout = callTimeout;
        DriveFilesystem host(extension, clock, std::make_shared<HostFileStore>(folder / ("gone-host-" + std::to_string(round))),
                             options);
        std::mutex told;
        std::vector<KernelInvalidation> invalidated;
        host.onInvalidations([&](const std::vector<KernelInvalidation>& changes) {
            std::lock_guard lock(told);
            invalidated.insert(invalidated.end(), changes.begin(), changes.end());
        });
        ASSERT_EQ(host.start(), 0);
        const auto item = host.lookup(DriveFilesystem::rootInode, "other.txt").value.inode;
        extension->failNext("create", row.create == Create::unanswered ? unanswered : taken);
        if (row.create == Create::withTheExtension) extension->holdNext("create", 0ms);
        auto made = host.create(DriveFilesystem::rootInode, "a.txt", O_WRONLY);
        ASSERT_TRUE(made.ok()) << made.error;
        const auto mine = made.value.attributes.inode;
        ASSERT_TRUE(host.write(made.value.handle, 0, "mine").ok());
        ASSERT_EQ(host.release(made.value.handle), 0);
        if (row.create == Create::withTheExtension) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!extension->hasHeld() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_TRUE(extension->hasHeld());
        } else {
            ASSERT_TRUE(settledIn(host));
        }
        if (row.writtenAgain) {
            auto again = host.open(mine, O_WRONLY);
            ASSERT_TRUE(again.ok()) << again.error;
            ASSERT_TRUE(host.write(again.value.handle, 4, ", more").ok());
            ASSERT_EQ(host.release(again.value.handle), 0);
        }
        // Renamed onto the name elsewhere, and seen here. The signal also
        // has the waiting create go again: its refusal may come before or
        // after the signal's listing, and the kernel is told of the move in
        // the signal's answer or by the host.
        extension->remoteRename(other, "a.txt");
        auto signalled = host.signalWorkingSet();
        ASSERT_TRUE(signalled.ok()) << signalled.error;
        {
            std::lock_guard lock(told);
            invalidated.insert(invalidated.end(), signalled.value.begin(), signalled.value.end());
        }
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, item);
        if (row.create == Create::withTheExtension) {
            extension->answerHeld();
        } else if (row.create == Create::unanswered) {
            clock->advance(1001ms);
        }
        ASSERT_TRUE(settledIn(host));

        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, item);
        const auto yielded = host.lookup(DriveFilesystem::rootInode, "a 2.txt");
        ASSERT_TRUE(yielded.ok()) << yielded.error;
        EXPECT_EQ(yielded.value.inode, mine);
        EXPECT_EQ(host.getxattr(mine, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(extension->find(rootId, "a.txt"), other);
        EXPECT_EQ(extension->bytesOf(other), "theirs");
        const auto sent = extension->find(rootId, "a 2.txt");
        ASSERT_TRUE(sent);
        EXPECT_EQ(extension->bytesOf(*sent), row.writtenAgain ? "mine, more" : "mine");
        EXPECT_EQ(host.queuedChanges(), 0u);
        std::lock_guard lock(told);
        for (const auto& moved : {KernelInvalidation{DriveFilesystem::rootInode, "a.txt", mine},
                                  KernelInvalidation{DriveFilesystem::rootInode, "a 2.txt", mine}}) {
            EXPECT_NE(std::find(invalidated.begin(), invalidated.end(), moved), invalidated.end()) << moved.name;
        }
    }
}

// A refused move brings the node back where the extension keeps the item:
// where the check of an unanswered attempt finds it, else where it is asked
// for again. A node removed here since stays removed, and its removal goes.
TEST_F(DriveFilesystemTest, ARefusedMoveBringsTheNodeBackWhereTheExtensionKeepsTheItem) {
    using namespace std::chrono_literals;
    const auto busy = ExtensionError::fileProvider(-1004, "The worker asks to retry.");
    const auto unanswered = ExtensionError::fileProvider(-1004);
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: changed.");
    struct Row {
        const char* label;
        // The first attempt went unanswered, so that the refusal is checked.
        bool uncertain;
        // The check cannot read the item.
        bool unread;
        // The node is removed here before the move is refused.
        bool removed;
        // Where the replica and the extension have the item at the end; none
        // when it is gone.
        const char* at;
    };
    const std::vector<Row> rows = {
        {"checked", true, false, false, "elsewhere.txt"},
        {"checked, the item not read", true, true, false, "elsewhere.txt"},
        {"removed since", false, false, true, nullptr},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("moved-extension-" + std::to_string(++round)), clock);
        const auto file = extension->addFile(rootId, "a.txt", "theirs");
        DriveFilesystem::Options options;
        options.callTimeout = callTimeout;
        DriveFilesystem host(extension, clock, std::make_shared<HostFileStore>(folder / ("moved-host-" + std::to_string(round))),
                             options);
        ASSERT_EQ(host.start(), 0);
        const auto item = host.lookup(DriveFilesystem::rootInode, "a.txt").value.inode;
        extension->failNext("modify", row.uncertain ? unanswered : busy);
        ASSERT_EQ(host.rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "moved.txt"), 0);
        ASSERT_TRUE(settledIn(host));
        if (row.removed) {
            ASSERT_EQ(host.unlink(DriveFilesystem::rootInode, "moved.txt"), 0);
        }
        // Renamed elsewhere meanwhile, unseen here.
        if (row.at) extension->remoteRename(file, row.at);
        extension->failNext("modify", conflict);
        if (row.unread) extension->failNext("item", ExtensionError::fileProvider(ExtensionError::Code::serverUnreachable));
        clock->advance(1001ms);
        ASSERT_TRUE(settledIn(host));

        for (const char* name : {"a.txt", "moved.txt"}) {
            EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, name).error, ENOENT) << name;
        }
        if (row.at) {
            const auto back = host.lookup(DriveFilesystem::rootInode, row.at);
            ASSERT_TRUE(back.ok()) << back.error;
            EXPECT_EQ(back.value.inode, item);
            EXPECT_NE(host.getxattr(item, DriveFilesystem::uploadStateAttribute).value.find("failed: "),
                      std::string::npos);
            EXPECT_EQ(extension->find(rootId, row.at), file);
        } else {
            EXPECT_EQ(host.getattr(item).error, ENOENT);
            EXPECT_FALSE(extension->itemOf(file));
        }
        EXPECT_EQ(host.queuedChanges(), 0u);
    }
}

TEST_F(DriveFilesystemTest, AFileNotYetSentIsRenamedAndRemovedLocally) {
    auto created = fs->create(DriveFilesystem::rootInode, "draft", O_WRONLY);
    ASSERT_TRUE(fs->write(created.value.handle, 0, "x").ok());
    ASSERT_EQ(fs->rename(DriveFilesystem::rootInode, "draft", DriveFilesystem::rootInode, "final"), 0);
    settled();
    EXPECT_TRUE(drive->mutationCalls().empty());
    ASSERT_EQ(fs->release(created.value.handle), 0);
    settled();
    EXPECT_TRUE(drive->find(rootId, "final"));

    auto other = fs->create(DriveFilesystem::rootInode, "scratch", O_WRONLY);
    ASSERT_EQ(fs->unlink(DriveFilesystem::rootInode, "scratch"), 0);
    EXPECT_EQ(fs->release(other.value.handle), 0);
    // Queued and removed again before it went (it waits while another
    // handle writes it): nothing goes.
    auto queued = fs->create(DriveFilesystem::rootInode, "brief", O_WRONLY);
    auto writing = fs->open(queued.value.attributes.inode, O_WRONLY);
    ASSERT_TRUE(writing.ok());
    EXPECT_EQ(fs->release(queued.value.handle), 0);
    ASSERT_EQ(fs->unlink(DriveFilesystem::rootInode, "brief"), 0);
    EXPECT_EQ(fs->release(writing.value.handle), 0);
    settled();
    EXPECT_EQ(drive->callCount("create"), 1u);
    EXPECT_EQ(drive->callCount("delete"), 0u);
}

TEST_F(DriveFilesystemTest, UnlinkAndRmdirDeleteAtTheCachedVersionAndANonEmptyFolderIsRefusedWithoutACall) {
    EXPECT_EQ(fs->rmdir(DriveFilesystem::rootInode, "docs"), ENOTEMPTY);
    EXPECT_EQ(drive->callCount("delete"), 0u);
    EXPECT_EQ(fs->unlink(DriveFilesystem::rootInode, "docs"), EISDIR);
    EXPECT_EQ(fs->rmdir(DriveFilesystem::rootInode, "a.txt"), ENOTDIR);
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    ASSERT_EQ(fs->unlink(docsInode, "b.txt"), 0);
    ASSERT_EQ(fs->rmdir(DriveFilesystem::rootInode, "docs"), 0);
    settled();
    EXPECT_EQ(drive->mutationCalls(),
              (std::vector<std::string>{"delete " + b + " base=c1 options=0", "delete " + docs + " base=c1 options=0"}));
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "docs").error, ENOENT);
    EXPECT_EQ(fs->unlink(DriveFilesystem::rootInode, "missing"), ENOENT);
}

TEST_F(DriveFilesystemTest, NamesThatAreNotUtf8OrTooLongAreRefusedWithoutACall) {
    ASSERT_TRUE(fs->readdir(DriveFilesystem::rootInode).ok());
    drive->clearCalls();
    struct Name {
        const char* label;
        std::string name;
        int error;
    };
    const std::vector<Name> names = {
        {"not UTF-8", "bad\xff\xfe", EINVAL},
        {"256 bytes", std::string(256, 'n'), ENAMETOOLONG},
        {"too long and not UTF-8", std::string(300, '\xff'), ENAMETOOLONG},
    };
    for (const auto& [label, bad, error] : names) {
        SCOPED_TRACE(label);
        struct Case {
            const char* operation;
            std::function<int()> run;
        };
        const std::vector<Case> cases = {
            {"lookup", [&] { return fs->lookup(DriveFilesystem::rootInode, bad).error; }},
            {"create", [&] { return fs->create(DriveFilesystem::rootInode, bad, O_WRONLY).error; }},
            {"mkdir", [&] { return fs->mkdir(DriveFilesystem::rootInode, bad).error; }},
            {"rename from", [&] { return fs->rename(DriveFilesystem::rootInode, bad, DriveFilesystem::rootInode, "ok"); }},
            {"rename to", [&] { return fs->rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, bad); }},
            {"unlink", [&] { return fs->unlink(DriveFilesystem::rootInode, bad); }},
            {"rmdir", [&] { return fs->rmdir(DriveFilesystem::rootInode, bad); }},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.run(), error) << c.operation;
        }
    }
    EXPECT_TRUE(drive->calls().empty());
    // The longest name there is, 255 bytes, is a name like any other.
    EXPECT_TRUE(fs->mkdir(DriveFilesystem::rootInode, std::string(255, 'n')).ok());
}

TEST(HostErrnoTest, EveryRowOfTheTable) {
    struct Case {
        ExtensionError error;
        int expected;
    };
    const std::vector<Case> cases = {
        {ExtensionError::fileProvider(-1005), ENOENT},
        {ExtensionError::fileProvider(-1004), EIO},
        {ExtensionError::fileProvider(-2005), EIO},
        {ExtensionError::fileProvider(-2005, "Orvel sync conflict: x."), EIO},
        {ExtensionError::fileProvider(-1002), EIO},
        {ExtensionError::fileProvider(-2005, "Refused: '.git' is code/repo content and must never enter the File "
                                             "Provider domain (docs/03)."),
         EPERM},
        {ExtensionError::fileProvider(-2005, "Refused to create or move synced content beneath File Provider's "
                                             "reserved container 'x'."),
         EPERM},
        {ExtensionError::fileProvider(-2005, "Refused to materialize: content hash mismatch."), EIO},
        {ExtensionError("NSCocoaErrorDomain", -1005, std::nullopt), EIO},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostErrno(c.error), c.expected)
            << c.error.code() << " " << c.error.localizedDescription().value_or("-");
    }
}

// Each call a kernel request waits for returns the table's errno and leaves
// the cache as it was.
TEST_F(DriveFilesystemTest, ExtensionErrorsReachTheKernelThroughTheTableForTheCallsItWaitsFor) {
    struct ErrorRow {
        ExtensionError error;
        int expected;
    };
    const std::vector<ErrorRow> rows = {
        {ExtensionError::fileProvider(-1005), ENOENT},
        {ExtensionError::fileProvider(-1004), EIO},
        {ExtensionError::fileProvider(-2005, "Orvel sync conflict: x."), EIO},
        {ExtensionError::fileProvider(-2005, "Refused: 'node_modules' is code/repo content and must never enter the "
                                             "File Provider domain (docs/03)."),
         EPERM},
    };
    struct Operation {
        const char* scripted;
        std::function<int(DriveFilesystem&)> run;
    };
    const std::vector<Operation> operations = {
        {"list", [](DriveFilesystem& fs) { return fs.readdir(DriveFilesystem::rootInode).error; }},
        {"fetch",
         [](DriveFilesystem& fs) {
             return fs.open(fs.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, O_RDONLY).error;
         }},
        {"fetch",
         [](DriveFilesystem& fs) {
             return fs.open(fs.lookup(DriveFilesystem::rootInode, "a.txt").value.inode, O_RDWR).error;
         }},
    };
    for (const auto& operation : operations) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(operation.scripted) + " " + std::to_string(row.error.code()));
            DriveFilesystem::Options options;
            options.callTimeout = callTimeout;
            DriveFilesystem fresh(drive, clock, files, options);
            if (std::string(operation.scripted) != "list") {
                ASSERT_TRUE(fresh.readdir(DriveFilesystem::rootInode).ok());
            }
            drive->failNext(operation.scripted, row.error);
            EXPECT_EQ(operation.run(fresh), row.expected);
            EXPECT_EQ(drive->itemOf(a)->name, "a.txt");
            EXPECT_EQ(drive->bytesOf(a), "alpha");
        }
    }
}

// A queued change the extension answers "server unreachable" waits and goes
// again, its wait growing while the worker stays away; any other refusal ends
// it with the extension's text as its state, and it is not sent again.
// A record the journal could not take (a full disk, a size limit) makes
// fsync and the written file's release answer EIO rather than promise what
// would not outlive the host; once the journal is rewritten whole they
// answer 0 again, and a host started on it has the file.
TEST_F(DriveFilesystemTest, FsyncAnswersEioWhileTheJournalMissesARecord) {
    DriveFilesystem::Options options;
    options.callTimeout = callTimeout;
    options.journal = folder / "replica.journal";
    auto drive = std::make_unique<DriveFilesystem>(this->drive, clock, files, options);
    ASSERT_EQ(drive->start(), 0);
    auto created = drive->create(DriveFilesystem::rootInode, "draft.md", O_WRONLY);
    ASSERT_TRUE(created.ok()) << created.error;
    ASSERT_TRUE(drive->write(created.value.handle, 0, "draft").ok());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    // Nothing grows past one byte meanwhile: neither the journal nor a
    // rewrite of it the sender might try.
    tight.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const int synced = drive->fsync(created.value.handle);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(synced, EIO);

    // Rewritten whole at the sender's next pause.
    ASSERT_TRUE(settledIn(*drive));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (drive->fsync(created.value.handle) != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(drive->fsync(created.value.handle), 0);
    EXPECT_EQ(drive->release(created.value.handle), 0);
    drive.reset();

    DriveFilesystem again(this->drive, clock, files, options);
    auto found = again.lookup(DriveFilesystem::rootInode, "draft.md");
    ASSERT_TRUE(found.ok()) << found.error;
    auto opened = again.open(found.value.inode, O_RDONLY);
    ASSERT_TRUE(opened.ok()) << opened.error;
    EXPECT_EQ(again.read(opened.value.handle, 0, 100).value, "draft");
    EXPECT_EQ(again.release(opened.value.handle), 0);
}

// A host ends (killed) as soon as it has recorded that a change ended: a
// folder made with a folder in it, both accepted by the extension, and the
// host started again on the journal as far as it was written then. Both end
// up uploaded, each once, on the nodes the user made: the end of a create is
// never recorded before the item it was answered with, nor, by the host
// started again, before the item its check found the create had made, so
// the inner folder finds its folder created.
TEST_F(DriveFilesystemTest, AHostEndedAsAChangeEndsStillGetsWhatAnAcceptedFolderHoldsUploaded) {
    DriveFilesystem::Options options;
    options.callTimeout = callTimeout;
    options.journal = folder / "replica.journal";
    std::uint64_t madeInode = 0;
    std::uint64_t innerInode = 0;
    {
        DriveFilesystem whole(drive, clock, files, options);
        ASSERT_EQ(whole.start(), 0);
        const auto made = whole.mkdir(DriveFilesystem::rootInode, "made");
        ASSERT_TRUE(made.ok()) << made.error;
        madeInode = made.value.inode;
        const auto inner = whole.mkdir(madeInode, "inner");
        ASSERT_TRUE(inner.ok()) << inner.error;
        innerInode = inner.value.inode;
        ASSERT_TRUE(settledIn(whole));
    }
    const auto madeId = drive->find(rootId, "made");
    ASSERT_TRUE(madeId);
    const auto innerId = drive->find(*madeId, "inner");
    ASSERT_TRUE(innerId);

    const auto linesOf = [](const std::filesystem::path& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    // Where a host could have ended just after it recorded the end of a
    // change; each such cut must already hold the item the create ended
    // with.
    const auto endsOf = [](const std::vector<std::string>& lines) {
        std::vector<std::size_t> ends;
        std::map<std::uint64_t, std::uint64_t> createdNode;  // change -> node
        std::set<std::uint64_t> withItem;                    // nodes recorded with an item
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto record = nlohmann::json::parse(lines[i]);
            if (record.contains("change") && record.at("kind") == "create") {
                createdNode[record.at("change").get<std::uint64_t>()] = record.at("item").get<std::uint64_t>();
            } else if (record.contains("node")) {
                if (record.contains("item")) {
                    withItem.insert(record.at("node").get<std::uint64_t>());
                } else {
                    withItem.erase(record.at("node").get<std::uint64_t>());
                }
            } else if (record.contains("done")) {
                const auto node = createdNode.at(record.at("done").get<std::uint64_t>());
                EXPECT_TRUE(withItem.contains(node)) << "the create of node " << node << " ended at record " << i + 1
                                                     << " before its item was recorded";
                ends.push_back(i + 1);
            }
        }
        return ends;
    };
    const auto lines = linesOf(*options.journal);
    const auto cuts = endsOf(lines);
    ASSERT_EQ(cuts.size(), 2u);
    for (const auto cut : cuts) {
        SCOPED_TRACE("journal cut after record " + std::to_string(cut) + " of " + std::to_string(lines.size()));
        const auto journal = folder / ("cut-" + std::to_string(cut) + ".journal");
        {
            std::ofstream out(journal);
            for (std::size_t i = 0; i < cut; ++i) out << lines[i] << "\n";
        }
        auto cutOptions = options;
        cutOptions.journal = journal;
        {
            DriveFilesystem again(drive, clock, files, cutOptions);
            ASSERT_EQ(again.start(), 0);
            ASSERT_TRUE(settledIn(again));
            const auto made = again.lookup(DriveFilesystem::rootInode, "made");
            ASSERT_TRUE(made.ok()) << made.error;
            EXPECT_EQ(made.value.inode, madeInode);
            const auto inner = again.lookup(made.value.inode, "inner");
            ASSERT_TRUE(inner.ok()) << inner.error;
            EXPECT_EQ(inner.value.inode, innerInode);
            EXPECT_EQ(again.getxattr(made.value.inode, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(again.getxattr(inner.value.inode, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(drive->find(rootId, "made"), madeId);
            EXPECT_EQ(drive->find(*madeId, "inner"), innerId);
        }
        SCOPED_TRACE("the journal of the host started again");
        endsOf(linesOf(journal));
    }
}

// A host ends (killed) just after it has recorded the end of a removal, and
// before it recorded what became of the node: the host started again on the
// journal as far as that forgets a file the extension removed, with its
// content. A journal an earlier host left with a refused removal ended and
// the node still removed brings that file back. A host that starts while
// the worker is away, or does not answer, forgets nothing: the file comes
// back at a later start.
TEST_F(DriveFilesystemTest, AHostEndedAsARemovalEndsForgetsWhatIsGoneAndBringsBackWhatWasRefused) {
    const auto linesOf = [](const std::filesystem::path& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    // How the worker answers the first host started on the cut journal.
    enum class Worker { answers, away, silent };
    struct Row {
        const char* label;
        std::optional<ExtensionError> refusal;
        Worker worker;
        bool comesBack;
    };
    const auto refused = ExtensionError::fileProvider(-2005, "Refused: kept by the worker.");
    const std::vector<Row> rows = {
        {"removed", std::nullopt, Worker::answers, false},
        {"refused", refused, Worker::answers, true},
        {"refused-away", refused, Worker::away, true},
        {"refused-silent", refused, Worker::silent, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto [options, host, hostFiles] = rowDrive(row.label);
        const auto named = drive->addFile(rootId, std::string(row.label) + ".txt", "kept bytes");
        const std::string name = std::string(row.label) + ".txt";
        std::uint64_t inode = 0;
        {
            DriveFilesystem whole(drive, clock, hostFiles, options);
            ASSERT_EQ(whole.start(), 0);
            const auto found = whole.lookup(DriveFilesystem::rootInode, name);
            ASSERT_TRUE(found.ok()) << found.error;
            inode = found.value.inode;
            // Read once, so that the host holds a copy of its content.
            const auto opened = whole.open(inode, O_RDONLY);
            ASSERT_TRUE(opened.ok()) << opened.error;
            EXPECT_EQ(whole.read(opened.value.handle, 0, 100).value, "kept bytes");
            EXPECT_EQ(whole.release(opened.value.handle), 0);
            if (row.refusal) drive->failNext("delete", *row.refusal);
            ASSERT_EQ(whole.unlink(DriveFilesystem::rootInode, name), 0);
            ASSERT_TRUE(settledIn(whole));
        }
        EXPECT_EQ(static_cast<bool>(drive->itemOf(named)), row.comesBack);

        // The journal as far as the removal's end.
        const auto lines = linesOf(*options.journal);
        std::optional<std::uint64_t> removal;
        std::size_t cut = 0;
        for (std::size_t i = 0; i < lines.size() && cut == 0; ++i) {
            const auto record = nlohmann::json::parse(lines[i]);
            if (record.contains("change") && record.at("kind") == "remove") {
                removal = record.at("change").get<std::uint64_t>();
            } else if (removal && record.contains("done") && record.at("done").get<std::uint64_t>() == *removal) {
                cut = i + 1;
            }
        }
        ASSERT_NE(cut, 0u);
        ASSERT_LT(cut, lines.size()) << "nothing was recorded after the removal's end";
        std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cut));
        if (row.refusal) {
            // A host brings a refused item back in the write that records
            // the removal's end. An earlier one recorded the end with the
            // node still removed, and brought it back only after: its
            // journal as far as the end is what a start must mend.
            const auto ending = nlohmann::json::parse(kept.at(kept.size() - 2));
            EXPECT_EQ(ending.at("node").get<std::uint64_t>(), inode);
            EXPECT_TRUE(ending.at("linked").get<bool>()) << "the end was recorded with the file still removed";
            std::vector<std::string> earlier;
            bool afterRemoval = false;
            for (std::size_t i = 0; i < kept.size(); ++i) {
                auto record = nlohmann::json::parse(kept[i]);
                afterRemoval = afterRemoval || (record.contains("change") && record.at("kind") == "remove");
                if (afterRemoval && record.contains("node") && record.at("node").get<std::uint64_t>() == inode &&
                    record.at("linked").get<bool>()) {
                    if (i + 2 != kept.size()) continue;
                    record["linked"] = false;
                }
                earlier.push_back(record.dump());
            }
            kept = earlier;
        }
        {
            std::ofstream out(*options.journal, std::ios::trunc);
            for (const auto& line : kept) out << line << "\n";
        }

        if (row.worker != Worker::answers) {
            // Asked for the item at the start, the worker cannot be reached
            // or never answers: the node stays for a later start.
            if (row.worker == Worker::away) {
                drive->failNext("item", ExtensionError::fileProvider(ExtensionError::Code::serverUnreachable));
            } else {
                drive->holdNext("item", callTimeout + std::chrono::milliseconds(1));
            }
            drive->clearCalls();
            DriveFilesystem unanswered(drive, clock, hostFiles, options);
            ASSERT_TRUE(settledIn(unanswered));
            EXPECT_EQ(drive->callCount("item " + named), 1u);
            // An answer after the wait ended changes nothing.
            drive->answerHeld();
            ASSERT_TRUE(settledIn(unanswered));
            EXPECT_TRUE(unanswered.getattr(inode).ok()) << "forgotten without an answer";
        }

        DriveFilesystem again(drive, clock, hostFiles, options);
        ASSERT_EQ(again.start(), 0);
        ASSERT_TRUE(settledIn(again));
        if (row.comesBack) {
            const auto found = again.lookup(DriveFilesystem::rootInode, name);
            ASSERT_TRUE(found.ok()) << found.error;
            EXPECT_EQ(found.value.inode, inode);
            const auto opened = again.open(inode, O_RDONLY);
            ASSERT_TRUE(opened.ok()) << opened.error;
            EXPECT_EQ(again.read(opened.value.handle, 0, 100).value, "kept bytes");
            EXPECT_EQ(again.release(opened.value.handle), 0);
        } else {
            EXPECT_EQ(again.lookup(DriveFilesystem::rootInode, name).error, ENOENT);
            EXPECT_EQ(again.getattr(inode).error, ENOENT);
            EXPECT_TRUE(std::filesystem::is_empty(host));
        }
    }
}

// A host ends (killed) while a file the user removed is still needed: open
// (one of the extension's, whose removal it accepted, or one made here and
// never sent), or made here with its create sent and not answered. The host
// started again forgets it, with its content, and the extension keeps
// nothing of it.
TEST_F(DriveFilesystemTest, AHostEndedBeforeARemovedFileWasDoneWithForgetsItAtTheNextStart) {
    struct Row {
        const char* label;
        // A file made here, else one of the extension's.
        bool madeHere;
        // Open when the host ends; else its create went and is unanswered.
        bool open;
    };
    const std::vector<Row> rows = {
        {"theirs-open", false, true},
        {"made-open", true, true},
        {"made-unanswered", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto [options, host, hostFiles] = rowDrive(row.label);
        const std::string name = std::string(row.label) + ".txt";
        if (!row.madeHere) drive->addFile(rootId, name, "kept bytes");
        std::uint64_t inode = 0;
        {
            DriveFilesystem whole(drive, clock, hostFiles, options);
            ASSERT_EQ(whole.start(), 0);
            std::uint64_t handle = 0;
            if (!row.madeHere) {
                const auto found = whole.lookup(DriveFilesystem::rootInode, name);
                ASSERT_TRUE(found.ok()) << found.error;
                inode = found.value.inode;
                const auto opened = whole.open(inode, O_RDONLY);
                ASSERT_TRUE(opened.ok()) << opened.error;
                handle = opened.value.handle;
            } else {
                const auto created = whole.create(DriveFilesystem::rootInode, name, O_WRONLY);
                ASSERT_TRUE(created.ok()) << created.error;
                inode = created.value.attributes.inode;
                handle = created.value.handle;
                ASSERT_TRUE(whole.write(handle, 0, "kept bytes").ok());
                if (!row.open) {
                    drive->holdNext("create", std::chrono::milliseconds(0));
                    ASSERT_EQ(whole.release(handle), 0);
                    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (!drive->hasHeld() && std::chrono::steady_clock::now() < end) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    ASSERT_TRUE(drive->hasHeld());
                }
            }
            ASSERT_EQ(whole.unlink(DriveFilesystem::rootInode, name), 0);
            if (row.open) {
                ASSERT_TRUE(settledIn(whole));
                // Removed, it is still served through the handle.
                EXPECT_EQ(whole.read(handle, 0, 100).value, "kept bytes");
            }
        }
        // The answer of the create comes after the host ended.
        drive->answerHeld();

        DriveFilesystem again(drive, clock, hostFiles, options);
        ASSERT_EQ(again.start(), 0);
        ASSERT_TRUE(settledIn(again));
        EXPECT_EQ(again.lookup(DriveFilesystem::rootInode, name).error, ENOENT);
        EXPECT_EQ(again.getattr(inode).error, ENOENT);
        EXPECT_FALSE(drive->find(rootId, name));
        EXPECT_TRUE(std::filesystem::is_empty(host));
        EXPECT_EQ(again.queuedChanges(), 0u);
    }
}

TEST_F(DriveFilesystemTest, AQueuedChangeWaitsWhileTheWorkerIsAwayAndARefusalEndsIt) {
    using namespace std::chrono_literals;
    struct Operation {
        const char* scripted;
        std::function<std::uint64_t(DriveFilesystem&)> run;  // the inode changed
    };
    const std::vector<Operation> operations = {
        {"create",
         [](DriveFilesystem& fs) {
             auto created = fs.create(DriveFilesystem::rootInode, "new.txt", O_WRONLY);
             fs.write(created.value.handle, 0, "new");
             fs.release(created.value.handle);
             return created.value.attributes.inode;
         }},
        {"create", [](DriveFilesystem& fs) { return fs.mkdir(DriveFilesystem::rootInode, "folder").value.inode; }},
        {"modify",
         [](DriveFilesystem& fs) {
             fs.rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "z.txt");
             return fs.lookup(DriveFilesystem::rootInode, "z.txt").value.inode;
         }},
        {"modify",
         [](DriveFilesystem& fs) {
             const auto inode = fs.lookup(DriveFilesystem::rootInode, "a.txt").value.inode;
             fs.truncate(inode, 1);
             return inode;
         }},
    };
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: x.");
    for (const auto& operation : operations) {
        for (const bool reachable : {false, true}) {
            SCOPED_TRACE(std::string(operation.scripted) + (reachable ? " refused" : " unreachable"));
            auto extension = std::make_shared<FakeDriveExtension>(folder / "changes", clock);
            extension->addFile(rootId, "a.txt", "alpha");
            DriveFilesystem::Options options;
            options.callTimeout = callTimeout;
            DriveFilesystem fresh(extension, clock, files, options);
            ASSERT_EQ(fresh.start(), 0);
            extension->clearCalls();
            if (reachable) {
                extension->failNext(operation.scripted, conflict);
            } else {
                extension->failNext(operation.scripted, ExtensionError::fileProvider(-1004));
            }
            const auto inode = operation.run(fresh);
            ASSERT_TRUE(settledIn(fresh));
            const auto state = [&] { return fresh.getxattr(inode, DriveFilesystem::uploadStateAttribute).value; };
            EXPECT_EQ(extension->callCount(operation.scripted), 1u);
            if (reachable) {
                EXPECT_EQ(state(), "failed: Orvel sync conflict: x.");
                clock->advance(1h);
                ASSERT_TRUE(settledIn(fresh));
                EXPECT_EQ(extension->callCount(operation.scripted), 1u);
            } else {
                EXPECT_EQ(state(), "pending");
                // Twice away: the second wait is longer than the first.
                extension->failNext(operation.scripted, ExtensionError::fileProvider(-1004));
                clock->advance(1001ms);
                ASSERT_TRUE(settledIn(fresh));
                EXPECT_EQ(extension->callCount(operation.scripted), 2u);
                clock->advance(1001ms);
                ASSERT_TRUE(settledIn(fresh));
                EXPECT_EQ(extension->callCount(operation.scripted), 2u) << "went again before its wait ended";
                clock->advance(1001ms);
                ASSERT_TRUE(settledIn(fresh));
                EXPECT_EQ(extension->callCount(operation.scripted), 3u);
                EXPECT_EQ(state(), "uploaded");
            }
        }
    }
}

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

TEST_F(DriveFilesystemTest, WithoutTheWritingCapabilityWritesAreReadOnlyWithoutACall) {
    const auto file = inodeOf(DriveFilesystem::rootInode, "readonly.txt");
    const auto shared = inodeOf(DriveFilesystem::rootInode, "shared");
    ASSERT_TRUE(fs->readdir(shared).ok());
    EXPECT_EQ(fs->getattr(file).value.permissions, 0444u);
    EXPECT_EQ(fs->getattr(shared).value.permissions, 0555u);
    drive->clearCalls();
    EXPECT_EQ(fs->open(file, O_WRONLY).error, EROFS);
    EXPECT_EQ(fs->open(file, O_RDWR).error, EROFS);
    EXPECT_EQ(fs->truncate(file, 0).error, EROFS);
    EXPECT_EQ(fs->create(shared, "x", O_WRONLY).error, EROFS);
    EXPECT_EQ(fs->mkdir(shared, "x").error, EROFS);
    EXPECT_TRUE(drive->calls().empty());
    EXPECT_EQ(readWhole(file), "frozen");
}

// A refused root item is never kept for the session: the root stays
// read-only only until its item is asked for again and answered, at once
// for a change in the root, after a short back-off for a read.
TEST_F(DriveFilesystemTest, TheRootIsAskedForAgainUntilItsItemIsAnswered) {
    using namespace std::chrono_literals;
    const auto rootMode = [&] { return fs->getattr(DriveFilesystem::rootInode).value.permissions; };
    // The stand-in root a lookup answers while the extension's lease is
    // refused grants reading alone: it is not kept.
    drive->setRootCapabilities(ItemCapabilities::allowsReading);
    EXPECT_EQ(fs->start(), EIO);
    EXPECT_EQ(drive->callCount("item"), 1u);
    EXPECT_EQ(rootMode(), 0555u);
    EXPECT_EQ(drive->callCount("item"), 1u) << "asked again within the back-off";
    clock->advance(1s);
    EXPECT_EQ(rootMode(), 0555u);
    EXPECT_EQ(drive->callCount("item"), 2u);
    // A refusal is not kept either.
    drive->setRootCapabilities(127);
    drive->failNext("item", ExtensionError::fileProvider(-1004));
    clock->advance(1s);
    EXPECT_EQ(rootMode(), 0555u);
    EXPECT_EQ(drive->callCount("item"), 3u);
    // A change in the root asks at once.
    EXPECT_TRUE(fs->mkdir(DriveFilesystem::rootInode, "x").ok());
    EXPECT_EQ(drive->callCount("item"), 4u);
    EXPECT_EQ(rootMode(), 0755u);
    clock->advance(1s);
    EXPECT_EQ(rootMode(), 0755u);
    EXPECT_EQ(drive->callCount("item"), 4u) << "a real answer is kept";
}

// A completion that does not come by the deadline is EIO; when it comes
// later it is ignored, and a fetched file it hands over is removed.
TEST_F(DriveFilesystemTest, ACallWithoutACompletionByTheDeadlineIsEioAndTheLateCompletionIsIgnored) {
    ASSERT_TRUE(fs->readdir(DriveFilesystem::rootInode).ok());
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    drive->holdNext("fetch", callTimeout + std::chrono::milliseconds(1));
    EXPECT_EQ(fs->open(inode, O_RDONLY).error, EIO);
    ASSERT_TRUE(drive->hasHeld());
    drive->answerHeld();
    drive->holdNext("list", callTimeout + std::chrono::milliseconds(1));
    EXPECT_EQ(fs->readdir(inodeOf(DriveFilesystem::rootInode, "docs")).error, EIO);
    drive->answerHeld();
    // The late answers changed nothing here.
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "a.txt").value.inode, inode);
    // No fetched file is left behind, in the extension's folder or the host's.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "extension"));
    EXPECT_TRUE(hostFiles().empty());
}

TEST_F(DriveFilesystemTest, ALateCompletionAfterTheHostIsGoneIsIgnoredSafely) {
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    drive->holdNext("fetch", callTimeout * 2);
    EXPECT_EQ(fs->open(inode, O_RDONLY).error, EIO);
    fs.reset();
    drive->answerHeld();
    EXPECT_TRUE(std::filesystem::is_empty(folder / "extension"));
}

TEST_F(DriveFilesystemTest, AWorkingSetSignalAppliesTheChangesSinceTheCachedAnchor) {
    ASSERT_EQ(fs->start(), 0);
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    const auto bInode = inodeOf(docsInode, "b.txt");
    const auto aInode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    drive->clearCalls();
    drive->setChangeBatchSize(1);
    drive->remoteRename(b, "c.txt");
    drive->remoteDelete(a);
    auto signalled = fs->signalWorkingSet();
    ASSERT_TRUE(signalled.ok()) << signalled.error;
    EXPECT_EQ(drive->calls(), (std::vector<std::string>{"enumerator " + std::string(FileProviderItemIdentifier::workingSet),
                                                        "changes a0", "changes a1"}));
    const std::vector<KernelInvalidation> expected = {
        {docsInode, "b.txt", bInode},
        {docsInode, "c.txt", bInode},
        {DriveFilesystem::rootInode, "a.txt", aInode},
    };
    EXPECT_EQ(signalled.value, expected);
    EXPECT_EQ(fs->lookup(docsInode, "c.txt").value.inode, bInode);
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "a.txt").error, ENOENT);
    // The next signal starts at the anchor reached.
    drive->clearCalls();
    ASSERT_TRUE(fs->signalWorkingSet().ok());
    EXPECT_EQ(drive->calls().at(1), "changes a2");
}

TEST_F(DriveFilesystemTest, AnExpiredAnchorListsTheWorkingSetAgainToItsLastPage) {
    ASSERT_EQ(fs->start(), 0);
    const auto aInode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    drive->silentDelete(a);
    drive->remoteRename(readOnlyFile, "thawed.txt");
    drive->expireAnchors(true);
    drive->setPageSize(2);
    drive->clearCalls();
    auto signalled = fs->signalWorkingSet();
    ASSERT_TRUE(signalled.ok()) << signalled.error;
    const std::string workingSet{FileProviderItemIdentifier::workingSet};
    const auto calls = drive->calls();
    EXPECT_EQ(calls.at(1), "changes a0");
    // Four items left, two to a page.
    EXPECT_EQ(calls.back(), "list " + workingSet + " p2");
    EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, "a.txt").error, ENOENT);
    EXPECT_TRUE(fs->lookup(DriveFilesystem::rootInode, "thawed.txt").ok());
    EXPECT_NE(std::find(signalled.value.begin(), signalled.value.end(),
                        KernelInvalidation{DriveFilesystem::rootInode, "a.txt", aInode}),
              signalled.value.end());
    // The anchor is fresh again.
    drive->expireAnchors(false);
    drive->clearCalls();
    ASSERT_TRUE(fs->signalWorkingSet().ok());
    EXPECT_EQ(drive->calls().at(1), "changes a1");
}

// A send is with the extension until it answers, however long that takes:
// the file is not sent again meanwhile (no second creation, no modification
// at the old version), and a writer meanwhile writes a copy of its own; once
// the answer comes, what was written since goes at the answered version.
TEST_F(DriveFilesystemTest, ASendAnsweredLateIsRecordedAndNotSentAgainMeanwhile) {
    struct Case {
        std::string name;
        std::string operation;
        std::string answeredVersion;
    };
    const std::vector<Case> cases = {
        {"new.txt", "create", "c1"},
        {"a.txt", "modify", "c2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        drive->clearCalls();
        HostReply<OpenedFile> first;
        if (c.operation == "create") {
            first = fs->create(DriveFilesystem::rootInode, c.name, O_WRONLY | O_CREAT);
        } else {
            first = fs->open(inodeOf(DriveFilesystem::rootInode, c.name), O_WRONLY | O_TRUNC);
        }
        ASSERT_TRUE(first.ok()) << first.error;
        const auto inode = first.value.attributes.inode;
        ASSERT_TRUE(fs->write(first.value.handle, 0, "one").ok());
        drive->holdNext(c.operation, callTimeout * 10);
        EXPECT_EQ(fs->release(first.value.handle), 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!drive->hasHeld() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(drive->hasHeld());

        // Written again before the answer comes: kept, not sent a second time.
        auto again = fs->open(inode, O_WRONLY | O_TRUNC);
        ASSERT_TRUE(again.ok()) << again.error;
        ASSERT_TRUE(fs->write(again.value.handle, 0, "two").ok());
        EXPECT_EQ(fs->fsync(again.value.handle), 0);
        EXPECT_FALSE(fs->settle(std::chrono::milliseconds(0)));
        EXPECT_EQ(drive->mutationCalls().size(), 1u);
        EXPECT_EQ(fs->unsentFiles().size(), 1u);
        EXPECT_EQ(readWhole(inode), "two");

        drive->answerHeld();
        EXPECT_EQ(fs->release(again.value.handle), 0);
        settled();
        const auto identifier = drive->find(rootId, c.name);
        ASSERT_TRUE(identifier);
        const auto calls = drive->mutationCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_TRUE(calls[0].starts_with(c.operation + " "));
        EXPECT_NE(calls[0].find("contents=one"), std::string::npos) << calls[0];
        EXPECT_EQ(calls[1], "modify " + *identifier + " base=" + c.answeredVersion + " fields=1 " + rootId + "/" + c.name +
                                " contents=two");
        EXPECT_EQ(drive->bytesOf(*identifier), "two");
        EXPECT_EQ(fs->lookup(DriveFilesystem::rootInode, c.name).value.inode, inode);
        EXPECT_TRUE(fs->unsentFiles().empty());
    }
}

// A copy written from one version and sent after a newer version reached the
// cache goes out at the version it was made from: the extension sees a
// conflict, and the other side's bytes are not overwritten.
TEST_F(DriveFilesystemTest, AWrittenCopyIsSentAtTheVersionItWasMadeFromNotANewerOneSeenSince) {
    struct Case {
        const char* copy;
        int flags;
        std::uint64_t offset;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a copy of the fetched content", O_RDWR, 4, "basemine"},
        {"an empty copy replacing the content", O_WRONLY | O_TRUNC, 0, "mine"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copy);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("extension-" + std::to_string(++round)), clock);
        const auto file = extension->addFile(rootId, "f.txt", "base");
        DriveFilesystem::Options options;
        options.callTimeout = callTimeout;
        DriveFilesystem fresh(extension, clock, files, options);
        ASSERT_EQ(fresh.start(), 0);
        const auto inode = fresh.lookup(DriveFilesystem::rootInode, "f.txt").value.inode;
        auto opened = fresh.open(inode, c.flags);
        ASSERT_TRUE(opened.ok()) << opened.error;
        ASSERT_TRUE(fresh.write(opened.value.handle, c.offset, "mine").ok());

        extension->remoteWrite(file, "theirs");
        ASSERT_TRUE(fresh.signalWorkingSet().ok());
        EXPECT_EQ(fresh.release(opened.value.handle), 0);
        ASSERT_TRUE(settledIn(fresh));
        EXPECT_EQ(extension->mutationCalls(),
                  (std::vector<std::string>{"modify " + file + " base=c1 fields=1 " + rootId + "/f.txt contents=" + c.expected}));
        EXPECT_EQ(extension->bytesOf(file), "theirs");
        const auto unsent = fresh.unsentFiles();
        ASSERT_EQ(unsent.size(), 1u);
        EXPECT_EQ(contentsOf(unsent[0].path), c.expected);
    }
}

// An item removed elsewhere while its file here holds changes not yet sent
// keeps the file: it becomes a file made here, listed under its name, kept
// for preservation, and created again by the next send.
TEST_F(DriveFilesystemTest, AFileWithUnsentChangesRemovedElsewhereStaysAndIsCreatedAgain) {
    struct Case {
        const char* route;
        std::function<void(FakeDriveExtension&, const std::string&)> remove;
    };
    const std::vector<Case> cases = {
        {"the change log", [](FakeDriveExtension& extension, const std::string& file) { extension.remoteDelete(file); }},
        {"listing the working set again after an expired anchor",
         [](FakeDriveExtension& extension, const std::string& file) {
             extension.silentDelete(file);
             extension.expireAnchors(true);
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("extension-" + std::to_string(++round)), clock);
        const auto file = extension->addFile(rootId, "f.txt", "base");
        const auto untouched = extension->addFile(rootId, "g.txt", "other");
        DriveFilesystem::Options options;
        options.callTimeout = callTimeout;
        DriveFilesystem fresh(extension, clock, files, options);
        ASSERT_EQ(fresh.start(), 0);
        const auto inode = fresh.lookup(DriveFilesystem::rootInode, "f.txt").value.inode;
        auto opened = fresh.open(inode, O_WRONLY | O_TRUNC);
        ASSERT_TRUE(opened.ok()) << opened.error;
        ASSERT_TRUE(fresh.write(opened.value.handle, 0, "mine").ok());

        c.remove(*extension, file);
        c.remove(*extension, untouched);
        auto signalled = fresh.signalWorkingSet();
        ASSERT_TRUE(signalled.ok()) << signalled.error;
        EXPECT_EQ(fresh.lookup(DriveFilesystem::rootInode, "f.txt").value.inode, inode);
        EXPECT_EQ(fresh.lookup(DriveFilesystem::rootInode, "g.txt").error, ENOENT);
        EXPECT_NE(std::find(signalled.value.begin(), signalled.value.end(), KernelInvalidation{0, "", inode}),
                  signalled.value.end());
        const auto unsent = fresh.unsentFiles();
        ASSERT_EQ(unsent.size(), 1u);
        EXPECT_EQ(contentsOf(unsent[0].path), "mine");

        extension->clearCalls();
        EXPECT_EQ(fresh.release(opened.value.handle), 0);
        ASSERT_TRUE(settledIn(fresh));
        EXPECT_EQ(extension->mutationCalls(),
                  (std::vector<std::string>{"create __fp/fs/fileID(" + std::to_string(inode) + ") " + rootId +
                                            "/f.txt public.data fields=7 contents=mine"}));
        EXPECT_TRUE(fresh.unsentFiles().empty());
    }
}

// close(2) has returned before the host sends: each outcome is logged, a
// file refused stays unsent, and the next close sends it again.
TEST_F(DriveFilesystemTest, EachSendIsLoggedAndARefusedFileIsSentOnTheNextClose) {
    struct Case {
        std::string name;
        std::string operation;
        ExtensionError error;
    };
    const std::vector<Case> cases = {
        {"a.txt", "modify", ExtensionError::fileProvider(-2005, "Orvel sync conflict: x.")},
        {"new.txt", "create",
         ExtensionError::fileProvider(-2005, "Refused to create or move synced content beneath File Provider's reserved "
                                             "container 'x'.")},
    };
    auto sink = std::make_shared<orvel::platform::log::CapturingSink>();
    DriveFilesystem::Options options;
    options.callTimeout = callTimeout;
    options.logger = orvel::platform::log::Logger(sink, "com.vorne.orvel.fp", "host");
    DriveFilesystem logged(drive, clock, files, options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        HostReply<OpenedFile> opened;
        if (c.operation == "create") {
            opened = logged.create(DriveFilesystem::rootInode, c.name, O_WRONLY | O_CREAT);
        } else {
            opened = logged.open(logged.lookup(DriveFilesystem::rootInode, c.name).value.inode, O_WRONLY | O_TRUNC);
        }
        ASSERT_TRUE(opened.ok()) << opened.error;
        const auto inode = opened.value.attributes.inode;
        ASSERT_TRUE(logged.write(opened.value.handle, 0, "kept").ok());
        drive->failNext(c.operation, c.error);
        sink->clear();
        EXPECT_EQ(logged.release(opened.value.handle), 0);
        ASSERT_TRUE(settledIn(logged));
        EXPECT_TRUE(sink->contains("'" + c.name + "' failed: " + *c.error.localizedDescription()))
            << ::testing::PrintToString(sink->messages());
        ASSERT_EQ(logged.unsentFiles().size(), 1u);
        EXPECT_EQ(contentsOf(logged.unsentFiles()[0].path), "kept");

        // Opened and closed again, unwritten: the kept bytes go out.
        auto reopened = logged.open(inode, O_WRONLY);
        ASSERT_TRUE(reopened.ok()) << reopened.error;
        ASSERT_TRUE(logged.write(reopened.value.handle, 0, "kept").ok());
        EXPECT_EQ(logged.release(reopened.value.handle), 0);
        ASSERT_TRUE(settledIn(logged));
        EXPECT_TRUE(logged.unsentFiles().empty());
        EXPECT_EQ(drive->bytesOf(*drive->find(rootId, c.name)), "kept");
        EXPECT_TRUE(sink->contains("'" + c.name + "' uploaded")) << ::testing::PrintToString(sink->messages());
    }
}

TEST_F(DriveFilesystemTest, ARenameKeepsTheMaterialisedContentWithoutAnotherFetch) {
    const auto inode = inodeOf(DriveFilesystem::rootInode, "a.txt");
    EXPECT_EQ(readWhole(inode), "alpha");
    ASSERT_EQ(fs->rename(DriveFilesystem::rootInode, "a.txt", DriveFilesystem::rootInode, "renamed.txt"), 0);
    EXPECT_EQ(readWhole(inode), "alpha");
    EXPECT_EQ(drive->callCount("fetch"), 1u);
}

// A folder's listing that finishes after another listing of it was applied
// is dropped: a file sent in between is not mistaken for a stale entry.
TEST_F(DriveFilesystemTest, AListingOvertakenByAnotherKeepsWhatWasSentMeanwhile) {
    const auto docsInode = inodeOf(DriveFilesystem::rootInode, "docs");
    drive->holdNext("list", std::chrono::milliseconds(0));
    std::thread slow([&] { EXPECT_TRUE(fs->readdir(docsInode).ok()); });
    for (int tries = 0; !drive->hasHeld() && tries < 10'000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(drive->hasHeld());
    ASSERT_TRUE(fs->readdir(docsInode).ok());
    auto created = fs->create(docsInode, "new.txt", O_WRONLY | O_CREAT);
    ASSERT_TRUE(created.ok()) << created.error;
    ASSERT_TRUE(fs->write(created.value.handle, 0, "fresh").ok());
    ASSERT_EQ(fs->release(created.value.handle), 0);
    settled();
    drive->answerHeld();
    slow.join();
    EXPECT_TRUE(fs->lookup(docsInode, "new.txt").ok());
    EXPECT_TRUE(fs->lookup(docsInode, "b.txt").ok());
}

}  // namespace
