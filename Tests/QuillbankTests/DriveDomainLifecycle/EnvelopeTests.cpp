// Worker access around a registration or a repair that succeeds: it stays
// closed through the marker, the signals and the live refresh, until the
// reservation is released.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Quillbank/DriveDomainLifecycle.hpp"
#include "QuillbankTests/DriveDomainLifecycle/DriveDomainLifecycleTesting.hpp"

namespace drive_lifecycle_tests {

TEST(DriveDomainLifecycleEnvelope, WorkerAccessStaysClosedThroughTheSuccessTailUntilTheReservationIsReleased) {
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "repair" : "launch registration");
        LifecycleWorld world;
        const auto state = [&world](const std::string& what) {
            world.trail->add(what + (world.gate->isClosed() ? " (gate closed)" : " (gate open)"));
        };
        world.host->beforeRelease = [&] { state("releasing"); };
        auto env = world.environmentForLifecycle();
        env.writeGenerationMarker = [&] { state("marker"); };
        env.startLiveDriveRefresh = [&](const DomainConfig&) { state("live refresh"); };
        if (repair) {
            DriveDomainLifecycle(env).repairDriveDomain(driveConfig(), [] {}, [] {});
        } else {
            DriveDomainLifecycle(env).registerDriveDomain(driveConfig());
        }

        // The repair's agent step is the caller's, which records nothing here.
        std::vector<std::string> domainAdded = {"quiesce worker"};
        if (!repair) domainAdded.push_back("ensure agents");
        domainAdded.push_back(preflight);
        EXPECT_EQ(world.trail->between("registerKnownAbsent", "subscription resumed (gate open) on main"),
                  join({domainAdded,
                        {"marker (gate closed)", "signal working set", "signal root", "live refresh (gate closed)",
                         "releasing (gate closed)", "reservation released"}}));
        EXPECT_TRUE(world.workerAccessOpen());
    }
}

}  // namespace drive_lifecycle_tests
