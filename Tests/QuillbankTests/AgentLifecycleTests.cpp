#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AgentWorld.hpp"
#include "Quillbank/AgentAdoption.hpp"
#include "Quillbank/AgentInstaller.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/RebootStaging.hpp"

namespace {

namespace ds = orvel::quillbank::DaemonService;
using orvel::quillbank::agent_testing::AgentWorld;

// One user's agents through their life: installed, installed again, found
// exact by admission and adoption, quiesced for a domain replacement, brought
// back by the next installation, and staged for a reboot. launchd loads every
// job from the file the installer wrote, so a home folder whose path needs
// escaping must come back from the property lists unescaped at every step.
TEST(AgentLifecycle, AHomeThatNeedsEscapingKeepsItsExactBridgeThroughEveryOperation) {
    const std::string worker = "com.vorne.orvel.daemon";
    const std::string bridge = "com.vorne.orvel.daemon.bridge";
    for (const std::string home : {"home", "a&b'c", "with space", "per%cent", "q\"uote<>"}) {
        SCOPED_TRACE(home);
        AgentWorld world(true, home);

        ds::ensureAgents(world.control());
        ASSERT_TRUE(world.launchd.isLoaded(bridge));
        ASSERT_TRUE(world.launchd.isLoaded(worker));

        world.launchctl.clearCalls();
        ds::ensureAgents(world.control());
        EXPECT_EQ(world.changes(), (std::vector<std::string>{"bootout " + worker, "bootstrap " + worker + ".plist",
                                                             "enable " + worker, "kickstart " + worker}));

        EXPECT_TRUE(ds::admitExactLoadedRouting(world.control()));
        world.launchctl.clearCalls();
        ds::adoptLoadedAgentsForCrashRecovery(world.control());
        EXPECT_TRUE(world.changes().empty());

        ds::quiesceWorkerForDomainReplacement(world.control());
        EXPECT_TRUE(world.launchd.isLoaded(bridge));
        EXPECT_FALSE(world.launchd.isLoaded(worker));

        world.launchctl.clearCalls();
        ds::ensureAgents(world.control());
        EXPECT_EQ(world.changes(), (std::vector<std::string>{"bootstrap " + worker + ".plist", "enable " + worker,
                                                             "kickstart " + worker}));

        ds::stageAgentsForReboot(world.control());
        EXPECT_FALSE(world.launchd.isLoaded(bridge));
        EXPECT_FALSE(world.launchd.isLoaded(worker));

        // Installed three times, admitted and adopted once each: five
        // watchdogs, each of a newer generation.
        ASSERT_EQ(world.watchdogs.size(), 5u);
        EXPECT_TRUE(std::is_sorted(world.watchdogs.begin(), world.watchdogs.end()));
        for (const auto& [generation, socket] : world.watchdogs) EXPECT_EQ(socket, world.controlSocketPath());
    }
}

}  // namespace
