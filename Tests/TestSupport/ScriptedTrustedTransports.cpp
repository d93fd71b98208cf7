/*
 * Plays the service side of the trusted connections inside the test process. A factory makes a
 * transport tied to a new connection of the shared core, and each request on that transport goes
 * through `exchange`, which logs it, takes the next scripted step for its key and then answers,
 * refuses, fails, stays silent or holds the request. Real answers are checked by the connection's
 * own session authorizer and use the core's table of mounts and one shared counter. The mutex
 * guards the log, scripts, mounts and held requests, and is not held while `exchange` or the
 * held-request methods run answers and completions, because the answers lock it themselves.
 */
#include "TestSupport/ScriptedTrustedTransports.hpp"

#include <stdexcept>
#include <type_traits>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionAuthorizer.hpp"

namespace orvel::test_support {

namespace {

using trusted_ipc::TrustedXPCDataPlaneReply;
using trusted_ipc::TrustedXPCDataPlaneRequest;
using trusted_ipc::TrustedXPCError;
using trusted_ipc::TrustedXPCReply;
using trusted_ipc_client::TrustedXPCTransportFailure;

// Starting point for the successful control answers; the caller fills in the fields its operation
// returns.
TrustedXPCReply okReply() {
    TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    reply.message = "ok";
    return reply;
}

// Used for scripted refusals. The code also serves as the message, so a test can find its text in
// either field.
TrustedXPCReply refusedReply(const std::string& code) {
    TrustedXPCReply reply;
    reply.ok = false;
    reply.code = code;
    reply.message = code;
    return reply;
}

// Copies the session fields shared by the requests into a log entry. The transport number is left
// for `exchange` to fill in, as it knows the connection.
template <typename Request>
ScriptedRequest recordOf(std::string operation, const Request& request) {
    ScriptedRequest record;
    record.operation = std::move(operation);
    record.sessionID = request.sessionID;
    record.peerSessionBindingHash = request.peerSessionBindingHash;
    record.requestID = request.requestID;
    record.sequence = request.sequence;
    // A bare authenticated request holds no more than the fields copied above, so it gets no body
    // here; `dataPlane` passes one and then stores the full request itself.
    if constexpr (!std::is_same_v<Request, trusted_ipc::TrustedXPCAuthenticatedRequest>) record.body = request;
    return record;
}

}  // namespace

// The service's view of one transport. Negotiation and later authorization use the same
// authorizer, so each connection is judged by its own session. `number` counts from 1 and stays 0
// until `newConnection` registers it.
struct ScriptedTrustedCore::Connection {
    std::size_t number = 0;
    std::unique_ptr<trusted_ipc::TrustedXPCSessionAuthorizer> authorizer;
};

namespace {

// The refusal of a session request the connection's authorizer turns down.
template <typename Request>
std::optional<TrustedXPCReply> unauthorized(ScriptedTrustedCore::Connection& connection, trusted_ipc::TrustedXPCRole role,
                                            const Request& request) {
    // An empty result means the request may go on. Errors of other types are not turned into
    // replies and pass through to the caller.
    try {
        connection.authorizer->authorize(request, role);
    } catch (const TrustedXPCError& error) {
        return TrustedXPCReply::failure(error);
    }
    return std::nullopt;
}

}  // namespace

namespace {

using trusted_ipc_client::TrustedXPCReplyCompletion;
using Connection = ScriptedTrustedCore::Connection;

// Steps without an edit function leave the reply as the core made it.
void editControl(ScriptedStep& step, TrustedXPCReply& reply) {
    if (step.editReply) step.editReply(reply);
}

// What both scripted transports share: the core and connection they talk to,
// negotiation, health, invalidation, and the way one request reaches the core.
template <typename Interface>
class ScriptedTransport : public Interface {
public:
    // The transport shares ownership of the core, so the core lives at least as long as any
    // transport made from it.
    ScriptedTransport(std::shared_ptr<ScriptedTrustedCore> core, std::shared_ptr<Connection> connection)
        : core_(std::move(core)), connection_(std::move(connection)) {}

    void negotiate(const trusted_ipc::TrustedXPCNegotiationRequest& request,
                   TrustedXPCReplyCompletion completion) override {
        // Built by hand rather than with `recordOf`, so the session fields in the log keep their
        // defaults for a negotiation.
        ScriptedRequest record;
        record.operation = "negotiate";
        record.body = request;
        control("negotiate", request, std::move(record), std::move(completion),
                [](ScriptedTrustedCore& core, Connection& connection,
                   const trusted_ipc::TrustedXPCNegotiationRequest& r) { return core.answer(connection, r); });
    }

