#pragma once

#include <filesystem>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerFacts.hpp"

namespace orvel::trusted_ipc_client {

// This process's own peer facts, read the way a listener reads them from the
// other end of the socket: the audit session (XpcPeerProcess), then the
// effective user, the effective group and the pid, in that order.
struct TrustedXPCClientPeerFacts {
    // Throws TrustedXPCClientError::invalidLocalIdentity when the audit
    // session cannot be read; nothing else is read then.
    static trusted_ipc::TrustedXPCPeerFacts currentProcess(const std::filesystem::path& procRoot = "/proc");
};

}  // namespace orvel::trusted_ipc_client
