/*
 * Exercises the sign-in session interface through two factories: one whose sessions refuse to
 * start, and a fake whose sessions the test ends by hand. A session is made with a completion,
 * given a presentation provider, started and then ended. EndingLog and Anchor record what the
 * session calls back, so the tests can count endings and provider requests. The rules checked are
 * that a session ends at most once, only while it runs, and on the thread that ends it.
 */
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/WebAuthentication/FakeWebAuthenticationSessionFactory.hpp"
#include "Platform/WebAuthentication/UnavailableWebAuthenticationSessionFactory.hpp"
#include "Platform/WebAuthentication/WebAuthenticationSessionError.hpp"

namespace orvel::platform::web_authentication {
namespace {

constexpr const char* signInURL = "https://orvel.example/desktop-auth?state=s-1&token=secret-123";

// The arguments of one completion call and the thread it ran on. Both the URL and the error may be
// absent, as when a session completes with nothing.
struct Ending {
    std::optional<std::string> callbackURL;
    std::exception_ptr error;
    std::thread::id thread;
};

// Collects a session's endings.
struct EndingLog {
    // The returned callback holds a pointer to this log, so the log must stay in place and outlive
    // each use of the callback. The tests declare it before the sessions for that reason.
    WebAuthenticationSessionCompletion completion() {
        return [this](std::optional<std::string> callbackURL, std::exception_ptr error) {
            endings.push_back({std::move(callbackURL), std::move(error), std::this_thread::get_id()});
        };
    }
    std::vector<Ending> endings;
};

// Counts how often it is asked for a window, which shows whether a session got as far as
// presenting.
class Anchor final : public WebAuthenticationPresentationContextProviding {
public:
    PresentationAnchor presentationAnchor() override {
        ++asked;
        return window;
    }
    int asked = 0;
    // A made-up nonnull handle that is only compared here and stands for no real window.
    PresentationAnchor window = reinterpret_cast<PresentationAnchor>(0x1000);
};

// An exception_ptr cannot be inspected directly, so it is rethrown and sorted by type. An error of
// another type gives nullopt. The pointer must not be null, because rethrowing a null one is
// undefined.
std::optional<WebAuthenticationSessionError::Case> sessionErrorCase(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WebAuthenticationSessionError& sessionError) {
        return sessionError.errorCase();
    } catch (...) {
        return std::nullopt;
    }
}

// Pins the numeric codes and texts, so reordering the enumeration or rewording a message shows up
// here. what() and localizedDescription() must agree.
TEST(WebAuthenticationSessionError, EachCaseHasItsPlatformCodeAndAFixedDescription) {
    using Case = WebAuthenticationSessionError::Case;
    const struct {
        Case errorCase;
        int code;
        const char* description;
    } cases[] = {
        {Case::canceledLogin, 1, "The sign-in was canceled."},
        {Case::presentationContextNotProvided, 2, "No window was provided to present the sign-in."},
        {Case::presentationContextInvalid, 3, "The window provided cannot present the sign-in."},
    };
    for (const auto& c : cases) {
        const WebAuthenticationSessionError error(c.errorCase);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.errorCase(), c.errorCase);
        EXPECT_EQ(error.localizedDescription(), c.description);
        EXPECT_STREQ(error.what(), c.description);
    }
}

TEST(UnavailableWebAuthenticationSession, NeverStartsAndNeverCompletes) {
    UnavailableWebAuthenticationSessionFactory factory;
    EndingLog log;
    Anchor anchor;
    {
        // The inner scope destroys the session before the log is checked, so a completion fired by
        // its destructor would be noticed too.
        auto session = factory.makeSession(signInURL, "quillbank-auth", log.completion());
        // With a provider set, the refusal to start cannot be blamed on a missing window.
        session->setPresentationContextProvider(&anchor);
        session->setPrefersEphemeralWebBrowserSession(true);
        EXPECT_TRUE(session->prefersEphemeralWebBrowserSession());
        EXPECT_FALSE(session->start());
        EXPECT_FALSE(session->start());
    }
    EXPECT_EQ(anchor.asked, 0);
    EXPECT_TRUE(log.endings.empty());
}

TEST(FakeWebAuthenticationSession, RecordsWhatItWasMadeWithAndAsksTheProviderWhenItStarts) {
    FakeWebAuthenticationSessionFactory factory;
    EndingLog log;
    Anchor anchor;
    EXPECT_EQ(factory.lastSession(), nullptr);
    auto session = factory.makeSession(signInURL, "quillbank-auth", log.completion());
    auto fake = factory.lastSession();
    // The factory hands out the very session it made, so the test can drive the fake while other
    // code holds the interface.
    ASSERT_EQ(fake, session);
    EXPECT_EQ(fake->url(), signInURL);
    EXPECT_EQ(fake->callbackURLScheme(), "quillbank-auth");
    EXPECT_FALSE(fake->anchorAsked());

    session->setPrefersEphemeralWebBrowserSession(true);
    // The preference is set twice to show that the value in force at start is the one recorded.
    session->setPrefersEphemeralWebBrowserSession(false);
    session->setPresentationContextProvider(&anchor);
    EXPECT_TRUE(session->start());
    EXPECT_EQ(fake->ephemeralAtStart(), false);
    EXPECT_TRUE(fake->anchorAsked());
    EXPECT_EQ(fake->anchor(), anchor.window);
    EXPECT_EQ(anchor.asked, 1);
    EXPECT_TRUE(fake->isRunning());
    // A running session does not start twice.
    EXPECT_FALSE(session->start());
    // The refused second call is counted as well, while the provider was asked just once.
    EXPECT_EQ(fake->startCalls(), 2);
}

