/*
 * Runs a scriptable server end of the trusted-core protocol inside the test process, over a
 * listening socket or an in-process connection pair. Each accepted connection gets its own
 * authorizer and sequence counter, and each message passes through admission, frame parsing, an
 * optional script, dispatch and framing in that order. Dispatch keeps mounts and leases in memory,
 * so later requests are judged against what earlier ones created. Handlers and test controls share
 * this state, the script queues and the counters under one mutex, and one condition variable wakes
 * the waiting tests. Decoding, validation and session checks use the production codecs and
 * authorizer.
 */
#include "TestSupport/TrustedCoreTestServer.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedAuthenticatedXPCPeerIdentity.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCCopyMetrics.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionAuthorizer.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "OrvelTrustedIPCClient/TrustedBoundedXPCWireClient.hpp"
#include "Platform/CodeSigning/ConnectionBoundCodeIdentity.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"
#include "Platform/XPC/XpcPeerProcess.hpp"
#include "Platform/XPC/XpcServiceDirectory.hpp"

namespace orvel::test_support {

namespace {

namespace ipc = trusted_ipc;
using platform::crypto::Bytes;
using platform::crypto::ByteView;
using platform::xpc::XpcDictionary;
using Codec = ipc::TrustedCanonicalXPCPayloadCodec;
using Frame = ipc::TrustedBoundedXPCFrameCodec;
using Op = TrustedBoundedXPCOperation;
using XPCError = ipc::TrustedXPCError;
using DataCode = ipc::TrustedXPCDataPlaneErrorCode;

// These are the status words of a reply frame. Status 0 also carries refusals made by the mount
// and lease logic, as a reply with ok=false. Status 1 means the frame or its operation was
// refused, and status 2 means that decoding, validation, authorization or encoding failed behind a
// good frame.
constexpr std::uint64_t statusSuccess = 0;
constexpr std::uint64_t statusFrameRefused = 1;
constexpr std::uint64_t statusApplicationRefused = 2;

std::string hexOf(std::string_view text) { return ipc::TrustedIPCSHA256::hex(text); }

// Decides by the operation's numeric code, before any payload is decoded. For example, code 64
// passes for the mount adapter but is refused for the sync agent, and code 128 the other way
// round. Host control gets just negotiate and health, although the other operations from 1 to 7
// count as control too.
bool roleAllows(TrustedXPCRole role, Op operation) {
    const auto code = ipc::rawValue(operation);
    const bool control = code >= 1 && code <= 7;
    const bool dataPlane = code >= 64 && code <= 85;
    const bool sync = code >= 128 && code <= 132;
    switch (role) {
        case TrustedXPCRole::mountAdapter: return control || dataPlane;
        case TrustedXPCRole::hostControl: return operation == Op::negotiate || operation == Op::health;
        case TrustedXPCRole::syncAgent: return operation == Op::negotiate || operation == Op::health || sync;
    }
    // Reached when the role holds a value outside the enumerators above; such a role may do
    // nothing.
    return false;
}

// Turns a session or mount error into the failure form of a data-plane reply and keeps the
// original wire code beside the broader category. An unknown mount (invalidRequest) becomes
// invalidArgument, while sessionDenied has no case of its own and falls to unauthenticated.
ipc::TrustedXPCDataPlaneFailure dataPlaneFailure(const XPCError& error) {
    using C = XPCError::Case;
    switch (error.errorCase()) {
        case C::replay: return {DataCode::replayConflict, error.wireCode()};
        case C::unavailable: return {DataCode::unavailable, error.wireCode()};
        case C::invalidRequest: return {DataCode::invalidArgument, error.wireCode()};
        default: return {DataCode::unauthenticated, error.wireCode()};
    }
}

ipc::TrustedXPCReply controlFailure(std::string code) {
    ipc::TrustedXPCReply reply;
    reply.ok = false;
    // Message takes a copy before code is moved from; in the other order the message would be read
    // from a moved-from string.
    reply.message = code;
    reply.code = std::move(code);
    return reply;
}

ipc::TrustedXPCReply success(std::string message) {
    ipc::TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    reply.message = std::move(message);
    return reply;
}

// The request's own words, read without validation, for refusal frames.
struct RawWords {
    // The defaults stand in a refusal when the message gives no usable word: operation health,
    // sequence 0.
    Op operation = Op::health;
    std::uint64_t sequence = 0;
    ipc::TrustedBoundedXPCContext context;
};

// Used after the frame parser has refused a message, so nothing here may rely on the message being
// well formed. A missing word reads as 0 and an unrecognised operation leaves health in place. If
// the message does not decode at all, the catch keeps the defaults, so a refusal can still be
// framed.
RawWords rawWords(ByteView message) {
    RawWords words;
    try {
        const XpcDictionary dictionary = platform::xpc::XpcMessageCodec::decode(message);
        if (auto op = ipc::parseTrustedBoundedXPCOperation(dictionary.uint64("op").value_or(0))) words.operation = *op;
        words.sequence = dictionary.uint64("seq").value_or(0);
        words.context = ipc::TrustedBoundedXPCContext(dictionary.uint64("c0").value_or(0),
                                                      dictionary.uint64("c1").value_or(0),
                                                      dictionary.uint64("c2").value_or(0),
                                                      dictionary.uint64("c3").value_or(0));
    } catch (const std::exception&) {
    }
    return words;
}

// Messages are admitted on the connection's facts alone; the message's own
// bytes play no part in who sent it.
const XpcDictionary& noMessage() {
    // Static, because callers receive a reference that has to outlive this call.
    static const XpcDictionary empty;
    return empty;
}

// The request a frame carries, decoded canonically without any check.
TrustedCoreDecodedRequest decodeForRecord(Op operation, ByteView payload) {
    // Serves requests whose script replaces the answer, which therefore never reach dispatch. A
    // payload that does not decode, or an operation with no decoder here, is recorded as monostate
    // rather than failing the scripted behaviour.
    try {
        switch (operation) {
            case Op::negotiate: return Codec::decodeNegotiation(payload);
            case Op::health: return Codec::decodeSession(payload);
            case Op::mount: return Codec::decodeMount(payload);
            case Op::rebind: return Codec::decodeRebind(payload);
            case Op::acquire: return Codec::decodeAcquire(payload);
            case Op::renew: return Codec::decodeRenew(payload);
            case Op::release: return Codec::decodeRelease(payload);
            default: break;
        }
        if (ipc::dataPlaneOperation(operation)) return Codec::decodeDataPlaneRequest(payload, operation);
    } catch (const std::exception&) {
    }
    return std::monostate{};
}

}  // namespace

// ---------------------------------------------------------------- identities

trusted_ipc::TrustedCodeRequirementProfile TrustedCoreTestIdentities::profile(TrustedXPCRole role,
                                                                             const std::string& build) {
    switch (role) {
        case TrustedXPCRole::mountAdapter: return ipc::TrustedCodeSigningRequirements::mountAdapter(build);
        case TrustedXPCRole::hostControl: return ipc::TrustedCodeSigningRequirements::hostControl(build);
        case TrustedXPCRole::syncAgent: return ipc::TrustedCodeSigningRequirements::syncAgent(build);
    }
    // The switch returns for each role it names, so this is reached by a value cast from outside
    // the enumeration.
    throw std::invalid_argument("unknown role");
}

FixedCodeIdentity::Process TrustedCoreTestIdentities::roleProcess(TrustedXPCRole role, const std::string& build,
                                                                  std::int32_t pid) {
    // The bundle identifier comes from the same profile that admission later checks against, so a
    // role process matches its role by construction, for whichever build is given.
    const auto roleProfile = profile(role, build);
    return FixedCodeIdentity::signedProcess(pid, std::string(ipc::TrustedXPC::teamIdentifier),
                                            roleProfile.expectedBundleIdentifier, build);
}

FixedCodeIdentity::Process TrustedCoreTestIdentities::trustedCoreProcess(const std::string& build, std::int32_t pid) {
    // The signing identifier is derived from the build, so a client that expects another build
    // will not find a matching service here.
    return FixedCodeIdentity::signedProcess(pid, std::string(ipc::TrustedXPC::teamIdentifier),
                                            ipc::TrustedCodeSigningRequirements::protectedServiceSigningIdentifier(build),
                                            build);
}

FixedCodeIdentity::Process TrustedCoreTestIdentities::foreignProcess(std::int32_t pid) {
    // Carries the same team identifier as the genuine peers. A refusal of this process therefore
    // rests on its bundle identifier or version and not on the team.
    return FixedCodeIdentity::signedProcess(pid, std::string(ipc::TrustedXPC::teamIdentifier),
                                            "com.example.not-a-peer", "1.0");
}

FixedCodeIdentity::Process TrustedCoreTestIdentities::thisProcess(FixedCodeIdentity::Process process) {
    // Code handles of this very process carry its start time, as a real
    // identity service's do, so a connection-bound identity knows them as
    // the process that connected.
    process.code.startTime =
        platform::xpc::XpcPeerProcess::startTime("/proc", process.code.processIdentifier).value_or(0);
    return process;
}

TrustedCoreTestIdentities TrustedCoreTestIdentities::make(TrustedXPCRole role, const std::string& build) {
    // Client and server run in one test process, so the same real pid must mean different things
    // to each side. The client's table describes realPid as the trusted core and the server's
    // table describes it as the role's client. That is why two identity services are built instead
    // of one shared one.
    const auto realPid = static_cast<std::int32_t>(::getpid());
    TrustedCoreTestIdentities identities;
    identities.client = std::make_shared<FixedCodeIdentity>();
    // The client's view of itself sits under clientSelfPid, because realPid in this table already
    // stands for the server. It is not stamped with a start time, since that is read for the
    // process that really connects.
    identities.client->add(roleProcess(role, build, clientSelfPid));
    identities.client->setSelf(clientSelfPid);
    identities.client->add(thisProcess(trustedCoreProcess(build, realPid)));
    identities.server = std::make_shared<FixedCodeIdentity>();
    identities.server->add(thisProcess(roleProcess(role, build, realPid)));
    return identities;
}

// ------------------------------------------------------------------- scripts

TrustedCoreScript TrustedCoreScript::refuseInReply(std::string code) {
    // Dispatch still runs for this script and its result is then overwritten. A mount or lease it
    // creates therefore stays in the server's state although the client is told of a refusal.
    auto script = of(Kind::refuseInReply);
    script.code = std::move(code);
    return script;
}

// Unlike refuseInReply, this answers without dispatching, so no mount, lease or session changes.
// The status is sent as given, which lets a test try values the server would not send by itself.
TrustedCoreScript TrustedCoreScript::refuseInFrame(std::string code, std::uint64_t status) {
    auto script = of(Kind::refuseInFrame);
    script.code = std::move(code);
    script.status = status;
    return script;
}

// The bytes go out under status 0 in a correctly sealed frame. A client's frame checks therefore
// pass, and it is the payload decoding that gets tested.
TrustedCoreScript TrustedCoreScript::replacePayload(Bytes payload) {
    auto script = of(Kind::replacePayload);
    script.payload = std::move(payload);
    return script;
}

// Each function applies to one reply form and the other is ignored, so a test may leave the one it
// does not need empty. The change is made before encoding, which means the frame is sealed over
// the altered reply.
TrustedCoreScript TrustedCoreScript::mutate(std::function<void(trusted_ipc::TrustedXPCReply&)> control,
                                            std::function<void(trusted_ipc::TrustedXPCDataPlaneReply::Fields&)> data) {
    auto script = of(Kind::mutateReply);
    script.mutateControl = std::move(control);
    script.mutateDataPlane = std::move(data);
    return script;
}

// -------------------------------------------------------------------- server

struct TrustedCoreTestServer::Connection {
    // Starts at 1 for the first accepted connection and is copied into each kept request, so a
    // test can tell which connection carried it.
    std::size_t index = 0;
    ipc::TrustedXPCPeerFacts facts;
    std::unique_ptr<ipc::TrustedXPCSessionAuthorizer> authorizer;
    // The number the next frame must carry. It belongs to the connection, so a client that
    // reconnects starts again at 1.
    std::uint64_t expectedSequence = 1;
    ipc::TrustedBoundedXPCCopyMetrics metrics;
    bool silenced = false;  // a request was left unanswered: nothing more is written
    // Not owned. The handler given to this same server connection holds the Connection object, and
    // tests reach it by locking a weak reference first.
    platform::xpc::XpcServerConnection* server = nullptr;
    // The server's identity service bound to this connection's peer.
    std::shared_ptr<platform::code_signing::CodeIdentity> identity;
};

// What dispatch hands back to receive. Either control or dataPlane is filled, and payload stays
// empty until receive has let a script change the reply and has encoded it.
struct TrustedCoreTestServer::Answer {
    std::uint64_t status = statusSuccess;
    Bytes payload;
    // The normal reply objects, kept so a script can change them.
    std::optional<ipc::TrustedXPCReply> control;
    std::optional<ipc::TrustedXPCDataPlaneReply> dataPlane;
    // Must be set whenever dataPlane is, because a data-plane reply is encoded against the request
    // it answers and receive dereferences this without a check.
    std::optional<ipc::TrustedXPCDataPlaneRequest> dataPlaneRequest;
};

// A caller's own identity service is kept; otherwise the server takes the one that knows this
// process as a genuine client of the role. The client's identity comes from the generated pair in
// both cases.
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
    // The socket's folder has to exist before the listener can bind there, and a fresh temporary
    // root does not have it.
    std::filesystem::create_directories(server->socketPath_.parent_path());
    // The handler keeps a plain pointer to the server. The address stays valid when the unique_ptr
    // is returned, because moving the pointer does not move the object, and the destructor cancels
    // the listener before the members go.
    auto* self = server.get();
    server->listener_ = platform::xpc::XpcListener::listen(
        server->socketPath_, [self](platform::xpc::XpcServerConnection& connection) { return self->accept(connection); });
    return server;
}

