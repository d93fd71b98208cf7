#include <gtest/gtest.h>

#include <QDBusConnection>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"
#include "Platform/Workspace/Qt/QtDesktopWorkspace.hpp"
#include "Platform/Workspace/RecordingDesktopWorkspace.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace folder_trash_tests {

namespace fs = std::filesystem;
using orvel::orvel_menu_bar::DirectoryRemovalError;
using orvel::orvel_menu_bar::moveDirectoryContentsToTrash;
using orvel::platform::workspace::QtDesktopWorkspace;
using orvel::platform::workspace::RecordingDesktopWorkspace;
using TrashCase = DirectoryRemovalError::Case;

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// A temporary tree: a home folder, a Drive folder below it holding a file, a
// hidden file, a folder and a link to a file outside the Drive folder, and
// the desktop's data folder (XDG_DATA_HOME) where the user's trash lives.
class FolderTrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/folder-trash-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        drive_ = home_ / "Quillbank Drive";
        outside_ = home_ / "Documents" / "thesis.txt";
        dataHome_ = home_ / ".local" / "share";
        fs::create_directories(drive_ / "notes");
        fs::create_directories(outside_.parent_path());
        fs::create_directories(dataHome_);
        write(drive_ / "plan.txt", "the only copy");
        write(drive_ / ".hidden", "hidden too");
        write(drive_ / "notes" / "day1.md", "day one");
        write(outside_, "outside the Drive");
        fs::create_symlink(outside_, drive_ / "thesis-link");
        if (const char* previous = std::getenv("XDG_DATA_HOME")) savedDataHome_ = previous;
        ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    }
    void TearDown() override {
        if (savedDataHome_) {
            ::setenv("XDG_DATA_HOME", savedDataHome_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::set<std::string> namesIn(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }

    fs::path root_, home_, drive_, outside_, dataHome_;
    std::optional<std::string> savedDataHome_;
};

// Through the desktop's real trash: every entry, the hidden one too, ends in
// the user's trash with its trash information; the folder itself stays,
// empty; a link is moved as a link (one whose target is gone too) and the
// file it points to is untouched.
TEST_F(FolderTrashTest, EveryEntryGoesToTheUsersTrashAndALinksTargetStays) {
    orvel::test_support::offscreenApplication();
    QtDesktopWorkspace desktop(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/folder-trash-bus"),
                                                             QStringLiteral("folder-trash-tests-no-bus")));
    fs::create_symlink(home_ / "gone", drive_ / "dangling-link");
    moveDirectoryContentsToTrash(drive_.string(), home_, desktop);

    EXPECT_TRUE(fs::is_directory(drive_));
    EXPECT_TRUE(fs::is_empty(drive_));
    const fs::path files = dataHome_ / "Trash" / "files";
    const fs::path info = dataHome_ / "Trash" / "info";
    const std::set<std::string> entries = {".hidden", "dangling-link", "notes", "plan.txt", "thesis-link"};
    EXPECT_EQ(namesIn(files), entries);
    for (const auto& name : entries) {
        SCOPED_TRACE(name);
        const std::string trashInfo = readAll(info / (name + ".trashinfo"));
        EXPECT_EQ(trashInfo.rfind("[Trash Info]\n", 0), 0u) << trashInfo;
        EXPECT_NE(trashInfo.find("Path="), std::string::npos) << trashInfo;
    }
    EXPECT_EQ(readAll(files / "plan.txt"), "the only copy");
    EXPECT_EQ(readAll(files / ".hidden"), "hidden too");
    EXPECT_EQ(readAll(files / "notes" / "day1.md"), "day one");
    // A link whose target is gone goes too, as a link.
    EXPECT_TRUE(fs::is_symlink(files / "dangling-link"));
    EXPECT_NE(readAll(info / "dangling-link.trashinfo").find("Quillbank%20Drive/dangling-link\n"), std::string::npos);
    ASSERT_TRUE(fs::is_symlink(files / "thesis-link"));
    EXPECT_EQ(fs::read_symlink(files / "thesis-link"), outside_);
    EXPECT_EQ(readAll(outside_), "outside the Drive");
}

// Each entry is handed to the trash on its own, hidden ones included, and
// the first one the trash does not take stops the clearing.
TEST_F(FolderTrashTest, EntriesGoOneByOneAndTheFirstRefusalStops) {
    RecordingDesktopWorkspace desktop;
    moveDirectoryContentsToTrash(drive_.string() + "/", home_, desktop);
    std::set<std::string> asked;
    for (const auto& items : desktop.trashed()) {
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].parent_path(), drive_);
        asked.insert(items[0].filename().string());
    }
    EXPECT_EQ(asked, (std::set<std::string>{".hidden", "notes", "plan.txt", "thesis-link"}));

    RecordingDesktopWorkspace refusing;
    refusing.setTrashSucceeds(false);
    try {
        moveDirectoryContentsToTrash(drive_.string(), home_, refusing);
        ADD_FAILURE() << "a refused entry must stop the clearing";
    } catch (const DirectoryRemovalError& error) {
        EXPECT_EQ(error.errorCase(), TrashCase::trashFailed);
        ASSERT_EQ(refusing.trashed().size(), 1u);
        EXPECT_EQ(error.path(), refusing.trashed()[0][0].string());
        EXPECT_NE(std::string(error.what()).find("directory-removal-trash-failed: "), std::string::npos);
    }
    // Nothing was unlinked along the way.
    EXPECT_EQ(namesIn(drive_), (std::set<std::string>{".hidden", "notes", "plan.txt", "thesis-link"}));
}

// What is never cleared: nothing is handed to the trash.
TEST_F(FolderTrashTest, RefusesTheRootTheHomeItsAncestorsLinksAndAnotherUsersFolder) {
    fs::create_symlink(drive_, home_ / "drive-link");
    struct Case {
        const char* name;
        std::string path;
        uid_t owner;
        TrashCase refusal;
    };
    const uid_t me = ::geteuid();
    const std::vector<Case> cases = {
        {"relative", "Quillbank Drive", me, TrashCase::relativePath},
        {"root", "/", me, TrashCase::fileSystemRoot},
        {"home", home_.string(), me, TrashCase::homeFolderOrAncestor},
        {"home's parent", root_.string(), me, TrashCase::homeFolderOrAncestor},
        {"home through ..", (drive_ / "..").string(), me, TrashCase::homeFolderOrAncestor},
        {"a link to the Drive folder", (home_ / "drive-link").string(), me, TrashCase::symbolicLink},
        {"another user's folder", drive_.string(), me + 1, TrashCase::otherOwner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDesktopWorkspace desktop;
        try {
            moveDirectoryContentsToTrash(c.path, home_, desktop, c.owner);
            ADD_FAILURE() << "not refused";
        } catch (const DirectoryRemovalError& error) {
            EXPECT_EQ(error.errorCase(), c.refusal);
        }
        EXPECT_TRUE(desktop.trashed().empty());
    }
    EXPECT_EQ(DirectoryRemovalError::text(TrashCase::otherOwner), "directory-removal-other-owner");
    EXPECT_EQ(namesIn(drive_), (std::set<std::string>{".hidden", "notes", "plan.txt", "thesis-link"}));
}

}  // namespace folder_trash_tests
