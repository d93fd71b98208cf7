/*
 * Asks a supplied function for the effective user before the system.
 */
#include "orvel-trusted-core/TrustedRootDaemonMachine.hpp"

#include <unistd.h>

namespace orvel::orvel_trusted_core {

std::uint32_t TrustedRootDaemonMachine::effectiveUser() const {
    // Calling an empty std::function throws, hence the test.
    return effectiveUserID ? effectiveUserID() : static_cast<std::uint32_t>(::geteuid());
}

}  // namespace orvel::orvel_trusted_core
