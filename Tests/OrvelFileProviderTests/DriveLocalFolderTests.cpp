// The drive as a local folder: through the kernel mount over the real
// extension and the content test worker, ordinary POSIX calls and tools give
// what they give on a local folder, and what the drive by design keeps out
// gives the error the README names. Needs root, /dev/fuse and fusermount3.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLease.hpp"
#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/WorkerDriveMount.hpp"
#include "TestSupport/WorkerDriveMountFixture.hpp"

namespace orvel::file_provider::drive_local_folder_tests {
namespace {

namespace fs = std::filesystem;
using platform::file_provider::fuse::testing::eventually;
using platform::file_provider::fuse::testing::namesIn;
using platform::file_provider::fuse::testing::shell;
using platform::file_provider::fuse::testing::shellAsTheDrivesUser;
using platform::file_provider::fuse::testing::shellQuoted;
using platform::file_provider::fuse::testing::settle;
using platform::file_provider::fuse::testing::slurp;
using platform::file_provider::fuse::testing::uploadState;
using platform::file_provider::fuse::testing::waitForUpload;
using platform::file_provider::fuse::testing::writeAndSync;
using file_provider::testing::WorkerDriveMount;

const std::string root(sync_model::ContentItem::rootContainerIdentifier);

int errnoOf(int result) { return result == 0 ? 0 : errno; }

int writeFile(const fs::path& path, const std::string& bytes) {
    return writeAndSync(path, bytes, O_WRONLY | O_CREAT | O_TRUNC);
}

// Binds a Unix socket at `path`; the errno.
int bindSocketAt(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int error = errnoOf(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    ::close(fd);
    return error;
}

std::uint32_t modeOf(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class DriveLocalFolderTest : public file_provider::testing::WorkerDriveMountFixture {};

// Each operation a local folder answers, with the errno the program sees and
// what the worker then holds. The folders removed and renamed had children
// made through the drive, which moves their versions on the worker.
TEST_F(DriveLocalFolderTest, PosixOperationsGiveWhatALocalFolderGives) {
    auto& worker = drive->worker();
    worker.addFile(root, "kept.txt", "kept");
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path m = drive->mountPoint();
    const std::string longest(255, 'n');
    const std::string tooLong(256, 'n');

    struct Case {
        const char* name;
        std::function<int()> call;  // the errno the program sees
        int expected;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"rmdir of a folder that had a child",
         [&] {
             if (const int error = errnoOf(::mkdir((m / "d").c_str(), 0755))) return error;
             if (const int error = writeFile(m / "d" / "f", "x")) return error;
             // On the worker before it is removed: its create moved the
             // folder's version there.
             EXPECT_EQ(waitForUpload(m / "d" / "f"), "uploaded");
             if (const int error = errnoOf(::unlink((m / "d" / "f").c_str()))) return error;
             return errnoOf(::rmdir((m / "d").c_str()));
         },
         0, [&] { EXPECT_FALSE(worker.findPath("d")); }},
        {"rename of a folder holding files",
         [&] {
             if (const int error = errnoOf(::mkdir((m / "a").c_str(), 0755))) return error;
             if (const int error = writeFile(m / "a" / "one.txt", "one")) return error;
             if (const int error = writeFile(m / "a" / "two.txt", "two")) return error;
             EXPECT_EQ(waitForUpload(m / "a" / "two.txt"), "uploaded");
             return errnoOf(::rename((m / "a").c_str(), (m / "b").c_str()));
         },
         0,
         [&] {
             EXPECT_FALSE(worker.findPath("a"));
             ASSERT_TRUE(worker.findPath("b/two.txt"));
             EXPECT_EQ(worker.contents(*worker.findPath("b/two.txt")), "two");
             EXPECT_EQ(slurp(m / "b" / "one.txt"), "one");
         }},
        {"rm -r of a tree",
         [&] {
             for (const char* folder : {"t", "t/u", "t/u/v", "t/w"}) {
                 if (const int error = errnoOf(::mkdir((m / folder).c_str(), 0755))) return error;
             }
             for (const char* file : {"t/1", "t/u/2", "t/u/v/3", "t/w/4"}) {
                 if (const int error = writeFile(m / file, file)) return error;
             }
             for (const char* file : {"t/1", "t/u/2", "t/u/v/3", "t/w/4"}) {
                 EXPECT_EQ(waitForUpload(m / file), "uploaded");
             }
             return shell("rm -r " + shellQuoted(m / "t")) == 0 ? 0 : EIO;
         },
         0, [&] { EXPECT_FALSE(worker.findPath("t")); }},
        {"mv of a tree into a folder",
         [&] {
             if (const int error = errnoOf(::mkdir((m / "src").c_str(), 0755))) return error;
             if (const int error = errnoOf(::mkdir((m / "src" / "in").c_str(), 0755))) return error;
             if (const int error = writeFile(m / "src" / "in" / "f", "moved")) return error;
             if (const int error = errnoOf(::mkdir((m / "dst").c_str(), 0755))) return error;
             EXPECT_EQ(waitForUpload(m / "src" / "in" / "f"), "uploaded");
             EXPECT_EQ(waitForUpload(m / "dst"), "uploaded");
             return shell("mv " + shellQuoted(m / "src") + " " + shellQuoted(m / "dst")) == 0 ? 0 : EIO;
         },
         0,
         [&] {
             ASSERT_TRUE(worker.findPath("dst/src/in/f"));
             EXPECT_EQ(worker.contents(*worker.findPath("dst/src/in/f")), "moved");
         }},
        {"a name of 255 bytes", [&] { return writeFile(m / longest, "long"); }, 0,
         [&] {
             EXPECT_EQ(waitForUpload(m / longest), "uploaded");
             EXPECT_TRUE(worker.find(root, longest));
         }},
        {"a file named with 256 bytes", [&] { return writeFile(m / tooLong, "x"); }, ENAMETOOLONG, [] {}},
        {"a folder named with 256 bytes", [&] { return errnoOf(::mkdir((m / tooLong).c_str(), 0755)); }, ENAMETOOLONG,
         [] {}},
        {"stat of a name of 256 bytes",
         [&] {
             struct stat info{};
             return errnoOf(::stat((m / tooLong).c_str(), &info));
         },
         ENAMETOOLONG, [] {}},
        {"a rename to a name of 256 bytes", [&] { return errnoOf(::rename((m / "kept.txt").c_str(), (m / tooLong).c_str())); },
         ENAMETOOLONG, [&] { EXPECT_TRUE(worker.find(root, "kept.txt")); }},
        {"statfs",
         [&] {
             struct statvfs figures{};
             if (const int error = errnoOf(::statvfs(m.c_str(), &figures))) return error;
             EXPECT_GT(figures.f_blocks, 0u);
             EXPECT_GT(figures.f_bavail, 0u);
             EXPECT_GT(figures.f_files, 0u);
             EXPECT_GT(figures.f_bsize, 0u);
             EXPECT_EQ(figures.f_namemax, 255u);
             return 0;
         },
         0, [] {}},
        {"df", [&] { return shell("df " + shellQuoted(m) + " >/dev/null"); }, 0, [] {}},
        {"chown to its own owner", [&] { return errnoOf(::chown((m / "kept.txt").c_str(), ::getuid(), ::getgid())); }, 0,
         [] {}},
        {"chown to another owner", [&] { return errnoOf(::chown((m / "kept.txt").c_str(), ::getuid() + 1, -1)); }, EPERM,
         [] {}},
        {"a hard link", [&] { return errnoOf(::link((m / "kept.txt").c_str(), (m / "hard").c_str())); }, EPERM,
         [&] { EXPECT_FALSE(worker.find(root, "hard")); }},
        {"a symbolic link", [&] { return errnoOf(::symlink("kept.txt", (m / "soft").c_str())); }, EPERM,
         [&] { EXPECT_FALSE(worker.find(root, "soft")); }},
        {"a FIFO", [&] { return errnoOf(::mkfifo((m / "fifo").c_str(), 0644)); }, EPERM,
         [&] { EXPECT_FALSE(worker.find(root, "fifo")); }},
        {"a device node", [&] { return errnoOf(::mknod((m / "null").c_str(), S_IFCHR | 0644, makedev(1, 3))); }, EPERM,
         [] {}},
        {"a Unix socket", [&] { return bindSocketAt(m / "sock"); }, EPERM, [&] { EXPECT_FALSE(worker.find(root, "sock")); }},
        {"an excluded name", [&] { return errnoOf(::mkdir((m / ".git").c_str(), 0755)); }, EPERM, [] {}},
        {"a rename to an excluded name",
         [&] { return errnoOf(::rename((m / "kept.txt").c_str(), (m / "node_modules").c_str())); }, EPERM,
         [&] { EXPECT_TRUE(worker.find(root, "kept.txt")); }},
        {"a write past the largest file the drive holds",
         [&] {
             const int fd = ::open((m / "big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
             const ssize_t put = ::pwrite(fd, "x", 1, static_cast<off_t>(OrvelFileProviderExtension::maximumContentsBytes));
             const int error = put < 0 ? errno : 0;
             ::close(fd);
             return error;
         },
         EFBIG, [] {}},
        {"a truncation past the largest file the drive holds",
         [&] {
             return errnoOf(::truncate((m / "big.bin").c_str(),
                                       static_cast<off_t>(OrvelFileProviderExtension::maximumContentsBytes + 1)));
         },
         EFBIG, [] {}},
        {"an extended attribute of its own", [&] { return errnoOf(::setxattr((m / "kept.txt").c_str(), "user.x", "1", 1, 0)); },
         ENOTSUP, [] {}},
        {"cp -a of a file out of the drive and within it",
         [&] {
             if (shell("cp -a " + shellQuoted(m / "kept.txt") + " " + shellQuoted(m.parent_path() / "copied-out.txt")) != 0)
                 return EIO;
             // Nor does cp -a warn of an attribute it could not carry over.
             const std::string within =
                 "cp -a " + shellQuoted(m / "kept.txt") + " " + shellQuoted(m / "copied-in.txt");
             return shell(within + " 2>&1 | grep -q .") == 0 ? EPERM : 0;
         },
         0,
         [&] {
             // The upload state is the drive's answer about its own file, not
             // an attribute a copy carries away.
             const fs::path out = m.parent_path() / "copied-out.txt";
             EXPECT_EQ(slurp(out), "kept");
             EXPECT_EQ(::getxattr(out.c_str(), "user.quillbank.state", nullptr, 0), -1);
             EXPECT_EQ(errno, ENODATA);
             EXPECT_EQ(waitForUpload(m / "copied-in.txt"), "uploaded");
             ASSERT_TRUE(worker.findPath("copied-in.txt"));
             EXPECT_EQ(worker.contents(*worker.findPath("copied-in.txt")), "kept");
         }},
        {"chmod +x, then running it",
         [&] {
             if (const int error = writeFile(m / "run.sh", "#!/bin/sh\nexit 7\n")) return error;
             if (shell("chmod +x " + shellQuoted(m / "run.sh")) != 0) return EIO;
             return shell(shellQuoted(m / "run.sh")) == 7 ? 0 : EACCES;
         },
         0, [&] { EXPECT_EQ(modeOf(m / "run.sh"), 0755u); }},
        {"a name that is not UTF-8", [&] { return writeFile(m / "bad\xff", "x"); }, EINVAL, [] {}},
        {"chmod 000",
         [&] {
             if (const int error = writeFile(m / "closed.txt", "c")) return error;
             return shell("chmod 000 " + shellQuoted(m / "closed.txt")) == 0 ? 0 : EPERM;
         },
         0, [&] { EXPECT_EQ(modeOf(m / "closed.txt"), 0u); }},
        {"the . and .. entries of a folder and of the top one",
         [&] {
             // A folder in the top one, one in that, and one moved there.
             for (const char* folder : {"dots", "dots/inner", "moved"}) {
                 if (const int error = errnoOf(::mkdir((m / folder).c_str(), 0755))) return error;
             }
             if (const int error = errnoOf(::rename((m / "moved").c_str(), (m / "dots" / "inner" / "moved").c_str()))) {
                 return error;
             }
             for (const auto& [folder, parent] :
                  {std::pair{m / "dots", m}, std::pair{m, m}, std::pair{m / "dots" / "inner", m / "dots"},
                   std::pair{m / "dots" / "inner" / "moved", m / "dots" / "inner"}}) {
                 SCOPED_TRACE(folder.string());
                 std::map<std::string, ino_t> entries;
                 DIR* listing = ::opendir(folder.c_str());
                 if (!listing) return errno;
                 while (const dirent* entry = ::readdir(listing)) entries[entry->d_name] = entry->d_ino;
                 ::closedir(listing);
                 struct stat self{};
                 struct stat up{};
                 ::stat(folder.c_str(), &self);
                 ::stat(parent.c_str(), &up);
                 EXPECT_EQ(entries["."], self.st_ino);
                 EXPECT_EQ(entries[".."], up.st_ino);
             }
             // As ls -a shows them.
             const std::string listed = "$(ls -a " + shellQuoted(m / "dots") + " | tr '\\n' ' ')";
             return shell("test \"" + listed + "\" = '. .. inner '") == 0 ? 0 : ENOENT;
         },
         0, [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected) << std::strerror(c.expected);
        // (A close is answered after it returns: waitForUpload, not settle,
        // follows a file written.)
        ASSERT_TRUE(settle(drive->filesystem()));
        c.check();
    }
    // Every change went through: nothing the worker refused.
    EXPECT_FALSE(drive->refreshRequested());
    EXPECT_TRUE(namesIn(m).contains("kept.txt"));
    drive->unmount();
}

struct stat statOf(const fs::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info;
}

// The permission bits judge the drive's user as they judge them on a local
// folder: each row is set up in a folder of its own, on a local folder and
// on the drive, and its command, run as the drive's user (an ordinary user),
// ends the same on both (a read-only file is not written, a 000 file not
// read, a folder without its w bit not changed, one without its x bit not
// entered), and what it was refused is left as it was, here and on the
// worker.
TEST_F(DriveLocalFolderTest, PermissionBitsJudgeTheDrivesUserAsOnALocalFolder) {
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path m = drive->mountPoint();
    const fs::path local = drive->folder() / "local";
    fs::create_directories(local);
    struct Row {
        const char* label;
        const char* setUp;    // run as root in the row's folder
        const char* command;  // run as the drive's user in the row's folder
        bool allowed;         // as a local folder answers it
        const char* after;    // run as root in the row's folder: what must hold then
    };
    const std::vector<Row> rows = {
        {"writing a read-only file", "echo hi > f && chmod 444 f", "echo x > f", false, "test \"$(cat f)\" = hi"},
        {"truncating a read-only file", "echo hi > f && chmod 444 f", "truncate -s 0 f", false, "test -s f"},
        {"reading a file without bits", "echo hi > f && chmod 000 f", "cat f", false, "true"},
        {"asking whether a read-only file is writable", "echo hi > f && chmod 444 f", "test -w f", false, "true"},
        {"making a file in a read-only folder", "mkdir d && chmod 555 d", "touch d/new", false, "test ! -e d/new"},
        {"removing a file from a read-only folder", "mkdir d && echo hi > d/f && chmod 555 d", "rm -f d/f", false,
         "test -e d/f"},
        {"moving a file out of a read-only folder", "mkdir d && echo hi > d/f && chmod 555 d", "mv d/f g", false,
         "test -e d/f && test ! -e g"},
        {"reading through a folder without its x bit", "mkdir d && echo hi > d/f && chmod 644 d", "cat d/f", false,
         "true"},
        {"listing a folder without its r bit", "mkdir d && echo hi > d/f && chmod 311 d", "ls d", false, "true"},
        {"running a file without x bits", "printf \"#!/bin/sh\\n\" > s && chmod 644 s", "./s", false, "true"},
        {"making a link in a read-only folder, which the bits refuse first", "mkdir d && chmod 555 d", "ln -s f d/l",
         false, "test ! -L d/l"},
        {"removing a read-only file from a writable folder", "echo hi > f && chmod 444 f", "rm -f f", true,
         "test ! -e f"},
        {"giving a read-only file its w bit back, then writing it", "echo hi > f && chmod 444 f",
         "chmod 644 f && echo y > f", true, "test \"$(cat f)\" = y"},
        {"setting a read-only file's times", "echo hi > f && chmod 444 f", "touch -d 2001-02-03 f", true,
         "test \"$(date -r f +%F)\" = 2001-02-03"},
        {"writing a file of its own in a writable folder", "true", "echo mine > f", true, "test \"$(cat f)\" = mine"},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string folderName = "row" + std::to_string(++round);
        std::map<std::string, int> ended;
        for (const fs::path& base : {local, m}) {
            const fs::path folder = base / folderName;
            fs::create_directories(folder);
            const std::string in = "cd " + shellQuoted(folder) + " && ";
            ASSERT_EQ(shell(in + row.setUp), 0) << base;
            const int status = shellAsTheDrivesUser(in + "{ " + row.command + "; } 2>/dev/null");
            EXPECT_EQ(status == 0, row.allowed) << base << ": " << status;
            ended[base == m ? "drive" : "local"] = status;
            EXPECT_EQ(shell(in + row.after), 0) << base;
            // Root's overrides open everything again for the next row.
            ASSERT_EQ(shell("chmod -R u+rwx " + shellQuoted(folder)), 0);
        }
        EXPECT_EQ(ended["drive"], ended["local"]);
    }
    // What the user was refused never reached the worker.
    ASSERT_TRUE(settle(drive->filesystem()));
    const auto written = worker.findPath("row1/f");
    ASSERT_TRUE(written);
    EXPECT_EQ(worker.contents(*written), std::optional<std::string>("hi\n"));
    EXPECT_FALSE(worker.findPath("row5/d/new"));
    EXPECT_TRUE(worker.findPath("row6/d/f"));
}

// Programs that copy, unpack, remove and edit trees holding read-only files
// and folders end on the drive as on a local folder when the drive's user
// runs them (tar, rsync and cp make a folder, fill it, and give it its bits
// last; sed -i and an editor's save write a copy beside a read-only file and
// rename it over the file): each row runs in a folder of its own, on a local
// folder and on the drive, ends with the same status on both and leaves the
// same tree (names, bits, sizes and bytes), which is then what the worker
// holds.
TEST_F(DriveLocalFolderTest, ToolsOnTreesWithReadOnlyFilesAndFoldersEndAsOnALocalFolder) {
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    ASSERT_EQ(shellAsTheDrivesUser("test \"$(id -u)\" -ne 0"), 0) << "not run as an ordinary user";
    const fs::path m = drive->mountPoint();
    const fs::path local = drive->folder() / "local";
    const fs::path source = drive->folder() / "source";
    const fs::path archive = drive->folder() / "source.tar";
    fs::create_directories(local);
    ASSERT_EQ(shell("cd " + shellQuoted(drive->folder()) +
                    " && mkdir -p source/shared/inner source/mine && echo a > source/shared/a &&"
                    " echo b > source/shared/inner/b && echo c > source/mine/c && echo frozen > source/mine/frozen &&"
                    " echo s > source/mine/secret && printf '#!/bin/sh\\n' > source/mine/tool.sh &&"
                    " chmod 444 source/shared/a source/shared/inner/b source/mine/frozen && chmod 600 source/mine/secret &&"
                    " chmod 755 source/mine/tool.sh && chmod 555 source/shared/inner source/shared &&"
                    " tar -C source -cf source.tar ."),
              0);
    struct Row {
        const char* label;
        const char* setUp;    // run as root in the row's folder
        const char* command;  // run as the drive's user in the row's folder
        bool allowed;         // as a local folder answers it
    };
    // $S is the source tree, $T its archive.
    const std::vector<Row> rows = {
        {"cp -a of the tree", "true", "cp -a \"$S\" t", true},
        {"cp -r of the tree", "true", "cp -r \"$S\" t", true},
        {"rsync -a of the tree, then again with nothing left to send", "true",
         "rsync -a \"$S/\" t/ && test -z \"$(rsync -ai \"$S/\" t/)\"", true},
        {"tar -x of the tree", "true", "mkdir t && tar -C t -xf \"$T\"", true},
        {"cp -a into a copy already there, whose read-only files it cannot open", "cp -a \"$S\" t",
         "cp -a \"$S/.\" t/", false},
        {"rm -r of the tree, whose read-only folders keep their files", "cp -a \"$S\" t", "rm -rf t", false},
        {"rm -r of the tree once its w bits are back", "cp -a \"$S\" t", "chmod -R u+w t && rm -r t", true},
        {"moving a read-only folder into another folder (its .. changes)", "cp -a \"$S\" t",
         "mkdir u && mv t/shared u/", false},
        {"renaming a read-only folder in its folder", "cp -a \"$S\" t", "mv t/shared t/renamed", true},
        {"sed -i of a read-only file", "cp -a \"$S\" t", "sed -i s/frozen/thawed/ t/mine/frozen", true},
        {"an editor's save: a copy written beside a read-only file and renamed over it", "cp -a \"$S\" t",
         "{ cat t/mine/frozen; echo more; } > t/mine/.frozen.swp && chmod 444 t/mine/.frozen.swp &&"
         " mv -f t/mine/.frozen.swp t/mine/frozen",
         true},
        {"a file made read-only by the open that creates it, written through it", "true",
         "(umask 222 && echo written > made) && test \"$(cat made)\" = written", true},
    };
    // The tree below a folder as root sees it: each entry's type and bits
    // and, for a file, its size and a digest of its bytes.
    const auto treeOf = [&](const fs::path& folder) {
        const auto listing = drive->folder() / "listing.txt";
        EXPECT_EQ(shell("cd " + shellQuoted(folder) +
                        " && find . -mindepth 1 \\( -type f -printf '%M %s %p\\n' -o -printf '%M %p\\n' \\) |"
                        " LC_ALL=C sort > " + shellQuoted(listing) +
                        " && find . -type f -exec md5sum {} + | LC_ALL=C sort -k 2 >> " + shellQuoted(listing)),
                  0);
        return slurp(listing);
    };
    const std::string variables = "S=" + shellQuoted(source) + " T=" + shellQuoted(archive) + " && ";
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string folderName = "tool" + std::to_string(++round);
        std::map<std::string, int> ended;
        std::map<std::string, std::string> trees;
        for (const fs::path& base : {local, m}) {
            const fs::path folder = base / folderName;
            const std::string which = base == m ? "drive" : "local";
            fs::create_directories(folder);
            const std::string in = variables + "cd " + shellQuoted(folder) + " && ";
            ASSERT_EQ(shell(in + row.setUp), 0) << which;
            ended[which] = shellAsTheDrivesUser(in + "{ " + row.command + "; } 2>/dev/null");
            EXPECT_EQ(ended[which] == 0, row.allowed) << which << ": " << ended[which];
            trees[which] = treeOf(folder);
        }
        EXPECT_EQ(ended["drive"], ended["local"]);
        EXPECT_EQ(trees["drive"], trees["local"]);
    }
    // What the drive shows reached the worker: every file and folder of the
    // rows, each file's bytes, and nothing the rows removed.
    std::set<std::string> shown;
    for (auto entry = fs::recursive_directory_iterator(m); entry != fs::recursive_directory_iterator(); ++entry) {
        const std::string path = entry->path().lexically_relative(m).string();
        if (!path.starts_with("tool")) continue;
        shown.insert(path);
        if (entry->is_regular_file()) {
            EXPECT_EQ(waitForUpload(entry->path()), "uploaded") << path;
        }
    }
    ASSERT_TRUE(settle(drive->filesystem()));
    std::set<std::string> held;
    const std::function<void(const std::string&, const std::string&)> collect = [&](const std::string& parent,
                                                                                    const std::string& prefix) {
        for (const auto& child : worker.children(parent)) {
            const std::string path = prefix + child.filename;
            if (!path.starts_with("tool")) continue;
            held.insert(path);
            if (child.isDirectory) {
                collect(child.identifier, path + "/");
            } else {
                EXPECT_EQ(worker.contents(child.identifier), std::optional<std::string>(slurp(m / path))) << path;
            }
        }
    };
    collect(root, "");
    EXPECT_EQ(held, shown);
}

// The times and permission bits a user sets, and those tar, cp -a and rsync
// -a carry, are the replica's own: shown by stat, kept across an unmount and
// a remount (a host started again), so a second rsync -a has nothing to
// send; a change made elsewhere gives the file the time it was seen.
TEST_F(DriveLocalFolderTest, TimesAndPermissionBitsAreKeptAcrossAnUnmountAndRemount) {
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path m = drive->mountPoint();
    // A tree of the user's, with its own times and modes.
    const fs::path source = drive->folder() / "source";
    fs::create_directories(source / "sub");
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"notes.txt", "notes"}, {"sub/tool.sh", "#!/bin/sh\n"}, {"sub/secret", "s"}, {"sub/closed", "c"}}) {
        ASSERT_EQ(writeFile(source / name, bytes), 0);
    }
    ASSERT_EQ(::chmod((source / "sub" / "tool.sh").c_str(), 0750), 0);
    ASSERT_EQ(::chmod((source / "sub" / "secret").c_str(), 0600), 0);
    // Closed to everyone: only root's tools can copy it. Another user's
    // cannot read it, on a local folder as here, and copy it read-only.
    ASSERT_EQ(::chmod((source / "sub" / "closed").c_str(), ::geteuid() == 0 ? 0 : 0400), 0);
    ASSERT_EQ(shell("touch -d '2001-02-03 04:05:06.5' " + shellQuoted(source / "notes.txt") + " " +
                    shellQuoted(source / "sub" / "tool.sh") + " " + shellQuoted(source / "sub" / "secret") + " " +
                    shellQuoted(source / "sub" / "closed")),
              0);
    ASSERT_EQ(shell("cp -a " + shellQuoted(source) + " " + shellQuoted(m / "copied")), 0);
    ASSERT_EQ(shell("mkdir " + shellQuoted(m / "synced") + " && rsync -a " + shellQuoted(fs::path(source.string() + "/")) + " " +
                    shellQuoted(m / "synced")),
              0);
    ASSERT_EQ(shell("tar -C " + shellQuoted(source) + " -cf " + shellQuoted(drive->folder() / "tree.tar") + " ."), 0);
    ASSERT_EQ(shell("mkdir " + shellQuoted(m / "untarred") + " && tar -C " + shellQuoted(m / "untarred") + " -xf " +
                    shellQuoted(drive->folder() / "tree.tar")),
              0);
    // And one the user sets by hand.
    ASSERT_EQ(writeFile(m / "touched.txt", "t"), 0);
    const timespec times[2] = {{1'000'000'000, 250}, {1'100'000'000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m / "touched.txt").c_str(), times, 0), 0);
    ASSERT_EQ(::chmod((m / "touched.txt").c_str(), 0640), 0);

