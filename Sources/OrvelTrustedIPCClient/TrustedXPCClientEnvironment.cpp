/*
 * Fills the gaps in an injected environment with real services and keeps whatever was supplied.
 * The original stays unchanged.
 */
#include "OrvelTrustedIPCClient/TrustedXPCClientEnvironment.hpp"

#include "Platform/CodeSigning/LinuxCodeIdentity.hpp"

namespace orvel::trusted_ipc_client {

TrustedXPCClientEnvironment TrustedXPCClientEnvironment::resolved() const {
    TrustedXPCClientEnvironment copy = *this;
    // procRoot reaches only the identity made here; a supplied one keeps its own settings.
    if (!copy.codeIdentity) {
        platform::code_signing::LinuxCodeIdentity::Options options;
        options.procRoot = copy.procRoot;
        copy.codeIdentity = std::make_shared<platform::code_signing::LinuxCodeIdentity>(std::move(options));
    }
    if (!copy.scheduler) copy.scheduler = platform::system::ThreadScheduler::shared();
    if (!copy.clock) copy.clock = std::make_shared<platform::system::SystemClock>();
    return copy;
}

}  // namespace orvel::trusted_ipc_client
