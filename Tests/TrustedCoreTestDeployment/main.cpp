// orvel-trusted-core-test-deployment: the daemon's start-up sequence on the
// system root named by ORVEL_TEST_SYSTEM_ROOT, with the test activation gate
// (or, with ORVEL_TEST_ACTIVATION_GATE=unavailable, the released daemon's).
// Takes no arguments. For tests and scripts/run only.
#include <cstdio>
#include <exception>

#include "TrustedCoreTestDeployment/TrustedCoreTestDeployment.hpp"

int main() {
    using orvel::trusted_core_test_deployment::TrustedCoreTestDeployment;
    orvel::orvel_trusted_core::TrustedCoreDaemonDeployment deployment;
    try {
        deployment = TrustedCoreTestDeployment::fromEnvironment(orvel::platform::system::Environment::fromProcess());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvel-trusted-core-test-deployment: %s\n", error.what());
        return TrustedCoreTestDeployment::usageExitStatus;
    }
    orvel::orvel_trusted_core::TrustedCoreDaemon::run(std::move(deployment));
}
