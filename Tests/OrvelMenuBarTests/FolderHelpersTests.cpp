#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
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

namespace {

namespace fs = std::filesystem;
using orvel::orvel_menu_bar::DirectoryRemovalError;
using RemovalCase = DirectoryRemovalError::Case;

class FolderHelpersTree : public ::testing::Test {
protected:
    FolderHelpersTree() {
        std::string pattern = (fs::temp_directory_path() / "folder-helpers-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        home_ = root_ / "home" / "ada";
        fs::create_directories(home_);
    }
    ~FolderHelpersTree() override {
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }

    static void write(const fs::path& file, const std::string& text = "x") {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    // Every path below `folder`, relative to it, sorted.
    static std::vector<std::string> contents(const fs::path& folder) {
        std::vector<std::string> found;
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            found.push_back(fs::relative(it->path(), folder).string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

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
        fs::remove(entry);
    }

    // Two matching entries: the first the listing gives wins.
    fs::create_directory(storage / "Quillbank-Old");
    fs::create_directory(storage / "Quillbank-New");
    std::optional<fs::path> first;
    {
        DIR* listing = ::opendir(storage.c_str());
        ASSERT_NE(listing, nullptr);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (!first && name.rfind("Quillbank-", 0) == 0) first = storage / name;
        }
        ::closedir(listing);
    }
    EXPECT_EQ(orvel::orvel_menu_bar::driveMountFolderURL(home_), first);
}

TEST(FolderHelpers, RemovalRefusesRelativeRootAndHomePathsByText) {
    struct Case {
        std::string path;
        std::string home;
        std::optional<RemovalCase> refusal;
    };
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
        {"/home", "", std::nullopt},
        {"/home", "relative/home", std::nullopt},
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
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
    orvel::orvel_menu_bar::removeDirectoryContents(project.string() + "/", home_);
    EXPECT_TRUE(fs::is_directory(project));
    EXPECT_TRUE(contents(project).empty());
}

TEST_F(FolderHelpersTree, RemovalRemovesLinksAsLinksAndNeverWhatTheyPointAt) {
    const auto project = root_ / "project";
    const auto outside = root_ / "outside";
    write(outside / "keep.txt", "precious");
    fs::create_directories(project);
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
    fs::create_directory_symlink(root_ / "home", root_ / "homes");
    fs::create_directory_symlink(home_, root_ / "ada-link");

    struct Case {
        std::string path;
        RemovalCase refusal;
        int code = 0;
    };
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
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) write(project / name / "file");
    const auto mountPoint = project / "mounted";
    fs::create_directories(mountPoint);
    if (::mount("none", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN (errno " << errno << ")";
    }
    struct Unmount {
        fs::path point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    write(mountPoint / "other-file-system.txt");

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
        EXPECT_EQ(fs::exists(project / name), reached) << name;
    }
}

TEST(FolderHelpers, RevealablePathsAreAbsoluteWithoutDotComponents) {
    struct Case {
        std::string path;
        bool accepted;
    };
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
            EXPECT_EQ(path->string(), c.path);
        }
    }
}

TEST(FolderHelpers, ChooseDirectoryAsksTheDesktopOnceAndPassesItsAnswerOn) {
    orvel::platform::workspace::RecordingDesktopWorkspace workspace;
    EXPECT_EQ(orvel::orvel_menu_bar::chooseDirectory(workspace, "Encrypt", "Choose the folder to encrypt."),
              std::nullopt);
    workspace.setChosenFolder("/home/ada/Projects/site");
    EXPECT_EQ(orvel::orvel_menu_bar::chooseDirectory(workspace, "Add", "Choose a project folder."),
              "/home/ada/Projects/site");
    using Request = orvel::platform::workspace::RecordingDesktopWorkspace::FolderRequest;
    EXPECT_EQ(workspace.folderRequests(), (std::vector<Request>{{"Encrypt", "Choose the folder to encrypt."},
                                                                 {"Add", "Choose a project folder."}}));
}

}  // namespace
