/*
 * Checks how the process-wide sign-in broker starts a web session, falls back to the browser and
 * handles the ways a session can end. start() asks the installed factory for a session. The
 * session's end is queued on the main executor, and from there a callback goes to the
 * application's sign-in hook while an error becomes one line of text. The executor is manual, so
 * an end has no effect until a test calls runAll(). Broker and hook are shared by the process, so
 * the fixture sets both up before a test and resets both after it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/DesktopAuthSessionBroker.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/WebAuthentication/FakeWebAuthenticationSessionFactory.hpp"
#include "Platform/WebAuthentication/UnavailableWebAuthenticationSessionFactory.hpp"
#include "Platform/WebAuthentication/WebAuthenticationSessionError.hpp"
#include "Platform/Workspace/RecordingDesktopWorkspace.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace desktop_auth_session_broker_tests {

using orvel::orvel_menu_bar::DesktopAuthSessionBroker;
using orvel::orvel_menu_bar::DesktopAuthSessionBrokerEnvironment;
using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::platform::web_authentication::FakeWebAuthenticationSession;
using orvel::platform::web_authentication::FakeWebAuthenticationSessionFactory;
using orvel::platform::web_authentication::UnavailableWebAuthenticationSessionFactory;
using orvel::platform::web_authentication::WebAuthenticationSessionError;
using orvel::platform::web_authentication::WebAuthenticationSessionFactory;
using orvel::platform::workspace::RecordingDesktopWorkspace;
using orvel::sync_model::ManualMainExecutor;

// Tests search the error lines for pieces of this address, so a change to its host, state or token
// has to be repeated in those searches.
const std::string signInURL =
    "https://orvel.example/desktop-auth?state=st-42&native_redirect=1&token=tok-SECRET-9f3a";
// Its scheme is the one the broker is expected to register for the session.
const std::string callbackURL = "quillbank-auth://desktop-auth?state=st-42&code=c-77";

// The fake takes an exception_ptr, so a test can end a session with any thrown type, not just this
// class.
std::exception_ptr sessionError(WebAuthenticationSessionError::Case errorCase) {
    return std::make_exception_ptr(WebAuthenticationSessionError(errorCase));
}

// The process's broker over a fake session factory, a recording desktop and
// a manual main thread, with the sign-in hook and standard error recorded.
class DesktopAuthSessionBrokerTest : public ::testing::Test {
protected:
    DesktopAuthSessionBrokerTest() {
        // Qt needs an application object before a widget is made, and the broker may create a
        // window. The members are initialised before this body, so install() can already pass them
        // on.
        orvel::test_support::offscreenApplication();
        install(sessions);
        OrvelMenuBarApp::handleSignInCallback = [this](const std::string& url) {
            callbacks.push_back(url);
            callbackThreads.push_back(std::this_thread::get_id());
        };
    }
    // The hook and the line writer both hold this fixture. They are reset in the destructor's
    // body, while the vectors they write to still exist.
    ~DesktopAuthSessionBrokerTest() override {
        DesktopAuthSessionBroker::resetShared();
        OrvelMenuBarApp::reset();
    }

    // Passes on whatever `desktop` holds at this moment, so a test that wants a new recorder has
    // to assign it before installing.
    void install(std::shared_ptr<WebAuthenticationSessionFactory> factory) {
        DesktopAuthSessionBroker::installShared(DesktopAuthSessionBrokerEnvironment{
            std::move(factory), desktop, main, [this](std::string_view line) { lines.emplace_back(line); }});
    }

    // Looked up anew on each use, because installing replaces the broker and a kept reference
    // would then dangle.
    static DesktopAuthSessionBroker& broker() { return DesktopAuthSessionBroker::shared(); }

    std::shared_ptr<FakeWebAuthenticationSessionFactory> sessions =
        std::make_shared<FakeWebAuthenticationSessionFactory>();
    std::shared_ptr<RecordingDesktopWorkspace> desktop = std::make_shared<RecordingDesktopWorkspace>();
    std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
    // Entries are kept as written, with their closing newline.
    std::vector<std::string> lines;
    std::vector<std::string> callbacks;
    // Filled together with `callbacks`: the same index belongs to the same call.
    std::vector<std::thread::id> callbackThreads;
};

TEST_F(DesktopAuthSessionBrokerTest, StartsASessionForTheAddressAtTheCallbackSchemeSharingTheBrowsersSignIn) {
    broker().start(signInURL);

    const auto fake = sessions->lastSession();
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(sessions->sessions().size(), 1u);
    EXPECT_EQ(fake->url(), signInURL);
    EXPECT_EQ(fake->callbackURLScheme(), "quillbank-auth");
    // A session that is not ephemeral can use the sign-in the browser already has.
    EXPECT_EQ(fake->ephemeralAtStart(), false);
    EXPECT_TRUE(fake->anchorAsked());
    EXPECT_NE(fake->anchor(), nullptr);
    EXPECT_TRUE(fake->isRunning());
    // The broker holds on to the session it started. Later tests read this member to tell whether
    // an end has been handled.
    EXPECT_EQ(broker().session, fake);
    EXPECT_TRUE(desktop->openedURLs().empty());
}

TEST_F(DesktopAuthSessionBrokerTest, ASessionThatCannotStartOpensTheSameAddressInTheBrowserAndLeavesNoSession) {
    struct Case {
        const char* name;
        // A function, so a factory is built when its case runs.
        std::function<std::shared_ptr<WebAuthenticationSessionFactory>()> factory;
    };
    const Case cases[] = {
        {"refused by the platform",
         [] {
             auto refusing = std::make_shared<FakeWebAuthenticationSessionFactory>();
             refusing->setRefusesStart(true);
             return refusing;
         }},
        {"no such session on this system",
         [] { return std::make_shared<UnavailableWebAuthenticationSessionFactory>(); }},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so one opened address is the exact expectation. It is
        // assigned first because install() hands it to the broker.
        desktop = std::make_shared<RecordingDesktopWorkspace>();
        install(c.factory());
        broker().start(signInURL);
        EXPECT_EQ(broker().session, nullptr) << c.name;
        EXPECT_EQ(desktop->openedURLs(), std::vector<std::string>{signInURL}) << c.name;
        // Zero tasks: the fallback happens inside start(), and a session that never started queues
        // no end.
        EXPECT_EQ(main->runAll(), 0u) << c.name;
        EXPECT_TRUE(callbacks.empty()) << c.name;
        EXPECT_TRUE(lines.empty()) << c.name;
    }
}

// Undoes the fixture's installation. shared() still returns a broker to call, and start() on it
// reaches neither the factory nor the desktop.
TEST_F(DesktopAuthSessionBrokerTest, BeforeTheApplicationInstallsOneTheProcesssBrokerOpensNothing) {
    DesktopAuthSessionBroker::resetShared();
    broker().start(signInURL);
    EXPECT_EQ(broker().session, nullptr);
    EXPECT_TRUE(desktop->openedURLs().empty());
    EXPECT_TRUE(sessions->sessions().empty());
}

TEST_F(DesktopAuthSessionBrokerTest, EachEndingClearsTheSessionAndOnlyACallbackOrAnotherErrorHasAnEffect) {
    using Case = WebAuthenticationSessionError::Case;
    struct Ending {
        const char* name;
        std::function<bool(FakeWebAuthenticationSession&)> end;
        std::vector<std::string> callbacks;
        std::vector<std::string> lines;
    };
    // A callback reaches the hook and writes nothing. A cancelled session, or one that ends with
    // neither callback nor error, does neither. The two window errors have sentences of their own,
    // and anything else shares one general sentence.
    const Ending cases[] = {
        {"callback", [](auto& s) { return s.completeWithCallback(callbackURL); }, {callbackURL}, {}},
        {"cancel", [](auto& s) { return s.cancel(); }, {}, {}},
        {"neither callback nor error", [](auto& s) { return s.completeWithNothing(); }, {}, {}},
        {"invalid window",
         [](auto& s) { return s.failWith(sessionError(Case::presentationContextInvalid)); },
         {},
         {"orvel: desktop-auth session ended without a callback: The window provided cannot present the sign-in.\n"}},
        {"no window",
         [](auto& s) {
             return s.failWith(sessionError(Case::presentationContextNotProvided));
         },
         {},
         {"orvel: desktop-auth session ended without a callback: No window was provided to present the sign-in.\n"}},
        // Another error's own text never reaches the line: it may hold the
        // sign-in address with its state.
        {"another error",
         [](auto& s) { return s.failWith(std::make_exception_ptr(std::runtime_error("network down"))); },
         {},
         {"orvel: desktop-auth session ended without a callback: The sign-in session failed.\n"}},
        {"another error naming the sign-in address",
         [](auto& s) {
             return s.failWith(std::make_exception_ptr(std::runtime_error("cannot load " + signInURL)));
         },
         {},
         {"orvel: desktop-auth session ended without a callback: The sign-in session failed.\n"}},
        {"not an exception class",
         [](auto& s) { return s.failWith(std::make_exception_ptr(42)); },
         {},
         {"orvel: desktop-auth session ended without a callback: The sign-in session failed.\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The vectors belong to the fixture and would otherwise carry one case's entries into the
        // next. The broker is not reinstalled, so the loop also shows that it can start again
        // after each ending.
        callbacks.clear();
        lines.clear();
        broker().start(signInURL);
        ASSERT_NE(broker().session, nullptr);
        ASSERT_TRUE(c.end(*sessions->lastSession()));
        // One task for each ending, the silent ones included, because clearing the session is part
        // of it.
        EXPECT_EQ(main->runAll(), 1u);
        EXPECT_EQ(broker().session, nullptr);
        EXPECT_EQ(callbacks, c.callbacks);
        EXPECT_EQ(lines, c.lines);
        for (const auto& line : lines) {
            EXPECT_EQ(line.find("tok-SECRET"), std::string::npos);
            EXPECT_EQ(line.find("st-42"), std::string::npos);
            EXPECT_EQ(line.find("orvel.example"), std::string::npos);
        }
    }
    // Once a session has started, none of these endings falls back to the browser.
    EXPECT_TRUE(desktop->openedURLs().empty());
}

TEST_F(DesktopAuthSessionBrokerTest, ACallbackWithoutASignInHookIsDropped) {
    // The end is still handled and the session cleared. The callback is lost without a line and
    // without opening the browser.
    OrvelMenuBarApp::handleSignInCallback = nullptr;
    broker().start(signInURL);
    ASSERT_TRUE(sessions->lastSession()->completeWithCallback(callbackURL));
    EXPECT_EQ(main->runAll(), 1u);
    EXPECT_EQ(broker().session, nullptr);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(desktop->openedURLs().empty());
}

TEST_F(DesktopAuthSessionBrokerTest, AnEarlierSessionsLateEndStillClearsTheSessionAndDeliversItsCallback) {
    broker().start(signInURL);
    const auto first = sessions->lastSession();
    // The second start neither waits for the first session nor ends it, so both can still finish.
    broker().start(signInURL + "&again=1");
    const auto second = sessions->lastSession();
    ASSERT_NE(first, second);
    EXPECT_EQ(broker().session, second);

    ASSERT_TRUE(first->completeWithCallback(callbackURL));
    EXPECT_EQ(main->runAll(), 1u);
    // The broker holds `second` here, yet the end of `first` clears it: an end is not matched
    // against the session currently held.
    EXPECT_EQ(broker().session, nullptr);
    EXPECT_EQ(callbacks, std::vector<std::string>{callbackURL});

    // The replacement's own end comes through as well, once.
    ASSERT_TRUE(second->cancel());
    EXPECT_EQ(main->runAll(), 1u);
    EXPECT_EQ(callbacks, std::vector<std::string>{callbackURL});
    EXPECT_TRUE(lines.empty());
}

// Installing a broker destroys the earlier one; its running session still
// asks for a window and ends through the broker installed since.
TEST_F(DesktopAuthSessionBrokerTest, ASessionOfAReplacedBrokerAsksForItsWindowAndEndsThroughTheNewOne) {
    broker().start(signInURL);
    const auto earlier = sessions->lastSession();
    ASSERT_TRUE(earlier->isRunning());

    std::vector<std::string> newLines;
    // The new broker writes to a list of its own, which shows whose environment handles the end.
    DesktopAuthSessionBroker::installShared(DesktopAuthSessionBrokerEnvironment{
        sessions, desktop, main, [&newLines](std::string_view line) { newLines.emplace_back(line); }});

    QWidget* anchor = earlier->askAnchorAgain();
    ASSERT_NE(anchor, nullptr);
    // The earlier session gets the window of the broker installed now, so it does not depend on
    // the destroyed one.
    EXPECT_EQ(anchor, broker().presentationAnchor());

    ASSERT_TRUE(earlier->failWith(sessionError(WebAuthenticationSessionError::Case::presentationContextInvalid)));
    EXPECT_EQ(main->runAll(), 1u);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(newLines, std::vector<std::string>{"orvel: desktop-auth session ended without a callback: The window "
                                                 "provided cannot present the sign-in.\n"});
    EXPECT_EQ(broker().session, nullptr);
}

TEST_F(DesktopAuthSessionBrokerTest, AnEndOnAnotherThreadIsHandledOnlyOnTheMainThread) {
    broker().start(signInURL);
    const auto fake = sessions->lastSession();
    // The join comes before the checks, so the end has been reported in full and the two threads
    // never touch the fixture at once.
    std::thread platform([&] { EXPECT_TRUE(fake->completeWithCallback(callbackURL)); });
    platform.join();

    // Nothing was touched on the platform's thread.
    EXPECT_EQ(broker().session, fake);
    EXPECT_TRUE(callbacks.empty());
    EXPECT_EQ(main->pendingCount(), 1u);

    EXPECT_EQ(main->runAll(), 1u);
    EXPECT_EQ(callbacks, std::vector<std::string>{callbackURL});
    // The callback runs on the thread that called runAll(), which plays the main thread here.
    EXPECT_EQ(callbackThreads, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(broker().session, nullptr);
}

TEST_F(DesktopAuthSessionBrokerTest, WithoutAnActiveOrVisibleWindowTheSessionIsAnchoredToANewWindow) {
    QWidget hiddenFirst;
    QWidget hiddenSecond;
    // One window closed after it was shown, one never shown.
    hiddenFirst.show();
    hiddenFirst.hide();
    // Asking for the id creates the native window without showing it.
    hiddenSecond.winId();
    QApplication::processEvents();
    // A visible window left over from elsewhere could be taken as the anchor, so the test stops
    // here if there is one.
    for (QWidget* window : QApplication::topLevelWidgets()) ASSERT_FALSE(window->isVisible());

    broker().start(signInURL);
    QWidget* anchor = sessions->lastSession()->anchor();
    ASSERT_NE(anchor, nullptr);
    EXPECT_NE(anchor, &hiddenFirst);
    EXPECT_NE(anchor, &hiddenSecond);
    EXPECT_TRUE(anchor->isWindow());
    // The window the broker made is kept for the next session.
    EXPECT_EQ(broker().presentationAnchor(), anchor);
}

TEST_F(DesktopAuthSessionBrokerTest, AVisibleWindowAnchorsTheSessionBeforeAnyNewWindow) {
    // Made before the visible window, so being first must not be what decides the choice.
    QWidget hidden;
    hidden.winId();
    QWidget visible;
    visible.setWindowTitle(QStringLiteral("setup"));
    visible.show();
    QApplication::processEvents();

    broker().start(signInURL);
    EXPECT_EQ(sessions->lastSession()->anchor(), &visible);
}

}  // namespace desktop_auth_session_broker_tests