    void health(const trusted_ipc::TrustedXPCSessionRequest& request, TrustedXPCReplyCompletion completion) override {
        // Health has a core method of its own instead of an `answer` overload, so it cannot go
        // through `session`.
        control("health", request, recordOf("health", request), std::move(completion),
                [](ScriptedTrustedCore& core, Connection& connection, const trusted_ipc::TrustedXPCSessionRequest& r) {
                    return core.answerHealth(connection, r);
                });
    }

    // Sets a flag for the test to read and nothing more: requests already held stay held and can
    // still be fired or failed.
    void invalidate() override { core_->noteInvalidated(connection_->number); }

protected:
    // Hands one request to the core under script key `key`; `answer` gives
    // the core's answer whenever the script asks for it.
    template <typename Reply, typename Request, typename Completion, typename Answer>
    void send(const char* key, const Request& request, ScriptedRequest record, Completion completion, Answer answer,
              std::function<Reply(const std::string&)> refusal, std::function<void(ScriptedStep&, Reply&)> edit) {
        // Held answers live in the core: no owning pointer back to it.
        ScriptedTrustedCore* core = core_.get();
        // Copied into the answer below so that a held request keeps its connection, and with it
        // the authorizer, even after the transport has been destroyed. The connection has no
        // pointer back to the core, so no ownership cycle arises.
        auto connection = connection_;
        // The request is captured by value because a held answer runs after the caller's reference
        // may have ended.
        core_->template exchange<Reply>(
            connection_, key, std::move(record), std::move(completion),
            [core, connection, request, answer] { return answer(*core, *connection, request); }, std::move(refusal),
            std::move(edit));
    }

    // Fixes the reply type to the control reply and supplies its matching refusal and edit
    // functions, so callers give just the core's answer.
    template <typename Request, typename Answer>
    void control(const char* key, const Request& request, ScriptedRequest record, TrustedXPCReplyCompletion completion,
                 Answer answer) {
        send<TrustedXPCReply>(key, request, std::move(record), std::move(completion), answer, refusedReply,
                              editControl);
    }

    // A session request the core answers with its `answer` overload.
    template <typename Request>
    void session(const char* operation, const Request& request, TrustedXPCReplyCompletion completion) {
        // One name serves as both script key and logged operation here, unlike in `dataPlane`. The
        // overload of `answer` is picked by the request's type.
        control(operation, request, recordOf(operation, request), std::move(completion),
                [](ScriptedTrustedCore& core, Connection& connection, const Request& r) {
                    return core.answer(connection, r);
                });
    }

private:
    // Strong pointer on purpose: the factories hold the core weakly, so the transports are what
    // keep it alive while they are in use.
    std::shared_ptr<ScriptedTrustedCore> core_;
    std::shared_ptr<Connection> connection_;
};

using ScriptedHostControlTransport = ScriptedTransport<trusted_ipc_client::TrustedHostControlXPCTransport>;

// Adds the mount and lease requests, which are control requests on an established session, and the
// data plane, which has a reply type of its own.
class ScriptedMountAdapterTransport final : public ScriptedTransport<trusted_ipc_client::TrustedMountAdapterXPCTransport> {
public:
    using ScriptedTransport::ScriptedTransport;

    void mount(const trusted_ipc::TrustedXPCMountRequest& request, TrustedXPCReplyCompletion completion) override {
        session("mount", request, std::move(completion));
    }
    void rebind(const trusted_ipc::TrustedXPCMountRebindRequest& request,
                TrustedXPCReplyCompletion completion) override {
        session("rebind", request, std::move(completion));
    }
    void acquire(const trusted_ipc::TrustedXPCAcquireRequest& request, TrustedXPCReplyCompletion completion) override {
        session("acquire", request, std::move(completion));
    }
    void renew(const trusted_ipc::TrustedXPCRenewRequest& request, TrustedXPCReplyCompletion completion) override {
        session("renew", request, std::move(completion));
    }
    void release(const trusted_ipc::TrustedXPCReleaseRequest& request, TrustedXPCReplyCompletion completion) override {
        session("release", request, std::move(completion));
    }