std::unique_ptr<TrustedCoreTestServer> TrustedCoreTestServer::inProcess(Options options) {
    // Neither a socket path nor a system root is set here, so clients get in through connectPair.
    return std::unique_ptr<TrustedCoreTestServer>(new TrustedCoreTestServer(std::move(options)));
}

// Held answers are woken first, then the connections are cancelled. With the order reversed, a
// handler parked in a holdAnswer script could still be waiting for a release while its connection
// is being shut down.
TrustedCoreTestServer::~TrustedCoreTestServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (listener_) listener_->cancel();
    std::vector<std::shared_ptr<platform::xpc::XpcServerConnection>> pairs;
    {
        // The list is swapped out under the lock and cancelled outside it. Handlers take the same
        // mutex, so cancelling while holding it could block a handler that needs it to finish.
        std::lock_guard lock(mutex_);
        pairs.swap(pairServers_);
    }
    for (auto& pair : pairs) pair->cancel();
    pairs.clear();
}

std::shared_ptr<platform::xpc::XpcConnection> TrustedCoreTestServer::connectPair(
    platform::xpc::XpcConnectionOptions clientOptions) {
    // The pair is made before the lock is taken, because the callback runs accept, which locks the
    // same mutex. Keeping the server end in pairServers_ holds it until the destructor cancels it;
    // the client end belongs to the caller.
    auto pair = platform::xpc::XpcConnectionPair::make(
        [this](platform::xpc::XpcServerConnection& connection) { return accept(connection); },
        std::move(clientOptions));
    std::lock_guard lock(mutex_);
    pairServers_.push_back(pair.server);
    return pair.client;
}

