/*
 * Drives the application shell through its public calls and judges it by what it leaves behind:
 * lines in an event file, which windows exist, and the URLs that reach the static sign-in hook.
 * The first test calls the shell directly, once with a tray and once without. The second sends a
 * D-Bus call over a private bus and follows it through SessionBusApplication into the same hook.
 * Both pump the Qt event loop by hand, so queued work happens only where a test lets it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QWidget>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/MenuBarExtra.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/Shell/ApplicationShell.hpp"
#include "Quillbank/Shell/SessionBusApplication.hpp"
#include "Quillbank/Shell/ShellEvents.hpp"
#include "TestSupport/MenuBarAppFixture.hpp"
#include "TestSupport/PrivateSessionBus.hpp"

namespace application_shell_tests {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::quillbank::ApplicationShell;
using orvel::quillbank::SessionBusApplication;
using orvel::quillbank::ShellEvents;
using orvel::test_support::MenuBarAppFixture;

// The suite's executable makes a QApplication per test (other tests make
// their own), on the offscreen platform.
class ApplicationShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Done before and after each test because OrvelMenuBarApp has static members, which
        // otherwise carry over between tests in the same process.
        OrvelMenuBarApp::reset();
    }
    void TearDown() override { OrvelMenuBarApp::reset(); }

    // A file that does not exist reads as no lines, which is how a test can check that nothing has
    // been written yet.
    std::vector<std::string> eventLines(const std::string& file = "events") const {
        std::ifstream in(tree / file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // QApplication keeps a reference to argc and uses argv for its whole life. As fixture members
    // these outlive the application, which is a local of the test body.
    int argc = 1;
    char name[20] = "application-shell";
    char* argv[2] = {name, nullptr};
    orvel::test_support::TempTree tree;
    // Declared after tree because its initialiser builds the path from it.
    const ShellEvents events{orvel::platform::system::Environment{{ShellEvents::variable, (tree / "events").string()}}};
};

TEST_F(ApplicationShellTest, NotesTheLaunchOnceTheLoopRunsAndEachActivationShowingTheDropdownOrTheSetupWindow) {
    QApplication application(argc, argv);
    struct Case {
        bool trayAvailable;
    };
    // Both cases run under the one QApplication, since Qt allows only a single instance at a time.
    for (const Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.trayAvailable ? "tray" : "no tray");
        // Each case has its own file, so the second starts empty and its expected lines need not
        // include those of the first.
        const std::string file = c.trayAvailable ? "tray-events" : "window-events";
        const ShellEvents caseEvents{orvel::platform::system::Environment{{ShellEvents::variable, (tree / file).string()}}};
        // Declared before the shell, so it is destroyed after the shell that was given its
        // environment.
        MenuBarAppFixture parts(c.trayAvailable);
        ApplicationShell shell(caseEvents, parts.environment());
        shell.show();
        EXPECT_TRUE(eventLines(file).empty()) << "written from the event loop";
        // The launch line appears only after this pass of the event loop; show() alone leaves the
        // file empty.
        QApplication::processEvents();
        const std::vector<std::string> shown = {"tray-shown pid=" + std::to_string(::getpid())};
        EXPECT_EQ(eventLines(file), shown);
        OrvelMenuBarApp& app = shell.application();
        EXPECT_EQ(app.setupWindow() != nullptr, !c.trayAvailable);

        shell.activate();
        // The file is cumulative, so the expected list grows with it: one line after launch, two
        // after the first activation, and three in the case without a tray, which activates again.
        auto expected = shown;
        expected.push_back("activated");
        // Read straight after activate() with no event processing between, so the activation line
        // has to be written during the call, unlike the launch line.
        EXPECT_EQ(eventLines(file), expected);
        if (c.trayAvailable) {
            ASSERT_NE(app.menuBarExtra(), nullptr);
            ASSERT_NE(app.menuBarExtra()->dropdownWindow(), nullptr);
            EXPECT_TRUE(app.menuBarExtra()->dropdownWindow()->isVisible());
            app.menuBarExtra()->dropdownWindow()->hide();
        } else {
            ASSERT_NE(app.setupWindow(), nullptr);
            EXPECT_TRUE(app.setupWindow()->isVisible());
            EXPECT_NE(dynamic_cast<orvel::orvel_menu_bar::QuillbankSetupView*>(app.setupWindow()), nullptr)
                << "the setup view is the window";
            EXPECT_EQ(app.setupWindow()->size(), QSize(460, 710));
            ASSERT_NE(app.menuBarExtra(), nullptr) << "made, to dock once a tray starts";
            EXPECT_EQ(app.menuBarExtra()->dropdownWindow(), nullptr) << "no dropdown where no icon shows";
            // Closed, then activated again: a new setup window, still no dropdown.
            app.setupWindow()->close();
            // No event loop is running to carry out deferred deletions, so they are delivered
            // explicitly here. Without this the closed window could still exist at the next check.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_EQ(app.setupWindow(), nullptr);
            shell.activate();
            ASSERT_NE(app.setupWindow(), nullptr);
            EXPECT_TRUE(app.setupWindow()->isVisible());
            EXPECT_EQ(app.menuBarExtra()->dropdownWindow(), nullptr);
            expected.push_back("activated");
            EXPECT_EQ(eventLines(file), expected);
        }
        // Sign-in callbacks without an entry handler go to the delegate.
        std::vector<std::string> handled;
        OrvelMenuBarApp::handleSignInCallback = [&](const std::string& url) { handled.push_back(url); };
        shell.open({"quillbank-auth://enroll?state=a", "quillbank-auth://enroll?state=b"});
        EXPECT_EQ(handled, (std::vector<std::string>{"quillbank-auth://enroll?state=a", "quillbank-auth://enroll?state=b"}));
        // The hook holds a reference to handled, which ends with this iteration, so it is cleared
        // before that vector goes away.
        OrvelMenuBarApp::handleSignInCallback = nullptr;
    }
}

// Service and caller are two named connections in one process and one thread, both on the private
// bus, so the message really crosses a bus without touching the user's session.
TEST_F(ApplicationShellTest, OpenOnTheSessionBusCallsTheSignInHookOncePerUrlInOrder) {
    ORVEL_START_PRIVATE_SESSION_BUS(bus);
    QApplication application(argc, argv);
    const auto server = QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("app"));
    const auto client = QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("caller"));
    ASSERT_TRUE(server.isConnected());
    ASSERT_TRUE(client.isConnected());
    {
        MenuBarAppFixture parts(/*trayAvailable=*/false);
        ApplicationShell shell(events, parts.environment());
        shell.show();
        std::vector<std::string> handled;
        OrvelMenuBarApp::handleSignInCallback = [&](const std::string& url) { handled.push_back(url); };
        const auto standardError = std::make_shared<orvel::quillbank::RecordingDiagnosticSink>();
        // A runtime whose entry installed no URL handler: Open goes to the delegate.
        SessionBusApplication object("com.vorne.orvel.app", standardError, [] {}, server);
        // The lambda refers to shell, which is declared before object and therefore outlives it.
        object.declineUrls([&shell](const std::vector<std::string>& urls) { shell.open(urls); });
        ASSERT_TRUE(object.publish());

        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("com.vorne.orvel.app"), QStringLiteral("/com/vorne/orvel/app"),
            QStringLiteral("org.freedesktop.Application"), QStringLiteral("Open"));
        // The middle entry is not a URL: three strings go in, and the two valid ones must come out
        // in their original order. The empty map fills the method's second argument, the platform
        // data.
        call << QStringList{QStringLiteral("quillbank-auth://enroll?state=first"), QStringLiteral("not a url"),
                            QStringLiteral("quillbank-auth://enroll?state=second")}
             << QVariantMap{};
        // The call must be asynchronous. The object that answers it lives on this thread, so a
        // blocking call would stop the event loop that has to dispatch it, and no reply could
        // come.
        QDBusPendingCall pending = client.asyncCall(call);
        // Bounded: a hang fails, speed is never judged.
        QElapsedTimer waited;
        waited.start();
        while (!pending.isFinished() && waited.elapsed() < 30'000) QApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_TRUE(pending.isFinished());
        // The invalid entry is dropped without turning the whole call into an error.
        EXPECT_FALSE(pending.isError()) << pending.error().message().toStdString();
        EXPECT_EQ(handled, (std::vector<std::string>{"quillbank-auth://enroll?state=first",
                                                     "quillbank-auth://enroll?state=second"}));
        EXPECT_TRUE(standardError->writes().empty()) << "a runtime that takes no callbacks reports nothing of them";
        OrvelMenuBarApp::handleSignInCallback = nullptr;
    }
    // Named connections stay registered with Qt until they are disconnected. This comes after the
    // inner block, so the published object and the shell are already gone when their connection is
    // dropped.
    QDBusConnection::disconnectFromBus(QStringLiteral("app"));
    QDBusConnection::disconnectFromBus(QStringLiteral("caller"));
}

}  // namespace application_shell_tests