    void dataPlane(const TrustedXPCDataPlaneRequest& request,
                   trusted_ipc_client::TrustedXPCDataPlaneReplyCompletion completion) override {
        const trusted_ipc::TrustedXPCAuthenticatedRequest authenticated = request.authenticated();
        // The log entry carries the request's own operation name, while the script key below is
        // shared by the whole data plane. A step scripted under that key goes to whichever
        // data-plane request comes next, yet `requests(operation)` can still tell the operations
        // apart.
        ScriptedRequest record = recordOf(request.operation(), authenticated);
        // Stores the full request, since `recordOf` saw just its authenticated part and left the
        // body unset.
        record.body = request;
        send<TrustedXPCDataPlaneReply>(
            ScriptedTrustedCore::dataPlaneKey, request, std::move(record), std::move(completion),
            [](ScriptedTrustedCore& core, Connection& connection, const TrustedXPCDataPlaneRequest& r) {
                return core.answer(connection, r);
            },
            [request](const std::string& code) {
                // A scripted text that is no known error code is reported as `ioFailure`, and the
                // text itself is passed along in the failure either way.
                const auto parsed = trusted_ipc::parseTrustedXPCDataPlaneErrorCode(code);
                return TrustedXPCDataPlaneReply(
                    request, trusted_ipc::TrustedXPCDataPlaneFailure(
                                 parsed.value_or(trusted_ipc::TrustedXPCDataPlaneErrorCode::ioFailure), code));
            },
            [](ScriptedStep& step, TrustedXPCDataPlaneReply& reply) {
                // The reply is taken apart into its fields, edited and rebuilt. With no edit
                // function that round trip is skipped and the core's reply is passed on as it was.
                if (!step.editDataPlaneReply) return;
                TrustedXPCDataPlaneReply::Fields fields = reply.fields();
                step.editDataPlaneReply(fields);
                reply = TrustedXPCDataPlaneReply::fromStoredFields(std::move(fields));
            });
    }
};

using trusted_ipc::TrustedSyncAgentOperation;
using trusted_ipc::TrustedSyncAgentReply;

// Sync requests keep their session fields in an envelope, so `recordOf` does not fit them. The
// body is always stored.
template <typename Request>
ScriptedRequest syncRecordOf(const Request& request, std::string operation) {
    ScriptedRequest record;
    record.operation = std::move(operation);
    record.sessionID = request.envelope.sessionID;
    record.peerSessionBindingHash = request.envelope.peerSessionBindingHash;
    record.requestID = request.envelope.requestID;
    record.sequence = request.envelope.sequence;
    record.body = request;
    return record;
}

// Builds the refusal in the sync reply's own type, naming the operation asked for, with the code
// as message and no payload.
TrustedSyncAgentReply syncRefusal(TrustedSyncAgentOperation operation, const std::string& code) {
    return TrustedSyncAgentReply(false, code, code, operation, false, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt);
}

// Sync requests differ in type but share one reply type, so each override just names its operation
// and leaves the rest to `sync`.
class ScriptedSyncAgentTransport final : public ScriptedTransport<sync_model::TrustedSyncAgentXPCTransport> {
public:
    using ScriptedTransport::ScriptedTransport;