TEST(FakeWebAuthenticationSession, ARefusedOrProviderlessSessionNeverRunsAndCannotBeEnded) {
    FakeWebAuthenticationSessionFactory factory;
    EndingLog log;
    Anchor anchor;
    auto providerless = factory.makeSession(signInURL, "quillbank-auth", log.completion());
    // Without a provider there is no window to present in, so start returns false, and it does not
    // report this through the completion.
    EXPECT_FALSE(providerless->start());

    // Set before the second session is made. That session has a provider, so the factory's setting
    // is the sole reason for its refusal.
    factory.setRefusesStart(true);
    auto refused = factory.makeSession(signInURL, "quillbank-auth", log.completion());
    refused->setPresentationContextProvider(&anchor);
    EXPECT_FALSE(refused->start());
    // The refusal comes before the provider is asked for a window.
    EXPECT_EQ(anchor.asked, 0);
    // Ending a session that never ran returns false and must not reach the completion, so the log
    // stays empty for both.
    for (const auto& fake : factory.sessions()) {
        EXPECT_FALSE(fake->isRunning());
        EXPECT_FALSE(fake->completeWithCallback("quillbank-auth://done"));
        EXPECT_FALSE(fake->cancel());
    }
    EXPECT_TRUE(log.endings.empty());
    EXPECT_EQ(factory.sessions().size(), 2u);
}

TEST(FakeWebAuthenticationSession, EndsOnceAsTheTestSaysOnTheThreadThatEndsIt) {
    using Case = WebAuthenticationSessionError::Case;
    // One way to end a session and what the completion must then receive. hasError is separate
    // from errorCase because a foreign error, such as the runtime_error below, is present but has
    // no case.
    struct Ends {
        const char* name;
        std::function<bool(FakeWebAuthenticationSession&)> end;
        std::optional<std::string> callbackURL;
        bool hasError;
        std::optional<Case> errorCase;
    };
    const Ends cases[] = {
        {"callback", [](auto& s) { return s.completeWithCallback("quillbank-auth://desktop?code=c-1"); },
         "quillbank-auth://desktop?code=c-1", false, std::nullopt},
        {"cancel", [](auto& s) { return s.cancel(); }, std::nullopt, true, Case::canceledLogin},
        {"invalid window",
         [](auto& s) {
             return s.failWith(
                 std::make_exception_ptr(WebAuthenticationSessionError(Case::presentationContextInvalid)));
         },
         std::nullopt, true, Case::presentationContextInvalid},
        {"another error", [](auto& s) { return s.failWith(std::make_exception_ptr(std::runtime_error("offline"))); },
         std::nullopt, true, std::nullopt},
        {"nothing", [](auto& s) { return s.completeWithNothing(); }, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWebAuthenticationSessionFactory factory;
        EndingLog log;
        Anchor anchor;
        auto session = factory.makeSession(signInURL, "quillbank-auth", log.completion());
        session->setPresentationContextProvider(&anchor);
        ASSERT_TRUE(session->start());
        bool ended = false;
        std::thread::id platformThread;
        // Ends the session on a second thread, so that a completion moved to the starting thread
        // would be told apart by its id.
        std::thread platform([&] {
            platformThread = std::this_thread::get_id();
            ended = c.end(*factory.lastSession());
        });
        // The join must come before ended, platformThread and the log are read, since the other
        // thread writes them without a lock.
        platform.join();
        EXPECT_TRUE(ended);
        // The first ending is final: a later one returns false, and the log must still hold
        // exactly one entry.
        EXPECT_FALSE(factory.lastSession()->completeWithCallback("quillbank-auth://again"));
        ASSERT_EQ(log.endings.size(), 1u);
        EXPECT_EQ(log.endings[0].callbackURL, c.callbackURL);
        EXPECT_EQ(static_cast<bool>(log.endings[0].error), c.hasError);
        if (c.hasError) {
            EXPECT_EQ(sessionErrorCase(log.endings[0].error), c.errorCase);
        }
        // The completion runs directly on the ending thread, so code that needs another thread has
        // to switch by itself.
        EXPECT_EQ(log.endings[0].thread, platformThread);
    }
}

}  // namespace
}  // namespace orvel::platform::web_authentication
