/*
 * Checks the folder helpers on three kinds of ground: name and path rules that work on text alone,
 * calls that act on a real directory tree, and a question put to the desktop. The text rules run
 * through tables of inputs with their expected answers. The disk tests build a temporary tree anew
 * for each test and keep witness files beside the target folder, to show what a call left alone.
 * Small process limits and a bind mount would affect the whole test process, so child processes
 * registered by role name set them up. A child reports its result as an exit code, and the parent
 * then inspects the tree both can see.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"
#include "Platform/Workspace/RecordingDesktopWorkspace.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace {

namespace fs = std::filesystem;
using orvel::orvel_menu_bar::DirectoryRemovalError;
using orvel::test_support::ForkedChild;
using RemovalCase = DirectoryRemovalError::Case;

// Exit codes of the child processes below.
constexpr int childEmptied = 0;
constexpr int childOutOfDescriptors = 1;
constexpr int childOtherFileSystem = 2;
constexpr int childOtherError = 3;
// This code and the next one mean that the machine could not set up the case at all. The parent
// answers them with a skip, so they must stay distinct from the removal outcomes above.
constexpr int childCannotMount = 77;
constexpr int childTooFewDescriptors = 78;

// Turns the result of one removal into an exit code, the one thing a child hands back to its test.
// The typed error is the only exception caught here; a failure that is neither EMFILE nor another
// file system becomes childOtherError and fails the parent's comparison.
int removalOutcome(const std::string& folder, const std::string& home) {
    try {
        orvel::orvel_menu_bar::removeDirectoryContents(folder, home);
        return childEmptied;
    } catch (const DirectoryRemovalError& error) {
        // EMFILE is the limit of this one process. Running out of descriptors across the whole
        // system gives ENFILE, which is not what the small limit is meant to provoke.
        if (error.errorCase() == RemovalCase::fileSystemFailure && error.code() == EMFILE) {
            return childOutOfDescriptors;
        }
        if (error.errorCase() == RemovalCase::otherFileSystem) return childOtherFileSystem;
    }
    return childOtherError;
}

// Empties arguments[0] (home arguments[1]) with a small limit: "stack" keeps
// the main stack to 512 KiB, "descriptors" allows 64 descriptors.
const ForkedChild::RegisterRole removalWithLimits(
    "folder-helpers-removal-with-limits", [](const ForkedChild::Channel&, const std::vector<std::string>& args) {
        rlimit limit{};
        if (args.at(2) == "stack") {
            // One descriptor per level of the deep tree.
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return childOtherError;
            // The deep tree has 4000 levels, so 4200 leaves about 200 descriptors for whatever
            // else the process holds open. Below that the removal would fail for a reason the
            // stack case does not test.
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4200) return childTooFewDescriptors;
            // A process may raise its soft limit up to the hard one without privileges. A hard
            // limit of 5000 gives a soft limit of 5000, and an unlimited one gives 8192.
            limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 8192 : limit.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return childOtherError;
        }
        const int resource = args.at(2) == "stack" ? RLIMIT_STACK : RLIMIT_NOFILE;
        // The struct may still hold the descriptor limits from above. Reading it again gives the
        // hard limit of the resource about to be changed, so that only the soft limit differs when
        // it is written back.
        if (::getrlimit(resource, &limit) != 0) return childOtherError;
        // Linux checks the soft stack limit as the main stack grows, so lowering it in a running
        // process takes effect. 512 KiB over 4000 levels is about 131 bytes a level, too little
        // for a removal that calls itself once per folder.
        limit.rlim_cur = args.at(2) == "stack" ? 512 * 1024 : 64;
        if (::setrlimit(resource, &limit) != 0) return childOtherError;
        return removalOutcome(args.at(0), args.at(1));
    });

// Bind-mounts arguments[1] on arguments[0]/bound in a mount namespace of its
// own (gone with the process), then empties arguments[0] (home arguments[2]).
const ForkedChild::RegisterRole removalOverBindMount(
    "folder-helpers-removal-over-bind-mount", [](const ForkedChild::Channel&, const std::vector<std::string>& args) {
        if (::unshare(CLONE_NEWNS) != 0) return childCannotMount;
        // A new mount namespace starts as a copy whose mounts may still pass changes on to the
        // original. Making them all private has to come before the bind mount, or that mount could
        // also appear outside the child.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return childCannotMount;
        const std::string bound = args.at(0) + "/bound";
        // The mount point must already exist as a folder; the test creates it before it starts the
        // child.
        if (::mount(args.at(1).c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) return childCannotMount;
        return removalOutcome(args.at(0), args.at(2));
    });

// A chain of `depth` folders named "d" below `top`, made level by level
// through descriptors (the full path would be far too long for one call).
void makeChain(const fs::path& top, std::size_t depth) {
    int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed ASSERT returns from the enclosing function, which is why this helper returns void.
    ASSERT_GE(folder, 0);
    for (std::size_t level = 0; level < depth; ++level) {
        // Each call names just one level relative to the open folder. Written out, 4000 levels of
        // "/d" take 8000 bytes, beyond the 4096 that Linux accepts in one path.
        ASSERT_EQ(::mkdirat(folder, "d", 0700), 0) << level;
        const int child = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        // The parent folder is closed before this check, so at most two descriptors are open at
        // any time, however deep the chain gets.
        ASSERT_GE(child, 0) << level;
        folder = child;
    }
    ::close(folder);
}

// Gives each test its own temporary folder with an existing home two levels down, so that the home
// has ancestors inside the tree and refusals to empty them can be tried on real folders.
class FolderHelpersTree : public ::testing::Test {
protected:
    FolderHelpersTree() {
        std::string pattern = (fs::temp_directory_path() / "folder-helpers-XXXXXX").string();
        // mkdtemp replaces the X characters in place and returns the same buffer, so the pattern
        // has to be a writable string.
        root_ = ::mkdtemp(pattern.data());
        home_ = root_ / "home" / "ada";
        fs::create_directories(home_);
    }
    ~FolderHelpersTree() override {
        // The overloads that take an error code do not throw for file system errors, which matters
        // in a destructor: an exception leaving it would end the test program.
        std::error_code ignored;
        // Adds the owner's rights without taking others away, since entries cannot be removed from
        // a folder its owner may not write to or search.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }

    static void write(const fs::path& file, const std::string& text = "x") {
        // Makes missing parent folders first, so a test can name a deep file and get the whole
        // branch with it.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    // Every path below `folder`, relative to it, sorted.
    static std::vector<std::string> contents(const fs::path& folder) {
        std::vector<std::string> found;
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            found.push_back(fs::relative(it->path(), folder).string());
        }
        // Directory order is unspecified, so sorting is what lets tests compare with a fixed list.
        // A folder comes before what it holds: "bob", then "bob/notes.txt".
        std::sort(found.begin(), found.end());
        return found;
    }

    // Returns the case of the error a removal is expected to throw. If it throws none, the failure
    // is recorded and fileSystemFailure is returned just to have a value; the table that uses this
    // helper expects other cases, so the fallback cannot pass for a right answer.
    static RemovalCase removalCase(const std::string& path, const fs::path& home) {
        try {
            orvel::orvel_menu_bar::removeDirectoryContents(path, home);
        } catch (const DirectoryRemovalError& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "no error for " << path;
        return RemovalCase::fileSystemFailure;
    }

    fs::path root_;
    fs::path home_;
};

TEST(FolderHelpers, DriveFolderNamesMatchByLowerCasedNameAndTheFirstInOrderWins) {
    struct Case {
        std::string name;
        bool matches;
    };
    // In these names the word counts when hyphens or the ends of the name border it:
    // "x-quillbank-y" matches, "myquillbank" and "Quillbank_Drive" do not. The Kelvin sign row
    // needs Unicode lower-casing, as a byte-wise conversion would leave its three UTF-8 bytes
    // unchanged.
    const Case cases[] = {
        {"Quillbank-Drive", true}, {"QUILLBANK", true},     {"Other-Quillbank", true},
        {"quillbank", true},       {"x-quillbank-y", true}, {"QUILLBAN\u212A", true},  // Kelvin sign lower-cases to k
        {"quillbankdrive", false}, {"myquillbank", false},  {"Quillbank_Drive", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(orvel::orvel_menu_bar::isDriveFolderName(c.name), c.matches) << c.name;

    struct Listing {
        std::vector<std::string> names;
        std::optional<std::string> first;
    };
    // The order given decides, not the closeness of the match: "Other-Quillbank" wins over the
    // exact "Quillbank" after it. Names that start with a dot are passed over even when the rest
    // would match.
    const Listing listings[] = {
        {{"Dropbox", "Quillbank-A", "Quillbank-B"}, "Quillbank-A"},
        {{"Other-Quillbank", "Quillbank"}, "Other-Quillbank"},
        {{".quillbank", ".Quillbank-Drive", "GoogleDrive"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& l : listings) EXPECT_EQ(orvel::orvel_menu_bar::firstDriveFolderName(l.names), l.first);
}

// The drive's entry is a mount point whose host may hang: the search must
// go by the names alone, so entries that cannot be looked at still match.
TEST_F(FolderHelpersTree, DriveFolderIsFoundByNameWithoutLookingAtTheEntry) {
    const auto storage = home_ / "Library" / "CloudStorage";
    EXPECT_EQ(orvel::orvel_menu_bar::driveMountFolderURL(home_), std::nullopt) << "no CloudStorage folder";

    fs::create_directories(storage / "Dropbox");
    fs::create_directories(storage / ".quillbank");
    write(storage / "quillbankdrive");
    EXPECT_EQ(orvel::orvel_menu_bar::driveMountFolderURL(home_), std::nullopt) << "hidden and near misses";

    struct Case {
        std::string name;
        void (*make)(const fs::path&);
    };
    // Three of these entries go wrong for code that looks at them: the first link has no target,
    // opening the FIFO for reading waits for a writer, and the link to itself fails with a loop
    // error. The plain folder is the ordinary case.
    const Case cases[] = {
        {"Quillbank-Drive", [](const fs::path& p) { fs::create_symlink("/nonexistent/drive-host", p); }},
        {"QUILLBANK", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"Other-Quillbank", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},  // a loop
        {"quillbank", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        const auto entry = storage / c.name;
        c.make(entry);
        EXPECT_EQ(orvel::orvel_menu_bar::driveMountFolderURL(home_), entry);
        // Removes a link itself, not its target, and leaves no match behind, so the next round
        // again has exactly one entry to find.
        fs::remove(entry);
    }

    // Two matching entries: the first the listing gives wins.
    fs::create_directory(storage / "Quillbank-Old");
    fs::create_directory(storage / "Quillbank-New");
    // The order of creation does not settle the order of a listing, so the expected winner is read
    // from the folder itself. This relies on an unchanged folder being listed in the same order
    // twice.
    std::optional<fs::path> first;
    {
        DIR* listing = ::opendir(storage.c_str());
        ASSERT_NE(listing, nullptr);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            // The prefix is enough to pick the candidates here, because the other entries still
            // present are "Dropbox", ".quillbank" and "quillbankdrive".
            if (!first && name.rfind("Quillbank-", 0) == 0) first = storage / name;
        }
        ::closedir(listing);
    }
    EXPECT_EQ(orvel::orvel_menu_bar::driveMountFolderURL(home_), first);

    // An unknown or relative home never looks in the working folder, even
    // where that folder holds a drive-like entry.
    const fs::path before = fs::current_path();
    // From here a relative lookup of Library/CloudStorage would succeed and find the two folders
    // made above, so an empty or "." home taken as the working folder would show up as a result.
    fs::current_path(home_);
    EXPECT_EQ(orvel::orvel_menu_bar::driveMountFolderURL(""), std::nullopt);
    EXPECT_EQ(orvel::orvel_menu_bar::driveMountFolderURL("."), std::nullopt);
    // The working folder belongs to the whole process and this one is about to be deleted with the
    // tree, so it is put back before the test ends.
    fs::current_path(before);
}

TEST(FolderHelpers, RemovalRefusesRelativeRootAndHomePathsByText) {
    struct Case {
        std::string path;
        std::string home;
        std::optional<RemovalCase> refusal;
    };
    // The order of the checks shows in the rows: "/tmp/../." with no home is refused as the root,
    // so the root is judged before the home. "/home/adam" passes because whole components are
    // compared, not leading characters. The 20 characters of the row with a NUL end in the NUL and
    // a slash; read as a C string it would shrink to "/home/ada/Projects", so it is refused.
    const Case cases[] = {
        {"", "/home/ada", RemovalCase::relativePath},
        {"Projects/site", "/home/ada", RemovalCase::relativePath},
        {"./", "/home/ada", RemovalCase::relativePath},
        {std::string("/home/ada/Projects\0/x", 20), "/home/ada", RemovalCase::relativePath},
        {"/", "/home/ada", RemovalCase::fileSystemRoot},
        {"//", "/home/ada", RemovalCase::fileSystemRoot},
        {"/..", "/home/ada", RemovalCase::fileSystemRoot},
        {"/tmp/../.", "", RemovalCase::fileSystemRoot},
        {"/home/ada", "/home/ada", RemovalCase::homeFolderOrAncestor},
        {"/home/ada/", "/home/ada/", RemovalCase::homeFolderOrAncestor},
        {"/home", "/home/ada", RemovalCase::homeFolderOrAncestor},
        {"/home/ada/Projects/..", "/home/ada", RemovalCase::homeFolderOrAncestor},
        {"/home/./ada", "//home/ada", RemovalCase::homeFolderOrAncestor},
        {"/home/ada/Projects", "/home/ada", std::nullopt},
        {"/home/adam", "/home/ada", std::nullopt},
        {"/home/ada/../bob", "/home/ada", std::nullopt},
        // Without an absolute home nothing is known to be safe to empty.
        {"/home", "", RemovalCase::homeFolderUnknown},
        {"/home", "relative/home", RemovalCase::homeFolderUnknown},
        {"/srv/project", "~", RemovalCase::homeFolderUnknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::orvel_menu_bar::removalRefusal(c.path, c.home), c.refusal) << c.path << " home " << c.home;
    }
}

TEST_F(FolderHelpersTree, RemovalEmptiesTheFolderWithHiddenEntriesAndKeepsIt) {
    const auto project = home_ / "Projects" / "site";
    fs::create_directories(project);
    orvel::orvel_menu_bar::removeDirectoryContents(project.string(), home_);
    EXPECT_TRUE(fs::is_directory(project)) << "an empty folder stays as it is";

    write(project / ".git" / "HEAD", "ref: refs/heads/main");
    write(project / ".hidden");
    write(project / "src" / "deep" / "main.cpp");
    // A pipe has to be unlinked without being opened, because opening it for reading would block
    // until a writer came.
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
    // A trailing slash on a real folder is accepted, unlike a trailing "/.", which another test
    // expects to be refused.
    orvel::orvel_menu_bar::removeDirectoryContents(project.string() + "/", home_);
    EXPECT_TRUE(fs::is_directory(project));
    EXPECT_TRUE(contents(project).empty());
}

TEST_F(FolderHelpersTree, RemovalRemovesLinksAsLinksAndNeverWhatTheyPointAt) {
    const auto project = root_ / "project";
    const auto outside = root_ / "outside";
    write(outside / "keep.txt", "precious");
    fs::create_directories(project);
    // Following this link would delete keep.txt, which lies outside the project; the last check
    // looks for exactly that file.
    fs::create_directory_symlink(outside, project / "folder-link");
    fs::create_symlink(outside / "keep.txt", project / "file-link");
    orvel::orvel_menu_bar::removeDirectoryContents(project.string(), home_);
    EXPECT_TRUE(contents(project).empty());
    EXPECT_EQ(contents(outside), std::vector<std::string>{"keep.txt"});
}

TEST_F(FolderHelpersTree, RemovalRefusesBeforeTouchingAnything) {
    write(home_ / "notes.txt");
    const auto outside = root_ / "outside";
    write(outside / "keep.txt");
    fs::create_directory_symlink(outside, root_ / "project-link");
    // Through this link "homes/ada" is the home folder under a path that does not match it as
    // text, so the refusal has to come from comparing the folders themselves.
    fs::create_directory_symlink(root_ / "home", root_ / "homes");
    fs::create_directory_symlink(home_, root_ / "ada-link");

    struct Case {
        std::string path;
        RemovalCase refusal;
        // Stays 0 for refusals by rule; the two fileSystemFailure rows expect the errno of the
        // failed call.
        int code = 0;
    };
    // Slashes after a link make the system follow it, so "project-link//" must still be recognised
    // as a link. "Projects" is not created in this test, so the row with "Projects/.." can be
    // refused by its text alone. "ada-link/." is reported as the home and not as a dot component,
    // which fixes which reason wins when both apply.
    const Case cases[] = {
        {"relative/project", RemovalCase::relativePath},
        {(root_ / "project-link").string(), RemovalCase::symbolicLink},
        {(root_ / "project-link").string() + "//", RemovalCase::symbolicLink},
        {home_.string(), RemovalCase::homeFolderOrAncestor},
        {(home_ / "Projects" / "..").string(), RemovalCase::homeFolderOrAncestor},
        // The home folder and its parent reached through links higher up.
        {(root_ / "homes" / "ada").string(), RemovalCase::homeFolderOrAncestor},
        {(root_ / "ada-link" / ".").string(), RemovalCase::homeFolderOrAncestor},
        {root_.string(), RemovalCase::homeFolderOrAncestor},
        {(root_ / "missing").string(), RemovalCase::fileSystemFailure, ENOENT},
        {(outside / "keep.txt").string(), RemovalCase::fileSystemFailure, ENOTDIR},
    };
    for (const auto& c : cases) {
        try {
            orvel::orvel_menu_bar::removeDirectoryContents(c.path, home_);
            ADD_FAILURE() << "emptied " << c.path;
        } catch (const DirectoryRemovalError& error) {
            EXPECT_EQ(error.errorCase(), c.refusal) << c.path;
            EXPECT_EQ(error.code(), c.code) << c.path;
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the message begins with the text of its case.
            EXPECT_EQ(std::string(error.what()).rfind(DirectoryRemovalError::text(c.refusal), 0), 0u) << error.what();
        }
    }
    EXPECT_EQ(contents(home_), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(contents(outside), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(DirectoryRemovalError::text(RemovalCase::otherFileSystem), "directory-removal-other-file-system");
}

// A file system mounted inside the folder is left whole, and the removal
// stops there: what came before it in the listing is gone, what follows stays.
TEST_F(FolderHelpersTree, RemovalStopsAtAnotherFileSystemAndLeavesTheRestInPlace) {
    const auto project = root_ / "project";
    // Several folders make it likely that some are listed before the mount point and some after
    // it, though the checks below hold for any order.
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) write(project / name / "file");
    const auto mountPoint = project / "mounted";
    fs::create_directories(mountPoint);
    if (::mount("none", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN (errno " << errno << ")";
    }
    // Unmounts when the test returns, on a failed ASSERT as well, and before the fixture deletes
    // the tree. MNT_DETACH takes the mount out of the tree at once even if something still uses
    // it.
    struct Unmount {
        fs::path point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    write(mountPoint / "other-file-system.txt");

    // The order is recorded after mounting and before the removal, since afterwards the entries
    // already removed could no longer be placed.
    std::vector<std::string> order;
    {
        DIR* listing = ::opendir(project.c_str());
        ASSERT_NE(listing, nullptr);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") order.push_back(name);
        }
        ::closedir(listing);
    }
    try {
        orvel::orvel_menu_bar::removeDirectoryContents(project.string(), home_);
        ADD_FAILURE() << "crossed into the mounted file system";
    } catch (const DirectoryRemovalError& error) {
        EXPECT_EQ(error.errorCase(), RemovalCase::otherFileSystem);
        EXPECT_EQ(error.path(), mountPoint.string());
    }
    EXPECT_TRUE(fs::exists(mountPoint / "other-file-system.txt"));
    bool reached = false;
    for (const auto& name : order) {
        if (name == "mounted") {
            reached = true;
            continue;
        }
        // Up to the mount point an entry must be gone, after it an entry must still exist. For a
        // listing of c, mounted, a, the flag is false at c and true at a, so c must be missing and
        // a present.
        EXPECT_EQ(fs::exists(project / name), reached) << name;
    }
}

TEST(FolderHelpers, RevealablePathsAreAbsoluteWithoutDotComponents) {
    struct Case {
        std::string path;
        bool accepted;
    };
    // Only whole components count as dots, so ".config" and "..x" are accepted. The 14 characters
    // of the last row are "/home/ada", a NUL and "/etc"; a C string would end after "/home/ada"
    // and hide the rest.
    const Case cases[] = {
        {"/home/ada/Projects/site", true},
        {"/home/ada/Projects/site/", true},
        {"/home/ada/.config/..x", true},
        {"/", true},
        {"", false},
        {"home/ada", false},
        {"~/Projects", false},
        {"/home/ada/../bob", false},
        {"/home/ada/./site", false},
        {"/home/ada/..", false},
        {"/.", false},
        {std::string("/home/ada\0/etc", 14), false},
    };
    for (const auto& c : cases) {
        const auto path = orvel::orvel_menu_bar::revealablePath(c.path);
        EXPECT_EQ(path.has_value(), c.accepted) << c.path;
        if (path) {
            // The accepted path comes back as it was given, including a trailing slash; nothing is
            // normalised.
            EXPECT_EQ(path->string(), c.path);
        }
    }
}

// Names from the drive's listing are written by other machines: a path is
// joined onto the drive folder only when every name in it is an ordinary one
// and the result stays below the folder.
TEST(FolderHelpers, DriveItemPathsStayInsideTheDriveFolder) {
    const std::string drive = "/home/ada/Library/CloudStorage/Quillbank";
    struct Case {
        std::string folder;
        std::string path;
        std::optional<std::string> item;
    };
    // A ".." is refused even where the result would stay inside, as in "docs/../a.txt", and so are
    // the empty names in "docs//a.txt" and "docs/". An absolute item needs its own refusal,
    // because joining one with std::filesystem replaces the folder instead of extending it.
    const std::vector<Case> cases = {
        {drive, "a.txt", drive + "/a.txt"},
        {drive, "docs/a b/..x/.hidden", drive + "/docs/a b/..x/.hidden"},
        {drive, "...", drive + "/..."},
        {drive + "/", "a.txt", drive + "/a.txt"},
        {drive, "", std::nullopt},
        {drive, "..", std::nullopt},
        {drive, ".", std::nullopt},
        {drive, "../../.ssh/id_ed25519", std::nullopt},
        {drive, "docs/../../x", std::nullopt},
        {drive, "docs/../a.txt", std::nullopt},
        {drive, "./a.txt", std::nullopt},
        {drive, "docs/.", std::nullopt},
        {drive, "/etc/passwd", std::nullopt},
        {drive, "docs//a.txt", std::nullopt},
        {drive, "docs/", std::nullopt},
        {drive, std::string("a\0b", 3), std::nullopt},
        {"Library/CloudStorage/Quillbank", "a.txt", std::nullopt},
        {"", "a.txt", std::nullopt},
        // A folder named with "..": what is joined must still be below it
        // once both are normalised.
        {"/home/ada/drive/..", "a.txt", "/home/ada/drive/../a.txt"},
        {"/", "etc/passwd", "/etc/passwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " + " + c.path);
        const auto item = orvel::orvel_menu_bar::driveItemPath(c.folder, c.path);
        // Stops this test on a mismatch, so the expected value below is read only when there is
        // one.
        ASSERT_EQ(item.has_value(), c.item.has_value());
        if (item) {
            // Compares the stored text, because path equality goes by components and would take
            // "a//b" and "a/b" as the same. That is how the row whose folder ends in a slash shows
            // that no second one is added.
            EXPECT_EQ(item->native(), *c.item);
        }
    }
}

TEST(FolderHelpers, ChooseDirectoryAsksTheDesktopOnceAndPassesItsAnswerOn) {
    orvel::platform::workspace::RecordingDesktopWorkspace workspace;
    // No folder has been set yet, so the recording desktop has no choice to give and the helper
    // must return that as nullopt.
    EXPECT_EQ(orvel::orvel_menu_bar::chooseDirectory(workspace, "Encrypt", "Choose the folder to encrypt."),
              std::nullopt);
    workspace.setChosenFolder("/home/ada/Projects/site");
    EXPECT_EQ(orvel::orvel_menu_bar::chooseDirectory(workspace, "Add", "Choose a project folder."),
              "/home/ada/Projects/site");
    using Request = orvel::platform::workspace::RecordingDesktopWorkspace::FolderRequest;
    // Two calls leave exactly two requests, in order and with title and message unchanged; the
    // first call, which got no folder, was not asked again.
    EXPECT_EQ(workspace.folderRequests(), (std::vector<Request>{{"Encrypt", "Choose the folder to encrypt."},
                                                                 {"Add", "Choose a project folder."}}));
}

TEST_F(FolderHelpersTree, RemovalRefusesWhatCouldReachAFolderItMustKeep) {
    const auto outside = root_ / "outside";
    write(outside / "keep.txt", "precious");
    fs::create_directories(outside / "sub");
    fs::create_directory_symlink(outside, root_ / "link");
    const auto project = root_ / "project";
    write(project / "file");
    // A home folder that is itself a link into another tree.
    write(root_ / "data" / "bob" / "notes.txt");
    fs::create_directories(root_ / "homes");
    // A relative link target is resolved from the folder that holds the link: "../data/bob" in
    // "homes" leads to "data/bob" beside it.
    fs::create_directory_symlink("../data/bob", root_ / "homes" / "bob");
    const auto linkedHome = root_ / "homes" / "bob";

    struct Case {
        std::string path;
        fs::path home;
        RemovalCase refusal;
    };
    // A linked home has two sets of ancestors, "homes" by its path and "data" by its real place,
    // and both are refused. The dot rows include "project/.", where no link is involved, so the
    // refusal does not depend on finding one.
    const Case cases[] = {
        // "." or ".." would reach the folder through the link.
        {(root_ / "link").string() + "/.", home_, RemovalCase::dotComponent},
        {(root_ / "link").string() + "/./", home_, RemovalCase::dotComponent},
        {(root_ / "link" / "sub").string() + "/..", home_, RemovalCase::dotComponent},
        {project.string() + "/.", home_, RemovalCase::dotComponent},
        {(project / "..").string() + "/project", home_, RemovalCase::dotComponent},
        // No absolute home: nothing is emptied.
        {project.string(), "", RemovalCase::homeFolderUnknown},
        {project.string(), "relative/home", RemovalCase::homeFolderUnknown},
        // The real folders of a linked home and above it.
        {(root_ / "data").string(), linkedHome, RemovalCase::homeFolderOrAncestor},
        {(root_ / "data" / "bob").string(), linkedHome, RemovalCase::homeFolderOrAncestor},
        {(root_ / "homes").string(), linkedHome, RemovalCase::homeFolderOrAncestor},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(removalCase(c.path, c.home), c.refusal) << c.path << " home " << c.home;
    }
    EXPECT_EQ(contents(outside), (std::vector<std::string>{"keep.txt", "sub"}));
    EXPECT_EQ(contents(project), std::vector<std::string>{"file"});
    EXPECT_EQ(contents(root_ / "data"), (std::vector<std::string>{"bob", "bob/notes.txt"}));
    EXPECT_EQ(DirectoryRemovalError::text(RemovalCase::dotComponent), "directory-removal-dot-component");
    EXPECT_EQ(DirectoryRemovalError::text(RemovalCase::homeFolderUnknown), "directory-removal-home-folder-unknown");
}

// A bind mount shows the same file system again: the device alone does not
// tell it, the mount does. Another mount's files are never reached.
TEST_F(FolderHelpersTree, RemovalStopsAtABindMountOfTheSameFileSystem) {
    const auto project = root_ / "project";
    fs::create_directories(project / "bound");
    write(root_ / "elsewhere" / "keep.txt", "precious");
    // The arguments are read by position in the role: the folder to empty, the folder to mount,
    // the home.
    ForkedChild child("folder-helpers-removal-over-bind-mount",
                      {project.string(), (root_ / "elsewhere").string(), home_.string()});
    const int outcome = child.wait();
    if (outcome == childCannotMount) {
        GTEST_SKIP() << "a bind mount in a private mount namespace needs CAP_SYS_ADMIN";
    }
    EXPECT_EQ(outcome, childOtherFileSystem);
    // The child's mount does not exist in this process, so the mounted folder is checked at its
    // own path. A bind mount shows the same files, so anything deleted through it would be missing
    // here.
    EXPECT_EQ(contents(root_ / "elsewhere"), std::vector<std::string>{"keep.txt"});
}

// Depth costs no call stack: a deep tree goes with a small main stack, and
// running out of descriptors ends in a typed error with the tree in place.
TEST_F(FolderHelpersTree, RemovalOfDeepTreesNeedsNoDeepStackAndStopsCleanlyWithoutDescriptors) {
    struct Case {
        const char* limit;
        std::size_t depth;
        int outcome;
    };
    // With one descriptor per level, a limit of 64 is used up well before the 200th folder, while
    // the 4000 levels of the other case fit under the raised limit and strain the stack alone.
    const Case cases[] = {
        {"stack", 4000, childEmptied},
        {"descriptors", 200, childOutOfDescriptors},
    };
    for (const auto& c : cases) {
        const auto project = root_ / (std::string("project-") + c.limit);
        fs::create_directories(project);
        write(project / "first.txt");
        makeChain(project, c.depth);
        // Runs in a child because lowering the limits here would hold for every later test in this
        // process.
        ForkedChild child("folder-helpers-removal-with-limits", {project.string(), home_.string(), c.limit});
        const int outcome = child.wait();
        if (outcome == childTooFewDescriptors) GTEST_SKIP() << "the descriptor limit is below the tree's depth";
        EXPECT_EQ(outcome, c.outcome) << c.limit;
        if (c.outcome == childEmptied) {
            EXPECT_TRUE(contents(project).empty()) << c.limit;
        } else {
            // Only the top of the chain is checked. Whether first.txt is gone depends on its place
            // in the listing, so nothing is expected of it.
            EXPECT_TRUE(fs::is_directory(project / "d" / "d" / "d")) << "the chain stays: " << c.limit;
        }
    }
}

}  // namespace