    void submitRemoteGenerationEvidence(const trusted_ipc::TrustedSyncRemoteGenerationEvidenceRequest& request,
                                        sync_model::TrustedSyncAgentReplyCompletion completion) override {
        sync(TrustedSyncAgentOperation::submitRemoteGenerationEvidence, request, std::move(completion));
    }
    void fetchPublicationOutbox(const trusted_ipc::TrustedSyncPublicationOutboxRequest& request,
                                sync_model::TrustedSyncAgentReplyCompletion completion) override {
        sync(TrustedSyncAgentOperation::fetchPublicationOutbox, request, std::move(completion));
    }
    void acknowledgeUpload(const trusted_ipc::TrustedSyncReceiptRequest& request,
                           sync_model::TrustedSyncAgentReplyCompletion completion) override {
        sync(TrustedSyncAgentOperation::acknowledgeUpload, request, std::move(completion));
    }
    // This override hides the base helper also called `control`; the class reaches the core
    // through `send` instead.
    void control(const trusted_ipc::TrustedSyncReceiptRequest& request,
                 sync_model::TrustedSyncAgentReplyCompletion completion) override {
        // Answered for the operation the request names (an unknown text as
        // a restore, which the client never sends).
        const auto operation = trusted_ipc::parseTrustedSyncAgentOperation(request.operation);
        sync(operation.value_or(TrustedSyncAgentOperation::restore), request, std::move(completion));
    }
    void acknowledgeSemanticReplay(const trusted_ipc::TrustedSyncReceiptRequest& request,
                                   sync_model::TrustedSyncAgentReplyCompletion completion) override {
        sync(TrustedSyncAgentOperation::semanticReplayAcknowledgement, request, std::move(completion));
    }

private:
    // One sync request under the script key of its operation's wire text.
    template <typename Request>
    void sync(TrustedSyncAgentOperation operation, const Request& request,
              sync_model::TrustedSyncAgentReplyCompletion completion) {
        // The text must outlive the `send` call, which receives it as a bare character pointer.
        // The key is not kept after that, even for a held request.
        const std::string key(trusted_ipc::wireText(operation));
        const trusted_ipc::TrustedXPCAuthenticatedRequest authenticated = request.authenticated();
        // The core authorizes and answers from the authenticated part and the operation alone; the
        // full request survives in the log entry.
        send<TrustedSyncAgentReply>(
            key.c_str(), authenticated, syncRecordOf(request, key), std::move(completion),
            [operation](ScriptedTrustedCore& core, Connection& connection,
                        const trusted_ipc::TrustedXPCAuthenticatedRequest& r) {
                return core.answerSync(connection, operation, r);
            },
            [operation](const std::string& code) { return syncRefusal(operation, code); },
            [](ScriptedStep& step, TrustedSyncAgentReply& reply) {
                // As on the data plane, an edit works on the stored fields and the reply is
                // rebuilt from them.
                if (!step.editSyncReply) return;
                TrustedSyncAgentReply::Fields fields = reply.fields();
                step.editSyncReply(fields);
                reply = TrustedSyncAgentReply::fromStoredFields(std::move(fields));
            });
    }
};

}  // namespace

// `profile_` reads the `serviceBuild` parameter that `serviceBuild_` moves from. Members are
// initialized in the order they are declared, so `profile_` has to be declared before
// `serviceBuild_`. Any role other than host control and sync agent gets the mount adapter's
// requirements.
ScriptedTrustedCore::ScriptedTrustedCore(trusted_ipc::TrustedXPCRole role, std::string serviceBuild,
                                         trusted_ipc::TrustedXPCPeerFacts peer)
    : role_(role),
      profile_(role == trusted_ipc::TrustedXPCRole::hostControl
                   ? trusted_ipc::TrustedCodeSigningRequirements::hostControl(serviceBuild)
               : role == trusted_ipc::TrustedXPCRole::syncAgent
                   ? trusted_ipc::TrustedCodeSigningRequirements::syncAgent(serviceBuild)
                   : trusted_ipc::TrustedCodeSigningRequirements::mountAdapter(serviceBuild)),
      serviceBuild_(std::move(serviceBuild)),
      peer_(peer) {}

// The same value `newConnection` hands to each authorizer, so tests can present a client build
// that matches it.
std::string ScriptedTrustedCore::clientBuild() const { return profile_.authenticatedBuildIdentity(); }

// Adds `times` copies at the back of the key's queue. With `script("health", step, 2)` the next
// two health requests follow the step and the third gets the ordinary answer; a count of 0 adds
// nothing.
void ScriptedTrustedCore::script(const std::string& operation, const ScriptedStep& step, std::size_t times) {
    std::lock_guard lock(mutex_);
    for (std::size_t index = 0; index < times; ++index) scripts_[operation].push_back(step);
}

// The status is read when a health request is answered, so a held one reports the value in force
// when it is fired.
void ScriptedTrustedCore::setHealthStatus(std::string status) {
    std::lock_guard lock(mutex_);
    healthStatus_ = std::move(status);
}

// Affects connections made from now on; existing ones keep the source they were given.
void ScriptedTrustedCore::setServerNonceSource(std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> source) {
    std::lock_guard lock(mutex_);
    serverNonces_ = std::move(source);
}

std::shared_ptr<ScriptedTrustedCore::Connection> ScriptedTrustedCore::newConnection() {
    std::function<void()> failure;
    std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> serverNonces;
    {
        std::lock_guard lock(mutex_);
        // Taken out and cleared so that it strikes a single factory call. The explicit null is
        // needed because a moved-from function is left in an unspecified state.
        failure = std::move(factoryFailure_);
        factoryFailure_ = nullptr;
        serverNonces = serverNonces_;
    }
    // Runs outside the lock, so the function may itself call the core. If it throws, no connection
    // is registered and no transport is counted.
    if (failure) failure();
    auto connection = std::make_shared<Connection>();
    connection->authorizer = std::make_unique<trusted_ipc::TrustedXPCSessionAuthorizer>(
        profile_, profile_.authenticatedBuildIdentity(), serviceBuild_, peer_, serverNonces);
    std::lock_guard lock(mutex_);
    // One flag is added per connection and the new size becomes its number: the first connection
    // gets number 1 and owns the flag at index 0.
    invalidated_.push_back(false);
    connection->number = invalidated_.size();
    return connection;
}

// Shared by the three public factories. Its return type is deduced, so this definition has to come
// before their use of it.
template <typename Transport>
auto ScriptedTrustedCore::factory() {
    // Held weakly so that a client keeping the factory does not keep the core alive. The core must
    // itself be owned by a shared pointer; otherwise this pointer is empty and the factory throws
    // when called.
    std::weak_ptr<ScriptedTrustedCore> weak = weak_from_this();
    return [weak]() -> std::shared_ptr<Transport> {
        auto core = weak.lock();
        if (!core) throw std::runtime_error("scripted core gone");
        auto connection = core->newConnection();
        return std::make_shared<Transport>(core, std::move(connection));
    };
}

// Each call of the returned function makes a fresh connection, so a client that reconnects starts
// with a new authorizer and a new transport number.
trusted_ipc_client::TrustedHostControlClient::TransportFactory ScriptedTrustedCore::hostControlFactory() {
    return factory<ScriptedHostControlTransport>();
}

trusted_ipc_client::TrustedMountAdapterClient::TransportFactory ScriptedTrustedCore::mountAdapterFactory() {
    return factory<ScriptedMountAdapterTransport>();
}

sync_model::TrustedSyncAgentClient::TransportFactory ScriptedTrustedCore::syncAgentFactory() {
    return factory<ScriptedSyncAgentTransport>();
}

// Replaces any failure still waiting. If the function returns without throwing, the connection is
// made as usual.
void ScriptedTrustedCore::failNextFactoryCall(std::function<void()> thrower) {
    std::lock_guard lock(mutex_);
    factoryFailure_ = std::move(thrower);
}

std::vector<ScriptedRequest> ScriptedTrustedCore::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Matches the logged operation name, not the script key; for data-plane requests the two are
// different.
std::vector<ScriptedRequest> ScriptedTrustedCore::requests(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    std::vector<ScriptedRequest> matching;
    for (const ScriptedRequest& request : requests_) {
        if (request.operation == operation) matching.push_back(request);
    }
    return matching;
}

// The list holds one flag per registered connection, so its length is the count; flags are set but
// not removed on invalidation.
std::size_t ScriptedTrustedCore::transportsMade() const {
    std::lock_guard lock(mutex_);
    return invalidated_.size();
}

bool ScriptedTrustedCore::invalidated(std::size_t transport) const {
    std::lock_guard lock(mutex_);
    // Transports are numbered from 1, so 0 and numbers not yet given out report false instead of
    // reading outside the list.
    return transport >= 1 && transport <= invalidated_.size() && invalidated_[transport - 1];
}

void ScriptedTrustedCore::noteInvalidated(std::size_t transport) {
    std::lock_guard lock(mutex_);
    if (transport >= 1 && transport <= invalidated_.size()) invalidated_[transport - 1] = true;
}

// Counts every request since the core was made, not just those arriving during the wait. It
// returns false if the limit passes first.
bool ScriptedTrustedCore::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Firing or failing a held request leaves its entry in place, so the count includes those already
// dealt with. For a second held request, wait for 2 even if the first has been fired.
bool ScriptedTrustedCore::waitForHeld(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_.size() >= count; });
}

