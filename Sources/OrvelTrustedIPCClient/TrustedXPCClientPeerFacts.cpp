/*
 * Gathers the identity facts of the running process into one record, with the audit session as the
 * only part whose absence is reported.
 */
#include "OrvelTrustedIPCClient/TrustedXPCClientPeerFacts.hpp"

#include <unistd.h>

#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "Platform/XPC/XpcPeerProcess.hpp"

namespace orvel::trusted_ipc_client {

trusted_ipc::TrustedXPCPeerFacts TrustedXPCClientPeerFacts::currentProcess(const std::filesystem::path& procRoot) {
    const std::optional<std::int32_t> auditSession =
        platform::xpc::XpcPeerProcess::auditSessionIdentifier(procRoot, static_cast<std::int32_t>(::getpid()));
    if (!auditSession) throw TrustedXPCClientError::invalidLocalIdentity();

    trusted_ipc::TrustedXPCPeerFacts facts;
    facts.auditSessionIdentifier = *auditSession;
    // Effective rather than real identifiers: the two differ in a set-user-ID or set-group-ID
    // program. The session state hashes the facts it is given into the peer binding, so one
    // differing value makes the negotiation fail.
    facts.effectiveUserIdentifier = static_cast<std::uint32_t>(::geteuid());
    facts.effectiveGroupIdentifier = static_cast<std::uint32_t>(::getegid());
    facts.processIdentifier = static_cast<std::int32_t>(::getpid());
    return facts;
}

}  // namespace orvel::trusted_ipc_client
