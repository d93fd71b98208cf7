/*
 * Checks which launchctl argument vectors are accepted, how their results and print output are
 * read, and how bootstrapAgent loads, retries and gives up. Calls go from the DaemonService
 * functions through a context to the scripted runner, whose handler is either the in-memory
 * launchd or a canned reply. Time comes from the recording clock, so sleeps and elapsed
 * milliseconds are compared exactly. A test that sets its own handler replaces the harness's one,
 * and the fake launchd then sees only what that handler passes on.
 */
#include "Quillbank/LaunchctlControl.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Quillbank/AgentPlist.hpp"
#include "Quillbank/DaemonService.hpp"
#include "TestSupport/FakeLaunchd.hpp"
#include "TestSupport/RecordingClock.hpp"

namespace {

namespace ds = orvel::quillbank::DaemonService;
using orvel::quillbank::AgentValues;
using orvel::quillbank::LaunchctlCommand;
using orvel::quillbank::LaunchctlRun;
using orvel::quillbank::RecordingDiagnosticSink;
using orvel::quillbank::ScriptedLaunchctlRunner;
using orvel::test_support::FakeLaunchd;
using orvel::test_support::RecordingClock;
using namespace std::chrono_literals;

// The target is the domain, a slash and the label, written out in full. The plist path is only
// parsed, by the argument vector test; tests that load a job use the harness's workerPlist, which
// exists on disk.
const std::string domain = "gui/501";
const std::string label = "com.vorne.orvel.daemon";
const std::string target = "gui/501/com.vorne.orvel.daemon";
const std::string plist = "/home/alice/Library/LaunchAgents/com.vorne.orvel.daemon.plist";

// The worker agent's property list in a home folder of its own, and a
// service manager in memory that loads it.
struct Harness {
    // The context is built from the runner, clock and diagnostics, so these have to stay declared
    // above it: members are initialized in declaration order.
    FakeLaunchd launchd;
    ScriptedLaunchctlRunner runner;
    RecordingClock clock;
    RecordingDiagnosticSink diagnostics;
    ds::LaunchctlContext context{runner, clock, diagnostics};
    std::filesystem::path home;
    AgentValues values;
    std::string workerPlist;

