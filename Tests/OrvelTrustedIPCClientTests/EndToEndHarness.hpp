#pragma once

// A role client over a real socket file: the trusted-core test server
// listening in a temporary system root, the production transports made by
// the client's factory, hand-moved deadlines (ManualScheduler) and wall time
// and pauses (ManualClock, every pause recorded).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ClientTestHarness.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "OrvelTrustedIPCClient/TrustedBoundedXPCRoleTransports.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientPeerFacts.hpp"
#include "TestSupport/TrustedCoreTestServer.hpp"

namespace orvel::trusted_ipc_client::end_to_end {

using client_test::clientErrorOf;
using client_test::CountingRequestIDSource;
using client_test::RecordingClock;
using test_support::TrustedCoreReceivedRequest;
using test_support::TrustedCoreScript;
using test_support::TrustedCoreTestServer;
using Kind = TrustedCoreScript::Kind;
using Op = trusted_ipc::TrustedBoundedXPCOperation;

inline const std::string kInvalidReply = "invalid bounded XPC reply";
inline const std::string kDeadline = "request deadline exceeded";
constexpr std::chrono::seconds kTimeout{5};
// Real-time limit of every wait on the server's or the scheduler's threads;
// for synchronisation only, never to judge timing.
constexpr std::chrono::seconds kPatience{20};

// Descriptors this process holds right now.
inline std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The request identifier and session sequence of an admitted request (none
// for a negotiation or a request that was not decoded).
inline std::optional<std::string> requestIDOf(const TrustedCoreReceivedRequest& received) {
    return std::visit(
        [](const auto& request) -> std::optional<std::string> {
            using T = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<T, trusted_ipc::TrustedXPCDataPlaneRequest>) {
                return request.requestID();
            } else if constexpr (std::is_base_of_v<trusted_ipc::TrustedXPCAuthenticatedRequest, T>) {
                return request.requestID;
            } else {
                return std::nullopt;
            }
        },
        received.request);
}

inline std::optional<std::int64_t> sessionSequenceOf(const TrustedCoreReceivedRequest& received) {
    return std::visit(
        [](const auto& request) -> std::optional<std::int64_t> {
            using T = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<T, trusted_ipc::TrustedXPCDataPlaneRequest>) {
                return request.fields().sequence;
            } else if constexpr (std::is_base_of_v<trusted_ipc::TrustedXPCAuthenticatedRequest, T>) {
                return request.sequence;
            } else {
                return std::nullopt;
            }
        },
        received.request);
}

template <typename Request>
const Request& as(const TrustedCoreReceivedRequest& received) {
    return std::get<Request>(received.request);
}

template <typename Client>
struct EndToEnd {
    static constexpr bool host = std::is_same_v<Client, TrustedHostControlClient>;
    static constexpr trusted_ipc::TrustedXPCRole role =
        host ? trusted_ipc::TrustedXPCRole::hostControl : trusted_ipc::TrustedXPCRole::mountAdapter;
    using Transport =
        std::conditional_t<host, TrustedBoundedXPCHostControlTransport, TrustedBoundedXPCMountAdapterTransport>;

    test_support::TempTree root;
    std::unique_ptr<TrustedCoreTestServer> server;
    std::shared_ptr<platform::system::ManualScheduler> scheduler = std::make_shared<platform::system::ManualScheduler>();
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    std::shared_ptr<RecordingClock> recordingClock = std::make_shared<RecordingClock>(clock);
    std::shared_ptr<CountingRequestIDSource> ids = std::make_shared<CountingRequestIDSource>();
    mutable std::mutex wiresMutex;
    // Every wire client the factory made; not kept alive from here.
    std::vector<std::weak_ptr<TrustedBoundedXPCWireClient>> wires;
    // When set before the first call, every connection the factory makes is
    // the service connection passed through this.
    std::function<std::shared_ptr<platform::xpc::XpcConnection>(std::shared_ptr<platform::xpc::XpcConnection>)>
        wrapConnection;
    std::unique_ptr<Client> client;

    explicit EndToEnd(TrustedCoreTestServer::Options options = {}) {
        options.role = role;
        server = TrustedCoreTestServer::listen(root.root(), std::move(options));
        const TrustedXPCClientEnvironment environment = server->clientEnvironment(scheduler, recordingClock);
        const std::string build = server->options().build;
        // This process as the listener sees it: the session binding covers
        // these facts on both ends.
        const trusted_ipc::TrustedXPCPeerFacts peer = TrustedXPCClientPeerFacts::currentProcess(environment.procRoot);
        typename Client::TransportFactory factory = [this, build, environment] {
            auto transport = wrapConnection
                                 ? std::make_shared<Transport>(std::make_shared<TrustedBoundedXPCWireClient>(
                                       role, build, environment,
                                       wrapConnection(platform::xpc::XpcConnection::toService(
                                           server->socketPath(),
                                           TrustedBoundedXPCWireClient::connectionOptions(build, environment)))))
                                 : std::make_shared<Transport>(build, environment);
            std::lock_guard lock(wiresMutex);
            wires.push_back(transport->transport());
            return transport;
        };
        client = std::make_unique<Client>(build, server->profile().authenticatedBuildIdentity(), peer, nullptr, ids,
                                          static_cast<double>(kTimeout.count()), std::move(factory), environment);
    }

    ~EndToEnd() {
        client.reset();
        server.reset();
    }

    // Lets the reply wait blocked on admitted request number `requestCount`
    // run into its deadline.
    void expireDeadlineOf(std::size_t requestCount) {
        ASSERT_TRUE(server->waitForRequests(requestCount, kPatience));
        ASSERT_TRUE(scheduler->waitForPending(1, kPatience));
        scheduler->advance(kTimeout);
    }

    std::size_t wiresMade() const {
        std::lock_guard lock(wiresMutex);
        return wires.size();
    }

    // Whether any connection the client made still has a socket open.
    bool holdsDescriptor() const {
        std::lock_guard lock(wiresMutex);
        for (const auto& weak : wires) {
            if (auto wire = weak.lock(); wire && wire->connection()->holdsDescriptor()) return true;
        }
        return false;
    }

    // Frame sequences the server admitted, per connection, in arrival order.
    std::map<std::size_t, std::vector<std::uint64_t>> framesByConnection() const {
        std::map<std::size_t, std::vector<std::uint64_t>> frames;
        for (const auto& request : server->requests()) frames[request.connection].push_back(request.frameSequence);
        return frames;
    }

    std::vector<TrustedCoreReceivedRequest> requestsOf(Op operation) const {
        std::vector<TrustedCoreReceivedRequest> list;
        for (auto& request : server->requests()) {
            if (request.operation == operation) list.push_back(std::move(request));
        }
        return list;
    }
};

using HostEndToEnd = EndToEnd<TrustedHostControlClient>;
using MountEndToEnd = EndToEnd<TrustedMountAdapterClient>;

// Every connection's frames are numbered 1, 2, 3... in arrival order.
template <typename Harness>
void expectFramesNumberedFromOne(const Harness& h) {
    for (const auto& [connection, frames] : h.framesByConnection()) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        for (std::size_t index = 0; index < frames.size(); ++index) EXPECT_EQ(frames[index], index + 1);
    }
}

}  // namespace orvel::trusted_ipc_client::end_to_end