trusted_ipc_client::TrustedXPCClientEnvironment TrustedCoreTestServer::clientEnvironment(
    std::shared_ptr<platform::system::Scheduler> scheduler, std::shared_ptr<platform::system::Clock> clock) const {
    trusted_ipc_client::TrustedXPCClientEnvironment environment;
    environment.codeIdentity = clientIdentity_;
    // Set for a listening server alone. In process, the environment keeps its own default root.
    if (!systemRoot_.empty()) environment.systemRoot = systemRoot_;
    environment.scheduler = std::move(scheduler);
    environment.clock = std::move(clock);
    return environment.resolved();
}

std::optional<platform::xpc::XpcMessageHandler> TrustedCoreTestServer::accept(
    platform::xpc::XpcServerConnection& server) {
    // The connection is accepted whoever the peer is; its code is judged when a message arrives. A
    // peer that is later refused therefore still counts in connectionCount.
    auto connection = std::make_shared<Connection>();
    const auto& facts = server.facts();
    connection->facts = ipc::TrustedXPCPeerFacts{facts.auditSessionIdentifier, facts.effectiveUserIdentifier,
                                                 facts.effectiveGroupIdentifier, facts.processIdentifier};
    connection->authorizer = std::make_unique<ipc::TrustedXPCSessionAuthorizer>(
        profile_, profile_.authenticatedBuildIdentity(), options_.build, connection->facts, options_.nonceSource);
    connection->server = &server;
    // Wraps the server's identity service with the process that opened this connection. Lookups
    // still go to the shared service, so denyPeer and admitPeer affect connections that are
    // already open.
    connection->identity =
        std::make_shared<platform::code_signing::ConnectionBoundCodeIdentity>(options_.identity, server.peerProcess());
    {
        std::lock_guard lock(mutex_);
        // The pre-increment makes the index and the running total the same number. The list holds
        // weak references; the strong one is captured by the handler below, so an entry expires
        // once its handler is gone.
        connection->index = ++connectionsAccepted_;
        connections_.push_back(connection);
    }
    changed_.notify_all();
    return platform::xpc::XpcMessageHandler(
        [this, connection](platform::xpc::XpcServerConnection&, ByteView message) {
            return receive(*connection, message);
        });
}

