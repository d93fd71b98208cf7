#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/Shell/EnrollCallbackStandIn.hpp"

using namespace orvel::quillbank;

TEST(EnrollCallbackStandIn, NotesTheCallbackWithoutItsUrlWhileTheShellLivesAndNothingAfter) {
    orvel::test_support::TempTree tree;
    const auto file = tree / "events";
    auto events = std::make_shared<ShellEvents>(
        orvel::platform::system::Environment{{ShellEvents::variable, file.string()}});
    auto sink = std::make_shared<RecordingDiagnosticSink>();
    const EnrollCallbackStandIn handle(events, sink);

    handle("quillbank-auth://enroll?state=s3cr3t");
    events.reset();  // the shell has ended; the task ran late
    handle("quillbank-auth://enroll?state=later");

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // No "url-handled" follows, unlike with the relay, because nothing handles the URL here.
    EXPECT_EQ(lines, std::vector<std::string>{"url-received"});
    // Two calls but one write: the late call is silent on the sink too, and the fixed text carries
    // nothing of the URL.
    EXPECT_EQ(sink->writes(), std::vector<std::string>{"orvel: desktop-enroll \xE2\x80\x94 sign-in callbacks are not "
                                                       "available in this build\n"});
}
