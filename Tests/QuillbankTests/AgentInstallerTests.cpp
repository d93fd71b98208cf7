#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "AgentWorld.hpp"
#include "Quillbank/AgentInstaller.hpp"
#include "Quillbank/AgentPlist.hpp"
#include "Quillbank/DaemonService.hpp"

namespace {

namespace ds = orvel::quillbank::DaemonService;
namespace fs = std::filesystem;
using orvel::quillbank::agent_testing::AgentWorld;

std::string installerFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string worker = "com.vorne.orvel.daemon";
const std::string bridge = "com.vorne.orvel.daemon.bridge";
const std::string workerLoads[] = {"bootstrap " + worker + ".plist", "enable " + worker, "kickstart " + worker};
const std::string bridgeLoads[] = {"bootstrap " + bridge + ".plist", "enable " + bridge, "kickstart " + bridge};
const std::string workerFails[] = {"bootstrap " + worker + ".plist", "bootstrap " + worker + ".plist",
                                   "bootstrap " + worker + ".plist"};
const std::string bridgeFails[] = {"bootstrap " + bridge + ".plist", "bootstrap " + bridge + ".plist",
                                   "bootstrap " + bridge + ".plist"};

std::vector<std::string> installerSteps(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

template <std::size_t N>
std::vector<std::string> steps(const std::string (&items)[N]) {
    return {items, items + N};
}

// launchd refuses every bootstrap of the label.
const orvel::test_support::FakeLaunchd::Behaviour neverLoads{.bootstrapStatus = 5, .bootstrapLoads = false};

const std::string noControlGroup =
    "no control App Group socket \u2014 skipping embedded-daemon auto-launch (unsigned/dev path).";
const std::string programsUnavailable =
    "embedded daemon bridge/worker unavailable \u2014 skipping (use a distinct custom socket for the legacy "
    "install.sh daemon).";
const std::string legacyRefusal =
    "legacy daemon still owns an app-managed socket; refusing to start a competing embedded helper.";
const std::string workerRefusal = "sync worker did not load; refusing to expose a listener without its backend.";
const std::string bridgeRefusal =
    "native listener bridge did not load; sync worker remains local-only until Repair retries registration.";
const std::string bridgeLoaded =
    "embedded LaunchAgent loaded (" + bridge + "); bootstrap rc=0, enable rc=0, kickstart rc=0.";
const std::string workerLoaded =
    "embedded LaunchAgent loaded (" + worker + "); bootstrap rc=0, enable rc=0, kickstart rc=0.";

struct InstallerCase {
    const char* name;
    bool withControlGroup;
    std::function<void(AgentWorld&)> arrange;
    std::vector<std::string> changes;
    // The last log line; when `lastEnds` is set, `last` is its beginning.
    std::string last;
    std::string lastEnds;
    bool plistsWritten;
    bool watchdogArmed;
    // Lines the log holds besides, in this order.
    std::vector<std::string> logged = {};
};

// `text` with "{bridge list}" standing for the bridge's property list.
std::string withBridgeList(std::string text, const AgentWorld& world) {
    const std::string mark = "{bridge list}";
    if (const auto at = text.find(mark); at != std::string::npos) {
        text.replace(at, mark.size(), world.bridgePlist().string());
    }
    return text;
}

TEST(AgentInstaller, EveryOutcomeRunsItsCommandsInOrderAndEndsWithItsLine) {
    const InstallerCase cases[] = {
        {"no control group", false, [](AgentWorld&) {}, {}, noControlGroup, "", false, false},
        {"bridge program missing",
         true,
         [](AgentWorld& w) { w.removeProgram("orvel-socket-bridge"); },
         {},
         programsUnavailable,
         "",
         false,
         false},
        {"worker program not executable",
         true,
         [](AgentWorld& w) { w.setProgramMode("orvel-daemon-worker", fs::perms::owner_read | fs::perms::owner_write); },
         {},
         programsUnavailable,
         "",
         false,
         false},
        {"legacy list present and its disable fails",
         true,
         [](AgentWorld& w) {
             w.writeFile(ds::legacyPlistPath(w.home()));
             w.launchd.setBehaviour("com.orvel.daemon", {.disableStatus = 1});
         },
         {"disable com.orvel.daemon"},
         legacyRefusal,
         "",
         false,
         false,
         {"persistent legacy daemon socket owner disable rc=1."}},
        {"legacy list present and disabled, then both load",
         true,
         [](AgentWorld& w) { w.writeFile(ds::legacyPlistPath(w.home())); },
         installerSteps({{"disable com.orvel.daemon"}, steps(workerLoads), steps(bridgeLoads)}),
         bridgeLoaded,
         "",
         true,
         true,
         {"persistent legacy daemon socket owner disable rc=0."}},
        {"legacy job loaded and not gone after 15 s",
         true,
         [](AgentWorld& w) {
             w.launchd.preload(AgentWorld::otherAgent("com.orvel.daemon", "/usr/local/bin/orvel-daemon"));
             w.launchd.setBehaviour("com.orvel.daemon", {.probesUntilUnloaded = -1});
         },
         {"bootout com.orvel.daemon"},
         legacyRefusal,
         "",
         false,
         false,
         {"loaded legacy daemon socket owner retirement rc=0, unloaded=false."}},
        {"legacy job loaded whose bootout fails and that stays",
         true,
         [](AgentWorld& w) {
             w.launchd.preload(AgentWorld::otherAgent("com.orvel.daemon", "/usr/local/bin/orvel-daemon"));
             w.launchd.setBehaviour("com.orvel.daemon", {.bootoutStatus = 3});
         },
         {"bootout com.orvel.daemon"},
         legacyRefusal,
         "",
         false,
         false,
         {"loaded legacy daemon socket owner retirement rc=3, unloaded=false."}},
        {"loaded legacy job without a list is retired, then both load", true,
         [](AgentWorld& w) {
             w.launchd.preload(AgentWorld::otherAgent("com.orvel.daemon", "/usr/local/bin/orvel-daemon"));
         },
         installerSteps({{"bootout com.orvel.daemon"}, steps(workerLoads), steps(bridgeLoads)}), bridgeLoaded, "", true,
         true, {"loaded legacy daemon socket owner retirement rc=0, unloaded=true."}},
        {"transitional writer cannot be retired",
         true,
         [](AgentWorld& w) {
             w.writeFile(ds::transitionalWriterPlistPath(w.home()));
             w.launchd.setBehaviour(worker + ".worker", {.disableStatus = 1});
         },
         {"disable " + worker + ".worker"},
         "could not retire transitional writer label: the loaded embedded daemon did not pass the current "
         "socket/content protocol probe: could not disable transitional writer label (rc=1)",
         "",
         false,
         false},
        {"the bridge's property list cannot be written",
         true,
         [](AgentWorld& w) { w.writeFile(w.home() / "Library/LaunchAgents", "not a folder"); },
         {},
         "could not write LaunchAgent {bridge list}: ",
         " \u2014 auto-launch skipped (install.sh --drive-live is the fallback).",
         false,
         false},
        {"exact bridge loaded, worker loads", true, [](AgentWorld& w) { w.launchd.preload(w.exactBridge()); },
         steps(workerLoads), workerLoaded, "", true, true},
        {"exact bridge named by ORVEL_DAEMON_SOCKET alone, worker loads", true,
         [](AgentWorld& w) {
             auto job = w.exactBridge();
             for (auto& [key, value] : job.environment) {
                 if (key == "ORVEL_CLIENT_SOCKET") key = "ORVEL_DAEMON_SOCKET";
             }
             w.launchd.preload(job);
         },
         steps(workerLoads), workerLoaded, "", true, true},
        {"exact bridge loaded, worker does not load", true,
         [](AgentWorld& w) {
             w.launchd.preload(w.exactBridge());
             w.launchd.setBehaviour(worker, neverLoads);
         },
         steps(workerFails), workerRefusal, "", true, false},
        {"other bridge loaded and not gone after 15 s",
         true,
         [](AgentWorld& w) {
             auto job = w.exactBridge();
             job.program = "/Applications/Old.app/Contents/Helpers/orvel-socket-bridge";
             w.launchd.preload(job);
             w.launchd.setBehaviour(bridge, {.probesUntilUnloaded = -1});
         },
         {"bootout " + bridge},
         "mismatched native listener bridge did not retire before explicit replacement (bootout rc=0).",
         "",
         true,
         false},
        {"bridge with another launchd socket name is removed, then both load, worker first", true,
         [](AgentWorld& w) {
             auto job = w.exactBridge();
             for (auto& [key, value] : job.environment) {
                 if (key == "ORVEL_LAUNCHD_SOCKET_NAME") value = "OrvelControl";
             }
             w.launchd.preload(job);
         },
         installerSteps({{"bootout " + bridge}, steps(workerLoads), steps(bridgeLoads)}), bridgeLoaded, "", true, true},
        {"no bridge, both load", true, [](AgentWorld&) {}, installerSteps({steps(workerLoads), steps(bridgeLoads)}),
         bridgeLoaded, "", true, true},
        {"no bridge, worker does not load", true, [](AgentWorld& w) { w.launchd.setBehaviour(worker, neverLoads); },
         steps(workerFails), workerRefusal, "", true, false},
        {"no bridge, worker loads, bridge does not", true,
         [](AgentWorld& w) { w.launchd.setBehaviour(bridge, neverLoads); },
         installerSteps({steps(workerLoads), steps(bridgeFails)}), bridgeRefusal, "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentWorld world(c.withControlGroup);
        c.arrange(world);
        ds::ensureAgents(world.control());

        EXPECT_EQ(world.changes(), c.changes);
        const auto last = world.diagnostics->last();
        if (c.lastEnds.empty()) {
            EXPECT_EQ(last, c.last);
        } else {
            EXPECT_TRUE(last.starts_with(withBridgeList(c.last, world)) && last.ends_with(c.lastEnds)) << last;
        }
        const auto texts = world.diagnostics->texts();
        auto from = texts.begin();
        for (const auto& line : c.logged) {
            from = std::find(from, texts.end(), line);
            ASSERT_NE(from, texts.end()) << "not logged in order: " << line;
            ++from;
        }
        EXPECT_EQ(world.diagnostics->texts().front(),
                  "prior daemon socket watchdog retired before ownership admission (generation 1).");
        if (c.watchdogArmed) {
            ASSERT_EQ(world.watchdogs.size(), 1u);
            EXPECT_EQ(world.watchdogs[0].first, 2u);
            EXPECT_EQ(world.watchdogs[0].second, world.controlSocketPath());
            EXPECT_TRUE(world.generation.isCurrent(2));
        } else {
            EXPECT_TRUE(world.watchdogs.empty());
        }
        if (c.plistsWritten) {
            const auto values = world.values();
            EXPECT_EQ(installerFileText(world.bridgePlist()), ds::renderBridgePlist(values));
            EXPECT_EQ(installerFileText(world.workerPlist()), ds::renderWorkerPlist(values));
            for (const auto& plist : {world.bridgePlist(), world.workerPlist()}) {
                struct stat info {};
                ASSERT_EQ(::stat(plist.c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 07777, 0644u);
            }
            EXPECT_TRUE(fs::is_regular_file(fs::path(world.values().driveFolder) / "Welcome to Quillbank.md"));
            EXPECT_TRUE(fs::is_directory(fs::path(world.values().driveFolder) / "Projects"));
            EXPECT_TRUE(fs::is_directory(world.values().logFolder));
        } else {
            EXPECT_FALSE(fs::exists(world.workerPlist()));
        }
    }
}

TEST(AgentInstaller, ALegacyDisableThatCannotStartCountsAsStatusMinusOne) {
    AgentWorld world;
    world.writeFile(ds::legacyPlistPath(world.home()));
    world.launchd.setBehaviour("com.orvel.daemon", {.cannotStart = true});
    ds::ensureAgents(world.control());
    EXPECT_EQ(world.changes(), std::vector<std::string>{"disable com.orvel.daemon"});
    EXPECT_TRUE(world.watchdogs.empty());
    EXPECT_EQ(
        world.diagnostics->texts(),
        (std::vector<std::string>{"prior daemon socket watchdog retired before ownership admission (generation 1).",
                                  "launchctl print output probe failed: launchctl cannot be started",
                                  "launchctl disable failed to spawn: launchctl cannot be started",
                                  "persistent legacy daemon socket owner disable rc=-1.", legacyRefusal}));
}

TEST(AgentInstaller, AnExactBridgeStaysLoadedWhateverTheWorkerDoes) {
    for (const bool workerLoadsToo : {true, false}) {
        SCOPED_TRACE(workerLoadsToo);
        AgentWorld world;
        world.launchd.preload(world.exactBridge());
        world.launchd.preload(world.exactWorker());
        if (!workerLoadsToo) world.launchd.setBehaviour(worker, neverLoads);
        ds::ensureAgents(world.control());
        EXPECT_TRUE(world.launchd.isLoaded(bridge));
        EXPECT_TRUE(
            world.diagnostics->contains("preserving exact launchd-owned listener bridge while replacing/adopting its "
                                        "worker."));
        for (const auto& change : world.changes()) EXPECT_EQ(change.find(bridge), std::string::npos) << change;
        // The loaded worker is unloaded and loaded again from the new file.
        EXPECT_EQ(world.changes().front(), "bootout " + worker);
    }
}

TEST(AgentInstaller, AWorkerFileThatCannotBeWrittenIsNamedAndTheBridgeFileStays) {
    AgentWorld world;
    world.writeFile(world.workerPlist() / "occupied");
    ds::ensureAgents(world.control());
    const auto last = world.diagnostics->last();
    EXPECT_TRUE(last.starts_with("could not write LaunchAgent " + world.workerPlist().string() + ": ")) << last;
    EXPECT_EQ(installerFileText(world.bridgePlist()), ds::renderBridgePlist(world.values()));
    EXPECT_TRUE(world.changes().empty());
    EXPECT_TRUE(world.watchdogs.empty());
}

TEST(AgentInstaller, ASecondInstallationRewritesIdenticalFilesAndKeepsTheBridge) {
    AgentWorld world;
    ds::ensureAgents(world.control());
    const auto firstBridge = installerFileText(world.bridgePlist());
    world.launchctl.clearCalls();
    ds::ensureAgents(world.control());
    EXPECT_EQ(installerFileText(world.bridgePlist()), firstBridge);
    EXPECT_EQ(world.changes(), installerSteps({{"bootout " + worker}, steps(workerLoads)}));
    ASSERT_EQ(world.watchdogs.size(), 2u);
    EXPECT_EQ(world.watchdogs[1].first, 4u);
}

}  // namespace

namespace {

TEST(AgentInstaller, TheArmedWatchdogWatchesTheControlSocketUntilTheNextInstallationRetiresIt) {
    AgentWorld world;
    world.realWatchdogs = true;
    ds::ensureAgents(world.control());
    ds::ensureAgents(world.control());
    EXPECT_EQ(world.scheduler->pendingCount(), 2u);
    world.diagnostics->clear();

    world.scheduler->advance(std::chrono::seconds(2));
    // The first installation's watchdog (generation 2) was retired by the
    // second installation; the second one (generation 4) found the path
    // healthy at its first poll and ended silently.
    EXPECT_EQ(world.diagnostics->texts(),
              std::vector<std::string>{"daemon socket watchdog generation 2 was superseded; retiring without a kick."});
    EXPECT_EQ(world.probedSockets, std::vector<std::string>{world.controlSocketPath()});
    EXPECT_EQ(world.scheduler->pendingCount(), 0u);
}

}  // namespace