// The caller must hold the mutex. A script queued for the next request wins over those queued per
// operation: after scriptNext(A) and script(health, B), the first health request gets A and the
// second gets B. Each script is used once.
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

std::optional<Bytes> TrustedCoreTestServer::receive(Connection& connection, ByteView message) {
    // After a neverAnswer script the connection stays open but mute. Later messages stop here, so
    // they are not admitted, counted or recorded.
    if (connection.silenced) return std::nullopt;

    // Admission comes first: nothing of the message is read for a peer whose
    // code does not satisfy the role. Such a peer gets no answer; its session
    // is revoked and its connection closed.
    ipc::TrustedBoundedXPCAdmission admission;
    try {
        admission = ipc::TrustedAuthenticatedXPCPeerIdentity::admitReceivedMessage(
            *connection.identity, profile_, connection.server->facts(), noMessage());
    } catch (const std::exception&) {
        // The session is revoked before the connection is cancelled, so it is already dead by the
        // time the peer can notice the close. The counter goes up before the cancel too, for tests
        // waiting on it.
        connection.authorizer->revoke();
        {
            std::lock_guard lock(mutex_);
            ++refusedAdmissions_;
        }
        changed_.notify_all();
        connection.server->cancel();
        return std::nullopt;
    }

    const auto respond = [](Op operation, std::uint64_t sequence, std::uint64_t status,
                            const ipc::TrustedBoundedXPCContext& context, ByteView payload) -> std::optional<Bytes> {
        // Builds the frame as a dictionary and encodes it. A failure becomes silence instead of an
        // exception leaving the message handler.
        try {
            return platform::xpc::XpcMessageCodec::encode(
                Frame::makeResponse(nullptr, operation, sequence, status, context, payload));
        } catch (const std::exception&) {
            return std::nullopt;  // a reply that cannot be framed is not sent
        }
    };
    const auto frameRefusal = [&](const ipc::TrustedBoundedXPCFrameError& error) {
        // The frame could not be trusted to supply its fields, so operation and sequence are read
        // loosely from the raw message. The reply goes out with an empty context instead of one
        // taken from a refused frame.
        const auto words = rawWords(message);
        auto reply = controlFailure("frame-refused");
        reply.message = std::string(error.wireText());
        return respond(words.operation, words.sequence, statusFrameRefused, ipc::TrustedBoundedXPCContext{},
                       Codec::encode(reply));
    };

    // The frame, with this connection's expected sequence; its number is
    // spent once it parses.
    ipc::TrustedBoundedXPCFrameView frame{};
    try {
        // The largest 64-bit number is never accepted as a sequence. Spending it would wrap the
        // counter to 0 and let old numbers be used again, so the connection refuses further frames
        // instead.
        if (connection.expectedSequence == ~std::uint64_t{0}) {
            throw ipc::TrustedBoundedXPCFrameError(ipc::TrustedBoundedXPCFrameError::Case::sequenceExhausted);
        }
        frame = Frame::parseRequestInPlace(message, admission, connection.expectedSequence, connection.metrics);
        // Runs when parsing succeeded, so a refused frame leaves the number open: if 3 was
        // expected and the frame is malformed, 3 is still expected next. Once past this point the
        // number is spent, even if the request is later refused.
        ++connection.expectedSequence;
    } catch (const ipc::TrustedBoundedXPCFrameError& error) {
        return frameRefusal(error);
    }

    // Where the request's record is kept (nowhere without keepRequests).
    std::optional<std::size_t> record;
    // Taken after the frame has parsed, so refused peers and malformed frames do not use up a
    // script meant for a later request.
    std::optional<TrustedCoreScript> script;
    {
        std::lock_guard lock(mutex_);
        ++admittedRequests_;
        if (options_.keepRequests) {
            // An index is kept instead of a reference, because other connections may append to the
            // vector and move its elements. Entries are never removed, so the index stays valid.
            record = requests_.size();
            requests_.push_back(TrustedCoreReceivedRequest{connection.index, frame.operation, frame.sequence, {}, {}});
        }
        script = takeScript(frame.operation);
    }

    // Misbehaviours that replace the answer altogether. The request is still
    // decoded for the record (nothing else is done with it), so a test sees
    // what every attempt carried.
    if (script) {
        using Kind = TrustedCoreScript::Kind;
        switch (script->kind) {
            case Kind::neverAnswer:
            case Kind::dropConnection:
            case Kind::refuseInFrame:
            case Kind::replacePayload: {
                // Without keepRequests there is no record to fill, and decoding would serve no
                // purpose.
                if (!record) break;
                TrustedCoreDecodedRequest decoded = decodeForRecord(frame.operation, frame.payload);
                std::lock_guard lock(mutex_);
                requests_[*record].request = std::move(decoded);
                break;
            }
            default: break;
        }
        switch (script->kind) {
            case Kind::neverAnswer:
                // Set before returning so that the client's next message on this connection is
                // ignored as well; a retry has to use a new connection to be heard.
                connection.silenced = true;
                changed_.notify_all();
                return std::nullopt;
            case Kind::dropConnection:
                changed_.notify_all();
                connection.server->cancel();
                return std::nullopt;
            case Kind::refuseInFrame: {
                changed_.notify_all();
                // An explicit payload is sent as it is. With none, the script's code is wrapped in
                // an ordinary control failure, whatever the operation was.
                return respond(frame.operation, frame.sequence, script->status, frame.context,
                               script->payload.empty() ? Codec::encode(controlFailure(script->code)) : script->payload);
            }
            case Kind::replacePayload:
                changed_.notify_all();
                return respond(frame.operation, frame.sequence, statusSuccess, frame.context, script->payload);
            default: break;
        }
    }

    Answer answer;
    try {
        // Checked before dispatch decodes the payload, so an operation outside the role is refused
        // as a frame error (status 1) even when its payload is malformed.
        if (!roleAllows(options_.role, frame.operation)) {
            throw ipc::TrustedBoundedXPCFrameError(ipc::TrustedBoundedXPCFrameError::Case::operationDenied);
        }
        if (script && script->kind == TrustedCoreScript::Kind::refuseInReply) {
            // Dispatch runs in full first, because it tells which reply form the operation needs.
            // If the request itself is invalid, dispatch throws and the client sees that refusal
            // instead of the scripted one.
            answer = dispatch(connection, frame.operation, frame.payload, record);
            if (answer.dataPlaneRequest) {
                // A code that is not a known data-plane error is sent under ioFailure, with the
                // script's own text still attached.
                const auto code = ipc::parseTrustedXPCDataPlaneErrorCode(script->code).value_or(DataCode::ioFailure);
                answer.dataPlane.emplace(*answer.dataPlaneRequest, ipc::TrustedXPCDataPlaneFailure(code, script->code));
                answer.control.reset();
            } else {
                answer.control = controlFailure(script->code);
            }
        } else {
            answer = dispatch(connection, frame.operation, frame.payload, record);
        }
    } catch (const ipc::TrustedBoundedXPCFrameError& error) {
        changed_.notify_all();
        return frameRefusal(error);
    } catch (const std::exception&) {
        // Validation, authorization and session errors.
        changed_.notify_all();
        // The client gets one fixed code for all of these errors, so the reply does not tell which
        // check failed. The frame's context is echoed, unlike in a frame refusal, because this
        // frame did parse.
        return respond(frame.operation, frame.sequence, statusApplicationRefused, frame.context,
                       Codec::encode(controlFailure("authority-refused")));
    }

    if (script && script->kind == TrustedCoreScript::Kind::mutateReply) {
        if (answer.control && script->mutateControl) script->mutateControl(*answer.control);
        if (answer.dataPlane && script->mutateDataPlane) {
            // The reply is changed through a copy of its fields and then rebuilt from them, so a
            // script can also set combinations that the ordinary constructors would not produce.
            auto fields = answer.dataPlane->fields();
            script->mutateDataPlane(fields);
            answer.dataPlane = ipc::TrustedXPCDataPlaneReply::fromStoredFields(std::move(fields));
        }
    }
    // A mutated reply may be one the codec will not encode. The client then gets a status 2
    // refusal rather than silence.
    try {
        if (answer.dataPlane) {
            answer.payload = Codec::encode(*answer.dataPlane, *answer.dataPlaneRequest);
        } else if (answer.control) {
            answer.payload = Codec::encode(*answer.control);
        }
    } catch (const std::exception&) {
        changed_.notify_all();
        return respond(frame.operation, frame.sequence, statusApplicationRefused, frame.context,
                       Codec::encode(controlFailure("authority-refused")));
    }
    if (record) {
        std::lock_guard lock(mutex_);
        // Reached by requests that dispatch answered and the codec encoded. The refusals and
        // replaced answers above return earlier, so their records keep the initial value.
        requests_[*record].answeredStatus = answer.status;
    }
    changed_.notify_all();

    if (script && script->kind == TrustedCoreScript::Kind::holdAnswer) {
        std::unique_lock lock(mutex_);
        // The wait is for a change of generation, not for a flag, so one release frees just the
        // answers held at that moment. If the generation is 3, releaseHeld makes it 4 and this
        // wait ends, while an answer held afterwards reads 4 and waits for 5. By now dispatch has
        // run, so the request's effects are already visible while its answer is held.
        const std::uint64_t generation = releaseGeneration_;
        ++heldCount_;
        // Wakes waitForHeld, which watches the count raised just above. Waiting then gives up the
        // mutex, so other connections go on being served.
        changed_.notify_all();
        changed_.wait(lock, [&] { return stopping_ || releaseGeneration_ != generation; });
        --heldCount_;
    }

    if (!script) {
        // Nothing to change in the reply: sealed straight into its message.
        try {
            Bytes sealed;
            Frame::makeResponse(sealed, frame.operation, frame.sequence, answer.status, frame.context, answer.payload);
            return sealed;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Scripted replies take the longer way through a dictionary, because some scripts overwrite
    // single words after the frame has been sealed. An empty dictionary marks a reply that could
    // not be framed.
    XpcDictionary reply = [&] {
        try {
            return Frame::makeResponse(nullptr, frame.operation, frame.sequence, answer.status, frame.context,
                                       answer.payload);
        } catch (const std::exception&) {
            return XpcDictionary{};
        }
    }();
    if (reply.count() == 0) return std::nullopt;

    if (script) {
        using Kind = TrustedCoreScript::Kind;
        switch (script->kind) {
            // Each of these changes one word after sealing and leaves the rest correct, so a
            // client's refusal can be pinned to that one check. For a request with sequence 5 the
            // reply claims 6.
            case Kind::wrongSequence: reply.setUInt64("seq", frame.sequence + 1); break;
            case Kind::wrongOperation:
                // Picks whichever of the two operations was not asked for, so the word differs
                // from the request's in every case.
                reply.setUInt64("op", ipc::rawValue(frame.operation == Op::health ? Op::negotiate : Op::health));
                break;
            // Flipping the lowest bit guarantees a different value, whatever the word was;
            // replacing it with a constant could match by chance.
            case Kind::wrongContext: reply.setUInt64("c0", frame.context.words[0] ^ 1); break;
            case Kind::wrongDigest: reply.setUInt64("h0", reply.uint64("h0").value_or(0) ^ 1); break;
            case Kind::overLongFrame:
                // More than any client takes: refused as soon as its length
                // prefix is in.
                return Bytes(trusted_ipc_client::TrustedBoundedXPCWireClient::maximumReplyMessageBytes() + 1, 0);
            case Kind::closeMidFrame: {
                const Bytes whole = platform::xpc::XpcMessageCodec::frameMessage(reply);
                // Half of the framed bytes are written before the close, for example 100 of 200,
                // so the client sees the stream end inside a message. Returning nothing keeps a
                // second reply from following.
                connection.server->writeRawAndClose(ByteView(whole.data(), whole.size() / 2));
                return std::nullopt;
            }
            default: break;
        }
    }
    return platform::xpc::XpcMessageCodec::encode(reply);
}

// Each operation follows the same steps: decode, remember, validate where a check exists,
// authorize, then act. Errors from those first steps leave as exceptions and become status 2 in
// receive, while errors while acting become failure replies under status 0. No script is consulted
// here.
TrustedCoreTestServer::Answer TrustedCoreTestServer::dispatch(Connection& connection, Op operation, ByteView payload,
                                                              std::optional<std::size_t> record) {
    auto& authorizer = *connection.authorizer;
    const TrustedXPCRole role = options_.role;
    // Called straight after decoding, so a request that validation or authorization then refuses
    // is still on record. It takes the mutex itself and must not be called while that is held.
    const auto remember = [&](const auto& request) {
        if (!record) return;
        std::lock_guard lock(mutex_);
        requests_[*record].request = request;
    };
    // Backend refusals of the control operations travel as failure replies
    // in a status-0 frame.
    const auto backend = [&](auto&& call) -> ipc::TrustedXPCReply {
        // Catches protocol errors alone; any other exception passes through to receive and ends as
        // a status 2 refusal.
        try {
            return call();
        } catch (const XPCError& error) {
            return ipc::TrustedXPCReply::failure(error);
        }
    };
    // The mount a request names, bound to the requesting session.
    const auto boundMount = [&](const std::string& mountID, const std::string& binding) -> TrustedCoreTestMount& {
        // The caller must hold the mutex for as long as it uses the returned reference. An unknown
        // mount is an invalid request, whereas a known mount bound to another session is denied,
        // which is what the earlier session meets after a rebind.
        auto found = mounts_.find(mountID);
        if (found == mounts_.end()) throw XPCError::invalidRequest("mountID");
        if (found->second.activePeerSessionBindingHash != binding) throw XPCError(XPCError::Case::sessionDenied);
        return found->second;
    };

    Answer answer;
    switch (operation) {
        case Op::negotiate: {
            auto request = Codec::decodeNegotiation(payload);
            remember(request);
            {
                std::lock_guard lock(mutex_);
                // Counted before the authorizer decides, so failed negotiations are included in
                // negotiationCount.
                ++negotiations_;
            }
            const auto session = authorizer.negotiate(request);
            auto reply = success("authenticated");
            reply.sessionID = session.sessionID;
            reply.peerSessionBindingHash = session.peerSessionBindingHash;
            reply.serverNonce = session.serverNonce;
            reply.serviceBuild = session.serviceBuild;
            answer.control = std::move(reply);
            return answer;
        }
        case Op::health: {
            auto request = Codec::decodeSession(payload);
            remember(request);
            authorizer.authorize(request, role);
            auto reply = success("healthy");
            // The health text is the one option a test may change while requests are running,
            // hence the lock around reading it.
            std::lock_guard lock(mutex_);
            reply.status = options_.healthStatus;
            answer.control = std::move(reply);
            return answer;
        }
        case Op::mount: {
            auto request = Codec::decodeMount(payload);
            remember(request);
            ipc::TrustedXPCRequestValidation::mount(request);
            authorizer.authorize(request, TrustedXPCRole::mountAdapter);
            (void)authorizer.peerAuthorityContext();
            answer.control = backend([&] {
                std::lock_guard lock(mutex_);
                // The mount ID is derived from the four names in the request, so mounting the same
                // thing twice gives the same ID. It is "mount-" followed by the first 32 hex
                // digits of the hash.
                const std::string mountID =
                    "mount-" + hexOf("quillbank-test-mount|" + request.accountID + "|" + request.checkoutID + "|" +
                                     request.mountInstanceID + "|" + request.namespaceID)
                                   .substr(0, 32);
                TrustedCoreTestMount mount;
                mount.mountID = mountID;
                mount.mountIncarnationID =
                    hexOf("quillbank-test-mount-incarnation|" + mountID + "|" + std::to_string(++mintCounter_));
                mount.rebindCapability = hexOf("quillbank-test-rebind-capability|" + mount.mountIncarnationID);
                mount.activePeerSessionBindingHash = request.peerSessionBindingHash;
                // A repeated mount replaces the whole entry. Its leases are gone, and a rebind
                // that still names the earlier incarnation or capability is denied.
                mounts_[mountID] = mount;
                auto reply = success("mounted");
                reply.mountID = mount.mountID;
                reply.mountIncarnationID = mount.mountIncarnationID;
                reply.rebindCapability = mount.rebindCapability;
                return reply;
            });
            return answer;
        }
        case Op::rebind: {
            auto request = Codec::decodeRebind(payload);
            remember(request);
            ipc::TrustedXPCRequestValidation::rebind(request);
            authorizer.authorize(request, TrustedXPCRole::mountAdapter);
            answer.control = backend([&] {
                std::lock_guard lock(mutex_);
                // Comes before the mount is looked up, so the scripted refusals apply to a rebind
                // of any mount. With a count of 2, the first two rebinds are refused and the third
                // is judged normally.
                if (predecessorRefusals_ > 0) {
                    --predecessorRefusals_;
                    throw XPCError(XPCError::Case::predecessorDetachPending);
                }
                auto found = mounts_.find(request.mountID);
                if (found == mounts_.end()) throw XPCError::invalidRequest("mountID");
                auto& mount = found->second;
                // All three must match: the incarnation and the capability show that the client
                // held this very mount, and the previous binding shows which session it is taking
                // over from. A second rebind naming the same old session therefore fails once the
                // first has moved the binding.
                if (mount.mountIncarnationID != request.mountIncarnationID ||
                    mount.rebindCapability != request.rebindCapability ||
                    mount.activePeerSessionBindingHash != request.previousPeerSessionBindingHash) {
                    throw XPCError(XPCError::Case::sessionDenied);
                }
                // Moves the mount to the requesting session. Its incarnation, capability and
                // leases stay as they were, so a client can go on using leases it took before
                // reconnecting.
                mount.activePeerSessionBindingHash = request.peerSessionBindingHash;
                auto reply = success("rebound");
                reply.mountID = mount.mountID;
                reply.mountIncarnationID = mount.mountIncarnationID;
                reply.previousPeerSessionBindingHash = request.previousPeerSessionBindingHash;
                reply.activePeerSessionBindingHash = request.peerSessionBindingHash;
                // Covers the mount, its incarnation and both bindings, so the receipt differs for
                // each handover between different sessions.
                reply.receiptHash = hexOf("quillbank-test-rebind-receipt|" + mount.mountID + "|" +
                                          mount.mountIncarnationID + "|" + request.previousPeerSessionBindingHash +
                                          "|" + request.peerSessionBindingHash);
                return reply;
            });
            return answer;
        }
        case Op::acquire: {
            auto request = Codec::decodeAcquire(payload);
            remember(request);
            ipc::TrustedXPCRequestValidation::acquire(request);
            authorizer.authorize(request, TrustedXPCRole::mountAdapter);
            answer.control = backend([&] {
                std::lock_guard lock(mutex_);
                auto& mount = boundMount(request.mountID, request.peerSessionBindingHash);
                // Shares its counter with mount incarnations, so lease numbers are unique across
                // mounts but may skip: after a mount that used 4, the next lease is lease-5.
                const std::string leaseID = "lease-" + std::to_string(++mintCounter_);
                mount.leases.push_back(leaseID);
                auto reply = success("leased");
                reply.leaseID = leaseID;
                // Normally echoes the view the client expects. A hash set by the test takes its
                // place, which lets a client be granted a view it did not ask for.
                reply.viewHash = grantedViewHash_.value_or(request.expectedViewHash);
                return reply;
            });
            return answer;
        }
        case Op::renew:
        case Op::release: {
            // Renew and release differ in their request types but need the same lookups, so each
            // branch reduces its request to these three strings.
            std::string mountID, leaseID, binding;
            if (operation == Op::renew) {
                auto request = Codec::decodeRenew(payload);
                remember(request);
                ipc::TrustedXPCRequestValidation::renew(request);
                authorizer.authorize(request, TrustedXPCRole::mountAdapter);
                mountID = request.mountID, leaseID = request.leaseID, binding = request.peerSessionBindingHash;
            } else {
                auto request = Codec::decodeRelease(payload);
                remember(request);
                ipc::TrustedXPCRequestValidation::release(request);
                authorizer.authorize(request, TrustedXPCRole::mountAdapter);
                mountID = request.mountID, leaseID = request.leaseID, binding = request.peerSessionBindingHash;
            }
            answer.control = backend([&] {
                std::lock_guard lock(mutex_);
                auto& mount = boundMount(mountID, binding);
                auto lease = std::find(mount.leases.begin(), mount.leases.end(), leaseID);
                if (lease == mount.leases.end()) throw XPCError::invalidRequest("leaseID");
                // Renewing changes nothing in the server; it just needs the lease to exist.
                // Releasing removes it, so a second release of the same lease is refused as an
                // invalid leaseID.
                if (operation == Op::release) mount.leases.erase(lease);
                return success(operation == Op::renew ? "renewed" : "released");
            });
            return answer;
        }
        default: break;
    }

    if (ipc::dataPlaneOperation(operation)) {
        auto request = Codec::decodeDataPlaneRequest(payload, operation);
        remember(request);
        // Outside the try below on purpose: an unauthorized session gets a status 2 refusal,
        // whereas errors found after this point become data-plane failure replies in a status 0
        // frame.
        authorizer.authorize(request.authenticated(), TrustedXPCRole::mountAdapter);
        (void)authorizer.peerAuthorityContext();
        try {
            request.validate();
            const auto parsed = request.parsedOperation();
            // Operations that need access to a mount must name one bound to this session; the
            // others skip the lookup. The lock ends with this block, because reading the content
            // takes the mutex again.
            if (parsed && ipc::requiresBoundAccess(*parsed)) {
                std::lock_guard lock(mutex_);
                (void)boundMount(request.fields().mountID, request.peerSessionBindingHash());
            }
            Bytes result;
            if (parsed == ipc::TrustedXPCDataPlaneOperation::read) {
                std::lock_guard lock(mutex_);
                // A read returns at most the first 4096 bytes of the configured content: 10000
                // bytes give 4096 and 10 give 10. Other data-plane operations succeed with an
                // empty result.
                const std::size_t count = std::min<std::size_t>(options_.readContent.size(), 4096);
                result.assign(options_.readContent.begin(), options_.readContent.begin() + count);
            }
            answer.dataPlane.emplace(request, true, std::nullopt, "ok", false, std::move(result), std::nullopt,
                                     std::nullopt);
        } catch (const ipc::TrustedXPCDataPlaneFailure& failure) {
            answer.dataPlane.emplace(request, failure);
        } catch (const XPCError& error) {
            // Errors from the mount lookup arrive here, such as an unknown mount, which the client
            // sees as invalidArgument.
            answer.dataPlane.emplace(request, dataPlaneFailure(error));
        } catch (const std::exception&) {
            answer.dataPlane.emplace(request, ipc::TrustedXPCDataPlaneFailure(DataCode::ioFailure));
        }
        // The reply is encoded for the request it answers.
        answer.dataPlaneRequest = std::move(request);
        return answer;
    }
    // The sync-agent operations are not served here.
    throw ipc::TrustedBoundedXPCFrameError(ipc::TrustedBoundedXPCFrameError::Case::operationDenied);
}

// ------------------------------------------------------------ test controls

void TrustedCoreTestServer::scriptNext(TrustedCoreScript script) {
    std::lock_guard lock(mutex_);
    nextScripts_.push_back(std::move(script));
}

void TrustedCoreTestServer::script(Op operation, TrustedCoreScript script, std::size_t times) {
    std::lock_guard lock(mutex_);
    // Queues that many separate uses of the same script, behind those already waiting for the
    // operation. Zero queues nothing.
    for (std::size_t i = 0; i < times; ++i) operationScripts_[operation].push_back(script);
}

void TrustedCoreTestServer::refuseRebindsWithPredecessorDetachPending(std::size_t times) {
    std::lock_guard lock(mutex_);
    // Sets the number instead of adding to it, so a later call overrides what is left of an
    // earlier one, and 0 ends the refusals.
    predecessorRefusals_ = times;
}

// Drops what has not been used yet. A request that already took its script keeps it, so an answer
// being held still needs releaseHeld.
void TrustedCoreTestServer::clearScripts() {
    std::lock_guard lock(mutex_);
    nextScripts_.clear();
    operationScripts_.clear();
    predecessorRefusals_ = 0;
}

void TrustedCoreTestServer::releaseHeld() {
    {
        std::lock_guard lock(mutex_);
        // Frees all answers held now and none held later. Tests should therefore call waitForHeld
        // first, or the release may come before the answer is held and have no effect on it.
        ++releaseGeneration_;
    }
    changed_.notify_all();
}

bool TrustedCoreTestServer::waitForHeld(std::size_t count, std::chrono::milliseconds realTimeLimit) {
    std::unique_lock lock(mutex_);
    // Counts answers held at this moment, not all that ever were. Returns false if the limit
    // passes first.
    return changed_.wait_for(lock, realTimeLimit, [&] { return heldCount_ >= count; });
}

void TrustedCoreTestServer::denyPeer() {
    // Admission is repeated for every message, so a connection that is already open is refused at
    // its next message, not at once. That refusal also revokes its session and closes it.
    options_.identity->add(TrustedCoreTestIdentities::thisProcess(
        TrustedCoreTestIdentities::foreignProcess(static_cast<std::int32_t>(::getpid()))));
}

void TrustedCoreTestServer::admitPeer() {
    // Lets later messages pass again. A connection closed by a refusal in the meantime does not
    // come back, so its client has to connect and negotiate anew.
    options_.identity->add(TrustedCoreTestIdentities::thisProcess(
        TrustedCoreTestIdentities::roleProcess(options_.role, options_.build, static_cast<std::int32_t>(::getpid()))));
}

void TrustedCoreTestServer::setGrantedViewHash(std::optional<std::string> viewHash) {
    std::lock_guard lock(mutex_);
    grantedViewHash_ = std::move(viewHash);
}

void TrustedCoreTestServer::setHealthStatus(std::string status) {
    std::lock_guard lock(mutex_);
    options_.healthStatus = std::move(status);
}

void TrustedCoreTestServer::revokeSessions() {
    // Strong references are collected under the lock and used after it is released, so each
    // connection object outlives the loop and no authorizer runs with the mutex held. The
    // connections stay open, so a client meets a dead session over a working transport.
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(mutex_);
        for (auto& weak : connections_) {
            if (auto connection = weak.lock()) live.push_back(std::move(connection));
        }
    }
    for (auto& connection : live) connection->authorizer->revoke();
}

void TrustedCoreTestServer::closeConnections() {
    // Collected first and cancelled without the lock, since shutting a connection down may involve
    // a handler that needs the same mutex. Unlike revokeSessions, this takes away the transport
    // itself.
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(mutex_);
        for (auto& weak : connections_) {
            if (auto connection = weak.lock()) live.push_back(std::move(connection));
        }
    }
    for (auto& connection : live) connection->server->cancel();
}

