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

std::unique_ptr<TrustedHostControlClient> TrustedHostControlClient::current(
    const platform::bundle::BundleInfo& bundle, const TrustedXPCClientEnvironment& environment) {
    std::string expectedServiceBuild = TrustedXPCBuildIdentity::currentBuild(bundle);
    std::string clientBuild = TrustedXPCBuildIdentity::current(bundle);
    TrustedXPCClientEnvironment resolved = environment.resolved();
    const trusted_ipc::TrustedXPCPeerFacts peer = TrustedXPCClientPeerFacts::currentProcess(resolved.procRoot);
    TransportFactory factory = [expectedServiceBuild, resolved]() -> std::shared_ptr<TrustedHostControlXPCTransport> {
        return std::make_shared<TrustedBoundedXPCHostControlTransport>(expectedServiceBuild, resolved);
    };
    return std::make_unique<TrustedHostControlClient>(
        expectedServiceBuild, std::move(clientBuild), peer, std::make_shared<trusted_ipc::TrustedSystemNonceSource>(),
        std::make_shared<TrustedUUIDRequestIDSource>(), defaultRequestTimeoutSeconds, std::move(factory), resolved);
}

std::unique_ptr<TrustedMountAdapterClient> TrustedMountAdapterClient::current(
    const platform::bundle::BundleInfo& bundle, const TrustedXPCClientEnvironment& environment) {
    std::string expectedServiceBuild = TrustedXPCBuildIdentity::currentBuild(bundle);
    std::string clientBuild = TrustedXPCBuildIdentity::current(bundle);
    TrustedXPCClientEnvironment resolved = environment.resolved();
    const trusted_ipc::TrustedXPCPeerFacts peer = TrustedXPCClientPeerFacts::currentProcess(resolved.procRoot);
    TransportFactory factory = [expectedServiceBuild, resolved]() -> std::shared_ptr<TrustedMountAdapterXPCTransport> {
        return std::make_shared<TrustedBoundedXPCMountAdapterTransport>(expectedServiceBuild, resolved);
    };
    return std::make_unique<TrustedMountAdapterClient>(
        expectedServiceBuild, std::move(clientBuild), peer, std::make_shared<trusted_ipc::TrustedSystemNonceSource>(),
        std::make_shared<TrustedUUIDRequestIDSource>(), defaultRequestTimeoutSeconds, std::move(factory), resolved);
}

}  // namespace orvel::trusted_ipc_client
