#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <future>

#include "LaunchFixture.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollPending.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/System/Clock.hpp"
#include "Quillbank/DesktopIntegration.hpp"

using namespace quillbank_launch;

TEST_F(LaunchFixture, SecondLiveInstanceActivatesTheFirstAndEndsWithStatusZeroSilently) {
    auto first = std::async(std::launch::async, [&] { return run(withEnvironment({executable()}), std::chrono::seconds(90)); });
    ASSERT_TRUE(waitForEvent("tray-shown")) << "the first instance never showed its tray icon";
    const auto pid = shownPid();
    ASSERT_TRUE(pid.has_value());

    const CommandOutcome second = run(withEnvironment({executable()}), std::chrono::seconds(60));
    EXPECT_EQ(second.termination.kind, orvel::platform::process::CommandTermination::Kind::exited);
    EXPECT_EQ(second.termination.value, 0);
    EXPECT_EQ(text(second.standardError), "");
    EXPECT_EQ(text(second.standardOutput), "");
    EXPECT_TRUE(waitForEvent("activated")) << "the first instance was not activated";
    // The second never reached its shell.
    std::size_t shown = 0;
    for (const auto& line : eventLines()) shown += line.rfind("tray-shown", 0) == 0;
    EXPECT_EQ(shown, 1u);

    ::kill(*pid, SIGTERM);
    const CommandOutcome ended = first.get();
    EXPECT_EQ(ended.termination.kind, orvel::platform::process::CommandTermination::Kind::signalled);
}