std::vector<TrustedCoreReceivedRequest> TrustedCoreTestServer::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can inspect it while the server goes on adding requests.
    return requests_;
}

std::size_t TrustedCoreTestServer::requestCount() const {
    // Counts every request whose frame parsed, even when keepRequests is off and the list of
    // requests stays empty.
    std::lock_guard lock(mutex_);
    return admittedRequests_;
}

std::vector<Op> TrustedCoreTestServer::operations() const {
    std::lock_guard lock(mutex_);
    // Built from the kept requests, in the order they were admitted, so it is empty when
    // keepRequests is off.
    std::vector<Op> list;
    for (const auto& request : requests_) list.push_back(request.operation);
    return list;
}

std::size_t TrustedCoreTestServer::negotiationCount() const {
    std::lock_guard lock(mutex_);
    return negotiations_;
}

std::size_t TrustedCoreTestServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connectionsAccepted_;
}

std::size_t TrustedCoreTestServer::openConnectionCount() const {
    // The listener knows its own open connections. For in-process pairs, a connection counts as
    // open while its handler still holds the Connection object, which is what the weak references
    // show.
    if (listener_) return listener_->connectionCount();
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const auto& weak) { return !weak.expired(); }));
}

std::size_t TrustedCoreTestServer::refusedAdmissionCount() const {
    std::lock_guard lock(mutex_);
    return refusedAdmissions_;
}

