#include "TestSupport/TrustedCoreDeploymentProcess.hpp"

#include <stdexcept>

namespace orvel::test_support {

struct TrustedCoreDeploymentProcess::State {
    TrustedCoreDeploymentOptions options;
    std::filesystem::path systemRoot;
};

TrustedCoreDeploymentPrograms TrustedCoreDeploymentPrograms::built() {
    return {ORVEL_TRUSTED_CORE_TEST_DEPLOYMENT_PROGRAM, ORVEL_TRUSTED_CORE_TEST_PEER_PROGRAM,
            ORVEL_TRUSTED_CORE_TEST_PROVISION_PROGRAM};
}

TrustedCoreDeploymentProcess::TrustedCoreDeploymentProcess(TrustedCoreDeploymentOptions options)
    : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
}

TrustedCoreDeploymentProcess::~TrustedCoreDeploymentProcess() = default;

std::string TrustedCoreDeploymentProcess::unavailableReason(const TrustedCoreDeploymentPrograms&) {
    return "not built yet";
}

void TrustedCoreDeploymentProcess::start() { throw std::runtime_error("not built yet"); }
bool TrustedCoreDeploymentProcess::running() const { return false; }
pid_t TrustedCoreDeploymentProcess::pid() const { return -1; }
std::string TrustedCoreDeploymentProcess::daemonOutput() const { return {}; }
const std::filesystem::path& TrustedCoreDeploymentProcess::systemRoot() const { return state_->systemRoot; }
std::vector<std::filesystem::path> TrustedCoreDeploymentProcess::socketPaths() const { return {}; }
std::string TrustedCoreDeploymentProcess::healthOverHostControl() { throw std::runtime_error("not built yet"); }
TrustedCoreDeploymentRead TrustedCoreDeploymentProcess::mountAndRead(const std::string&) { return {}; }
TrustedCoreDeploymentEnding TrustedCoreDeploymentProcess::stop() { return {}; }
std::vector<std::string> TrustedCoreDeploymentProcess::leftovers() const { return {}; }

}  // namespace orvel::test_support
