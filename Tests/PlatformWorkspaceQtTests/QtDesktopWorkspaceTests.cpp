/*
 * Runs the Qt workspace against replacements for the desktop: handlers that record addresses, a
 * bus address that cannot be reached, or a private dbus-daemon with a fake file manager or portal
 * on it. The fixture supplies an offscreen QApplication, and the event loop that dialogs and bus
 * replies need comes with it. Tests of dialogs queue a zero timer before the blocking call, since
 * only code run inside the dialog's own loop can answer it. Tests on the bus pump events until the
 * expected record arrives or ten seconds pass. URL handlers and connection names are shared by the
 * whole process, so each round undoes its own before the next begins.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QProcess>
#include <QDesktopServices>
#include <QFileDialog>
#include <QImage>
#include <QMenu>
#include <QThread>
#include <QTimer>

#include "PlatformWorkspaceQtTests/UrlReceiver.hpp"
#include "Platform/Workspace/Qt/QtDesktopWorkspace.hpp"
#include "Platform/Workspace/RecordingDesktopWorkspace.hpp"

namespace {

using orvel::platform::workspace::QtDesktopWorkspace;
namespace fs = std::filesystem;

// One application for each test, destroyed with it.
class QtDesktopWorkspaceTest : public ::testing::Test {
protected:
    // The comma expression sets the variable while application_'s arguments are evaluated, so
    // QApplication finds it when it picks its platform plugin. A call in the constructor's body
    // would come too late, because members are built first. The expression yields argc_ itself,
    // which QApplication takes by reference.
    QtDesktopWorkspaceTest() : application_((::setenv("QT_QPA_PLATFORM", "offscreen", 1), argc_), argv_) {}

private:
    // QApplication goes on using argc and argv after its constructor returns. These are therefore
    // members declared ahead of application_: built before it and destroyed after it.
    int argc_ = 1;
    // Eighteen characters and the closing null; a longer name needs a larger array.
    char name_[19] = "workspace-qt-tests";
    char* argv_[2] = {name_, nullptr};
    QApplication application_;
};

// A bus connection that never connects, so reveal has no file manager.
QDBusConnection noBus() {
    // Nothing exists at this path, so connecting fails at once and the returned object simply
    // reports that it is not connected.
    return QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/workspace-tests-bus"),
                                         QStringLiteral("workspace-tests-no-bus"));
}

// Routes every address of the given schemes to a receiver for one test.
class UrlCapture {
public:
    explicit UrlCapture(std::vector<QString> schemes) : schemes_(std::move(schemes)) {
        // Qt finds the slot by its name at run time, so the string must match
        // UrlReceiver::receive. A scheme has one handler in the process: a second capture of the
        // same scheme would take over from the first, which is why the tests keep one capture
        // alive at a time.
        for (const auto& scheme : schemes_) QDesktopServices::setUrlHandler(scheme, &receiver_, "receive");
    }
    // The destructor's body runs before receiver_ is destroyed, so Qt is never left with a handler
    // that points at a dead object.
    ~UrlCapture() {
        for (const auto& scheme : schemes_) QDesktopServices::unsetUrlHandler(scheme);
    }
    // A reference to the live list, so a test can poll it while it pumps events.
    const std::vector<std::string>& received() const { return receiver_.received; }

private:
    std::vector<QString> schemes_;
    UrlReceiver receiver_;
};

// A fresh directory, deleted with its contents at the end of the scope. Declare it before whatever
// uses it, such as a PrivateBus, so that it is removed last.
class TemporaryFolder {
public:
    TemporaryFolder() {
        // mkdtemp writes the chosen name over the six X's in place, so it needs a buffer of our
        // own rather than a literal.
        std::string pattern = (fs::temp_directory_path() / "workspace-qt-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        // With an error code remove_all reports a failed deletion here instead of throwing; an
        // exception leaving a destructor would end the process.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// No bus is connected here, so the https address also ends at the URL handler and both kinds can
// be checked in one capture.
TEST_F(QtDesktopWorkspaceTest, OpenHandsValidAddressesToTheirHandler) {
    UrlCapture capture({QStringLiteral("https"), QStringLiteral("mailto")});
    QtDesktopWorkspace workspace(noBus());
    struct Case {
        std::string url;
        bool opened;
    };
    const Case cases[] = {
        {"https://example.com/download?build=12", true},
        {"mailto:ada@example.com", true},
        {"", false},
        {"no scheme at all", false},
    };
    // Collects the accepted addresses in order, so that one comparison at the end also catches an
    // address handed on twice or changed on the way.
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(workspace.openURL(c.url), c.opened) << c.url;
        if (c.opened) expected.push_back(c.url);
    }
    EXPECT_EQ(capture.received(), expected);
}

// Another system's settings panes are reported unopened and nothing is
// launched, even when a handler claims their scheme.
TEST_F(QtDesktopWorkspaceTest, SettingsAddressesOfAnotherSystemAreNeverOpened) {
    // The refused schemes get handlers too, so an address that slipped through would show up in
    // the capture and not only in the return value.
    UrlCapture capture({QStringLiteral("x-apple.systempreferences"), QStringLiteral("x-apple.helpviewer"),
                        QStringLiteral("X-Apple.SystemPreferences"), QStringLiteral("x-applesauce")});
    QtDesktopWorkspace workspace(noBus());
    // The third address repeats the second in mixed case: URL schemes ignore case, so the refusal
    // has to as well.
    for (const std::string url : {"x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
                                  "x-apple.systempreferences:com.apple.ExtensionsPreferences",
                                  "X-Apple.SystemPreferences:com.apple.ExtensionsPreferences",
                                  "x-apple.helpviewer:open"}) {
        EXPECT_FALSE(workspace.openURL(url)) << url;
    }
    EXPECT_TRUE(capture.received().empty());
    // Only the "x-apple." prefix is refused, not a scheme that merely starts alike.
    EXPECT_TRUE(workspace.openURL("x-applesauce:jar"));
    EXPECT_EQ(capture.received(), std::vector<std::string>{"x-applesauce:jar"});
}

TEST_F(QtDesktopWorkspaceTest, RevealWithoutAFileManagerOpensEachParentFolderOnceAndNeverTheItem) {
    TemporaryFolder folder;
    const auto home = folder.path() / "home" / "ada";
    fs::create_directories(home / "Projects");
    fs::create_directories(folder.path() / "srv");
    std::ofstream(home / "Projects" / "notes.md") << "notes";
    std::ofstream(home / "run.sh") << "#!/bin/sh\n";
    // Plain joining is enough because the names made in this test need no percent-encoding.
    const auto url = [](const fs::path& path) { return "file://" + path.string(); };
    struct Case {
        std::vector<fs::path> items;
        bool shown;
        // The parent folders expected at the handler, in the order their first item appears.
        std::vector<std::string> opened;
    };
    // The items themselves need not exist, only their parents: a.txt and b.txt are never created.
    // They share home, so it opens once, followed by srv. The slash in "Projects/" is a trap:
    // parent_path() of ".../ada/Projects/" is ".../ada/Projects", yet the folder expected to open
    // is ".../ada". The last case shows that an unusable item does not hold back a good one.
    const Case cases[] = {
        {{home / "Projects" / "notes.md"}, true, {url(home / "Projects")}},
        {{home / "Projects/"}, true, {url(home)}},
        {{home / "a.txt", home / "b.txt", folder.path() / "srv" / "c"}, true, {url(home), url(folder.path() / "srv")}},
        {{"relative/item", ""}, false, {}},
        {{}, false, {}},
        // A parent that is not a folder is never handed on: it would run.
        {{home / "run.sh" / "x"}, false, {}},
        {{home / "missing" / "x"}, false, {}},
        {{home / "run.sh" / "x", home / "Projects" / "notes.md"}, true, {url(home / "Projects")}},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so received() holds this case's addresses alone.
        UrlCapture capture({QStringLiteral("file")});
        QtDesktopWorkspace workspace(noBus());
        EXPECT_EQ(workspace.revealItems(c.items), c.shown);
        // The label takes the first item only when there is one, as front() on an empty vector is
        // undefined.
        EXPECT_EQ(capture.received(), c.opened) << (c.items.empty() ? "" : c.items.front().string());
    }
}

// The recording desktop the store's tests use answers reveal as this one
// does, so a caller that acts on the answer is tested against the real one.
TEST_F(QtDesktopWorkspaceTest, TheRecordingDesktopAnswersRevealAsThisOneDoes) {
    TemporaryFolder folder;
    fs::create_directories(folder.path() / "Projects");
    // No expected answers are written down, because the two implementations are compared with each
    // other. notes.md is never created; only its folder exists.
    const std::vector<fs::path> cases[] = {
        {},
        {""},
        {"relative/item"},
        {"relative/item", "notes.md", ""},
        {folder.path() / "Projects" / "notes.md"},
        {"relative/item", folder.path() / "Projects" / "notes.md"},
    };
    for (const auto& items : cases) {
        UrlCapture capture({QStringLiteral("file")});
        QtDesktopWorkspace workspace(noBus());
        orvel::platform::workspace::RecordingDesktopWorkspace recording;
        EXPECT_EQ(recording.revealItems(items), workspace.revealItems(items))
            << (items.empty() ? "no items" : items.back().string());
        // The recorder keeps the call exactly as given even when it answers false, including an
        // empty list.
        EXPECT_EQ(recording.revealed(), std::vector<std::vector<fs::path>>{items});
    }
}

// A session bus of the test's own, with no services to activate.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& folder)
        : socket_(folder / "bus"), address_("unix:path=" + socket_.string()) {
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before the daemon starts and reads it. The policy lets any client own names,
        // send and receive, which the fakes need to take their service names and be called.
        const auto config = folder / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>" << address_
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                                 "</policy></busconfig>\n";
        // With --nofork the daemon stays our direct child, so state() and kill() act on the bus
        // itself and not on a launcher that has already ended.
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QString::fromStdString("--config-file=" + config.string())});
        // Returns once the process runs, which is earlier than the moment it listens; connect()
        // waits for the socket. A daemon that could not be started is noticed there too, through
        // its state.
        daemon_.waitForStarted();
    }
    // Waiting after the kill makes sure the process is gone before its QProcess is destroyed and
    // before the folder holding its socket is deleted.
    ~PrivateBus() {
        daemon_.kill();
        daemon_.waitForFinished();
    }

    // A new connection to the bus, once the daemon listens (bounded wait).
    std::optional<QDBusConnection> connect(const QString& name) const {
        // The wait ends when the socket file appears, when ten seconds are over or when the daemon
        // is not running, so a machine without dbus-daemon does not sit out the full time.
        const QDeadlineTimer deadline(10'000);
        while (!fs::exists(socket_) && !deadline.hasExpired() && daemon_.state() == QProcess::Running) {
            QThread::msleep(20);
        }
        // The loop has three ways to end, so the file is looked for again before connecting.
        if (!fs::exists(socket_)) return std::nullopt;
        // Qt keeps connections by name and returns the existing one for a name in use. Two ends of
        // a conversation therefore need two names.
        auto connection = QDBusConnection::connectToBus(QString::fromStdString(address_), name);
        if (connection.isConnected()) return connection;
        return std::nullopt;
    }

private:
    // Declared before address_, whose initialiser reads it.
    fs::path socket_;
    std::string address_;
    QProcess daemon_;
};

// The file manager's ShowItems: records the addresses, answers as told.
class FakeFileManager : public QDBusVirtualObject {
public:
    explicit FakeFileManager(bool refuses) : refuses_(refuses) {}
    std::vector<std::string> shown;
    // Starts as a value other than the expected empty one, so a check for "" passes only after a
    // ShowItems call was taken.
    std::string startupId = "unset";

    QString introspect(const QString&) const override { return {}; }
    // Returning false tells Qt that the message was not handled here; after true the reply is this
    // object's own duty.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QStringLiteral("ShowItems")) return false;
        // value() gives an empty variant for a missing argument, so a call with too few of them
        // records nothing instead of reading out of range.
        for (const auto& uri : message.arguments().value(0).toStringList()) shown.push_back(uri.toStdString());
        startupId = message.arguments().value(1).toString().toStdString();
        // The call is recorded before either answer goes out, so a refused request can be checked
        // as well as an accepted one.
        connection.send(refuses_ ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                           QStringLiteral("refused"))
                                 : message.createReply());
        return true;
    }

private:
    bool refuses_;
};

TEST_F(QtDesktopWorkspaceTest, RevealAsksTheFileManagerToSelectAndOpensParentsOnlyWhenItRefuses) {
    TemporaryFolder folder;
    PrivateBus bus(folder.path());
    // The parent opened when the file manager refuses must be a folder.
    const auto home = folder.path() / "home" / "ada";
    fs::create_directories(home);
    // The accepting round comes first with suffix 0, the refusing one follows with suffix 1, so no
    // connection name is used twice.
    for (const bool refuses : {false, true}) {
        const auto suffix = QString::number(refuses);
        const auto servingName = QStringLiteral("file-manager-") + suffix;
        const auto askingName = QStringLiteral("workspace-") + suffix;
        {
            // The inner block destroys the workspace and both connection objects before the names
            // are disconnected below; a connection stays open as long as an object still refers to
            // it.
            auto serving = bus.connect(servingName);
            auto asking = bus.connect(askingName);
            if (!serving || !asking) GTEST_SKIP() << "dbus-daemon did not start a private bus";
            FakeFileManager fileManager(refuses);
            ASSERT_TRUE(serving->registerVirtualObject(QString::fromLatin1(QtDesktopWorkspace::fileManagerPath),
                                                       &fileManager));
            // The name is taken after the object is in place, so a call that finds the service
            // also finds its object.
            ASSERT_TRUE(serving->registerService(QString::fromLatin1(QtDesktopWorkspace::fileManagerService)));

            UrlCapture capture({QStringLiteral("file")});
            QtDesktopWorkspace workspace(*asking);
            // The answer is true in the refusing round as well, since the file manager's reply is
            // only dealt with later, from the event loop. Neither item exists, only their folder.
            EXPECT_TRUE(workspace.revealItems({home / "My Project", home / "notes.md"}));
            const QDeadlineTimer deadline(10'000);
            // An accepting round is done once the call is recorded. A refusing one must also wait
            // for the fallback, which starts only after the error reply has come back.
            while (!deadline.hasExpired() &&
                   (fileManager.shown.empty() || (refuses && capture.received().empty()))) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            // The items' own addresses are sent, not their parent's, with the space encoded as
            // %20.
            EXPECT_EQ(fileManager.shown, (std::vector<std::string>{"file://" + home.string() + "/My%20Project",
                                                                    "file://" + home.string() + "/notes.md"}));
            EXPECT_EQ(fileManager.startupId, "");
            // One more turn, so that a parent opened by mistake after an accepted call has a
            // chance to show in the capture.
            QCoreApplication::processEvents();
            // Both items lie in the same folder, so the refusal leads to one opened address and
            // not two.
            EXPECT_EQ(capture.received(),
                      refuses ? std::vector<std::string>{"file://" + home.string()} : std::vector<std::string>{});
            // Takes the fake off the bus while it still exists; it is a local that ends with this
            // block.
            serving->unregisterObject(QString::fromLatin1(QtDesktopWorkspace::fileManagerPath));
        }
        // Closing the serving connection also gives up its service name, which the next round
        // registers again.
        QDBusConnection::disconnectFromBus(servingName);
        QDBusConnection::disconnectFromBus(askingName);
    }
}

// The desktop portal's OpenURI: records each address and its parent
// window, answers as told.
class FakePortal : public QDBusVirtualObject {
public:
    explicit FakePortal(bool refuses) : refuses_(refuses) {}
    std::vector<std::string> opened;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Checks the interface as well as the member, and the full count of three arguments; a
        // call of another shape is left unhandled and not recorded.
        if (message.interface() != QString::fromLatin1(QtDesktopWorkspace::openURIInterface) ||
            message.member() != QStringLiteral("OpenURI") || message.arguments().size() != 3) {
            return false;
        }
        // The address is the second argument, at index 1.
        opened.push_back(message.arguments().value(1).toString().toStdString());
        // The accepting reply carries a request handle, wrapped as QDBusObjectPath so that it
        // travels as an object path and not as a string.
        connection.send(refuses_ ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                           QStringLiteral("refused"))
                                 : message.createReply(QVariant::fromValue(QDBusObjectPath(
                                       QStringLiteral("/org/freedesktop/portal/desktop/request/1_1/t")))));
        return true;
    }

private:
    bool refuses_;
};

// A web address (a sign-in with its state nonce) goes to the desktop portal
// over the bus, never to the opener's command line; the opener takes it only
// when the portal refuses or none answers. Other addresses go to the opener.
TEST_F(QtDesktopWorkspaceTest, WebAddressesGoToThePortalAndToTheOpenerOnlyWithoutOne) {
    TemporaryFolder folder;
    PrivateBus bus(folder.path());
    const std::string signIn = "https://drive.example.com/api/drive/desktop-auth?state=n0nce&native=1";
    enum class Portal { answers, refuses, absent };
    const struct {
        const char* name;
        Portal portal;
        std::string url;
        // True when the portal alone should open the address. It is false for a refusing portal
        // although that one is asked too; `asked` below tells the two apart.
        bool toPortal;
    } cases[] = {
        {"portal answers", Portal::answers, signIn, true},
        {"plain http, portal answers", Portal::answers, "http://127.0.0.1:8080/x", true},
        {"portal refuses", Portal::refuses, signIn, false},
        {"no portal on the bus", Portal::absent, signIn, false},
        {"not a web address", Portal::answers, "mailto:ada@example.com", false},
    };
    // Counts up to give each case its own connection names, "portal-1" and "opening-1" in the
    // first.
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto suffix = QString::number(++round);
        const auto servingName = QStringLiteral("portal-") + suffix;
        const auto askingName = QStringLiteral("opening-") + suffix;
        {
            auto serving = bus.connect(servingName);
            auto asking = bus.connect(askingName);
            if (!serving || !asking) {
                // Where CI is set, a missing daemon fails the test, so it cannot drop out there
                // unnoticed; elsewhere it is skipped.
                if (std::getenv("CI") != nullptr) FAIL() << "dbus-daemon did not start a private bus";
                GTEST_SKIP() << "dbus-daemon did not start a private bus (scripts/setup installs it)";
            }
            // Built even when absent, but then not registered, so its record has to stay empty.
            FakePortal portal(c.portal == Portal::refuses);
            if (c.portal != Portal::absent) {
                // SubPath sends calls for paths beneath this one to the fake too, where
                // handleMessage turns away anything but OpenURI.
                ASSERT_TRUE(serving->registerVirtualObject(QString::fromLatin1(QtDesktopWorkspace::portalPath), &portal,
                                                           QDBusConnection::VirtualObjectRegisterOption::SubPath));
                ASSERT_TRUE(serving->registerService(QString::fromLatin1(QtDesktopWorkspace::portalService)));
            }
            UrlCapture capture({QStringLiteral("https"), QStringLiteral("http"), QStringLiteral("mailto")});
            QtDesktopWorkspace workspace(*asking);
            EXPECT_TRUE(workspace.openURL(c.url));
            const bool expectsOpener = !c.toPortal;
            const QDeadlineTimer deadline(10'000);
            // Waits on the side that should get the address; the turn after the loop lets a wrong
            // second delivery appear on the other.
            while (!deadline.hasExpired() && (c.toPortal ? portal.opened.empty() : capture.received().empty())) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            QCoreApplication::processEvents();
            EXPECT_EQ(capture.received(), expectsOpener ? std::vector<std::string>{c.url} : std::vector<std::string>{});
            const bool asked = c.portal != Portal::absent && c.url.rfind("http", 0) == 0;
            EXPECT_EQ(portal.opened, asked ? std::vector<std::string>{c.url} : std::vector<std::string>{});
            if (c.portal != Portal::absent) serving->unregisterObject(QString::fromLatin1(QtDesktopWorkspace::portalPath));
        }
        QDBusConnection::disconnectFromBus(servingName);
        QDBusConnection::disconnectFromBus(askingName);
    }
}

TEST_F(QtDesktopWorkspaceTest, TrashMovesEveryItemItCanAndReportsAMissingOne) {
    TemporaryFolder folder;
    // The data home lies in the same temporary tree as the item, which keeps the user's real trash
    // out of the test.
    const auto dataHome = folder.path() / "data";
    fs::create_directories(dataHome);
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied because the pointer from getenv may not survive the setenv below. The optional keeps
    // an unset variable apart from an empty one, so the old state can be restored exactly.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);

    const auto stale = folder.path() / "Quillbank-old.app";
    fs::create_directories(stale / "Contents");
    std::ofstream(stale / "Contents" / "Info.json") << "{}";
    const auto missing = folder.path() / "gone";

    QtDesktopWorkspace workspace(noBus());
    // The missing item comes first on purpose: the call reports false, yet must go on and move the
    // second one.
    EXPECT_FALSE(workspace.moveToTrash({missing, stale}));
    EXPECT_FALSE(fs::exists(stale));
    // The desktop trash layout puts moved items under Trash/files in the data home. The nested
    // file shows that the whole folder went along.
    EXPECT_TRUE(fs::exists(dataHome / "Trash" / "files" / "Quillbank-old.app" / "Contents" / "Info.json"));
    // With nothing to move nothing can fail, so an empty list counts as success.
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
        // Queued before chooseDirectory blocks, and run by the dialog's own event loop. The locals
        // captured by reference are still alive then, because the call cannot return before the
        // dialog ends.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // Inside the lambda a failed ASSERT leaves only the lambda, not the test.
            ASSERT_NE(dialog, nullptr);
            prompt = dialog->labelText(QFileDialog::Accept).toStdString();
            title = dialog->windowTitle().toStdString();
            EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
            EXPECT_EQ(dialog->parentWidget(), nullptr);
            if (!c.confirm) {
                dialog->reject();
                return;
            }
            // The folder is set first, because the name selected next is looked up in it.
            dialog->setDirectory(QString::fromStdString(folder.path().string()));
            dialog->selectFile(QStringLiteral("project"));
            // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so
            // the file dialog's own checks still run.
            static_cast<QDialog*>(dialog)->accept();
        });
        QtDesktopWorkspace workspace(noBus());
        EXPECT_EQ(workspace.chooseDirectory("Add Project", "Choose a folder to watch."), c.chosen);
        EXPECT_EQ(prompt, "Add Project");
        EXPECT_EQ(title, "Choose a folder to watch.");
    }
}

// The save dialog offers PDF files only and proposes the kit's name; the
// open dialog offers the image types the image reader decodes. Each gives the
// confirmed file, and nothing when cancelled.
TEST_F(QtDesktopWorkspaceTest, SaveAndImageDialogsGiveTheConfirmedFileAndNothingOnCancel) {
    TemporaryFolder folder;
    const auto photo = folder.path() / "photo.png";
    // A real file is needed, as a dialog in ExistingFile mode does not accept a name that is not
    // there.
    QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString(photo.string()));
    const std::string proposed = "Quillbank Recovery Kit.pdf";
    enum class Panel { save, image };
    struct Case {
        Panel panel;
        bool confirm;
        std::optional<std::string> chosen;
    };
    // The confirmed save path is never created by the test: the dialog returns a location and
    // writes nothing.
    const Case cases[] = {
        {Panel::save, false, std::nullopt},
        {Panel::save, true, (folder.path() / proposed).string()},
        {Panel::image, false, std::nullopt},
        {Panel::image, true, photo.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.panel == Panel::save ? "save" : "image") + (c.confirm ? " confirmed" : " cancelled"));
        std::string prompt;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->parentWidget(), nullptr);
            prompt = dialog->labelText(QFileDialog::Accept).toStdString();
            if (c.panel == Panel::save) {
                EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
                EXPECT_EQ(dialog->mimeTypeFilters(), QStringList{QStringLiteral("application/pdf")});
                EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("pdf"));
                ASSERT_EQ(dialog->selectedFiles().size(), 1);
                // Compares the name alone, since the folder the dialog starts in is left open
                // here.
                EXPECT_EQ(fs::path(dialog->selectedFiles().front().toStdString()).filename(), proposed);
            } else {
                EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
                EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
                ASSERT_EQ(dialog->nameFilters().size(), 1);
                // Splitting at spaces compares whole patterns, so the filter must be a bare list.
                // "*.png *.jpg" gives two matches, while "Images (*.png *.jpg)" would give
                // "(*.png" and "*.jpg)" and match neither.
                const QStringList patterns = dialog->nameFilters().front().split(QLatin1Char(' '));
                for (const char* offered : {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif"})
                    EXPECT_TRUE(patterns.contains(QLatin1String(offered))) << offered;
                EXPECT_FALSE(patterns.contains(QStringLiteral("*.pdf")));
            }
            if (!c.confirm) {
                dialog->reject();
                return;
            }
            dialog->setDirectory(QString::fromStdString(folder.path().string()));
            dialog->selectFile(QString::fromStdString(c.panel == Panel::save ? proposed : std::string("photo.png")));
            static_cast<QDialog*>(dialog)->accept();
        });
        QtDesktopWorkspace workspace(noBus());
        const auto chosen = c.panel == Panel::save ? workspace.choosePdfSaveLocation(proposed, "Save")
                                                   : workspace.chooseImageFile("Scan");
        EXPECT_EQ(chosen, c.chosen);
        EXPECT_EQ(prompt, c.panel == Panel::save ? "Save" : "Scan");
    }
}

// Qt closes every popup when another window shows: the dropdown (a popup) is
// hidden under each dialog and shown again, still holding what it held, once
// the dialog ends, whatever the answer. A menu that was open stays closed.
TEST_F(QtDesktopWorkspaceTest, EveryDialogGivesTheDropdownBackWhenItEnds) {
    QtDesktopWorkspace workspace(noBus());
    // The chosen paths are dropped, because only what happens to the popup matters here.
    const std::function<void()> panels[] = {
        [&] { workspace.chooseDirectory("Encrypt", "Choose an empty Drive folder."); },
        [&] { workspace.choosePdfSaveLocation("Quillbank Recovery Kit.pdf", "Save"); },
        [&] { workspace.chooseImageFile("Scan"); },
    };
    QWidget dropdown(nullptr, Qt::Popup);
    auto* content = new QWidget(&dropdown);
    dropdown.resize(300, 200);
    // The same dropdown goes through all three dialogs, so each round starts from what the last
    // one left behind.
    for (const auto& panel : panels) {
        dropdown.show();
        QApplication::processEvents();
        ASSERT_EQ(QApplication::activePopupWidget(), &dropdown);
        // Starts as true, so the check below also fails if the timer never ran.
        bool shownUnderDialog = true;
        QTimer::singleShot(0, [&] {
            shownUnderDialog = dropdown.isVisible();
            // Closing a dialog counts as cancelling it, which ends the blocking call.
            if (auto* dialog = QApplication::activeModalWidget()) dialog->close();
        });
        panel();
        EXPECT_FALSE(shownUnderDialog);
        EXPECT_TRUE(dropdown.isVisible());
        // Being visible is not enough: it must be Qt's active popup again to receive input as one.
        EXPECT_EQ(QApplication::activePopupWidget(), &dropdown);
        EXPECT_EQ(content->parentWidget(), &dropdown);
    }
    // Hidden before the menu's turn, so the menu is the only popup the next dialog meets.
    dropdown.hide();

    QMenu menu;
    menu.addAction(QStringLiteral("Quillbank panel"));
    // Unlike exec(), popup() returns at once, so the test can go on to open a dialog over the
    // menu.
    menu.popup(QPoint(0, 0));
    QApplication::processEvents();
    ASSERT_EQ(QApplication::activePopupWidget(), &menu);
    QTimer::singleShot(0, [] {
        if (auto* dialog = QApplication::activeModalWidget()) dialog->close();
    });
    workspace.chooseImageFile("Scan");
    EXPECT_FALSE(menu.isVisible());
}

}  // namespace