std::optional<TrustedCoreTestMount> TrustedCoreTestServer::mount(const std::string& mountID) const {
    std::lock_guard lock(mutex_);
    auto found = mounts_.find(mountID);
    if (found == mounts_.end()) return std::nullopt;
    // A copy, so later rebinds or leases do not show in it; ask again to see them.
    return found->second;
}

std::vector<TrustedCoreTestMount> TrustedCoreTestServer::mounts() const {
    std::lock_guard lock(mutex_);
    std::vector<TrustedCoreTestMount> list;
    for (const auto& [id, mount] : mounts_) list.push_back(mount);
    return list;
}

bool TrustedCoreTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds realTimeLimit) const {
    std::unique_lock lock(mutex_);
    // A request is counted before it is decoded and answered. True therefore means it was
    // admitted, and its record may still lack the decoded request or the status.
    return changed_.wait_for(lock, realTimeLimit, [&] { return admittedRequests_ >= count; });
}

bool TrustedCoreTestServer::waitForRefusedAdmissions(std::size_t count, std::chrono::milliseconds realTimeLimit) const {
    std::unique_lock lock(mutex_);
    // The count covers messages refused for the peer's code, not frames or requests refused later
    // on.
    return changed_.wait_for(lock, realTimeLimit, [&] { return refusedAdmissions_ >= count; });
}

}  // namespace orvel::test_support
