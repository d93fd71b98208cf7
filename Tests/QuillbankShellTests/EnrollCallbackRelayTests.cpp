/*
 * Drives the callback relay against a real events file in a temporary tree. Each call is expected
 * to leave two fixed lines there, before and after the handling, and to pass the URL only to the
 * handling.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Quillbank/Shell/EnrollCallbackRelay.hpp"

using namespace orvel::quillbank;

TEST(EnrollCallbackRelay, NotesTheCallbackWithoutItsUrlAndHandsItOnWhileTheShellLivesAndNothingAfter) {
    orvel::test_support::TempTree tree;
    const auto file = tree / "events";
    auto events = std::make_shared<ShellEvents>(
        orvel::platform::system::Environment{{ShellEvents::variable, file.string()}});
    std::vector<std::string> handled;
    const EnrollCallbackRelay relay(events, [&handled](const std::string& url) { handled.push_back(url); });

    relay("quillbank-auth://enroll?state=s3cr3t");
    // This drops the test's only reference, so the call below stays silent only if the relay holds
    // no owning one itself.
    events.reset();  // the shell has ended; the task ran late
    relay("quillbank-auth://enroll?state=later");

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Comparing the whole file shows both that the late call added no line and that no URL text
    // was written.
    EXPECT_EQ(lines, (std::vector<std::string>{"url-received", "url-handled"}));
    EXPECT_EQ(handled, std::vector<std::string>{"quillbank-auth://enroll?state=s3cr3t"});
}

TEST(EnrollCallbackRelay, WithoutAHandlingOnlyNotesTheCallback) {
    orvel::test_support::TempTree tree;
    const auto file = tree / "events";
    const auto events = std::make_shared<ShellEvents>(
        orvel::platform::system::Environment{{ShellEvents::variable, file.string()}});
    // With an empty handling there is nothing to call, yet "url-handled" is still expected after
    // "url-received".
    const EnrollCallbackRelay relay(events, {});

    relay("quillbank-auth://enroll?state=s3cr3t");

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"url-received", "url-handled"}));
}
