/*
 * Checks how SystemdLaunchctlRunner turns launchctl-style commands into systemctl runs, and how it
 * turns their results back into launchctl statuses and text. Most cases go through a real child
 * process: a shell script in a temporary folder stands in for systemctl, appends its arguments to
 * a file there and takes its output and exit status from other files in the same folder. A test
 * therefore prepares those files first, runs the command next and reads the recorded calls last.
 * The deadline test instead feeds ready-made results to a scripted runner, then repeats one case
 * with a child that really outlives its deadline.
 */
#include "Quillbank/SystemdLaunchctlRunner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/ServiceManagement/ProcessSystemctlRunner.hpp"
#include "Platform/ServiceManagement/ScriptedSystemctlRunner.hpp"
#include "Platform/System/Clock.hpp"
#include "Quillbank/AgentPlist.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/UserUnits.hpp"

namespace {

using namespace orvel::quillbank;
namespace ds = orvel::quillbank::DaemonService;
using Arguments = std::vector<std::string>;

// A systemctl stand-in: records the arguments of each run, prints the file
// "show" for a show, and exits with the number in "status-<verb>" (else 0).
class FakeSystemctl {
public:
    FakeSystemctl() {
        // The process id separates test programs running at once and the counter separates
        // instances within one. The removal that follows clears what an earlier process with the
        // same id may have left, since old "calls" lines would count as new ones.
        root_ = std::filesystem::path(testing::TempDir()) /
                ("fake-systemctl-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "units");
        program_ = root_ / "systemctl";
        // The script writes one argument per line and then an end marker, so calls() can tell runs
        // apart. "$2" is the verb because "--user" comes first. The status is looked up after the
        // output, so a show can print text and still fail. The stream is a temporary that closes
        // with this statement; a file still open for writing could not be executed.
        std::ofstream(program_) << "#!/bin/sh\n"
                                << "d='" << root_.string() << "'\n"
                                << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$d/calls\"\n"
                                << "printf '@@end@@\\n' >> \"$d/calls\"\n"
                                << "if [ \"$2\" = show ] && [ -f \"$d/show\" ]; then cat \"$d/show\"; fi\n"
                                << "if [ -f \"$d/status-$2\" ]; then exit \"$(cat \"$d/status-$2\")\"; fi\n"
                                << "exit 0\n";
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }
    ~FakeSystemctl() { std::filesystem::remove_all(root_); }

    // The text stays in place for later shows of this instance. Without it a show prints nothing
    // and exits by its status file, or with 0.
    void setShow(const std::string& text) { std::ofstream(root_ / "show") << text; }
    void setStatus(const std::string& verb, int status) { std::ofstream(root_ / ("status-" + verb)) << status; }

    // Gives the runs in order, oldest first. A run of "--user start -- x.service" is four lines
    // and a marker, read back as one list of four words. Before the first run there is no "calls"
    // file, so the loop reads nothing and the result is empty.
    std::vector<Arguments> calls() const {
        std::vector<Arguments> out;
        std::ifstream in(root_ / "calls");
        Arguments current;
        for (std::string line; std::getline(in, line);) {
            if (line == "@@end@@") {
                out.push_back(current);
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return out;
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path units() const { return root_ / "units"; }
    std::string program() const { return program_.string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path root_;
    std::filesystem::path program_;
};

// The order of the members matters: each is built from those above it, the systemctl runner from
// the clock and the script's path, the launchctl runner from that runner and the units folder.
// They are destroyed in reverse, so the script's folder goes last.
struct ProductionHarness {
    FakeSystemctl fake;
    orvel::platform::system::SystemClock clock;
    orvel::platform::service_management::ProcessSystemctlRunner systemctl{clock, std::chrono::seconds(20),
                                                                         fake.program()};
    SystemdLaunchctlRunner runner{systemctl, 501, fake.units()};
};

// The 501 has to match the user id the harness gives its runner; a target in another user's domain
// is refused before systemctl runs.
const std::string bridgeTarget = "gui/501/com.vorne.orvel.daemon.bridge";
const std::string workerTarget = "gui/501/com.vorne.orvel.daemon";

TEST(SystemdLaunchctlRunner, EachVerbRunsItsSystemctlCommand) {
    struct Row {
        Arguments arguments;
        Arguments systemctl;
    };
    // The units folder is empty here, so stop, start and restart name the service alone, while
    // print asks for the service and the socket. A bootout and a forced kickstart carry
    // "--no-block" and so do not wait for the job to finish; a plain kickstart waits.
    const Row rows[] = {
        {{"bootout", workerTarget}, {"--user", "stop", "--no-block", "--", "com.vorne.orvel.daemon.service"}},
        {{"kickstart", workerTarget}, {"--user", "start", "--", "com.vorne.orvel.daemon.service"}},
        {{"kickstart", "-k", workerTarget},
         {"--user", "restart", "--no-block", "--", "com.vorne.orvel.daemon.service"}},
        {{"print", bridgeTarget},
         {"--user", "show", "--property=Id,LoadState,ActiveState,SubState,ExecStart,Environment", "--",
          "com.vorne.orvel.daemon.bridge.service", "com.vorne.orvel.daemon.bridge.socket"}},
    };
    for (const auto& row : rows) {
        ProductionHarness h;
        const auto run = h.runner.run(row.arguments);
        // Only the start failure is checked, not the status: the print row gets an empty answer,
        // as no show text was set.
        EXPECT_FALSE(run.startFailure) << row.arguments[0];
        EXPECT_EQ(h.fake.calls(), std::vector<Arguments>{row.systemctl}) << row.arguments[0];
    }
}

TEST(SystemdLaunchctlRunner, LoadInstallsTheLabelsUnitsReloadsAndStarts) {
    ProductionHarness h;
    // The space and the ampersand test the way through the property list: XML needs "&" escaped,
    // and a unit file splits unquoted words at spaces.
    const auto home = h.fake.root() / "home a&b";
    const auto values =
        AgentValues::make(home, "/opt/Quillbank.app", "G1.com.vorne.orvel.control3", (home / "Library/s").string());
    std::filesystem::create_directories(ds::launchAgentsFolder(home));
    std::ofstream(ds::bridgePlistPath(home)) << ds::renderBridgePlist(values);

    const auto run = h.runner.run({"bootstrap", "gui/501", ds::bridgePlistPath(home).string()});
    EXPECT_EQ(run, LaunchctlRun::exited(0));
    // Rendered straight from the values, while the runner starts from the property list on disk.
    // Equal texts mean nothing was lost on that way.
    const auto expected = UserUnits::render(bridgeDefinition(values));
    // Stops the test on a wrong count; with an empty list the loop below would pass without
    // comparing anything.
    ASSERT_EQ(expected.size(), 2u);
    for (const auto& unit : expected) {
        std::ifstream in(h.fake.units() / unit.name);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), unit.text) << unit.name;
        EXPECT_EQ(std::filesystem::status(h.fake.units() / unit.name).permissions(),
                  std::filesystem::perms(0644));
    }
    // The reload comes before the start because the user manager has to read the new unit files
    // first. Loading does not enable the units; that is a command of its own.
    EXPECT_EQ(h.fake.calls(), (std::vector<Arguments>{
                                  {"--user", "daemon-reload"},
                                  {"--user", "start", "--", "com.vorne.orvel.daemon.bridge.socket",
                                   "com.vorne.orvel.daemon.bridge.service"},
                              }));
    // Once installed, enable, disable and unload name both of its units.
    for (const std::string verb : {"enable", "disable", "bootout"}) {
        // The harness is shared by the three verbs and its record keeps growing, so each verb is
        // measured by the one run it adds. One run also means that no show comes first when the
        // units are in the folder.
        const auto before = h.fake.calls().size();
        EXPECT_EQ(h.runner.run({verb, bridgeTarget}), LaunchctlRun::exited(0));
        const auto calls = h.fake.calls();
        ASSERT_EQ(calls.size(), before + 1);
        // enable and disable keep their name, while bootout becomes stop with "--no-block", giving
        // "--user stop --no-block --", then the socket, then the service.
        Arguments expected{"--user", verb};
        if (verb == "bootout") expected = {"--user", "stop", "--no-block"};
        for (const std::string word :
             {"--", "com.vorne.orvel.daemon.bridge.socket", "com.vorne.orvel.daemon.bridge.service"}) {
            expected.push_back(word);
        }
        EXPECT_EQ(calls.back(), expected);
    }
}

TEST(SystemdLaunchctlRunner, ProbeAnswersOnlyWhileStarted) {
    struct Row {
        std::string show;
        int showStatus;
        std::int32_t status;
        bool running;
    };
    // Two blocks split by an empty line, one for each unit asked for. The active service is enough
    // for a status of 0 although the socket is inactive.
    const std::string running =
        "Id=com.vorne.orvel.daemon.service\nActiveState=active\nSubState=running\n"
        "ExecStart={ path=/opt/w ; argv[]=:/opt/w ; }\n\nId=com.vorne.orvel.daemon.socket\nActiveState=inactive\n";
    // Loaded in systemd's sense means only that the unit file was read. The unit is inactive, so
    // the probe answers 1, as for a job launchctl does not know.
    const std::string installed =
        "Id=com.vorne.orvel.daemon.service\nLoadState=loaded\nActiveState=inactive\nSubState=dead\n";
    const Row rows[] = {
        {running, 0, 0, true},
        {installed, 0, 1, false},
        // No user manager to ask: systemctl fails, and the job reads as not loaded.
        {"", 1, 1, false},
    };
    for (const auto& row : rows) {
        ProductionHarness h;
        h.fake.setShow(row.show);
        if (row.showStatus != 0) h.fake.setStatus("show", row.showStatus);
        const auto run = h.runner.run({"print", workerTarget});
        EXPECT_EQ(run.status, row.status) << row.show;
        EXPECT_EQ(run.standardOutput.find("state = running") != std::string::npos, row.running) << row.show;
    }
}

TEST(SystemdLaunchctlRunner, StatusesPassThrough) {
    ProductionHarness h;
    h.fake.setStatus("start", 5);
    // The 5 comes back unchanged, and the single recorded call shows that a failed start is not
    // tried again.
    EXPECT_EQ(h.runner.run({"kickstart", workerTarget}), LaunchctlRun::exited(5));
    EXPECT_EQ(h.fake.calls().size(), 1u);
}

// A label with no unit in our folder (the legacy agent, the retired writer)
// may still have units the manager knows from an earlier installation
// elsewhere: those are enabled or disabled, never reported as changed
// without a run. A disable of a label with no unit anywhere answers 0.
TEST(SystemdLaunchctlRunner, EnableAndDisableReachUnitsInstalledElsewhere) {
    const std::string legacy = "gui/501/com.orvel.daemon";
    // This query names the socket first and asks for LoadState alone, unlike the probe behind
    // print.
    const Arguments show{"--user", "show", "--property=LoadState", "--", "com.orvel.daemon.socket",
                         "com.orvel.daemon.service"};
    // The blocks carry no Id, so only their order ties them to the units: the first is the socket,
    // the second the service. Here the socket is not found and the service is loaded, so the verb
    // must name the service only.
    const std::string serviceOnly = "LoadState=not-found\n\nLoadState=loaded\n";
    const std::string both = "LoadState=loaded\n\nLoadState=loaded\n";
    const std::string neither = "LoadState=not-found\n\nLoadState=not-found\n";
    struct Row {
        const char* name;
        std::string verb;
        std::string shown;
        int showStatus;
        int verbStatus;
        std::vector<Arguments> calls;
        std::int32_t status;
    };
    // With no unit found the two verbs part ways: disable ends after the show with 0, while enable
    // still runs for the service and passes on systemctl's 1. When the show itself fails, its
    // status is the answer and the verb is not run.
    const Row rows[] = {
        {"legacy service elsewhere", "disable", serviceOnly, 0, 0,
         {show, {"--user", "disable", "--", "com.orvel.daemon.service"}}, 0},
        {"legacy socket and service elsewhere", "disable", both, 0, 0,
         {show, {"--user", "disable", "--", "com.orvel.daemon.socket", "com.orvel.daemon.service"}}, 0},
        {"disable refused", "disable", serviceOnly, 0, 1,
         {show, {"--user", "disable", "--", "com.orvel.daemon.service"}}, 1},
        {"no unit anywhere", "disable", neither, 0, 0, {show}, 0},
        {"no manager to ask", "disable", "", 1, 0, {show}, 1},
        {"unreadable answer: both named", "disable", "garbage", 0, 0,
         {show, {"--user", "disable", "--", "com.orvel.daemon.socket", "com.orvel.daemon.service"}}, 0},
        {"enable elsewhere", "enable", serviceOnly, 0, 0,
         {show, {"--user", "enable", "--", "com.orvel.daemon.service"}}, 0},
        {"enable of no unit: systemctl answers", "enable", neither, 0, 1,
         {show, {"--user", "enable", "--", "com.orvel.daemon.service"}}, 1},
    };
    for (const auto& row : rows) {
        ProductionHarness h;
        h.fake.setShow(row.shown);
        if (row.showStatus != 0) h.fake.setStatus("show", row.showStatus);
        if (row.verbStatus != 0) h.fake.setStatus(row.verb, row.verbStatus);
        EXPECT_EQ(h.runner.run({row.verb, legacy}), LaunchctlRun::exited(row.status)) << row.name;
        EXPECT_EQ(h.fake.calls(), row.calls) << row.name;
    }
}

TEST(SystemdLaunchctlRunner, RefusalsStartNothing) {
    struct Row {
        const char* name;
        Arguments arguments;
        bool startFailure;
    };
    // The last row differs from the others: the command is understood but its property list cannot
    // be read, so it fails with a non-zero status and no start failure.
    const Row rows[] = {
        {"empty", {}, true},
        {"unknown verb", {"list"}, true},
        {"extra flag", {"kickstart", "-p", workerTarget}, true},
        {"another user's domain", {"bootout", "gui/502/com.vorne.orvel.daemon"}, true},
        {"another user's load", {"bootstrap", "gui/0", "/tmp/x.plist"}, true},
        {"missing property list", {"bootstrap", "gui/501", "/nonexistent/x.plist"}, false},
    };
    for (const auto& row : rows) {
        ProductionHarness h;
        const auto run = h.runner.run(row.arguments);
        EXPECT_EQ(run.startFailure.has_value(), row.startFailure) << row.name;
        EXPECT_NE(run.status, 0) << row.name;
        EXPECT_TRUE(h.fake.calls().empty()) << row.name;
        // A refused load must leave no unit file behind either.
        EXPECT_TRUE(std::filesystem::is_empty(h.fake.units())) << row.name;
    }
    // A systemctl that cannot be started is a start failure of the command.
    ProductionHarness h;
    orvel::platform::service_management::ProcessSystemctlRunner missing{h.clock, std::chrono::seconds(5),
                                                                        (h.fake.root() / "absent").string()};
    SystemdLaunchctlRunner runner{missing, 501, h.fake.units()};
    EXPECT_TRUE(runner.run({"kickstart", workerTarget}).startFailure);
}

// Only a systemctl that could not be started is a start failure; one killed
// at its deadline did start, may have done part of its work, and says so.
TEST(SystemdLaunchctlRunner, ATimeOutIsNoStartFailure) {
    using orvel::platform::service_management::SystemctlResult;
    // Only the flag is set; the rest keeps the defaults, which alone read as "not started" in the
    // first row below. The time-out has to win over them.
    SystemctlResult timedOut;
    timedOut.timedOut = true;
    // The exit code of -1 must not reach the caller. A signal is reported the way a shell does it,
    // as 128 plus its number: 128 + 15 = 143 for SIGTERM.
    SystemctlResult signalled{true, -1, "", ""};
    signalled.terminatingSignal = SIGTERM;
    struct Row {
        const char* name;
        Arguments arguments;
        SystemctlResult result;
        LaunchctlRun run;
    };
    // The messages name the systemctl verb that ran, not the launchctl one asked for: "stop" for a
    // bootout, "show" for a print.
    const Row rows[] = {
        {"stop not started", {"bootout", workerTarget}, SystemctlResult{},
         LaunchctlRun::failedToStart("systemctl --user stop could not be started")},
        {"stop timed out", {"bootout", workerTarget}, timedOut,
         LaunchctlRun::stoppedAtDeadline(128 + SIGKILL,
                                         "systemctl --user stop was still running at its deadline and was killed")},
        {"probe timed out", {"print", workerTarget}, timedOut,
         LaunchctlRun::stoppedAtDeadline(128 + SIGKILL,
                                         "systemctl --user show was still running at its deadline and was killed")},
        {"start ended by a signal", {"kickstart", workerTarget}, signalled, LaunchctlRun::exited(128 + SIGTERM)},
        {"probe ended by a signal", {"print", workerTarget}, signalled, LaunchctlRun::exited(128 + SIGTERM)},
    };
    for (const auto& row : rows) {
        orvel::platform::service_management::ScriptedSystemctlRunner systemctl;
        systemctl.enqueue(row.result);
        SystemdLaunchctlRunner runner{systemctl, 501, std::filesystem::path(testing::TempDir()) / "no-units"};
        EXPECT_EQ(runner.run(row.arguments), row.run) << row.name;
    }

    // The same through a real child that outlives its deadline.
    FakeSystemctl fake;
    const auto slowProgram = fake.root() / "slow";
    // The exec puts sleep in the place of the shell, so the kill at the deadline hits the sleeping
    // process itself and no child of the shell is left running for 30 seconds.
    std::ofstream(slowProgram) << "#!/bin/sh\nexec sleep 30\n";
    std::filesystem::permissions(slowProgram, std::filesystem::perms::owner_all);
    orvel::platform::system::SystemClock clock;
    // 300 milliseconds against a sleep of 30 seconds: the deadline passes long before the child
    // could end by itself.
    orvel::platform::service_management::ProcessSystemctlRunner slow{clock, std::chrono::milliseconds(300),
                                                                     slowProgram.string()};
    SystemdLaunchctlRunner runner{slow, 501, fake.units()};
    const auto run = runner.run({"kickstart", "-k", workerTarget});
    EXPECT_FALSE(run.startFailure);
    // 128 + 9 = 137, the same status the scripted time-outs above give.
    EXPECT_EQ(run.status, 128 + SIGKILL);
    EXPECT_EQ(run.timeOut, "systemctl --user restart was still running at its deadline and was killed");
}

}  // namespace
