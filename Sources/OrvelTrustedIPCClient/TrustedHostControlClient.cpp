/*
 * Serves the host-control role by handing each call to a connection object that holds the
 * transport and the session. The calls that talk to the service take the operation gate first,
 * while invalidate and the two queries go straight to the connection. What this class adds is the
 * role's requirement profile and the error text for an unavailable transport.
 */
#include "OrvelTrustedIPCClient/TrustedHostControlClient.hpp"

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"

namespace orvel::trusted_ipc_client {

TrustedHostControlClient::TrustedHostControlClient(std::string expectedServiceBuild, std::string clientBuild,
                                                   trusted_ipc::TrustedXPCPeerFacts peer,
                                                   std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource,
                                                   std::shared_ptr<TrustedXPCRequestIDSource> requestIDs,
                                                   double requestTimeoutSeconds, TransportFactory transportFactory,
                                                   TrustedXPCClientEnvironment environment)
    : connection_(&trusted_ipc::TrustedCodeSigningRequirements::hostControl, "host-control transport unavailable",
                  expectedServiceBuild, std::move(clientBuild), peer, std::move(nonceSource), std::move(requestIDs),
                  requestTimeoutSeconds, std::move(transportFactory), environment) {}

void TrustedHostControlClient::connect() {
    // The scope holds the gate until the method returns, also when connecting throws.
    TrustedXPCOperationGate::Scope gate(gate_);
    connection_.connectIfNeeded();
}

std::string TrustedHostControlClient::health(std::optional<std::string> requestID) {
    TrustedXPCOperationGate::Scope gate(gate_);
    // The callback is handed over while this call holds the gate, so it must not wait for that
    // gate; invalidate does not take it.
    return connection_.health(std::move(requestID), [this] { invalidate(); });
}

void TrustedHostControlClient::invalidate() { connection_.reset(); }

bool TrustedHostControlClient::hasTransport() const { return connection_.hasTransport(); }

std::optional<trusted_ipc::TrustedXPCSession> TrustedHostControlClient::session() const {
    return connection_.session();
}

}  // namespace orvel::trusted_ipc_client