    // The process id and a running counter give each harness its own folder, such as one ending in
    // -0 and the next in -1, so a loop that builds one harness per row starts clean. The handler
    // captures this, so a harness must stay at one address while its runner is in use.
    Harness() {
        static int counter = 0;
        home = std::filesystem::path(testing::TempDir()) /
               ("launchctl-control-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(ds::launchAgentsFolder(home));
        values = AgentValues::make(home, "/opt/Quillbank.app", "G.com.vorne.orvel.control3",
                                   (home / "Library/Group Containers/G.com.vorne.orvel.control3/s").string());
        workerPlist = ds::workerPlistPath(home).string();
        // The unnamed stream closes at the semicolon, so the list is fully written before a test
        // can bootstrap it.
        std::ofstream(workerPlist) << ds::renderWorkerPlist(values);
        runner.setHandler([this](const std::vector<std::string>& arguments) { return launchd.answer(arguments); });
    }
    ~Harness() { std::filesystem::remove_all(home); }

    // The worker is loaded before the test starts.
    void preloadWorker() { launchd.preload(orvel::quillbank::workerDefinition(values)); }
    // Fields a test leaves out of the designated initializer keep Behaviour's own defaults, so
    // each call names only what differs. The setting applies to the worker's label alone.
    void behave(FakeLaunchd::Behaviour behaviour) { launchd.setBehaviour(label, behaviour); }

    // An empty argument vector becomes an empty string, since reading its first element would be
    // undefined. That also keeps positions equal to those in runner.calls().
    std::vector<std::string> verbs() const {
        std::vector<std::string> out;
        for (const auto& call : runner.calls()) out.push_back(call.empty() ? "" : call[0]);
        return out;
    }
};

TEST(LaunchctlCommands, ExactlyTheSevenArgumentVectors) {
    using Verb = LaunchctlCommand::Verb;
    struct Row {
        std::vector<std::string> arguments;
        Verb verb;
    };
    const Row accepted[] = {
        {{"print", target}, Verb::probe},
        {{"bootstrap", domain, plist}, Verb::load},
        {{"bootout", target}, Verb::unload},
        {{"enable", target}, Verb::enable},
        {{"disable", target}, Verb::disable},
        {{"kickstart", target}, Verb::start},
        {{"kickstart", "-k", target}, Verb::forcedRestart},
    };
    // Parsing has to round-trip: arguments() rebuilds the same vector that was parsed. The two
    // kickstart rows share their first word, so only the -k flag separates start from
    // forcedRestart. The ASSERT stops the test before an empty result is dereferenced.
    for (const auto& row : accepted) {
        const auto command = LaunchctlCommand::parse(row.arguments);
        ASSERT_TRUE(command) << row.arguments[0];
        EXPECT_EQ(command->verb, row.verb);
        EXPECT_EQ(command->arguments(), row.arguments);
    }
    // The rows cover a missing or surplus argument, a domain where a target belongs and the
    // reverse, an unknown verb, flags other than exactly -k, and a relative plist path. The
    // bootout rows test the target itself: a domain other than gui, a negative user id,
    // 4294967296, which is one more than 32 unsigned bits can hold, an empty label, and labels
    // containing a slash.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"print"},
        {"print", domain},
        {"print", target, "extra"},
        {"list"},
        {"kickstart", "-p", target},
        {"kickstart", "-kp", target},
        {"bootstrap", target, plist},
        {"bootstrap", domain, "relative.plist"},
        {"bootstrap", domain},
        {"bootout", "user/501/com.vorne.orvel.daemon"},
        {"bootout", "gui/-1/com.vorne.orvel.daemon"},
        {"bootout", "gui/4294967296/com.vorne.orvel.daemon"},
        {"bootout", "gui/501/"},
        {"bootout", "gui/501/a/b"},
        {"bootout", "gui/501/../x"},
    };
    for (const auto& arguments : refused) {
        // back() on an empty vector would be undefined, hence the placeholder for the first row.
        EXPECT_FALSE(LaunchctlCommand::parse(arguments)) << (arguments.empty() ? "(empty)" : arguments.back());
    }
}

TEST(LaunchctlRunning, StartFailuresAreLoggedWithTheVerbOrAQuestionMark) {
    Harness h;
    h.runner.setHandler([](const std::vector<std::string>&) { return LaunchctlRun::failedToStart("no such file"); });
    // A run that could not start yields -1 here and no value from launchctlOutput. With no
    // arguments there is no verb to name, so the message shows a question mark. The two functions
    // word their messages differently, which the list below pins in call order.
    EXPECT_EQ(ds::runLaunchctl(h.context, {}), -1);
    EXPECT_EQ(ds::runLaunchctl(h.context, {"enable", target}), -1);
    EXPECT_EQ(ds::launchctlOutput(h.context, {"print", target}), std::nullopt);
    EXPECT_EQ(ds::launchctlOutput(h.context, {}), std::nullopt);
    EXPECT_EQ(h.diagnostics.texts(), (std::vector<std::string>{
                                         "launchctl ? failed to spawn: no such file",
                                         "launchctl enable failed to spawn: no such file",
                                         "launchctl print output probe failed: no such file",
                                         "launchctl ? output probe failed: no such file",
                                     }));
    // A probe that cannot start reads as not loaded.
    EXPECT_FALSE(ds::jobIsRunning(h.context, target));
}

// A tool stopped at its deadline did start: it is never reported as a spawn
// failure, and its own non-zero status comes back.
TEST(LaunchctlRunning, ATimeOutIsLoggedAsSuchWithTheToolsStatus) {
    Harness h;
    h.runner.setHandler([](const std::vector<std::string>&) {
        return LaunchctlRun::stoppedAtDeadline(137, "systemctl --user stop was still running at its deadline");
    });
    // runLaunchctl hands back the run's own status, while launchctlOutput, which has no way to
    // return a status, gives no value for the same run.
    EXPECT_EQ(ds::runLaunchctl(h.context, {"bootout", target}), 137);
    EXPECT_EQ(ds::launchctlOutput(h.context, {"print", target}), std::nullopt);
    EXPECT_EQ(h.diagnostics.texts(),
              (std::vector<std::string>{
                  "launchctl bootout timed out: systemctl --user stop was still running at its deadline",
                  "launchctl print output probe timed out: systemctl --user stop was still running at its deadline",
              }));
}

TEST(LaunchctlRunning, OutputOnlyForStatusZeroAndValidUtf8) {
    struct Row {
        LaunchctlRun run;
        std::optional<std::string> output;
    };
    // Empty text with status 0 is a real, empty output and differs from no output. A non-zero
    // status discards even readable text. The malformed rows hold a byte that cannot occur in
    // UTF-8, an overlong two-byte form and an encoded surrogate; the last row shows that proper
    // two-byte and four-byte characters pass unchanged.
    const Row rows[] = {
        {LaunchctlRun::exited(0, "state = running\n"), "state = running\n"},
        {LaunchctlRun::exited(0, ""), ""},
        {LaunchctlRun::exited(113, "state = running\n"), std::nullopt},
        {LaunchctlRun::exited(-1, "x"), std::nullopt},
        {LaunchctlRun::exited(0, "program = /opt/\xff\n"), std::nullopt},
        {LaunchctlRun::exited(0, "\xc0\x80"), std::nullopt},
        {LaunchctlRun::exited(0, "\xed\xa0\x80"), std::nullopt},
        {LaunchctlRun::exited(0, "caf\xc3\xa9 \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xf0\x9f\x98\x80"},
    };
    for (const auto& row : rows) {
        Harness h;
        h.runner.setHandler([&](const std::vector<std::string>&) { return row.run; });
        EXPECT_EQ(ds::launchctlOutput(h.context, {"print", target}), row.output) << row.run.standardOutput;
        // Rejected output is silent: only a failed start or a timeout leaves a diagnostic. The
        // harness is new for each row, so a message from an earlier row cannot leak in.
        EXPECT_TRUE(h.diagnostics.texts().empty());
    }
}

TEST(LaunchctlFacts, RunningProgramAndEnvironmentLines) {
    // The text carries the awkward cases on purpose: blanks after the program path, a longer key
    // ahead of the wanted one, a value with spaces inside, and a key that appears twice, first
    // with only blanks and a tab as its value.
    const std::string print =
        "gui/501/com.vorne.orvel.daemon.bridge = {\n"
        "\tstate = running\n"
        "\tprogram = /opt/Quillbank.app/Contents/Helpers/orvel-socket-bridge  \n"
        "\tenvironment = {\n"
        "\t\tORVEL_DAEMON_SOCKET_PATH => /wrong\n"
        "\t\tORVEL_DAEMON_SOCKET => /home/a b/Library/Application Support/Quillbank/daemon-worker.sock\n"
        "\t\tORVEL_EMPTY =>   \t\n"
        "\t\tORVEL_EMPTY => later\n"
        "\t}\n"
        "}\n";
    EXPECT_TRUE(ds::printShowsRunning(print));
    EXPECT_EQ(ds::launchctlProgram(print), "/opt/Quillbank.app/Contents/Helpers/orvel-socket-bridge");
    // The prefix ends with the arrow: a longer key that merely begins with the key never matches.
    EXPECT_EQ(ds::launchctlValue("ORVEL_DAEMON_SOCKET", print),
              "/home/a b/Library/Application Support/Quillbank/daemon-worker.sock");
    // The first line with the prefix decides, even when its value is empty.
    EXPECT_EQ(ds::launchctlValue("ORVEL_EMPTY", print), std::nullopt);
    EXPECT_EQ(ds::launchctlValue("ORVEL_MISSING", print), std::nullopt);

    struct Row {
        std::optional<std::string> output;
        bool running;
        std::optional<std::string> program;
    };
    // Blanks and tabs around a line are ignored, but a carriage return is not, so the row ending
    // in one does not count as running. The state line has to match as a whole, including the
    // spaces around its equals sign. The first program line decides even when it is empty, so
    // /later is not picked up.
    const Row rows[] = {
        {std::nullopt, false, std::nullopt},
        {"", false, std::nullopt},
        {"state = waiting\nprogram = /a\n", false, "/a"},
        {"  state = running  \r\n", false, std::nullopt},
        {" \t state = running\t", true, std::nullopt},
        {"state=running\nstate = running x\n", false, std::nullopt},
        {"program =\nprogram = /later\n", false, std::nullopt},
        {"\n\n\tprogram =\t/first \n", false, "/first"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ds::printShowsRunning(row.output), row.running) << row.output.value_or("(none)");
        EXPECT_EQ(ds::launchctlProgram(row.output), row.program) << row.output.value_or("(none)");
    }
}

TEST(LaunchctlWait, AJobAlreadyGoneTakesOneProbe) {
    Harness h;
    EXPECT_TRUE(ds::waitUntilUnloaded(h.context, target));
    // The worker was not preloaded, so the first print already reports it absent and the wait
    // returns before its first sleep.
    EXPECT_EQ(h.runner.count("print"), 1u);
    EXPECT_TRUE(h.clock.sleeps().empty());
}

// The deadline is on the monotonic clock: stepping the wall clock back by a
// day or forward by a day in the middle of the wait changes neither how long
// it waits nor its answer.
TEST(LaunchctlWait, AWallClockStepMidWaitChangesNothing) {
    struct Row {
        const char* name;
        std::int64_t wallStep;
    };
    const Row rows[] = {{"no step", 0}, {"back a day", -86'400'000}, {"forward a day", 86'400'000}};
    for (const bool eventuallyGone : {false, true}) {
        for (const auto& row : rows) {
            Harness h;
            h.preloadWorker();
            // With 100, the first 100 probes after the bootout still find the job and the next one
            // does not; with -1 the job never goes away.
            h.behave({.probesUntilUnloaded = eventuallyGone ? 100 : -1});
            // This bootout goes straight to the fake and before the counting handler is set, so
            // probes counts only what waitUntilUnloaded sends.
            ASSERT_EQ(h.launchd.answer({"bootout", target}), LaunchctlRun::exited(0));
            int probes = 0;
            h.runner.setHandler([&](const std::vector<std::string>& arguments) {
                // The step falls on the 20th probe, well inside both the 101-probe and the
                // 151-probe wait. A deadline kept on the wall clock would then end a day early or
                // a day late.
                if (++probes == 20 && row.wallStep != 0) h.clock.setWallMillis(h.clock.wallMillis() + row.wallStep);
                return h.launchd.answer(arguments);
            });
            const auto started = h.clock.monotonicMillis();
            const bool gone = ds::waitUntilUnloaded(h.context, target, 15s);
            EXPECT_EQ(gone, eventuallyGone) << row.name;
            if (eventuallyGone) {
                EXPECT_EQ(probes, 101) << row.name;
                // Each of the 100 probes that still finds the job is followed by a 100 ms sleep,
                // which makes 10,000 ms; the 101st probe ends the wait without another sleep.
                EXPECT_EQ(h.clock.monotonicMillis() - started, 10'000) << row.name;
            } else {
                // 150 polls 0.1 s apart fill the 15 s, then one last probe.
                EXPECT_EQ(probes, 151) << row.name;
                EXPECT_EQ(h.clock.monotonicMillis() - started, 15'000) << row.name;
            }
            // Comparing the count of 100 ms sleeps with the count of all sleeps proves that no
            // pause had another length.
            EXPECT_EQ(h.clock.sleepCount(100ms), h.clock.sleeps().size()) << row.name;
        }
    }
}

TEST(LaunchctlBootstrap, AnAlreadyLoadedAgentIsUnloadedAndGoneBeforeTheLoad) {
    Harness h;
    h.preloadWorker();
    h.behave({.probesUntilUnloaded = 3});
    EXPECT_TRUE(ds::bootstrapAgent(h.context, domain, label, h.workerPlist));
    // The first print finds the loaded copy. After the bootout three prints still see it and the
    // fourth does not, and only then does the bootstrap follow. The closing print confirms that
    // the job stayed loaded after the kickstart.
    EXPECT_EQ(h.verbs(), (std::vector<std::string>{"print", "bootout", "print", "print", "print", "print", "bootstrap",
                                                  "enable", "kickstart", "print"}));
    // Index 6 is the bootstrap: one print, one bootout and four prints come before it.
    EXPECT_EQ(h.runner.calls()[6], (std::vector<std::string>{"bootstrap", domain, h.workerPlist}));
    EXPECT_EQ(h.diagnostics.texts(),
              (std::vector<std::string>{
                  "embedded LaunchAgent com.vorne.orvel.daemon was already loaded; bootout rc=0 so launchd reloads "
                  "the current plist.",
                  "embedded LaunchAgent loaded (com.vorne.orvel.daemon); bootstrap rc=0, enable rc=0, kickstart rc=0.",
              }));
}

TEST(LaunchctlBootstrap, ALoadThatFailsWhileTheJobIsLoadedStillSucceeds) {
    Harness h;
    // All three commands report failure, yet the fake still loads the job. The load counts as
    // successful because print finds it; the statuses only reach the log.
    h.behave({.bootstrapStatus = 5, .enableStatus = 1, .kickstartStatus = -1});
    EXPECT_TRUE(ds::bootstrapAgent(h.context, domain, label, h.workerPlist));
    // The print straight after the bootstrap is there because of its non-zero status; in the test
    // above, where the status is 0, enable follows at once.
    EXPECT_EQ(h.verbs(), (std::vector<std::string>{"print", "bootstrap", "print", "enable", "kickstart", "print"}));
    EXPECT_EQ(h.diagnostics.last(),
              "embedded LaunchAgent loaded (com.vorne.orvel.daemon); bootstrap rc=5, enable rc=1, kickstart rc=-1.");
    EXPECT_EQ(h.clock.sleeps(), (std::vector<std::chrono::milliseconds>{150ms}));
}

TEST(LaunchctlBootstrap, ThreeFailedLoadsMakeThreeBootstrapsAndTwoPauses) {
    struct Row {
        const char* name;
        std::int32_t bootstrapStatus;
        bool bootstrapLoads;
        bool dropsAfterKickstart;
        std::vector<std::chrono::milliseconds> sleeps;
    };
    // The 250 ms pauses lie between attempts, so three attempts have two. A load that took also
    // costs 150 ms in each attempt, which gives the second row five sleeps and 950 ms in total.
    const Row rows[] = {
        {"never loads", 5, false, false, {250ms, 250ms}},
        {"loads then falls out", 0, true, true, {150ms, 250ms, 150ms, 250ms, 150ms}},
    };
    for (const auto& row : rows) {
        Harness h;
        h.behave({.bootstrapStatus = row.bootstrapStatus,
                  .bootstrapLoads = row.bootstrapLoads,
                  .dropsAfterKickstart = row.dropsAfterKickstart});
        EXPECT_FALSE(ds::bootstrapAgent(h.context, domain, label, h.workerPlist)) << row.name;
        EXPECT_EQ(h.runner.count("bootstrap"), 3u) << row.name;
        // Neither the first probe nor the ones before the retries find the job loaded, so there is
        // nothing to unload.
        EXPECT_EQ(h.runner.count("bootout"), 0u) << row.name;
        EXPECT_EQ(h.clock.sleepCount(250ms), 2u) << row.name;
        EXPECT_EQ(h.clock.sleeps(), row.sleeps) << row.name;
        // In the second row the messages report status 0 and still say the service is not loaded:
        // what the probe finds outweighs the status of the bootstrap.
        const std::string rc = std::to_string(row.bootstrapStatus);
        EXPECT_EQ(h.diagnostics.texts(),
                  (std::vector<std::string>{
                      "launchctl bootstrap attempt 1 for com.vorne.orvel.daemon returned " + rc +
                          "; service is not loaded yet.",
                      "launchctl bootstrap attempt 2 for com.vorne.orvel.daemon returned " + rc +
                          "; service is not loaded yet.",
                      "launchctl bootstrap attempt 3 for com.vorne.orvel.daemon returned " + rc +
                          "; service is not loaded yet.",
                      "launchctl could not keep com.vorne.orvel.daemon loaded after retries (last bootstrap rc=" + rc +
                          ") \u2014 auto-launch did not take; use Repair rather than creating a competing App-Group "
                          "owner.",
                  }))
            << row.name;
    }
}

TEST(LaunchctlBootstrap, APendingUnloadIsNeverRacedByABootstrap) {
    // Loaded before the call, and its bootout never completes.
    {
        Harness h;
        h.preloadWorker();
        h.behave({.probesUntilUnloaded = -1});
        const auto started = h.clock.monotonicMillis();
        EXPECT_FALSE(ds::bootstrapAgent(h.context, domain, label, h.workerPlist));
        EXPECT_EQ(h.runner.count("bootstrap"), 0u);
        // Exactly one full wait passes. A further attempt would add its 250 ms pause, so this also
        // shows that giving up here is final.
        EXPECT_EQ(h.clock.monotonicMillis() - started, 15'000);
        EXPECT_EQ(h.diagnostics.last(),
                  "embedded daemon LaunchAgent did not finish bootout within 15s; refusing to race a replacement "
                  "bootstrap against the pending removal.");
    }
    // Loaded by the first attempt, falls out of its probe, is found loaded by
    // the retry and then cannot be unloaded.
    {
        Harness h;
        h.behave({.bootstrapStatus = 5});
        int probes = 0;
        // Prints are answered here and the rest by the fake. Probe 1 lets the first bootstrap run,
        // probe 2 confirms that it failed, and probe 3, made by the retry, finds the job loaded
        // and leads to the bootout. Every later probe still finds it, so the wait runs out and no
        // second bootstrap is sent.
        h.runner.setHandler([&](const std::vector<std::string>& arguments) {
            if (arguments[0] == "print") {
                ++probes;
                // Initial probe and the probe after the failed load: not loaded.
                if (probes <= 2) return LaunchctlRun::exited(113);
                return LaunchctlRun::exited(0);
            }
            return h.launchd.answer(arguments);
        });
        EXPECT_FALSE(ds::bootstrapAgent(h.context, domain, label, h.workerPlist));
        EXPECT_EQ(h.runner.count("bootstrap"), 1u);
        EXPECT_EQ(h.runner.count("bootout"), 1u);
        EXPECT_EQ(h.diagnostics.last(),
                  "launchctl bootstrap retry 2 abandoned because the prior service did not finish bootout within 15s.");
    }
}

}  // namespace
