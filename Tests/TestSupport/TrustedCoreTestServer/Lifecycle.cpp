// The trusted-core test server made and ended: listening on a socket or in
// process, the pairs and client environments it gives, the connections it
// accepts, and the scripts it takes for an operation.

#include "TestSupport/TrustedCoreTestServer/TrustedCoreTestServerInternals.hpp"

namespace orvel::test_support {

// Takes both identities from one made set for the role and build. An identity given in the options
// replaces the server's half only, so the client keeps the made one even when a test supplies its
// own server identity.
TrustedCoreTestServer::TrustedCoreTestServer(Options options) : options_(std::move(options)) {
    profile_ = TrustedCoreTestIdentities::profile(options_.role, options_.build);
    auto identities = TrustedCoreTestIdentities::make(options_.role, options_.build);
    if (!options_.identity) options_.identity = identities.server;
    clientIdentity_ = identities.client;
}

std::unique_ptr<TrustedCoreTestServer> TrustedCoreTestServer::listen(const std::filesystem::path& systemRoot,
                                                                     Options options) {
    std::unique_ptr<TrustedCoreTestServer> server(new TrustedCoreTestServer(std::move(options)));
    server->systemRoot_ = systemRoot;
    const platform::system::SystemRoots roots(systemRoot, systemRoot);
    server->socketPath_ = platform::xpc::XpcServiceDirectory::socketPath(roots, server->profile_.machServiceName);
    std::filesystem::create_directories(server->socketPath_.parent_path());
    // The handler holds a plain pointer to the server. Handing the unique_ptr to the caller moves
    // ownership and not the object, so the pointer stays good until the destructor, which cancels
    // the listener.
    auto* self = server.get();
    server->listener_ = platform::xpc::XpcListener::listen(
        server->socketPath_, [self](platform::xpc::XpcServerConnection& connection) { return self->accept(connection); });
    return server;
}

std::unique_ptr<TrustedCoreTestServer> TrustedCoreTestServer::inProcess(Options options) {
    return std::unique_ptr<TrustedCoreTestServer>(new TrustedCoreTestServer(std::move(options)));
}

TrustedCoreTestServer::~TrustedCoreTestServer() {
    {
        // stopping_ is set under the mutex and announced before anything is cancelled, so an
        // answer held in receive wakes and its handler can finish. A hold that starts later sees
        // the flag and does not wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (listener_) listener_->cancel();
    std::vector<std::shared_ptr<platform::xpc::XpcServerConnection>> pairs;
    {
        std::lock_guard lock(mutex_);
        // The pairs are swapped out under the lock but cancelled outside it, because accept and
        // receive take the same mutex.
        pairs.swap(pairServers_);
    }
    for (auto& pair : pairs) pair->cancel();
    pairs.clear();
}

std::shared_ptr<platform::xpc::XpcConnection> TrustedCoreTestServer::connectPair(
    platform::xpc::XpcConnectionOptions clientOptions) {
    auto pair = platform::xpc::XpcConnectionPair::make(
        [this](platform::xpc::XpcServerConnection& connection) { return accept(connection); },
        std::move(clientOptions));
    std::lock_guard lock(mutex_);
    // The server end is kept so that the destructor can cancel it, as its handler captures this
    // server. The lock comes after the pair is made because accept locks the mutex itself.
    pairServers_.push_back(pair.server);
    return pair.client;
}

trusted_ipc_client::TrustedXPCClientEnvironment TrustedCoreTestServer::clientEnvironment(
    std::shared_ptr<platform::system::Scheduler> scheduler, std::shared_ptr<platform::system::Clock> clock) const {
    trusted_ipc_client::TrustedXPCClientEnvironment environment;
    environment.codeIdentity = clientIdentity_;
    // A server made by inProcess has no system root, so the field is then left as it was before
    // resolved() is called.
    if (!systemRoot_.empty()) environment.systemRoot = systemRoot_;
    environment.scheduler = std::move(scheduler);
    environment.clock = std::move(clock);
    return environment.resolved();
}

std::optional<platform::xpc::XpcMessageHandler> TrustedCoreTestServer::accept(
    platform::xpc::XpcServerConnection& server) {
    // Each connection gets its own authorizer, identity and sequence state. The message handler
    // shares ownership of this record, while the record's server member is a plain pointer that
    // owns nothing.
    auto connection = std::make_shared<Connection>();
    const auto& facts = server.facts();
    connection->facts = ipc::TrustedXPCPeerFacts{facts.auditSessionIdentifier, facts.effectiveUserIdentifier,
                                                 facts.effectiveGroupIdentifier, facts.processIdentifier};
    connection->authorizer = std::make_unique<ipc::TrustedXPCSessionAuthorizer>(
        profile_, profile_.authenticatedBuildIdentity(), options_.build, connection->facts, options_.nonceSource);
    connection->server = &server;
    connection->identity =
        std::make_shared<platform::code_signing::ConnectionBoundCodeIdentity>(options_.identity, server.peerProcess());
    {
        std::lock_guard lock(mutex_);
        // The count is raised before it is stored, so the first connection has index 1.
        connection->index = ++connectionsAccepted_;
        connections_.push_back(connection);
    }
    changed_.notify_all();
    return platform::xpc::XpcMessageHandler(
        [this, connection](platform::xpc::XpcServerConnection&, ByteView message) {
            return receive(*connection, message);
        });
}

// Does not lock; receive calls it with mutex_ held. Scripts in nextScripts_ go first, whatever the
// operation, and each is used once. With one script there and one for health, the first health
// request takes the former and the second takes the latter.
std::optional<TrustedCoreScript> TrustedCoreTestServer::takeScript(Op operation) {
    if (!nextScripts_.empty()) {
        auto script = std::move(nextScripts_.front());
        nextScripts_.pop_front();
        return script;
    }
    auto found = operationScripts_.find(operation);
    if (found == operationScripts_.end() || found->second.empty()) return std::nullopt;
    auto script = std::move(found->second.front());
    found->second.pop_front();
    return script;
}

}  // namespace orvel::test_support
