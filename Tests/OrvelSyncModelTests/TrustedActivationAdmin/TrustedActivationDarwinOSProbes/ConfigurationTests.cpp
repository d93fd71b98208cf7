// The probes' configuration: the production paths whatever the roots, and
// available only where loop devices and FUSE can be used.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationDarwinOSProbes/TrustedActivationDarwinOSProbesTesting.hpp"

namespace orvel::sync_model::darwin_os_probes_tests {
namespace {

TEST_F(TrustedActivationDarwinOSProbesTest, StandsOnTheProductionPathsWhateverTheRoots) {
    // Starting from the production values and replacing just two fields proves that the others do
    // not move with the root. The owner becomes the effective user, since that is who owns files a
    // test creates.
    TrustedActivationProductionProbeConfiguration expected = TrustedActivationProductionProbeConfiguration::production();
    expected.systemRoot = tree.root().string();
    expected.requiredOwnerUID = static_cast<std::uint32_t>(::geteuid());
    EXPECT_EQ(probes().configuration(), expected);
    // The bundle path stays the absolute production path and does not gain the tree's root as a
    // prefix.
    EXPECT_EQ(probes().extensionBundlePath(),
              "/Applications/Quillbank.app/Contents/Extensions/OrvelTrustedFSKitExtension.appex");
    // Without a machine argument the probes take the production configuration unchanged.
    const TrustedActivationDarwinOSProbes production(commands, inspector);
    EXPECT_EQ(production.configuration(), TrustedActivationProductionProbeConfiguration::production());
    EXPECT_THROW(TrustedActivationDarwinOSProbes(nullptr, inspector), std::invalid_argument);
    EXPECT_THROW(TrustedActivationDarwinOSProbes(commands, nullptr), std::invalid_argument);
}

TEST_F(TrustedActivationDarwinOSProbesTest, AvailableOnlyWhereLoopDevicesAndFuseCanBeUsed) {
    EXPECT_TRUE(probes().activationProbesAvailable());
    // One entry is moved away at a time and put back before the next, so each is shown to be
    // necessary by itself while the other two are present.
    for (const char* missing : {"dev/loop-control", "dev/fuse", "usr/bin/fusermount3"}) {
        SCOPED_TRACE(missing);
        fs::rename(tree / missing, tree / "moved");
        EXPECT_FALSE(probes().activationProbesAvailable());
        fs::rename(tree / "moved", tree / missing);
    }
}

}  // namespace
}  // namespace orvel::sync_model::darwin_os_probes_tests