    const std::vector<fs::path> kept = {"copied/notes.txt",   "copied/sub/tool.sh",   "copied/sub/secret",
                                        "copied/sub/closed",  "synced/notes.txt",     "synced/sub/tool.sh",
                                        "synced/sub/secret",  "synced/sub/closed",    "untarred/notes.txt",
                                        "untarred/sub/tool.sh", "untarred/sub/secret", "untarred/sub/closed",
                                        "touched.txt"};
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& path : kept) {
            SCOPED_TRACE(path.string());
            const auto here = statOf(m / path);
            const auto there = statOf(path.string() == "touched.txt" ? m / path : source / path.lexically_relative(*path.begin()));
            if (path.string() == "touched.txt") {
                EXPECT_EQ(here.st_mtim.tv_sec, 1'100'000'000);
                EXPECT_EQ(here.st_mtim.tv_nsec, 500);
                EXPECT_EQ(here.st_atim.tv_sec, 1'000'000'000);
                EXPECT_EQ(here.st_mode & 07777, 0640u);
                continue;
            }
            EXPECT_EQ(here.st_mtim.tv_sec, there.st_mtim.tv_sec) << path << " vs " << (source / path.lexically_relative(*path.begin()));
            EXPECT_EQ(here.st_mode & 07777, there.st_mode & 07777);
        }
        EXPECT_EQ(modeOf(m / "copied" / "sub"), modeOf(source / "sub"));
    };
    for (const auto& path : kept) EXPECT_EQ(waitForUpload(m / path), "uploaded") << path;
    check("as written");
    ASSERT_EQ(drive->remount(), 0) << drive->standardError();
    check("after a remount");
    // A second rsync -a finds every file as it is.
    const auto changed = drive->folder() / "changed.txt";
    ASSERT_EQ(shell("rsync -a --itemize-changes " + shellQuoted(fs::path(source.string() + "/")) + " " + shellQuoted(m / "synced") + " > " +
                    shellQuoted(changed)),
              0);
    EXPECT_EQ(slurp(changed), "");
    // Changed elsewhere: the time it was seen.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
    worker.writeFile(*worker.findPath("touched.txt"), "changed elsewhere");
    ASSERT_TRUE(drive->filesystem().signalWorkingSet().ok());
    EXPECT_TRUE(eventually([&] {
        return statOf(m / "touched.txt").st_mtim.tv_sec >= std::chrono::system_clock::to_time_t(before);
    }));
    EXPECT_EQ(slurp(m / "touched.txt"), "changed elsewhere");
    drive->unmount();
}

// The application holds the lifecycle lease while it registers the drive, so
// the host's first look at the top folder is refused: the folder is writable
// all the same once the lease is free, not read-only for the session.
TEST_F(DriveLocalFolderTest, TheTopFolderIsWritableRightAfterAStartWhileRegistrationHeldTheLease) {
    drive->worker().addFile(root, "kept.txt", "kept");
    {
        const auto registration = sync_model::FileProviderLifecycleLease::acquireExclusive(drive->controlContainer());
        EXPECT_NE(drive->mount(), 0);
    }
    const fs::path m = drive->mountPoint();
    // Made by the drive's user, whom the kernel holds to the top folder's
    // bits as it shows them before its item is answered.
    EXPECT_EQ(shellAsTheDrivesUser("mkdir " + shellQuoted(m / "made")), 0);
    EXPECT_EQ(writeFile(m / "made" / "note.txt", "note"), 0);
    EXPECT_EQ(waitForUpload(m / "made" / "note.txt"), "uploaded");
    EXPECT_TRUE(eventually([&] { return modeOf(m) == 0755; })) << std::oct << modeOf(m);
    EXPECT_EQ(namesIn(m), (std::set<std::string>{"kept.txt", "made"}));
    EXPECT_TRUE(drive->worker().findPath("made/note.txt"));
    drive->unmount();
}

// The application signals the working set each time the worker's history
// moves, so a signal can come while a folder's create is with the worker,
// which has taken it and not yet answered: the folder the user made stays
// the one they see and hold open, and what they write in it reaches the
// worker there.
TEST_F(DriveLocalFolderTest, AFolderSignalledWhileTheWorkerAnswersItsCreateStaysTheOneTheUserMade) {
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path m = drive->mountPoint();
    // As the host does for the application's signal.
    const auto signal = [&] {
        const auto signalled = drive->filesystem().signalWorkingSet();
        ASSERT_TRUE(signalled.ok()) << std::strerror(signalled.error);
        drive->fuseMount().invalidate(signalled.value);
    };

    worker.holdAnswers("content.create");
    ASSERT_EQ(errnoOf(::mkdir((m / "d").c_str(), 0755)), 0);
    ASSERT_TRUE(eventually([&] { return worker.findPath("d").has_value(); }));
    const auto made = statOf(m / "d").st_ino;
    signal();
    const int folder = ::open((m / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0) << std::strerror(errno);
    EXPECT_EQ(statOf(m / "d").st_ino, made);
    EXPECT_EQ(uploadState(m / "d"), "pending") << "the worker has not answered yet";
    worker.releaseAnswers();
    EXPECT_EQ(waitForUpload(m / "d"), "uploaded");
    const int fd = ::openat(folder, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) {
        EXPECT_EQ(::write(fd, "in d", 4), 4);
        EXPECT_EQ(::close(fd), 0);
    }
    ::close(folder);
    EXPECT_EQ(statOf(m / "d").st_ino, made);
    EXPECT_EQ(waitForUpload(m / "d" / "f"), "uploaded");
    ASSERT_TRUE(worker.findPath("d/f"));
    EXPECT_EQ(worker.contents(*worker.findPath("d/f")), "in d");

    // One renamed before the worker answers its create is not shown at its
    // first name too.
    worker.holdAnswers("content.create");
    ASSERT_EQ(errnoOf(::mkdir((m / "x").c_str(), 0755)), 0);
    ASSERT_TRUE(eventually([&] { return worker.findPath("x").has_value(); }));
    ASSERT_EQ(shell("mv " + shellQuoted(m / "x") + " " + shellQuoted(m / "y")), 0);
    signal();
    EXPECT_EQ(namesIn(m), (std::set<std::string>{"d", "y"}));
    worker.releaseAnswers();
    EXPECT_EQ(waitForUpload(m / "y"), "uploaded");
    EXPECT_EQ(namesIn(m), (std::set<std::string>{"d", "y"}));
    EXPECT_EQ(namesIn(m / "d"), (std::set<std::string>{"f"}));
    EXPECT_TRUE(worker.findPath("y"));
    EXPECT_FALSE(worker.findPath("x"));
    EXPECT_FALSE(drive->refreshRequested());
    drive->unmount();
}


// A folder made through the drive at a name another machine gave a folder
// the drive has not seen yet goes to the worker as "photos 2", with what a
// script did in it meanwhile: a file and a folder of the worker's moved in
// (the folder the second left then removed), a file made where the first
// was, a folder and a file made in it. Nothing the user removed comes back,
// nothing stays unsent, and a remount has it all where it was.
TEST_F(DriveLocalFolderTest, AFolderMadeAtANameMadeElsewhereGoesUnderTheNextFreeWithWhatAScriptDidInIt) {
    auto& worker = drive->worker();
    const auto report = worker.addFile(root, "report.txt", "old report");
    const auto album = worker.addFolder(root, "album");
    const auto a = worker.addFile(album, "a.txt", "aaa");
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path m = drive->mountPoint();
    EXPECT_EQ(namesIn(m), (std::set<std::string>{"album", "report.txt"}));
    EXPECT_EQ(namesIn(m / "album"), (std::set<std::string>{"a.txt"}));
    // Made on another machine, not yet seen here.
    const auto theirs = worker.addFolder(root, "photos");
    // The script works in the folder it made, which may be renamed "photos
    // 2" under it as soon as the worker refuses its create.
    ASSERT_EQ(shell("cd " + shellQuoted(m) + " && mkdir photos && cd photos && mv ../report.txt . && "
                    "echo new > ../report.txt && mv ../album/a.txt . && rmdir ../album && mkdir sub && "
                    "echo x > sub/x.txt"),
              0);
    EXPECT_TRUE(settle(drive->filesystem()));
    const auto sees = [&] {
        EXPECT_EQ(namesIn(m), (std::set<std::string>{"photos", "photos 2", "report.txt"}));
        EXPECT_EQ(namesIn(m / "photos 2"), (std::set<std::string>{"a.txt", "report.txt", "sub"}));
        EXPECT_EQ(slurp(m / "photos 2" / "report.txt"), "old report");
        EXPECT_EQ(slurp(m / "report.txt"), "new\n");
        for (const auto* path : {"photos 2", "photos 2/report.txt", "photos 2/a.txt", "photos 2/sub",
                                 "photos 2/sub/x.txt", "report.txt"}) {
            EXPECT_EQ(waitForUpload(m / path), "uploaded") << path;
        }
    };
    sees();
    EXPECT_EQ(worker.findPath("photos"), theirs);
    EXPECT_TRUE(worker.children(theirs).empty());
    EXPECT_EQ(worker.findPath("photos 2/report.txt"), report);
    EXPECT_EQ(worker.findPath("photos 2/a.txt"), a);
    ASSERT_TRUE(worker.findPath("photos 2/sub/x.txt"));
    EXPECT_EQ(worker.contents(*worker.findPath("photos 2/sub/x.txt")), "x\n");
    EXPECT_FALSE(worker.findPath("album"));
    ASSERT_TRUE(worker.findPath("report.txt"));
    EXPECT_EQ(worker.contents(*worker.findPath("report.txt")), "new\n");
    drive->unmount();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    sees();
    drive->unmount();
}

// A folder of the worker's that a script removed after moving an item out
// of it waits, removed, while the worker keeps that item in it (it would
// refuse to remove the folder, which would come back), and holds up nothing
// else meanwhile: the item moved into a folder the worker refused to
// create, a file made beside the removed folder is uploaded, and the item
// moved on into that same folder goes, the removal behind it; a file whose
// move out of a folder the worker refused as a conflict, then removed with
// the folder it left, goes, and so does that folder's removal. Nothing
// stays queued, and nothing the script removed comes back.
TEST_F(DriveLocalFolderTest, AFolderRemovedThatWaitsForAnItemMovedOutOfItHoldsUpNothingElse) {
    auto& worker = drive->worker();
    const auto proj = worker.addFolder(root, "proj");
    const auto old = worker.addFolder(proj, "old");
    const auto a = worker.addFile(old, "a.txt", "aaa");
    const auto docs = worker.addFolder(proj, "docs");
    const auto kept = worker.addFile(docs, "kept.txt", "kept");
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path m = drive->mountPoint();
    const auto in = [&](const std::string& script) { return shell("cd " + shellQuoted(m / "proj") + " && " + script); };

    worker.failMethod("content.create", "read_only: proj", 1);
    ASSERT_EQ(in("mkdir new && mv old/a.txt new/ && rmdir old"), 0);
    EXPECT_TRUE(settle(drive->filesystem()));
    EXPECT_EQ(uploadState(m / "proj" / "new" / "a.txt"), "failed: its folder was not created");
    EXPECT_EQ(worker.findPath("proj/old/a.txt"), a);
    ASSERT_EQ(in("echo b > b.txt"), 0);
    EXPECT_EQ(waitForUpload(m / "proj" / "b.txt"), "uploaded");
    EXPECT_TRUE(worker.findPath("proj/b.txt"));
    ASSERT_EQ(in("mv new/a.txt ."), 0);
    EXPECT_EQ(waitForUpload(m / "proj" / "a.txt"), "uploaded");
    EXPECT_TRUE(settle(drive->filesystem()));
    EXPECT_EQ(worker.findPath("proj/a.txt"), a);
    EXPECT_FALSE(worker.item(old));
    EXPECT_FALSE(fs::exists(m / "proj" / "old"));

    // Made elsewhere, not yet seen here: the file's move to that name is
    // refused as a conflict. It goes behind the file's write, whose answer
    // the worker holds, so that the script is done before it is refused.
    const auto theirs = worker.addFile(proj, "out.txt", "theirs");
    worker.holdAnswers("content.modify");
    ASSERT_EQ(in("echo more >> docs/kept.txt && mv docs/kept.txt out.txt && rmdir docs && rm out.txt"), 0);
    worker.releaseAnswers();
    EXPECT_TRUE(settle(drive->filesystem()));
    EXPECT_FALSE(worker.item(kept));
    EXPECT_FALSE(worker.item(docs));
    EXPECT_EQ(worker.findPath("proj/out.txt"), theirs);
    EXPECT_FALSE(fs::exists(m / "proj" / "docs"));
    EXPECT_EQ(drive->filesystem().queuedChanges(), 0u);
    drive->unmount();
}

// A folder made here that a script empties by moving out what it made in
// it, and then removes or renames, is gone from its name here and on the
// worker alike, its children where the script left them.
TEST_F(DriveLocalFolderTest, AFolderEmptiedByMovesOutThenRemovedOrRenamedEndsAsTheScriptLeftIt) {
    struct Case {
        const char* name;
        // Run, then the host started again once what it made has gone
        // (when there is one), then the script.
        const char* made;
        const char* script;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases{
        {"file", "", "mkdir x && touch x/f && mv x/f . && rmdir x", {"f"}},
        {"folder", "", "mkdir -p x/a && mv x/a . && rmdir x", {"a"}},
        {"deeper", "", "mkdir -p x/a && touch x/a/f && mv x/a/f . && rm -r x", {"f"}},
        {"renamed within", "", "mkdir x && touch x/f && mv x/f x/g && rm -r x", {}},
        {"folder tree", "", "mkdir -p x/a/b && mv x/a/b y && rm -r x", {"y"}},
        {"renamed instead", "", "mkdir x && touch x/f && mv x/f . && mv x y", {"f", "y"}},
        {"after a restart", "mkdir -p x/a && touch x/f", "mv x/f x/a . && rmdir x", {"a", "f"}},
    };
    auto& worker = drive->worker();
    ASSERT_EQ(drive->mount(), 0) << drive->standardError();
    const fs::path m = drive->mountPoint();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = "t" + std::to_string(n++);
        const auto in = [&](const std::string& script) { return shell("cd " + shellQuoted(m / top) + " && " + script); };
        ASSERT_EQ(shell("mkdir " + shellQuoted(m / top)), 0);
        if (*c.made != 0) {
            ASSERT_EQ(in(c.made), 0);
            EXPECT_TRUE(settle(drive->filesystem()));
            ASSERT_EQ(drive->remount(), 0) << drive->standardError();
        }
        ASSERT_EQ(in(c.script), 0);
        EXPECT_TRUE(settle(drive->filesystem()));
        std::set<std::string> expected(c.left.begin(), c.left.end());
        EXPECT_EQ(namesIn(m / top), expected);
        for (const auto& name : c.left) EXPECT_TRUE(worker.findPath(top + "/" + name)) << name;
        EXPECT_FALSE(worker.findPath(top + "/x"));
        EXPECT_EQ(drive->filesystem().queuedChanges(), 0u);
    }
    drive->unmount();
}

}  // namespace
}  // namespace orvel::file_provider::drive_local_folder_tests