TEST_F(LaunchFixture, UnreadableBundleInformationIsAnInvalidChannelWhileAMissingHomeEndsWithOneLine) {
    struct Case {
        const char* name;
        const char* info;
        bool withHome;
        // Empty: the start goes on to the shell (the invalid-channel runtime
        // with its reinstall notice) and writes no line.
        std::string lineStart;
    };
    const Case cases[] = {
        {"malformed bundle information", "[1]", true, ""},
        {"bundle information cut short", R"({"ORVELUpdateChannel":"compatibility")", true, ""},
        {"no home folder", nullptr, false, "orvel: cannot start \xE2\x80\x94 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(events);
        if (c.info) orvel::test_support::writeFile(bundle / "Contents/MacOS/Info.json", c.info);
        auto arguments = withEnvironment({executable()});
        if (!c.withHome) {
            // No assignment, and env(1) removes an inherited HOME.
            std::erase_if(arguments, [](const std::string& a) { return a.rfind("HOME=", 0) == 0; });
            arguments.insert(arguments.begin(), {"-u", "HOME"});
        }
        if (c.lineStart.empty()) {
            auto started = std::async(std::launch::async, [&] { return run(arguments, std::chrono::seconds(90)); });
            const bool shown = waitForEvent("tray-shown");
            if (const auto pid = shownPid()) ::kill(*pid, SIGTERM);
            const CommandOutcome outcome = started.get();
            EXPECT_TRUE(shown) << "the invalid-channel runtime never showed its tray icon";
            EXPECT_EQ(outcome.termination.kind, orvel::platform::process::CommandTermination::Kind::signalled);
            EXPECT_EQ(text(outcome.standardError).find("orvel:"), std::string::npos) << text(outcome.standardError);
            // No live runtime: no control container was asked for.
            EXPECT_FALSE(fs::exists(home / "Library/Group Containers"));
            continue;
        }
        const CommandOutcome outcome = run(arguments, std::chrono::seconds(60));
        EXPECT_EQ(outcome.termination.value, 1);
        const std::string standardError = text(outcome.standardError);
        EXPECT_EQ(standardError.rfind(c.lineStart, 0), 0u) << standardError;
        EXPECT_EQ(std::count(standardError.begin(), standardError.end(), '\n'), 1);
        EXPECT_TRUE(eventLines().empty());
    }
}

TEST_F(LaunchFixture, TheBusStartsTheApplicationAndDeliversCallbackUrlsWithoutACommandLine) {
    const bool required = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/busctl"}) {
        if (!fs::exists(tool)) {
            if (required) FAIL() << tool << " is missing; scripts/setup installs it";
            GTEST_SKIP() << tool << " is missing: no private session bus can be run (scripts/setup installs it)";
        }
    }
    const fs::path services = tree / "services";
    fs::create_directories(services);
    orvel::test_support::writeFile(services / (std::string(bundleID) + ".service"),
                                   orvel::quillbank::DesktopIntegration::sessionBusService(bundleID, executable()));
    orvel::test_support::writeFile(
        tree / "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
        "<listen>unix:dir=" + tree.root().string() + "</listen><auth>EXTERNAL</auth><servicedir>" + services.string() +
        "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
        "</busconfig>\n");
    // This computer is signed in already (the callback finishes a
    // reconnect): signed out, the setup window, which opens at launch where
    // the desktop has no tray, would start a browser sign-in of its own and
    // replace the pending one before the callbacks are handled.
    orvel::test_support::writeFile(home / "Library/Application Support/Quillbank/coordinator.env",
                                   "ORVEL_COORDINATOR_URL=https://coordinator.invalid\n"
                                   "ORVEL_COORDINATOR_TOKEN=tok-existing\n");
    // The application's own settings hold a pending sign-in; the callback
    // names a coordinator that refuses every connection.
    const fs::path settings = orvel::platform::settings::JsonFileSettingsStore::standardFile(home, bundleID);
    struct Case {
        const char* name;
        const char* channel;
        // The live runtime hands the URL on; a demonstration runtime takes
        // none, yet holds the bus name so the bus starts no second instance.
        bool handlesUrls;
    };
    const Case cases[] = {
        {"live runtime", "compatibility", true},
        {"demonstration runtime", "trusted-preview", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(events);
        orvel::platform::settings::JsonFileSettingsStore pending(settings);
        orvel::platform::crypto::SystemRandomSource random;
        const std::string state =
            orvel::sync_model::DesktopEnrollPending::arm(pending, orvel::platform::system::SystemClock(), random);
        const std::string callback =
            "quillbank-auth://enroll?coordinator=http%3A%2F%2F127.0.0.1%3A1&token=tok-5ecr3t-0123456789"
            "&account=acct-5ecr3t&state=" + state;
        orvel::test_support::writeFile(
            bundle / "Contents/MacOS/Info.json",
            std::string(R"({"CFBundleIdentifier":")") + bundleID +
                R"(","CFBundleDisplayName":"Quillbank","ORVELUpdateChannel":")" + c.channel +
                R"(","ORVELControlAppGroup":")" + controlGroup + R"("})");
        const std::string script =
            "set -e\n"
            "call() { busctl --user --timeout=60 call " + std::string(bundleID) +
            " /com/vorne/orvel/app org.freedesktop.Application \"$@\"; }\n"
            // The same callback twice: the second finds the pending sign-in
            // used up.
            "call Open 'asa{sv}' 3 '" + callback + "' 'not a url' '" + callback + "' 0\n"
            "wait_for() { i=0; until [ \"$(grep -c \"^$1\" \"$QUILLBANK_SHELL_EVENTS\")\" -ge \"${2:-1}\" ]; do "
            "i=$((i+1)); [ $i -lt 3000 ] || exit 3; sleep 0.02; done; }\n" +
            std::string(c.handlesUrls ? "wait_for url-handled 2\n" : "call Open 'asa{sv}' 1 '" + callback + "' 0\n") +
            "call Activate 'a{sv}' 0\n"
            "wait_for activated\n"
            "pid=$(sed -n 's/^tray-shown pid=//p' \"$QUILLBANK_SHELL_EVENTS\")\n"
            "tr '\\0' '\\n' < /proc/$pid/cmdline > " + (tree / "cmdline").string() + "\n"
            "kill $pid\n";
        const CommandOutcome outcome = run(
            withEnvironment({"dbus-run-session", "--config-file=" + (tree / "bus.conf").string(), "--", "sh", "-c", script}),
            std::chrono::seconds(120));
        const std::string standardError = text(outcome.standardError);
        ASSERT_EQ(outcome.termination.value, 0) << standardError;
        // Started by the bus with no argument at all; the URL only came through Open.
        std::ifstream cmdline(tree / "cmdline");
        std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        EXPECT_EQ(arguments, executable().string() + "\n");
        const auto lines = eventLines();
        const auto shown = [](const std::string& line) { return line.rfind("tray-shown", 0) == 0; };
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), shown), 1) << "one instance, started once";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "url-received"), c.handlesUrls ? 2 : 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "activated"), 1);
        // The text that was no URL is one ignored event where URLs are taken; no URL is ever written.
        const std::string ignored = "orvel: desktop-enroll \xE2\x80\x94 received a URL event with no parseable URL \xE2\x80\x94 ignored.";
        std::size_t count = 0;
        for (std::size_t at = standardError.find(ignored); at != std::string::npos; at = standardError.find(ignored, at + 1)) ++count;
        EXPECT_EQ(count, c.handlesUrls ? 1u : 0u) << standardError;
        // The callbacks reach the sign-in handling: the first uses up the
        // pending sign-in of the application's settings and is refused by
        // its coordinator, the second finds none. A demonstration runtime
        // leaves the pending sign-in alone.
        const std::string unverified = "orvel: desktop-enroll \xE2\x80\x94 refused enrollment because the new "
                                       "credential could not be verified by its coordinator";
        const std::string unmatched = "orvel: desktop-enroll \xE2\x80\x94 rejected an enroll callback with no matching "
                                      "pending sign-in from this app";
        EXPECT_EQ(standardError.find(unverified) != std::string::npos, c.handlesUrls) << standardError;
        EXPECT_EQ(standardError.find(unmatched) != std::string::npos, c.handlesUrls) << standardError;
        EXPECT_EQ(pending.value(orvel::sync_model::DesktopEnrollPending::nonceKey).has_value(), !c.handlesUrls);
        EXPECT_EQ(standardError.find("5ecr3t"), std::string::npos) << standardError;
        EXPECT_EQ(standardError.find(state), std::string::npos) << standardError;
        EXPECT_EQ(standardError.find("s3cr3t"), std::string::npos) << standardError;
        EXPECT_EQ(standardError.find("not a url"), std::string::npos) << standardError;
    }
}