std::size_t ScriptedTrustedCore::heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

// Takes an index in the order the requests were held; later entries do not shift it. An index out
// of range throws from `at`.
void ScriptedTrustedCore::fireHeld(std::size_t index) {
    std::function<void()> fire;
    {
        std::lock_guard lock(mutex_);
        fire = held_.at(index).fire;
    }
    // Called after the lock is released: the answer takes the same mutex, and the completion may
    // send another request to the core.
    fire();
}

// Completes the held request with a transport failure without running its answer, so the
// authorizer and the mounts do not see the request.
void ScriptedTrustedCore::failHeld(std::size_t index, const std::string& reason) {
    std::function<void(const std::string&)> fail;
    {
        std::lock_guard lock(mutex_);
        fail = held_.at(index).fail;
    }
    fail(reason);
}

// Returns a copy of the entry, so a later rebind does not show in it.
std::optional<ScriptedTrustedCore::Mount> ScriptedTrustedCore::mount(const std::string& mountID) const {
    std::lock_guard lock(mutex_);
    const auto entry = mounts_.find(mountID);
    if (entry == mounts_.end()) return std::nullopt;
    return entry->second;
}

// The caller must hold the mutex. An unscripted or used-up key falls back to the ordinary answer,
// so tests script just the exceptions.
ScriptedStep ScriptedTrustedCore::nextStep(const std::string& key) {
    auto& queue = scripts_[key];
    if (queue.empty()) return ScriptedStep::answer();
    ScriptedStep step = std::move(queue.front());
    queue.pop_front();
    return step;
}

