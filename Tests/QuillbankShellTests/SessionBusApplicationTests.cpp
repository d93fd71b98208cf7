/*
 * Calls the bus entry's methods directly, without a bus, to pin down where opened URLs go. By
 * default they wait until a handler is installed and then go straight to it. Once the runtime
 * declines URLs, they are dropped or passed to the declining callback instead, and the handler
 * gets none. The recording sink shows when an unusable URL is reported.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/Shell/SessionBusApplication.hpp"

using orvel::quillbank::SessionBusApplication;

TEST(SessionBusApplication, UrlsWaitForTheHandlerAndInvalidOnesAreOnlyCounted) {
    auto sink = std::make_shared<orvel::quillbank::RecordingDiagnosticSink>();
    int activations = 0;
    SessionBusApplication application("com.vorne.orvel.app", sink, [&] { ++activations; });
    application.open({QStringLiteral("quillbank-auth://enroll?a=1"), QStringLiteral("no url")});
    // An open with no URLs at all also counts as an event without a parseable one.
    application.open({});
    application.open({QStringLiteral("quillbank-auth://enroll?a=2")});
    std::vector<std::string> handled;
    application.installHandler([&](const std::string& url) { handled.push_back(url); });
    // Installing the handler delivers the waiting URLs at once, in the order they arrived.
    EXPECT_EQ(handled, (std::vector<std::string>{"quillbank-auth://enroll?a=1", "quillbank-auth://enroll?a=2"}));
    application.open({QStringLiteral("quillbank-auth://enroll?a=3")});
    EXPECT_EQ(handled.back(), "quillbank-auth://enroll?a=3");
    // One report for "no url" and one for the empty open make two; neither repeats the text
    // received.
    EXPECT_EQ(sink->writes(),
              std::vector<std::string>(2, "orvel: desktop-enroll \xE2\x80\x94 received a URL event with no parseable "
                                          "URL \xE2\x80\x94 ignored.\n"));
    application.activate();
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(SessionBusApplication::objectPath("com.vorne.orvel.app"), QStringLiteral("/com/vorne/orvel/app"));
    // D-Bus object paths allow only letters, digits and underscores between slashes, so the hyphen
    // becomes an underscore.
    EXPECT_EQ(SessionBusApplication::objectPath("org.example.my-app"), QStringLiteral("/org/example/my_app"));
}

TEST(SessionBusApplication, ARuntimeThatDeclinesUrlsDropsThemUnreadAndStillComesForward) {
    auto sink = std::make_shared<orvel::quillbank::RecordingDiagnosticSink>();
    int activations = 0;
    SessionBusApplication application("com.vorne.orvel.app", sink, [&] { ++activations; });
    // This URL is already waiting when the runtime declines, so declining must also discard what
    // was queued.
    application.open({QStringLiteral("quillbank-auth://enroll?a=1")});
    application.declineUrls();
    application.open({QStringLiteral("quillbank-auth://enroll?a=2"), QStringLiteral("no url")});
    std::vector<std::string> handled;
    application.installHandler([&](const std::string& url) { handled.push_back(url); });
    application.open({QStringLiteral("quillbank-auth://enroll?a=3")});
    EXPECT_TRUE(handled.empty()) << "nothing waited and nothing was handed on";
    // The "no url" sent after declining would have been reported before it; now it is not even
    // looked at.
    EXPECT_TRUE(sink->writes().empty());
    application.activate();
    EXPECT_EQ(activations, 1);
}

TEST(SessionBusApplication, ARuntimeThatDeclinesUrlsPassesEachOpensUrlsOnAsOneListUnreported) {
    auto sink = std::make_shared<orvel::quillbank::RecordingDiagnosticSink>();
    SessionBusApplication application("com.vorne.orvel.app", sink, [] {});
    std::vector<std::vector<std::string>> passed;
    application.declineUrls([&](const std::vector<std::string>& urls) { passed.push_back(urls); });
    application.open({QStringLiteral("quillbank-auth://enroll?a=1"), QStringLiteral("no url"),
                      QStringLiteral("quillbank-auth://enroll?a=2")});
    // Neither this open nor the empty one below has a valid URL left to pass, so the callback is
    // not called for them.
    application.open({QStringLiteral("no url")});
    application.open({});
    std::vector<std::string> handled;
    application.installHandler([&](const std::string& url) { handled.push_back(url); });
    application.open({QStringLiteral("quillbank-auth://enroll?a=3")});
    // Four opens give two lists: the first keeps its two valid URLs together without "no url", and
    // the last arrives here although a handler was installed in between.
    EXPECT_EQ(passed, (std::vector<std::vector<std::string>>{
                          {"quillbank-auth://enroll?a=1", "quillbank-auth://enroll?a=2"},
                          {"quillbank-auth://enroll?a=3"}}));
    EXPECT_TRUE(handled.empty()) << "a declining runtime installs no handler of the entry";
    EXPECT_TRUE(sink->writes().empty());
}
