#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerFacts.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientConnection.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientEnvironment.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientSessionState.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCOperationGate.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCRequestIDSource.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCTransports.hpp"
#include "Platform/Bundle/BundleInfo.hpp"

namespace orvel::trusted_ipc_client {

// The host application's client of the trusted core: negotiates a session
// over a lazily made transport, asks for health, and drops transport and
// session after a transport failure. Calls block the calling thread; the
// operation gate runs `connect` and `health` one at a time in arrival order;
// `invalidate` is not gated and may run while a gated call waits for a reply.
class TrustedHostControlClient {
public:
    using TransportFactory = std::function<std::shared_ptr<TrustedHostControlXPCTransport>()>;

    static constexpr double defaultRequestTimeoutSeconds = 5;

    // Throws TrustedXPCClientError::invalidLocalIdentity for a timeout outside
    // 0.001...30 (or not a number) and the profile's TrustedXPCError. Null
    // sources get the defaults (system nonces, UUID request identifiers).
    TrustedHostControlClient(std::string expectedServiceBuild, std::string clientBuild,
                             trusted_ipc::TrustedXPCPeerFacts peer,
                             std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource,
                             std::shared_ptr<TrustedXPCRequestIDSource> requestIDs, double requestTimeoutSeconds,
                             TransportFactory transportFactory, TrustedXPCClientEnvironment environment = {});

    // The production client for this process's bundle.
    static std::unique_ptr<TrustedHostControlClient> current(const platform::bundle::BundleInfo& bundle,
                                                             const TrustedXPCClientEnvironment& environment = {});

    void connect();
    std::string health(std::optional<std::string> requestID = std::nullopt);
    void invalidate();

    // For tests and diagnostics.
    bool hasTransport() const;
    std::optional<trusted_ipc::TrustedXPCSession> session() const;
    const TrustedXPCOperationGate& gate() const noexcept { return gate_; }

private:
    // The client's fields (session state and transport) live in the
    // connection, under its mutex.
    TrustedXPCClientConnection<TrustedHostControlXPCTransport> connection_;
    TrustedXPCOperationGate gate_;
};

}  // namespace orvel::trusted_ipc_client
