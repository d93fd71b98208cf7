#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QFileDialog>
#include <QTimer>

#include "PlatformWorkspaceQtTests/UrlReceiver.hpp"
#include "Platform/Workspace/Qt/QtDesktopWorkspace.hpp"

namespace {

using orvel::platform::workspace::QtDesktopWorkspace;
namespace fs = std::filesystem;

// One application for each test, destroyed with it.
class QtDesktopWorkspaceTest : public ::testing::Test {
protected:
    QtDesktopWorkspaceTest() : application_((::setenv("QT_QPA_PLATFORM", "offscreen", 1), argc_), argv_) {}

private:
    int argc_ = 1;
    char name_[19] = "workspace-qt-tests";
    char* argv_[2] = {name_, nullptr};
    QApplication application_;
};

// A bus connection that never connects, so reveal has no file manager.
QDBusConnection noBus() {
    return QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/workspace-tests-bus"),
                                         QStringLiteral("workspace-tests-no-bus"));
}

// Routes every address of the given schemes to a receiver for one test.
class UrlCapture {
public:
    explicit UrlCapture(std::vector<QString> schemes) : schemes_(std::move(schemes)) {
        for (const auto& scheme : schemes_) QDesktopServices::setUrlHandler(scheme, &receiver_, "receive");
    }
    ~UrlCapture() {
        for (const auto& scheme : schemes_) QDesktopServices::unsetUrlHandler(scheme);
    }
    const std::vector<std::string>& received() const { return receiver_.received; }

private:
    std::vector<QString> schemes_;
    UrlReceiver receiver_;
};

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "workspace-qt-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST_F(QtDesktopWorkspaceTest, OpenHandsValidAddressesToTheirHandler) {
    UrlCapture capture({QStringLiteral("https"), QStringLiteral("x-apple.systempreferences")});
    QtDesktopWorkspace workspace(noBus());
    struct Case {
        std::string url;
        bool opened;
    };
    const Case cases[] = {
        {"https://example.com/download?build=12", true},
        {"x-apple.systempreferences:com.apple.LoginItems-Settings.extension", true},
        {"", false},
        {"no scheme at all", false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(workspace.openURL(c.url), c.opened) << c.url;
        if (c.opened) expected.push_back(c.url);
    }
    EXPECT_EQ(capture.received(), expected);
}

TEST_F(QtDesktopWorkspaceTest, RevealWithoutAFileManagerOpensEachParentFolderOnceAndNeverTheItem) {
    struct Case {
        std::vector<fs::path> items;
        bool shown;
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {{"/home/ada/Projects/notes.md"}, true, {"file:///home/ada/Projects"}},
        {{"/home/ada/Projects/"}, true, {"file:///home/ada"}},
        {{"/home/ada/a.txt", "/home/ada/b.txt", "/srv/c"}, true, {"file:///home/ada", "file:///srv"}},
        {{"relative/item", ""}, false, {}},
        {{}, false, {}},
    };
    for (const auto& c : cases) {
        UrlCapture capture({QStringLiteral("file")});
        QtDesktopWorkspace workspace(noBus());
        EXPECT_EQ(workspace.revealItems(c.items), c.shown);
        EXPECT_EQ(capture.received(), c.opened) << (c.items.empty() ? "" : c.items.front().string());
    }
}

TEST_F(QtDesktopWorkspaceTest, TrashMovesEveryItemItCanAndReportsAMissingOne) {
    TemporaryFolder folder;
    const auto dataHome = folder.path() / "data";
    fs::create_directories(dataHome);
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);

    const auto stale = folder.path() / "Quillbank-old.app";
    fs::create_directories(stale / "Contents");
    std::ofstream(stale / "Contents" / "Info.json") << "{}";
    const auto missing = folder.path() / "gone";

    QtDesktopWorkspace workspace(noBus());
    EXPECT_FALSE(workspace.moveToTrash({missing, stale}));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(dataHome / "Trash" / "files" / "Quillbank-old.app" / "Contents" / "Info.json"));
    EXPECT_TRUE(workspace.moveToTrash({}));

    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

TEST_F(QtDesktopWorkspaceTest, ChooseDirectoryGivesTheConfirmedFolderAndNothingOnCancel) {
    TemporaryFolder folder;
    const auto project = folder.path() / "project";
    fs::create_directories(project);
    struct Case {
        bool confirm;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {{false, std::nullopt}, {true, project.string()}};
    for (const auto& c : cases) {
        std::string prompt;
        std::string title;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            prompt = dialog->labelText(QFileDialog::Accept).toStdString();
            title = dialog->windowTitle().toStdString();
            EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
            EXPECT_EQ(dialog->parentWidget(), nullptr);
            if (!c.confirm) {
                dialog->reject();
                return;
            }
            dialog->setDirectory(QString::fromStdString(folder.path().string()));
            dialog->selectFile(QStringLiteral("project"));
            static_cast<QDialog*>(dialog)->accept();
        });
        QtDesktopWorkspace workspace(noBus());
        EXPECT_EQ(workspace.chooseDirectory("Add Project", "Choose a folder to watch."), c.chosen);
        EXPECT_EQ(prompt, "Add Project");
        EXPECT_EQ(title, "Choose a folder to watch.");
    }
}

}  // namespace