// The one path by which a request reaches the core. `answer` produces the real reply, `refusal` a
// scripted one, and `edit` alters a real reply before delivery. Except for a held request, the
// chosen action is finished, completion included, on the calling thread before this returns.
template <typename Reply, typename Completion>
void ScriptedTrustedCore::exchange(const std::shared_ptr<Connection>& connection, const std::string& key,
                                   ScriptedRequest record, Completion completion, std::function<Reply()> answer,
                                   std::function<Reply(const std::string&)> refusal,
                                   std::function<void(ScriptedStep&, Reply&)> edit) {
    ScriptedStep step;
    {
        // Logging and choosing the step share one lock, so with concurrent senders the log order
        // matches the order in which steps were handed out.
        std::lock_guard lock(mutex_);
        record.transport = connection->number;
        requests_.push_back(std::move(record));
        step = nextStep(key);
    }
    // Wakes waiters before the reply is made, so a test can see that a request arrived even when
    // its step is silent or held.
    changed_.notify_all();
    switch (step.kind) {
        case ScriptedStep::Kind::answer: {
            // The edit comes after the core has done its work, so it changes what the client sees
            // but not the core. A changed mount ID, for instance, leaves the table with the
            // original one.
            Reply reply = answer();
            edit(step, reply);
            completion(std::move(reply));
            return;
        }
        // The real answer is not run, so nothing is authorized and no mount or counter changes.
        case ScriptedStep::Kind::refuse:
            completion(refusal(step.text));
            return;
        case ScriptedStep::Kind::fail:
            // Models a reply lost after the work was done: a mount failed this way on a new core
            // is in the table as "mount-1", yet the client just sees a transport failure. Without
            // `processed` the core stays unchanged.
            if (step.processed) (void)answer();
            completion(TrustedXPCTransportFailure(step.text));
            return;
        // The completion is dropped without being called, which lets a test exercise the client's
        // own handling of a missing reply.
        case ScriptedStep::Kind::silent:
            return;
        case ScriptedStep::Kind::hold: {
            // Shared because `fire` and `fail` both need the same completion, and both are stored
            // as copyable functions.
            auto shared = std::make_shared<Completion>(std::move(completion));
            Held held;
            // The answer is worked out when fired, not when held, so it reflects the mounts,
            // session and status of that later moment. The lambda is mutable because the edit
            // takes its captured step by non-const reference.
            held.fire = [shared, answer, edit, step]() mutable {
                Reply reply = answer();
                edit(step, reply);
                (*shared)(std::move(reply));
            };
            held.fail = [shared](const std::string& reason) { (*shared)(TrustedXPCTransportFailure(reason)); };
            {
                std::lock_guard lock(mutex_);
                held_.push_back(std::move(held));
            }
            // A second wake-up: the first came before the request was in the held list, so a
            // thread in `waitForHeld` needs this one.
            changed_.notify_all();
            return;
        }
    }
}

// These instantiations emit `exchange` for the three pairs of reply and completion types, since
// its body is defined in this source file.
template void ScriptedTrustedCore::exchange<TrustedXPCReply, trusted_ipc_client::TrustedXPCReplyCompletion>(
    const std::shared_ptr<Connection>&, const std::string&, ScriptedRequest, trusted_ipc_client::TrustedXPCReplyCompletion,
    std::function<TrustedXPCReply()>, std::function<TrustedXPCReply(const std::string&)>,
    std::function<void(ScriptedStep&, TrustedXPCReply&)>);
template void
ScriptedTrustedCore::exchange<TrustedXPCDataPlaneReply, trusted_ipc_client::TrustedXPCDataPlaneReplyCompletion>(
    const std::shared_ptr<Connection>&, const std::string&, ScriptedRequest,
    trusted_ipc_client::TrustedXPCDataPlaneReplyCompletion, std::function<TrustedXPCDataPlaneReply()>,
    std::function<TrustedXPCDataPlaneReply(const std::string&)>,
    std::function<void(ScriptedStep&, TrustedXPCDataPlaneReply&)>);

template void ScriptedTrustedCore::exchange<TrustedSyncAgentReply, sync_model::TrustedSyncAgentReplyCompletion>(
    const std::shared_ptr<Connection>&, const std::string&, ScriptedRequest, sync_model::TrustedSyncAgentReplyCompletion,
    std::function<TrustedSyncAgentReply()>, std::function<TrustedSyncAgentReply(const std::string&)>,
    std::function<void(ScriptedStep&, TrustedSyncAgentReply&)>);

