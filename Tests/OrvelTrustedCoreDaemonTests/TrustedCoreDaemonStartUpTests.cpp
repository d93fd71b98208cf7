// The start-up sequence run in a child of this test binary, its log on the
// child's channel: every refusal, whatever step it comes from, is the one
// fault line and status 70 (with LeakSanitizer on: everything was released
// first), the umask is the daemon's before anything touches the disk, and a
// refused composition leaves the system root as it found it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCoreDaemonTests/DaemonProcessTestSupport.hpp"
#include "Platform/System/HostPlatformVersion.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "orvel-trusted-core/TrustedCoreDaemon.hpp"
#include "orvel-trusted-core/TrustedRootDaemonBuildIdentity.hpp"

namespace orvel::orvel_trusted_core {
namespace {

namespace fs = std::filesystem;
using test_support::ForkedChild;

const std::string kRefusedLine =
    "<2>fault com.vorne.orvel.trusted-core[lifecycle]: startup refused: protected state unavailable\n";

// Reports on the channel, before the build is proven, the umask the
// sequence runs under.
void reportUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const std::string line = "umask " + std::to_string(mask) + "\n";
    static_cast<void>(::write(ForkedChild::channelDescriptor, line.data(), line.size()));
}

// Arguments: the variant, the system root.
const ForkedChild::RegisterRole startUpRole("trusted-core-start-up", [](const ForkedChild::Channel&,
                                                                       const std::vector<std::string>& arguments) {
    const std::string& variant = arguments.at(0);
    TrustedCoreDaemonDeployment deployment;
    deployment.systemRoot = arguments.at(1);
    deployment.logSink = std::make_shared<platform::log::JournalStderrSink>(ForkedChild::channelDescriptor);
    deployment.backendMachine.environment = {{"ORVEL_TRUSTED_CHECKOUT_ID", "checkout-1"}};
    deployment.backendMachine.hostPlatformVersion = std::make_shared<platform::system::FixedHostPlatformVersion>(
        platform::system::HostPlatformVersion::serviceManagerRelease);
    if (variant == "build refused") {
        deployment.buildIdentity = []() -> std::string {
            reportUmask();
            throw TrustedRootDaemonBuildIdentityError::unavailable();
        };
    } else if (variant == "build of the wrong form") {
        deployment.buildIdentity = [] { return std::string("build 7"); };
    } else if (variant == "no checkout") {
        deployment.buildIdentity = [] { return std::string("2026.1.0"); };
        deployment.backendMachine.environment = {};
    } else if (variant == "no stores") {
        deployment.buildIdentity = [] { return std::string("2026.1.0"); };
    } else if (variant != "proven build") {
        return 2;
    }
    TrustedCoreDaemon::run(std::move(deployment));
});

TEST(TrustedCoreDaemon, EveryRefusalIsTheOneFaultLineAndStatus70WithEverythingReleased) {
    struct Case {
        const char* variant;
        // What the sequence reported before its fault line.
        std::string before;
    };
    const std::vector<Case> cases = {
        // The released build identity: here no receipt, or not root.
        {"proven build", ""},
        // 63 is 077: the daemon's umask, whatever the parent's (022 here).
        {"build refused", "umask 63\n"},
        {"build of the wrong form", ""},
        {"no checkout", ""},
        // The composition opens the stores and finds none.
        {"no stores", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        const test_support::TempTree tree;
        const fs::path systemRoot = tree.root() / "root";
        fs::create_directories(systemRoot);
        const auto before = daemon_process_test_support::treeSnapshot(systemRoot);
        const mode_t previous = ::umask(022);
        ForkedChild child("trusted-core-start-up", {c.variant, systemRoot.string()});
        ::umask(previous);
        EXPECT_EQ(child.readUntilClosed(), c.before + kRefusedLine);
        // LeakSanitizer would have turned 70 into 23.
        EXPECT_EQ(child.wait(), 70);
        EXPECT_EQ(daemon_process_test_support::treeSnapshot(systemRoot), before);
    }
}

}  // namespace
}  // namespace orvel::orvel_trusted_core
