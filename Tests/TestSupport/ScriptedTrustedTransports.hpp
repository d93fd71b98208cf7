#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedSyncAgentClient.hpp"
#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedSyncAgentXPCTransport.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerFacts.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCReply.hpp"
#include "OrvelTrustedIPCClient/TrustedHostControlClient.hpp"
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCTransports.hpp"

namespace orvel::test_support {

// What a scripted transport does with one request. Without a script a
// request is answered as the trusted core would answer it: negotiations go
// through a real session authorizer per connection, session requests are
// authorized (role, session, strictly increasing sequence), mounts, rebinds
// and leases are kept in a table shared by every connection of the core.
struct ScriptedStep {
    enum class Kind {
        answer,  // the core's own answer, optionally edited
        refuse,  // a status-0 reply that refuses with `text` as its code
        fail,    // a transport failure with `text` as its reason
        silent,  // no answer ever: the client's deadline decides
        hold,    // the completion is kept; the test fires it later
    };
    Kind kind = Kind::answer;
    std::string text;
    // fail: the core handled the request before its reply was lost.
    bool processed = false;
    std::function<void(trusted_ipc::TrustedXPCReply&)> editReply;
    std::function<void(trusted_ipc::TrustedXPCDataPlaneReply::Fields&)> editDataPlaneReply;
    std::function<void(trusted_ipc::TrustedSyncAgentReply::Fields&)> editSyncReply;

    static ScriptedStep answer() { return {}; }
    static ScriptedStep refuse(std::string code) { return {Kind::refuse, std::move(code), false, {}, {}, {}}; }
    static ScriptedStep fail(std::string reason, bool processed = false) {
        return {Kind::fail, std::move(reason), processed, {}, {}, {}};
    }
    static ScriptedStep silent() { return {Kind::silent, {}, false, {}, {}, {}}; }
    static ScriptedStep hold() { return {Kind::hold, {}, false, {}, {}, {}}; }
    static ScriptedStep edited(std::function<void(trusted_ipc::TrustedXPCReply&)> edit) {
        return {Kind::answer, {}, false, std::move(edit), {}, {}};
    }
    static ScriptedStep editedDataPlane(std::function<void(trusted_ipc::TrustedXPCDataPlaneReply::Fields&)> edit) {
        return {Kind::answer, {}, false, {}, std::move(edit), {}};
    }
    // The sync-agent reply's fields, changed after the core built them.
    static ScriptedStep editedSync(std::function<void(trusted_ipc::TrustedSyncAgentReply::Fields&)> edit) {
        return {Kind::answer, {}, false, {}, {}, std::move(edit)};
    }
};

// One request as a transport received it, in arrival order.
struct ScriptedRequest {
    using Body = std::variant<trusted_ipc::TrustedXPCNegotiationRequest, trusted_ipc::TrustedXPCSessionRequest,
                              trusted_ipc::TrustedXPCMountRequest, trusted_ipc::TrustedXPCMountRebindRequest,
                              trusted_ipc::TrustedXPCAcquireRequest, trusted_ipc::TrustedXPCRenewRequest,
                              trusted_ipc::TrustedXPCReleaseRequest, trusted_ipc::TrustedXPCDataPlaneRequest,
                              trusted_ipc::TrustedSyncRemoteGenerationEvidenceRequest,
                              trusted_ipc::TrustedSyncPublicationOutboxRequest, trusted_ipc::TrustedSyncReceiptRequest>;

    std::size_t transport = 0;  // 1 for the first transport the factory made
    std::string operation;      // "negotiate", "health", "mount", "rebind", "acquire", "renew",
                                // "release", the data-plane operation's wire text, or
                                // the wire text of the sync-agent operation answered
                                // (a control request's own operation)
    std::string sessionID;
    std::string peerSessionBindingHash;
    std::string requestID;
    std::int64_t sequence = 0;
    Body body;

    template <typename T>
    const T& as() const {
        return std::get<T>(body);
    }
};

// The trusted core's side of every transport one factory makes.
class ScriptedTrustedCore : public std::enable_shared_from_this<ScriptedTrustedCore> {
public:
    // The script key of every data-plane operation.
    static constexpr const char* dataPlaneKey = "data-plane";

    ScriptedTrustedCore(trusted_ipc::TrustedXPCRole role, std::string serviceBuild, trusted_ipc::TrustedXPCPeerFacts peer);

    // The client build the core authenticates: the role's bundle, "@", the
    // service build.
    std::string clientBuild() const;
    const std::string& serviceBuild() const noexcept { return serviceBuild_; }

    // Appends `times` copies of `step` to the script of `operation`.
    void script(const std::string& operation, const ScriptedStep& step, std::size_t times = 1);
    void setHealthStatus(std::string status);
    // The server nonces of connections made from now on (default: random).
    void setServerNonceSource(std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> source);

