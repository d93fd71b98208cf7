/*
 * Drives the socket watchdog through its whole life in simulated time and compares timestamped
 * logs and launchctl commands with an expected timeline. WatchdogWorld supplies the scripted
 * dependencies; a test sets its state, arms a generation with rearm(), starts the watchdog with
 * that number and then advances the manual scheduler, which runs the polls. A poll asks launchctl
 * for the state of the two jobs and, when both run, asks the worker for its runtime info. Later
 * tests replace the scripted launchctl with one that throws, use a worker on a real socket, and
 * check how the print output is parsed.
 */
#include "Quillbank/SocketWatchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/LaunchctlControl.hpp"
#include "TestSupport/TestWorker.hpp"

namespace {

namespace ds = orvel::quillbank::DaemonService;
using orvel::platform::system::ManualScheduler;
using orvel::quillbank::LaunchctlRun;
using orvel::quillbank::SocketWatchdog;
using orvel::sync_model::DaemonRuntimeInfo;
using orvel::sync_model::DaemonWatchdogGeneration;
using namespace std::chrono_literals;

// These job names double as keys of the running and loaded sets, so they must equal the target the
// watchdog passes to launchctl, character for character.
const std::string watchdogBridge = "gui/501/com.vorne.orvel.daemon.bridge";
const std::string watchdogWorker = "gui/501/com.vorne.orvel.daemon";
const std::string watchdogSocket = "/home/alice/Library/Group Containers/T.com.vorne.orvel.control3/s";

// How the worker answers "runtime.info".
enum class WorkerAnswer { current, helper14, otherProtocol, noAnswer };

// Something observed, at a whole second of the manual scheduler.
struct Stamped {
    long long second;
    std::string text;
    bool operator==(const Stamped&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Stamped. A failed comparison then prints "90s kickstart ..." instead of raw bytes.
void PrintTo(const Stamped& stamped, std::ostream* out) {
    *out << stamped.second << "s " << stamped.text;
}

// Hands every diagnostic line to a callback.
class WatchdogLogSink final : public orvel::quillbank::DiagnosticSink {
public:
    explicit WatchdogLogSink(std::function<void(std::string_view)> onLine) : onLine_(std::move(onLine)) {}
    void line(std::string_view text) override { onLine_(text); }

private:
    std::function<void(std::string_view)> onLine_;
};

// launchd with two jobs and a worker behind a socket, all scripted, on a
// manual scheduler; records every launchctl command and log line with its
// time.
struct WatchdogWorld {
    // The callbacks made by dependencies() capture this object, and the watchdog gets a pointer to
    // its generation, so a world must not move or go away while the scheduler still runs the
    // watchdog.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    DaemonWatchdogGeneration generation;
    std::set<std::string> running{watchdogBridge, watchdogWorker};
    std::set<std::string> loaded{watchdogBridge, watchdogWorker};
    WorkerAnswer answer = WorkerAnswer::noAnswer;
    // From this second on the worker answers as expected.
    std::optional<long long> healthyFrom;
    std::vector<Stamped> commands;
    std::vector<Stamped> logs;
    std::vector<std::string> probedSockets;
    std::vector<double> probeTimeouts;
    std::function<void(const std::string&)> onLog;

    // Cuts fractions off: 12.9 seconds count as 12.
    long long now() const { return std::chrono::duration_cast<std::chrono::seconds>(scheduler->now()).count(); }

    static std::string joined(const std::vector<std::string>& arguments) {
        std::string out;
        for (const auto& argument : arguments) out += (out.empty() ? "" : " ") + argument;
        return out;
    }

    SocketWatchdog::Dependencies dependencies() {
        SocketWatchdog::Dependencies deps;
        deps.launchctl = std::make_shared<orvel::quillbank::ScriptedLaunchctlRunner>(
            [this](const std::vector<std::string>& arguments) {
                // Print is answered before the recording below, so commands holds just the calls
                // that are meant to change a job.
                if (arguments.at(0) == "print") {
                    // A job that is not loaded makes print fail with a nonzero status, which is a
                    // different case from a loaded job that reports "not running".
                    if (!loaded.count(arguments.at(1))) return LaunchctlRun::exited(113);
                    return LaunchctlRun::exited(
                        0, "gui/501/x = {\n\tactive count = 1\n\tstate = " +
                               std::string(running.count(arguments[1]) ? "running" : "not running") + "\n}\n");
                }
                commands.push_back({now(), joined(arguments)});
                // The job is the last argument with or without -k. It becomes running at once, but
                // loaded is left alone: a job that was never loaded still fails print after a
                // kickstart.
                if (arguments.at(0) == "kickstart") running.insert(arguments.back());
                return LaunchctlRun::exited(0);
            });
        // The tests don't move this clock; the times they compare come from the scheduler.
        deps.clock = std::make_shared<orvel::platform::system::ManualClock>();
        deps.worker.runtimeInfo = [this](const std::string& socketPath, double timeout) {
            probedSockets.push_back(socketPath);
            probeTimeouts.push_back(timeout);
            // healthyFrom includes its own second and overrides answer: with 100, a probe at 98
            // gets the scripted answer and one at 100 gets the current one.
            WorkerAnswer current = healthyFrom && now() >= *healthyFrom ? WorkerAnswer::current : answer;
            switch (current) {
                case WorkerAnswer::current:
                    return DaemonRuntimeInfo{"quillbank-file-provider-v10", 15};
                case WorkerAnswer::helper14:
                    return DaemonRuntimeInfo{"quillbank-file-provider-v10", 14};
                case WorkerAnswer::otherProtocol:
                    return DaemonRuntimeInfo{"quillbank-file-provider-v9", 15};
                case WorkerAnswer::noAnswer:
                    break;
            }
            // Reached for noAnswer alone. The failure is an exception, so the watchdog must treat
            // a throwing probe as an unhealthy worker.
            throw std::runtime_error("daemon unreachable");
        };
        deps.diagnostics = std::make_shared<WatchdogLogSink>([this](std::string_view text) {
            // The line is stored before onLog runs, and onLog runs inside the watchdog's own log
            // call. A test can thus change the state between a message and the step that follows
            // it.
            logs.push_back({now(), std::string(text)});
            if (onLog) onLog(std::string(text));
        });
        deps.scheduler = scheduler;
        deps.generation = &generation;
        return deps;
    }

    // armed must be a number returned by this world's generation.rearm(), or the watchdog finds
    // itself superseded. With realProbe the scripted worker is emptied, and the request goes to
    // the given socket path.
    void start(std::uint64_t armed, const std::string& socket = watchdogSocket, bool realProbe = false) {
        auto deps = dependencies();
        if (realProbe) deps.worker = {};
        ds::runSocketWatchdog(std::move(deps), armed, watchdogBridge, watchdogWorker, socket);
    }
};

// The three texts carry their times: a first window of 90 seconds, then 30 seconds after each
// restart, giving 90, 120 and 150.
const std::string firstKick =
    "daemon exact runtime unavailable 90s after launch \u2014 force-restarting only the Bun worker while "
    "preserving the launchd listener (retry 1/2).";
const std::string secondKick =
    "daemon exact runtime unavailable 120s after launch \u2014 force-restarting only the Bun worker while "
    "preserving the launchd listener (retry 2/2).";
const std::string givingUp =
    "daemon exact runtime STILL unavailable after 2 observed watchdog worker restarts (150s) \u2014 background "
    "sync is down; see the Permissions panel and ~/Library/Logs/Orvel/daemon*.err.log.";

struct WatchdogTimelineCase {
    const char* name;
    WorkerAnswer answer;
    std::optional<long long> healthyFrom;
    bool bridgeRunning;
    std::vector<Stamped> logs;
    std::vector<Stamped> commands;
};

TEST(SocketWatchdog, FollowsItsTimelineFromEachStateOfThePath) {
    const std::vector<Stamped> twoRestartsThenGiveUp{{90, firstKick}, {120, secondKick}, {150, givingUp}};
    // Has two entries for three log lines, because giving up at 150 restarts nothing.
    const std::vector<Stamped> workerKickedTwice{{90, "kickstart -k " + watchdogWorker},
                                                 {120, "kickstart -k " + watchdogWorker}};
    // The recovery times 100 and 140 are even, so they fall on a poll and are logged in that same
    // second. In the bridge case the worker is restarted first and the bridge is then started
    // without -k, both at 90; the poll at 92 finds both running.
    const std::vector<WatchdogTimelineCase> cases{
        {"healthy at the first poll", WorkerAnswer::current, std::nullopt, true, {}, {}},
        {"worker does not answer", WorkerAnswer::noAnswer, std::nullopt, true, twoRestartsThenGiveUp,
         workerKickedTwice},
        {"worker answers helper 14", WorkerAnswer::helper14, std::nullopt, true, twoRestartsThenGiveUp,
         workerKickedTwice},
        {"worker answers another protocol", WorkerAnswer::otherProtocol, std::nullopt, true, twoRestartsThenGiveUp,
         workerKickedTwice},
        {"healthy in the second window",
         WorkerAnswer::noAnswer,
         100,
         true,
         {{90, firstKick}, {100, "daemon bridge and exact runtime healthy after watchdog worker restart #1."}},
         {{90, "kickstart -k " + watchdogWorker}}},
        {"healthy in the last window",
         WorkerAnswer::noAnswer,
         140,
         true,
         {{90, firstKick},
          {120, secondKick},
          {140, "daemon bridge and exact runtime healthy after watchdog worker restart #2."}},
         workerKickedTwice},
        {"bridge loaded but not running",
         WorkerAnswer::current,
         std::nullopt,
         false,
         {{90, firstKick}, {92, "daemon bridge and exact runtime healthy after watchdog worker restart #1."}},
         {{90, "kickstart -k " + watchdogWorker}, {90, "kickstart " + watchdogBridge}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogWorld world;
        world.answer = c.answer;
        world.healthyFrom = c.healthyFrom;
        if (!c.bridgeRunning) world.running.erase(watchdogBridge);
        // The first rearm() of a fresh world gives generation 1, the number that appears in the
        // log lines about a superseded watchdog.
        world.start(world.generation.rearm());
        // Goes far beyond the last event at 150, so an extra restart or log line would show up in
        // the comparison.
        world.scheduler->advance(400s);
        EXPECT_EQ(world.logs, c.logs);
        EXPECT_EQ(world.commands, c.commands);
        EXPECT_EQ(world.scheduler->pendingCount(), 0u) << "the watchdog ended";
        for (const auto& socket : world.probedSockets) EXPECT_EQ(socket, watchdogSocket);
        for (double timeout : world.probeTimeouts) EXPECT_EQ(timeout, 0.5);
    }
}

TEST(SocketWatchdog, PollsEveryTwoSecondsThroughItsWindows) {
    WatchdogWorld world;
    // The worker stays silent by default, which keeps the watchdog polling until it gives up.
    world.start(world.generation.rearm());
    world.scheduler->advance(1s);
    EXPECT_TRUE(world.probedSockets.empty()) << "the first poll comes after a full interval";
    world.scheduler->advance(1s);
    EXPECT_EQ(world.probedSockets.size(), 1u);
    // The windows of 90, 30 and 30 seconds at one poll per 2 seconds give the total of 75, which
    // includes the poll already seen at second 2.
    world.scheduler->advance(400s);
    // 45 + 15 + 15 polls, each reaching the socket because both jobs run.
    EXPECT_EQ(world.probedSockets.size(), 75u);
}

TEST(SocketWatchdog, AStoppedWorkerIsRestartedAndAHealthyBridgeNeverIs) {
    WatchdogWorld world;
    world.answer = WorkerAnswer::current;
    world.running.erase(watchdogWorker);
    world.loaded.erase(watchdogWorker);
    world.start(world.generation.rearm());
    // Stops one second before the restart is due, so the polls up to 88 have passed with the
    // worker job neither loaded nor running.
    world.scheduler->advance(89s);
    EXPECT_TRUE(world.probedSockets.empty()) << "no socket request while the worker job is not loaded";
    // Needed before the restart at 90: kickstart marks the job as running, but print would keep
    // failing for an unloaded job and the poll at 92 could not succeed.
    world.loaded.insert(watchdogWorker);
    world.scheduler->advance(400s);
    // The bridge ran throughout, so no kickstart for it may appear beside the worker's.
    EXPECT_EQ(world.commands, (std::vector<Stamped>{{90, "kickstart -k " + watchdogWorker}}));
    EXPECT_EQ(world.logs,
              (std::vector<Stamped>{
                  {90, firstKick}, {92, "daemon bridge and exact runtime healthy after watchdog worker restart #1."}}));
}

TEST(SocketWatchdog, AReArmRetiresTheRunningWatchdog) {
    // While it sleeps: its next poll retires it; the new generation's
    // watchdog runs its own timeline.
    {
        WatchdogWorld world;
        world.start(world.generation.rearm());
        // The first watchdog has polled up to second 10 and is waiting for its poll at 12 when the
        // generation changes at 11.
        world.scheduler->advance(11s);
        const auto second = world.generation.rearm();
        world.start(second);
        world.scheduler->advance(400s);
        EXPECT_EQ(world.logs.front(),
                  (Stamped{12, "daemon socket watchdog generation 1 was superseded; retiring without a kick."}));
        // One line from the retired watchdog and three from its successor, whose timeline starts
        // at 11: restarts at 11 + 90 = 101 and at 131, giving up at 161.
        EXPECT_EQ(world.logs.size(), 4u);
        EXPECT_EQ(world.commands, (std::vector<Stamped>{{101, "kickstart -k " + watchdogWorker},
                                                        {131, "kickstart -k " + watchdogWorker}}));
    }
    // Between the restart message and the restart: no restart.
    {
        WatchdogWorld world;
        // The rearm happens while the message is being written, after the decision to restart and
        // before the command. The later retirement line lacks "force-restarting", so the
        // generation changes once.
        world.onLog = [&](const std::string& text) {
            if (text.find("force-restarting") != std::string::npos) world.generation.rearm();
        };
        world.start(world.generation.rearm());
        world.scheduler->advance(400s);
        EXPECT_EQ(world.logs, (std::vector<Stamped>{
                                  {90, firstKick},
                                  {90, "daemon socket watchdog generation 1 was superseded before kick; retiring."}}));
        EXPECT_TRUE(world.commands.empty());
        // Nothing was started for the new generation, so no task may remain once the old watchdog
        // retires.
        EXPECT_EQ(world.scheduler->pendingCount(), 0u);
    }
}

TEST(SocketWatchdog, AServiceManagerThatThrowsIsAnUnhealthyPath) {
    WatchdogWorld world;
    world.answer = WorkerAnswer::current;
    auto deps = world.dependencies();
    // Throws for kickstart as well as for print, so the timeline must survive a failed restart
    // too. This runner records nothing, which is why the test compares logs and not commands.
    deps.launchctl = std::make_shared<orvel::quillbank::ScriptedLaunchctlRunner>(
        [](const std::vector<std::string>&) -> LaunchctlRun { throw std::runtime_error("no service manager"); });
    ds::runSocketWatchdog(std::move(deps), world.generation.rearm(), watchdogBridge, watchdogWorker, watchdogSocket);
    world.scheduler->advance(400s);
    EXPECT_EQ(world.logs, (std::vector<Stamped>{{90, firstKick}, {120, secondKick}, {150, givingUp}}));
}

TEST(SocketWatchdog, ProbesTheWorkerOnItsSocket) {
    struct Case {
        const char* name;
        std::optional<std::string> runtimeReply;  // none: the contract's answer
        bool listening;
        std::vector<Stamped> logs;
    };
    const std::vector<Case> cases{
        {"current worker", std::nullopt, true, {}},
        {"helper 14",
         R"({"ok":true,"result":{"helperVersion":14,"protocol":"quillbank-file-provider-v10"}})",
         true,
         {{90, firstKick}, {120, secondKick}, {150, givingUp}}},
        {"nobody listening", std::nullopt, false, {{90, firstKick}, {120, secondKick}, {150, givingUp}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvel::test_support::TempTree tree;
        // The worker and the watchdog below must be given the same path, since the scripted probe
        // that ignores the connection is switched off here.
        orvel::sync_model::testing::TestWorker worker(tree.root() / "s");
        if (c.runtimeReply) worker.setReply("runtime.info", *c.runtimeReply);
        // Without this call no one accepts connections on the path, and the watchdog has to run
        // its timeline to the end as for a silent worker.
        if (c.listening) worker.start();
        WatchdogWorld world;
        world.start(world.generation.rearm(), (tree.root() / "s").string(), true);
        world.scheduler->advance(400s);
        EXPECT_EQ(world.logs, c.logs);
    }
}

TEST(SocketWatchdog, ReadsTheRunningStateFromPrintOutput) {
    using orvel::quillbank::DaemonService::printShowsRunning;
    // A line counts when, with blanks and tabs trimmed from both ends, it equals "state = running"
    // exactly. Hence "last state = running" and "running2" fail although they contain the text,
    // and a doubled space inside the line fails too. No output at all means not running.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, false},
        {"", false},
        {"state = running", true},
        {"job = {\n\t \tstate = running \t\n}", true},
        {"\n\nstate = running\n\n", true},
        {"state = not running\n", false},
        {"state = running2\n", false},
        {"last state = running\n", false},
        {"state  = running\n", false},
    };
    for (const auto& [output, running] : cases) {
        EXPECT_EQ(printShowsRunning(output), running) << output.value_or("<none>");
    }
}

}  // namespace
