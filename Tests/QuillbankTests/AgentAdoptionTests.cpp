#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "AgentWorld.hpp"
#include "Quillbank/AgentAdoption.hpp"
#include "Quillbank/DaemonService.hpp"

namespace {

namespace ds = orvel::quillbank::DaemonService;
namespace fs = std::filesystem;
using orvel::quillbank::agent_testing::AgentWorld;

const std::string adoptionWorker = "com.vorne.orvel.daemon";
const std::string adoptionBridge = "com.vorne.orvel.daemon.bridge";
const std::string adoptionTransitional = "com.vorne.orvel.daemon.worker";
const std::string retiredControlGroup = "5RVD8K2LQT.com.vorne.orvel.control2";

void exactAgentsLoaded(AgentWorld& world) {
    world.launchd.preload(world.exactBridge());
    world.launchd.preload(world.exactWorker());
}

void transitionalWriterLoaded(AgentWorld& world) {
    world.launchd.preload(
        AgentWorld::otherAgent(adoptionTransitional, "/opt/Old.app/Contents/Helpers/orvel-daemon-worker"));
}

struct AdoptionCase {
    const char* name;
    std::function<void(AgentWorld&)> arrange;
    std::vector<std::string> changes;
    std::string last;
    // The generation of the armed watchdog; 0: none.
    std::uint64_t watchdog;
    bool reinstalled;
};

TEST(AgentAdoption, CrashRecoveryAdoptsExactAgentsAndReinstallsTheRest) {
    const std::string adopted1 =
        "adopting already-loaded native bridge and sync worker for domain-added crash recovery; exact-runtime "
        "watchdog generation 1 armed.";
    const AdoptionCase cases[] = {
        {"exactly wired agents", exactAgentsLoaded, {}, adopted1, 1, false},
        {"a loaded transitional writer is removed first, then the agents adopted",
         [](AgentWorld& w) {
             exactAgentsLoaded(w);
             transitionalWriterLoaded(w);
         },
         {"disable " + adoptionTransitional, "bootout " + adoptionTransitional},
         adopted1,
         1,
         false},
        {"the transitional writer cannot be disabled",
         [](AgentWorld& w) {
             exactAgentsLoaded(w);
             transitionalWriterLoaded(w);
             w.launchd.setBehaviour(adoptionTransitional, {.disableStatus = 1});
         },
         {"disable " + adoptionTransitional},
         "transitional writer retirement failed before crash-resume adoption: the loaded embedded daemon did not "
         "pass the current socket/content protocol probe: could not disable transitional writer label (rc=1)",
         0,
         false},
        {"agents of a retired control group are reinstalled",
         [](AgentWorld& w) {
             w.launchd.preload(w.retiredGroupBridge(retiredControlGroup));
             w.launchd.preload(w.exactWorker());
         },
         {"bootout " + adoptionBridge, "bootout " + adoptionWorker, "bootstrap " + adoptionWorker + ".plist",
          "enable " + adoptionWorker, "kickstart " + adoptionWorker, "bootstrap " + adoptionBridge + ".plist",
          "enable " + adoptionBridge, "kickstart " + adoptionBridge},
         "embedded LaunchAgent loaded (" + adoptionBridge + "); bootstrap rc=0, enable rc=0, kickstart rc=0.",
         2,
         true},
        {"nothing loaded: installed afresh",
         [](AgentWorld&) {},
         {"bootstrap " + adoptionWorker + ".plist", "enable " + adoptionWorker, "kickstart " + adoptionWorker,
          "bootstrap " + adoptionBridge + ".plist", "enable " + adoptionBridge, "kickstart " + adoptionBridge},
         "embedded LaunchAgent loaded (" + adoptionBridge + "); bootstrap rc=0, enable rc=0, kickstart rc=0.",
         2,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentWorld world;
        c.arrange(world);
        ds::adoptLoadedAgentsForCrashRecovery(world.control());

        EXPECT_EQ(world.changes(), c.changes);
        EXPECT_EQ(world.diagnostics->last(), c.last);
        EXPECT_EQ(world.diagnostics->contains("loaded helper is not the exact current control-group configuration; "
                                              "replacing it before crash recovery."),
                  c.reinstalled);
        EXPECT_EQ(fs::exists(world.workerPlist()), c.reinstalled);
        if (c.watchdog == 0) {
            EXPECT_TRUE(world.watchdogs.empty());
            EXPECT_TRUE(world.generation.isCurrent(0));
        } else {
            ASSERT_EQ(world.watchdogs.size(), 1u);
            EXPECT_EQ(world.watchdogs[0], std::make_pair(c.watchdog, world.controlSocketPath()));
            EXPECT_EQ(world.lockHeldAtWatchdog, std::vector<bool>{true});
        }
        EXPECT_EQ(std::count(world.lockHeldAtCommand.begin(), world.lockHeldAtCommand.end(), false), 0);
        EXPECT_TRUE(ds::agentsLock().try_lock());
        ds::agentsLock().unlock();
    }
}

struct AdmissionCase {
    const char* name;
    std::function<void(AgentWorld&)> arrange;
    bool admitted;
};

TEST(AgentAdoption, AdmissionAcceptsOnlyExactAgentsWithoutATransitionalWriter) {
    const AdmissionCase cases[] = {
        {"exactly wired agents", exactAgentsLoaded, true},
        {"a loaded transitional writer",
         [](AgentWorld& w) {
             exactAgentsLoaded(w);
             transitionalWriterLoaded(w);
         },
         false},
        {"a leftover transitional writer list without a job",
         [](AgentWorld& w) {
             exactAgentsLoaded(w);
             w.writeFile(ds::transitionalWriterPlistPath(w.home()));
         },
         false},
        {"agents of a retired control group",
         [](AgentWorld& w) {
             w.launchd.preload(w.retiredGroupBridge(retiredControlGroup));
             w.launchd.preload(w.exactWorker());
         },
         false},
        {"the worker not loaded", [](AgentWorld& w) { w.launchd.preload(w.exactBridge()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentWorld world;
        c.arrange(world);
        EXPECT_EQ(ds::admitExactLoadedRouting(world.control()), c.admitted);

        EXPECT_TRUE(world.changes().empty());
        EXPECT_FALSE(world.lockHeldAtCommand.empty());
        EXPECT_EQ(std::count(world.lockHeldAtCommand.begin(), world.lockHeldAtCommand.end(), false), 0);
        if (c.admitted) {
            EXPECT_EQ(world.diagnostics->texts(),
                      std::vector<std::string>{"exact loaded bridge/worker routing admitted for worker-only runtime "
                                               "watchdog generation 1."});
            EXPECT_EQ(world.watchdogs,
                      (std::vector<std::pair<std::uint64_t, std::string>>{{1, world.controlSocketPath()}}));
            EXPECT_EQ(world.lockHeldAtWatchdog, std::vector<bool>{true});
        } else {
            EXPECT_TRUE(world.diagnostics->texts().empty());
            EXPECT_TRUE(world.watchdogs.empty());
            EXPECT_TRUE(world.generation.isCurrent(0));
        }
    }
}

}  // namespace
