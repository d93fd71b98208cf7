// The test deployment read from its environment, and the gate it mints.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentTrustPolicy.hpp"
#include "TrustedCoreTestDeployment/TrustedCoreTestDeployment.hpp"

namespace orvel::trusted_core_test_deployment {
namespace {

using platform::system::Environment;

// A row marked refused only has to throw std::invalid_argument. An accepted row is read once more
// into a deployment whose members are then compared one by one, so the table covers both the
// parsing and the defaults.
TEST(TrustedCoreTestDeployment, TakesItsSystemRootAndGateFromTheEnvironment) {
    struct Case {
        const char* name;
        Environment environment;
        bool refused;
        // Whether the deployment carries a callable gate at all. The setting "unavailable" is
        // accepted, not refused, but leaves the gate empty.
        bool validatedGate;
    };
    const std::vector<Case> cases = {
        {"the test gate by default", {{"ORVEL_TEST_SYSTEM_ROOT", "/tmp/a/../root/"}}, false, true},
        {"the test gate by name", {{"ORVEL_TEST_SYSTEM_ROOT", "/tmp/root"}, {"ORVEL_TEST_ACTIVATION_GATE", "test"}},
         false, true},
        {"the released gate",
         {{"ORVEL_TEST_SYSTEM_ROOT", "/tmp/root"}, {"ORVEL_TEST_ACTIVATION_GATE", "unavailable"}}, false, false},
        {"no system root", {}, true, false},
        {"an empty system root", {{"ORVEL_TEST_SYSTEM_ROOT", ""}}, true, false},
        {"a relative system root", {{"ORVEL_TEST_SYSTEM_ROOT", "tmp/root"}}, true, false},
        {"an unknown gate", {{"ORVEL_TEST_SYSTEM_ROOT", "/tmp/root"}, {"ORVEL_TEST_ACTIVATION_GATE", "Test"}}, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            EXPECT_THROW((void)TrustedCoreTestDeployment::fromEnvironment(c.environment), std::invalid_argument);
            continue;
        }
        const auto deployment = TrustedCoreTestDeployment::fromEnvironment(c.environment);
        // Path equality compares element by element without touching the disk, so the first row
        // passes only if "/tmp/a/../root/" was reduced to "/tmp/root", with both the dot-dot and
        // the trailing slash gone.
        EXPECT_EQ(deployment.systemRoot, std::filesystem::path("/tmp/root"));
        // The composition reads its checkout from the same environment.
        EXPECT_EQ(deployment.backendMachine.environment.values(), c.environment.values());
        ASSERT_TRUE(deployment.backendMachine.hostPlatformVersion);
        EXPECT_EQ(deployment.backendMachine.hostPlatformVersion->current(),
                  platform::system::HostPlatformVersion::serviceManagerRelease);
        // The released daemon's own build identity and listeners.
        EXPECT_FALSE(deployment.buildIdentity);
        EXPECT_FALSE(deployment.listenerFactory);
        // This has to be fatal: the next step calls the gate, and an empty one must not be called.
        ASSERT_EQ(static_cast<bool>(deployment.gate), c.validatedGate);
        if (c.validatedGate) {
            EXPECT_TRUE(deployment.gate().validatedAuthority);
        }
    }
}

TEST(TrustedCoreTestDeployment, ReadsTheFailpointToKillAtWithItsCount) {
    struct Case {
        const char* setting;
        bool accepted;
    };
    // A setting is a failpoint name, alone or followed by a colon and a count of at least 1. The
    // name is case-sensitive, and the whole rest after the colon must be the number: "3" passes,
    // while "0", "-1", "2x" and a bare colon are refused.
    const Case cases[] = {
        {"afterJournalSynced", true}, {"afterJournalSynced:3", true}, {"beforeLockDescriptorClose:1", true},
        {"afterjournalsynced", false}, {"afterJournalSynced:0", false}, {"afterJournalSynced:", false},
        {"afterJournalSynced:2x", false}, {"afterJournalSynced:-1", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const Environment environment{{"ORVEL_TEST_SYSTEM_ROOT", "/tmp/root"},
                                      {"ORVEL_TEST_KILL_AT_FAILPOINT", c.setting}};
        if (!c.accepted) {
            EXPECT_THROW((void)TrustedCoreTestDeployment::fromEnvironment(environment), std::invalid_argument);
            continue;
        }
        // Only the presence of an injector is checked. It is not called here, so this process does
        // not reach the kill it was configured for.
        EXPECT_TRUE(TrustedCoreTestDeployment::fromEnvironment(environment).backendMachine.storeFaultInjector);
    }
    // Unset: the store's own no-op injector.
    EXPECT_FALSE(TrustedCoreTestDeployment::fromEnvironment(Environment{{"ORVEL_TEST_SYSTEM_ROOT", "/tmp/root"}})
                     .backendMachine.storeFaultInjector);
}

TEST(TrustedCoreTestDeployment, PinsOneUnrevokedKeyPerPurposeSoTheListenerPreflightPasses) {
    const auto keys = TrustedCoreTestDeployment::pinnedKeys();
    // Fatal because the lines below index both elements; it also rules out a further key beyond
    // the two purposes.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].purpose, trusted_ipc::TrustedSyncVerificationKeyPurpose::remoteGenerationEvidence);
    EXPECT_EQ(keys[1].purpose, trusted_ipc::TrustedSyncVerificationKeyPurpose::remoteAuthorityReceipt);
    EXPECT_NE(keys[0].keyID, keys[1].keyID);
    // The policy's own checks accept the keys (their IDs bound to their texts).
    const trusted_ipc::TrustedPinnedSyncAgentTrustPolicy policy(keys, {}, 1);
    EXPECT_NO_THROW(policy.preflightForListenerActivation());

    const auto authority = TrustedCoreTestDeployment::mintAuthority();
    ASSERT_TRUE(authority);
    // The minted authority builds its own policy, so equal digests tie its keyring to the one
    // pinnedKeys() returns, which was preflighted above.
    EXPECT_EQ(authority->trustPolicy()->keyringDigest(), policy.keyringDigest());
    // The cast yields null for a backend of another type, so this proves that the test backend is
    // the one in use.
    EXPECT_TRUE(std::dynamic_pointer_cast<TrustedTestSyncAgentBackend>(authority->backend()));
    EXPECT_TRUE(authority->replayLedger());
}

}  // namespace
}  // namespace orvel::trusted_core_test_deployment
