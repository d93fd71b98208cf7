#pragma once

#include <filesystem>
#include <memory>

#include "Platform/CodeSigning/CodeIdentity.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"

namespace orvel::trusted_ipc_client {

// What the client library takes from the machine, injected so tests run in a
// temporary root with fixed identities and hand-moved time. Empty pointers
// mean the real thing (see `resolved`).
struct TrustedXPCClientEnvironment {
    // This process's own code identity and the service's.
    std::shared_ptr<platform::code_signing::CodeIdentity> codeIdentity;
    // Service sockets live in "<systemRoot>/run/orvel-trusted-core/<service name>".
    std::filesystem::path systemRoot = "/";
    std::filesystem::path procRoot = "/proc";
    // Arms the reply deadlines.
    std::shared_ptr<platform::system::Scheduler> scheduler;
    // Wall time of request identifiers and the pauses between rebind resends.
    std::shared_ptr<platform::system::Clock> clock;

    // A copy with every empty member filled with the production service:
    // LinuxCodeIdentity, ThreadScheduler::shared(), SystemClock.
    TrustedXPCClientEnvironment resolved() const;
};

}  // namespace orvel::trusted_ipc_client