TrustedSyncAgentReply ScriptedTrustedCore::answerSync(Connection& connection, TrustedSyncAgentOperation operation,
                                                      const trusted_ipc::TrustedXPCAuthenticatedRequest& request) {
    // Does its own check instead of using `unauthorized`, because the refusal must be a sync reply
    // that names the operation.
    try {
        connection.authorizer->authorize(request, role_);
    } catch (const TrustedXPCError& error) {
        return TrustedSyncAgentReply::failure(error, operation);
    }
    std::string receiptHash;
    {
        std::lock_guard lock(mutex_);
        // Drawn for each authorized sync request, even an outbox fetch that does not return it.
        // Hashing a counted text gives receipts that differ between requests but repeat from run
        // to run.
        receiptHash = trusted_ipc::TrustedIPCSHA256::hex("sync-receipt-" + std::to_string(++counter_));
    }
    switch (operation) {
        case TrustedSyncAgentOperation::fetchPublicationOutbox:
            // An empty page is present but has no entries, which is distinct from the absent value
            // the other operations return in this position.
            return TrustedSyncAgentReply(true, "ok", "page", operation, false, std::nullopt,
                                         std::vector<trusted_ipc::TrustedSyncPublicationOutboxEntry>{}, std::nullopt,
                                         std::nullopt, std::nullopt);
        case TrustedSyncAgentOperation::integrityAttest:
        case TrustedSyncAgentOperation::historyQuery:
        case TrustedSyncAgentOperation::restore: {
            // Fixed filler content. Its hash is computed from these same bytes, so the two agree
            // unless a step edits one of them.
            platform::crypto::Bytes result(64, 0x5a);
            std::string resultHash = trusted_ipc::TrustedIPCSHA256::hex(result);
            return TrustedSyncAgentReply(true, "ok", "control", operation, false, std::move(receiptHash), std::nullopt,
                                         std::nullopt, std::move(result), std::move(resultHash));
        }
        // The remaining operations are simply accepted and carry nothing back except the receipt.
        default:
            return TrustedSyncAgentReply(true, "ok", "accepted", operation, false, std::move(receiptHash),
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    }
}

// Lets the connection's authorizer set up the session and returns the values that identify it. A
// refused negotiation becomes a failure reply, not an exception in the client's call.
TrustedXPCReply ScriptedTrustedCore::answer(Connection& connection,
                                            const trusted_ipc::TrustedXPCNegotiationRequest& request) {
    try {
        const trusted_ipc::TrustedXPCSession session = connection.authorizer->negotiate(request);
        TrustedXPCReply reply = okReply();
        reply.sessionID = session.sessionID;
        reply.peerSessionBindingHash = session.peerSessionBindingHash;
        reply.serverNonce = session.serverNonce;
        reply.serviceBuild = session.serviceBuild;
        return reply;
    } catch (const TrustedXPCError& error) {
        return TrustedXPCReply::failure(error);
    }
}

TrustedXPCReply ScriptedTrustedCore::answerHealth(Connection& connection,
                                                  const trusted_ipc::TrustedXPCSessionRequest& request) {
    // Authorization comes before the lock here and in the answers below; it works on the
    // connection's authorizer, not on the state the mutex guards.
    if (auto refusal = unauthorized(connection, role_, request)) return *refusal;
    TrustedXPCReply reply = okReply();
    std::lock_guard lock(mutex_);
    reply.status = healthStatus_;
    return reply;
}

TrustedXPCReply ScriptedTrustedCore::answer(Connection& connection,
                                            const trusted_ipc::TrustedXPCMountRequest& request) {
    if (auto refusal = unauthorized(connection, role_, request)) return *refusal;
    std::lock_guard lock(mutex_);
    // One counter numbers mounts, leases and receipts alike. On a new core a mount gives "mount-1"
    // and a following acquire gives "lease-2", so tests should not expect each kind to count from
    // 1.
    const std::string number = std::to_string(++counter_);
    const std::string mountID = "mount-" + number;
    // The incarnation and the capability are hashes of counted texts, so they differ per mount and
    // are repeatable. The mount is bound to the session that asked for it, and later requests are
    // checked against that binding.
    Mount mount{trusted_ipc::TrustedIPCSHA256::hex("incarnation-" + number),
                trusted_ipc::TrustedIPCSHA256::hex("capability-" + number), request.peerSessionBindingHash};
    mounts_[mountID] = mount;
    TrustedXPCReply reply = okReply();
    reply.mountID = mountID;
    reply.mountIncarnationID = mount.mountIncarnationID;
    reply.rebindCapability = mount.rebindCapability;
    return reply;
}

TrustedXPCReply ScriptedTrustedCore::answer(Connection& connection,
                                            const trusted_ipc::TrustedXPCMountRebindRequest& request) {
    if (auto refusal = unauthorized(connection, role_, request)) return *refusal;
    std::lock_guard lock(mutex_);
    const auto entry = mounts_.find(request.mountID);
    // All of these must match: a known mount, its incarnation, its capability and the session it
    // is bound to at present. Any mismatch gives the same denial and leaves the entry untouched.
    if (entry == mounts_.end() || entry->second.mountIncarnationID != request.mountIncarnationID ||
        entry->second.rebindCapability != request.rebindCapability ||
        entry->second.activePeerSessionBindingHash != request.previousPeerSessionBindingHash) {
        return TrustedXPCReply::failure(TrustedXPCError(TrustedXPCError::Case::sessionDenied));
    }
    // Moves the mount to the new session. If it was bound to A and B rebinds it, an acquire from A
    // is then denied, and the next rebind must name B as the previous session.
    entry->second.activePeerSessionBindingHash = request.peerSessionBindingHash;
    TrustedXPCReply reply = okReply();
    reply.mountID = request.mountID;
    reply.mountIncarnationID = request.mountIncarnationID;
    reply.previousPeerSessionBindingHash = request.previousPeerSessionBindingHash;
    reply.activePeerSessionBindingHash = request.peerSessionBindingHash;
    reply.receiptHash = trusted_ipc::TrustedIPCSHA256::hex("receipt-" + std::to_string(++counter_));
    return reply;
}

// A refusal when the mount is unknown or bound to another session.
std::optional<TrustedXPCReply> ScriptedTrustedCore::unbound(const std::string& mountID,
                                                            const std::string& binding) const {
    // Reads the table without locking, so the caller must already hold the mutex.
    const auto entry = mounts_.find(mountID);
    if (entry == mounts_.end() || entry->second.activePeerSessionBindingHash != binding) {
        return TrustedXPCReply::failure(TrustedXPCError(TrustedXPCError::Case::sessionDenied));
    }
    return std::nullopt;
}

// The shared order for lease requests: authorize the session, lock, check the mount's binding,
// then build the reply.
template <typename Request>
TrustedXPCReply ScriptedTrustedCore::answerOnMount(Connection& connection, const Request& request,
                                                   const std::function<void(TrustedXPCReply&)>& grant) {
    if (auto refusal = unauthorized(connection, role_, request)) return *refusal;
    std::lock_guard lock(mutex_);
    if (auto refusal = unbound(request.mountID, request.peerSessionBindingHash)) return *refusal;
    TrustedXPCReply reply = okReply();
    // Runs with the mutex held, so a grant may use the counter directly but must not call anything
    // that locks the core. An empty grant leaves a plain success.
    if (grant) grant(reply);
    return reply;
}

TrustedXPCReply ScriptedTrustedCore::answer(Connection& connection,
                                            const trusted_ipc::TrustedXPCAcquireRequest& request) {
    return answerOnMount(connection, request, [&](TrustedXPCReply& reply) {
        // The lease is not stored anywhere. Renew and release therefore depend on the session and
        // the mount's binding, not on which lease they name.
        reply.leaseID = "lease-" + std::to_string(++counter_);
        // Echoes the view the client expected, so the reply agrees with the request unless a step
        // edits it.
        reply.viewHash = request.expectedViewHash;
    });
}

TrustedXPCReply ScriptedTrustedCore::answer(Connection& connection, const trusted_ipc::TrustedXPCRenewRequest& request) {
    // A renewal has nothing to add to the plain success, hence the empty grant; release does the
    // same.
    return answerOnMount(connection, request, {});
}

TrustedXPCReply ScriptedTrustedCore::answer(Connection& connection,
                                            const trusted_ipc::TrustedXPCReleaseRequest& request) {
    return answerOnMount(connection, request, {});
}

// Makes the same checks as the control requests but reports them as data-plane errors: a refused
// session is `unauthenticated`, whatever the authorizer's reason, and a mount that is unknown or
// bound to another session is `staleLease`.
TrustedXPCDataPlaneReply ScriptedTrustedCore::answer(Connection& connection, const TrustedXPCDataPlaneRequest& request) {
    using Code = trusted_ipc::TrustedXPCDataPlaneErrorCode;
    try {
        connection.authorizer->authorize(request.authenticated(), role_);
    } catch (const TrustedXPCError&) {
        return TrustedXPCDataPlaneReply(request, trusted_ipc::TrustedXPCDataPlaneFailure(Code::unauthenticated));
    }
    const auto scope = request.scope();
    // Requests without a scope name no mount, so session authorization is the only check they get.
    if (scope) {
        std::lock_guard lock(mutex_);
        const auto entry = mounts_.find(scope->mountID);
        if (entry == mounts_.end() || entry->second.activePeerSessionBindingHash != request.peerSessionBindingHash()) {
            return TrustedXPCDataPlaneReply(request, trusted_ipc::TrustedXPCDataPlaneFailure(Code::staleLease));
        }
    }
    // A bare success without content. A test that needs particular data supplies it through the
    // step's `editDataPlaneReply`.
    return TrustedXPCDataPlaneReply(request, true, std::nullopt, "", false, {}, std::nullopt, std::nullopt);
}

}  // namespace orvel::test_support
