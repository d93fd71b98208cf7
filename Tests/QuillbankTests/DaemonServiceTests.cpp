/*
 * Pins what the daemon service shows to the outside: launchd labels and targets, the paths below a
 * home folder, the agents lock, the texts of LoadedHelperError and the form of a log line. The
 * expected values are written out in full instead of being built from the labels under test, so a
 * changed label also fails in the paths that contain it.
 */
#include "Quillbank/DaemonService.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace {

namespace ds = orvel::quillbank::DaemonService;

TEST(DaemonServiceLabels, LabelsAndLaunchdNames) {
    EXPECT_EQ(ds::workerLabel(), "com.vorne.orvel.daemon");
    EXPECT_EQ(ds::bridgeLabel(), "com.vorne.orvel.daemon.bridge");
    EXPECT_EQ(ds::transitionalWriterLabel(), "com.vorne.orvel.daemon.worker");
    EXPECT_EQ(ds::legacyLabel, "com.orvel.daemon");
    EXPECT_EQ(ds::domainTarget(501), "gui/501");
    // The real user id is unsigned: the largest one is written in full, never negative.
    EXPECT_EQ(ds::domainTarget(static_cast<uid_t>(4294967294u)), "gui/4294967294");
    // A service target is the domain target, a slash and the label.
    EXPECT_EQ(ds::serviceTarget(ds::domainTarget(0), ds::bridgeLabel()), "gui/0/com.vorne.orvel.daemon.bridge");
}

// The home folder is made up: only the text of the paths is compared.
TEST(DaemonServiceLabels, FilesBelowTheHomeFolder) {
    const std::filesystem::path home = "/home/alice";
    struct Case {
        std::filesystem::path actual;
        std::string expected;
    };
    const Case cases[] = {
        {ds::bridgePlistPath(home), "/home/alice/Library/LaunchAgents/com.vorne.orvel.daemon.bridge.plist"},
        {ds::workerPlistPath(home), "/home/alice/Library/LaunchAgents/com.vorne.orvel.daemon.plist"},
        {ds::transitionalWriterPlistPath(home), "/home/alice/Library/LaunchAgents/com.vorne.orvel.daemon.worker.plist"},
        {ds::legacyPlistPath(home), "/home/alice/Library/LaunchAgents/com.orvel.daemon.plist"},
        {ds::logFolder(home), "/home/alice/Library/Logs/Orvel"},
        {ds::applicationSupportFolder(home), "/home/alice/Library/Application Support/Quillbank"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual.string(), c.expected);
}

// Two calls must give the same object, or holders would not exclude each other. A std::mutex must
// not be locked again by the thread that holds it, so code under this lock cannot call anything
// that takes it.
TEST(DaemonServiceLabels, AgentsLockIsOneNonRecursiveLock) {
    static_assert(std::is_same_v<std::remove_reference_t<decltype(ds::agentsLock())>, std::mutex>);
    EXPECT_EQ(&ds::agentsLock(), &ds::agentsLock());
}

TEST(LoadedHelperErrorTexts, EachCaseHasItsStableDescription) {
    using Case = ds::LoadedHelperError::Case;
    struct Row {
        ds::LoadedHelperError error;
        Case errorCase;
        std::string text;
    };
    // Only the incompatible case carries a detail, added after a colon; the other texts are fixed.
    const Row rows[] = {
        {ds::LoadedHelperError::incompatible("helper 14"), Case::incompatible,
         "the loaded embedded daemon did not pass the current socket/content protocol probe: helper 14"},
        {ds::LoadedHelperError::notLoaded(), Case::notLoaded,
         "the embedded daemon job is not loaded while the File Provider domain is retained"},
        {ds::LoadedHelperError::socketUnavailable(), Case::socketUnavailable,
         "the embedded daemon App Group socket path is unavailable"},
        {ds::LoadedHelperError::deadlineExceeded(), Case::deadlineExceeded,
         "the embedded daemon compatibility preflight reached its monotonic deadline"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.errorCase(), row.errorCase);
        EXPECT_EQ(std::string(row.error.what()), row.text);
        try {
            // Throws a copy and catches it by its base class, so the text has to survive both.
            throw row.error;
        } catch (const std::exception& caught) {
            EXPECT_EQ(std::string(caught.what()), row.text);
        }
    }
}

TEST(AgentLogLine, OneLinePerMessageWithControlCharactersEscaped) {
    orvel::quillbank::RecordingDiagnosticSink sink;
    ds::log(sink, "embedded LaunchAgent loaded (x); bootstrap rc=0.");
    // A line break inside a message must not begin a second log line, so it comes out as a
    // backslash and an n.
    ds::log(sink, "error: first\nsecond\tthird\x01");
    const auto writes = sink.writes();
    // Each message is one write, with its line break already in it.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], "orvel: embedded LaunchAgent loaded (x); bootstrap rc=0.\n");
    EXPECT_EQ(writes[1], "orvel: error: first\\nsecond\\tthird\\x01\n");
}

}  // namespace