    trusted_ipc_client::TrustedHostControlClient::TransportFactory hostControlFactory();
    trusted_ipc_client::TrustedMountAdapterClient::TransportFactory mountAdapterFactory();
    // Sync-agent role only.
    sync_model::TrustedSyncAgentClient::TransportFactory syncAgentFactory();
    // Makes the next factory call fail with this error.
    void failNextFactoryCall(std::function<void()> thrower);

    std::vector<ScriptedRequest> requests() const;
    std::vector<ScriptedRequest> requests(const std::string& operation) const;
    std::size_t transportsMade() const;
    // Whether the client invalidated the transport with this number.
    bool invalidated(std::size_t transport) const;

    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool waitForHeld(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::size_t heldCount() const;
    // Delivers held completion `index` (in holding order): the core's answer
    // as of now, or a transport failure.
    void fireHeld(std::size_t index);
    void failHeld(std::size_t index, const std::string& reason);

    // The core's record of a mount.
    struct Mount {
        std::string mountIncarnationID;
        std::string rebindCapability;
        std::string activePeerSessionBindingHash;
    };
    std::optional<Mount> mount(const std::string& mountID) const;

    // Used by the transports.
    struct Connection;
    template <typename Reply, typename Completion>
    void exchange(const std::shared_ptr<Connection>& connection, const std::string& key, ScriptedRequest record,
                  Completion completion, std::function<Reply()> answer, std::function<Reply(const std::string&)> refusal,
                  std::function<void(ScriptedStep&, Reply&)> edit);
    trusted_ipc::TrustedXPCReply answer(Connection& connection, const trusted_ipc::TrustedXPCNegotiationRequest& request);
    trusted_ipc::TrustedXPCReply answerHealth(Connection& connection, const trusted_ipc::TrustedXPCSessionRequest& request);
    trusted_ipc::TrustedXPCReply answer(Connection& connection, const trusted_ipc::TrustedXPCMountRequest& request);
    trusted_ipc::TrustedXPCReply answer(Connection& connection, const trusted_ipc::TrustedXPCMountRebindRequest& request);
    trusted_ipc::TrustedXPCReply answer(Connection& connection, const trusted_ipc::TrustedXPCAcquireRequest& request);
    trusted_ipc::TrustedXPCReply answer(Connection& connection, const trusted_ipc::TrustedXPCRenewRequest& request);
    trusted_ipc::TrustedXPCReply answer(Connection& connection, const trusted_ipc::TrustedXPCReleaseRequest& request);
    trusted_ipc::TrustedXPCDataPlaneReply answer(Connection& connection,
                                                 const trusted_ipc::TrustedXPCDataPlaneRequest& request);
    // Sync-agent requests: authorized like every session request, then a
    // success of the operation's shape with a receipt hash numbered by the
    // core, an empty outbox page, or a 64-byte sealed control result.
    trusted_ipc::TrustedSyncAgentReply answerSync(Connection& connection, trusted_ipc::TrustedSyncAgentOperation operation,
                                                  const trusted_ipc::TrustedXPCAuthenticatedRequest& request);
    void noteInvalidated(std::size_t transport);

private:
    std::shared_ptr<Connection> newConnection();
    // Makes a transport of type `Transport` on a new connection per call.
    template <typename Transport>
    auto factory();
    ScriptedStep nextStep(const std::string& key);
    std::optional<trusted_ipc::TrustedXPCReply> unbound(const std::string& mountID, const std::string& binding) const;
    // The answer to a session request on a mount: refused when unauthorized
    // or when the mount is unknown or bound to another session, otherwise a
    // success that `grant` (under the core's lock) may fill in.
    template <typename Request>
    trusted_ipc::TrustedXPCReply answerOnMount(Connection& connection, const Request& request,
                                               const std::function<void(trusted_ipc::TrustedXPCReply&)>& grant);

    struct Held {
        std::function<void()> fire;
        std::function<void(const std::string&)> fail;
    };

    const trusted_ipc::TrustedXPCRole role_;
    const trusted_ipc::TrustedCodeRequirementProfile profile_;
    const std::string serviceBuild_;
    const trusted_ipc::TrustedXPCPeerFacts peer_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::deque<ScriptedStep>> scripts_;
    std::vector<ScriptedRequest> requests_;
    std::vector<Held> held_;
    std::vector<bool> invalidated_;
    std::map<std::string, Mount> mounts_;
    std::function<void()> factoryFailure_;
    std::string healthStatus_ = "healthy";
    std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> serverNonces_;
    std::uint64_t counter_ = 0;
};

}  // namespace orvel::test_support
