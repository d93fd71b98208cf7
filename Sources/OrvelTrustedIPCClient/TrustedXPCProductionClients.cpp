// The production clients of this process's bundle: the trusted core of the
// bundle's own version, reached through the bounded socket transports. Kept
// apart from the clients so that code which injects its own transports does
// not link the socket layer.

#include "OrvelTrustedIPCClient/TrustedBoundedXPCRoleTransports.hpp"
#include "OrvelTrustedIPCClient/TrustedHostControlClient.hpp"
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCBuildIdentity.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientPeerFacts.hpp"

namespace orvel::trusted_ipc_client {

namespace {

// `Client` for the trusted core of the bundle's own version, each transport a
// `BoundedTransport` on a new connection.
template <typename Client, typename BoundedTransport>
std::unique_ptr<Client> currentClient(const platform::bundle::BundleInfo& bundle,
                                      const TrustedXPCClientEnvironment& environment) {
    std::string expectedServiceBuild = TrustedXPCBuildIdentity::currentBuild(bundle);
    std::string clientBuild = TrustedXPCBuildIdentity::current(bundle);
    TrustedXPCClientEnvironment resolved = environment.resolved();
    const trusted_ipc::TrustedXPCPeerFacts peer = TrustedXPCClientPeerFacts::currentProcess(resolved.procRoot);
    typename Client::TransportFactory factory = [expectedServiceBuild, resolved] {
        return std::make_shared<BoundedTransport>(expectedServiceBuild, resolved);
    };
    return std::make_unique<Client>(expectedServiceBuild, std::move(clientBuild), peer,
                                    std::make_shared<trusted_ipc::TrustedSystemNonceSource>(),
                                    std::make_shared<TrustedUUIDRequestIDSource>(),
                                    Client::defaultRequestTimeoutSeconds, std::move(factory), resolved);
}

}  // namespace

std::unique_ptr<TrustedHostControlClient> TrustedHostControlClient::current(
    const platform::bundle::BundleInfo& bundle, const TrustedXPCClientEnvironment& environment) {
    return currentClient<TrustedHostControlClient, TrustedBoundedXPCHostControlTransport>(bundle, environment);
}

std::unique_ptr<TrustedMountAdapterClient> TrustedMountAdapterClient::current(
    const platform::bundle::BundleInfo& bundle, const TrustedXPCClientEnvironment& environment) {
    return currentClient<TrustedMountAdapterClient, TrustedBoundedXPCMountAdapterTransport>(bundle, environment);
}

}  // namespace orvel::trusted_ipc_client
