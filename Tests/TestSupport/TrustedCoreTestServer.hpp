#pragma once

// A small trusted core for client tests: serves one role over real socket
// files (or an in-process socket pair) the way the daemon's peer handler
// does, with a scriptable misbehaviour per request and a record of every
// admitted request.
//
// Per connection it binds the server's code identity service to the pinned
// peer (ConnectionBoundCodeIdentity), admits every message under the role's
// profile before
// any of its payload is read (a peer that fails is cut off without a reply,
// as the daemon does), parses the frame with the connection's expected
// sequence, decodes the payload canonically, and answers through the
// connection's own session authorizer:
//
//   status 0  the operation's reply (which may itself be a failure reply:
//             backend refusals of mount, rebind and the lease calls, and
//             every data-plane refusal)
//   status 1  "frame-refused" with the frame error's wire text, context zero
//   status 2  "authority-refused" for validation, authorization and session
//             errors, with the request's context words
//
// Mounts and leases live server-wide, so a mount made on one connection can
// be rebound from another.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCReply.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientEnvironment.hpp"
#include "Platform/CodeSigning/FixedCodeIdentity.hpp"
#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcListener.hpp"

namespace orvel::test_support {

using platform::code_signing::FixedCodeIdentity;
using trusted_ipc::TrustedBoundedXPCOperation;
using trusted_ipc::TrustedXPCRole;

// The code identities of a test in which client and trusted core share this
// process (one pid):
// - `client` is what the client library sees: itself as `clientSelfPid`
//   running the role's code (so its own frame context can be proved), and
//   this process's real pid running the trusted core of `build` (so the
//   service passes the client's requirement check);
// - `server` is what the trusted core sees: this process's real pid running
//   the role's code of `build` (so every message is admitted).
struct TrustedCoreTestIdentities {
    static constexpr std::int32_t clientSelfPid = 999999;

    std::shared_ptr<FixedCodeIdentity> client;
    std::shared_ptr<FixedCodeIdentity> server;

    static TrustedCoreTestIdentities make(TrustedXPCRole role, const std::string& build);

    // The role's code of `build` as `pid`: team, the role's bundle
    // identifier and `build`, satisfying the role's requirement profile.
    static FixedCodeIdentity::Process roleProcess(TrustedXPCRole role, const std::string& build, std::int32_t pid);
    // The trusted core of `build` as `pid`, satisfying
    // TrustedCodeSigningRequirements::protectedService(build).
    static FixedCodeIdentity::Process trustedCoreProcess(const std::string& build, std::int32_t pid);
    // Well signed, but by other code than the role's (another identifier).
    static FixedCodeIdentity::Process foreignProcess(std::int32_t pid);
    // `process` with the start time of its pid read from /proc (this
    // process's own, for the real pid).
    static FixedCodeIdentity::Process thisProcess(FixedCodeIdentity::Process process);
    // The role's profile for `build`.
    static trusted_ipc::TrustedCodeRequirementProfile profile(TrustedXPCRole role, const std::string& build);
};

// One misbehaviour, applied to one admitted request after its frame has
// been parsed (so its sequence is spent) and instead of the normal answer.
struct TrustedCoreScript {
    enum class Kind {
        // status 0 with a failure reply naming `code`: a control reply
        // {ok false, code, message code}, or a data-plane refusal whose code
        // is the data-plane error code named `code`.
        refuseInReply,
        // A reply frame with status `status` (non-zero) and the control
        // failure reply {ok false, code, message code} (or `payload`
        // verbatim when it is not empty); the request's context.
        refuseInFrame,
        // Nothing is ever written for this request (the connection stays
        // open; later replies are not written either, as a stream answers
        // in order).
        neverAnswer,
        // The normal answer, written once the test calls releaseHeld().
        holdAnswer,
        // Part of the normal reply frame is written, then the connection is
        // closed.
        closeMidFrame,
        // A length prefix above the client's reply bound is written (and
        // nothing is held back for it), then the connection is closed.
        overLongFrame,
        // The normal reply with one frame word changed.
        wrongSequence,
        wrongOperation,
        wrongContext,
        wrongDigest,
        // A well-formed status-0 frame whose payload is `payload` verbatim.
        replacePayload,
        // The normal reply, changed by `mutateControl` / `mutateDataPlane`
        // before it is encoded into a well-formed frame.
        mutateReply,
        // The connection is closed without an answer.
        dropConnection,
    };

    Kind kind = Kind::neverAnswer;
    std::string code;
    std::uint64_t status = 2;
    platform::crypto::Bytes payload;
    std::function<void(trusted_ipc::TrustedXPCReply&)> mutateControl;
    std::function<void(trusted_ipc::TrustedXPCDataPlaneReply::Fields&)> mutateDataPlane;

    static TrustedCoreScript of(Kind kind) { return TrustedCoreScript{kind, {}, 2, {}, {}, {}}; }
    static TrustedCoreScript refuseInReply(std::string code);
    static TrustedCoreScript refuseInFrame(std::string code, std::uint64_t status = 2);
    static TrustedCoreScript replacePayload(platform::crypto::Bytes payload);
    static TrustedCoreScript mutate(std::function<void(trusted_ipc::TrustedXPCReply&)> control,
                                    std::function<void(trusted_ipc::TrustedXPCDataPlaneReply::Fields&)> dataPlane = {});
};

// A request as the server admitted it.
using TrustedCoreDecodedRequest =
    std::variant<std::monostate,  // not decoded (refused before or while decoding)
                 trusted_ipc::TrustedXPCNegotiationRequest, trusted_ipc::TrustedXPCSessionRequest,
                 trusted_ipc::TrustedXPCMountRequest, trusted_ipc::TrustedXPCMountRebindRequest,
                 trusted_ipc::TrustedXPCAcquireRequest, trusted_ipc::TrustedXPCRenewRequest,
                 trusted_ipc::TrustedXPCReleaseRequest, trusted_ipc::TrustedXPCDataPlaneRequest>;

struct TrustedCoreReceivedRequest {
    std::size_t connection = 0;  // 1 for the first connection the server accepted
    TrustedBoundedXPCOperation operation = TrustedBoundedXPCOperation::health;
    std::uint64_t frameSequence = 0;
    TrustedCoreDecodedRequest request;
    // The status word of the answer (none: not answered by the normal path).
    std::optional<std::uint64_t> answeredStatus;
};

// What the server granted for a mount.
struct TrustedCoreTestMount {
    std::string mountID;
    std::string mountIncarnationID;
    std::string rebindCapability;
    std::string activePeerSessionBindingHash;
    std::vector<std::string> leases;
};

class TrustedCoreTestServer {
public:
    struct Options {
        TrustedXPCRole role = TrustedXPCRole::mountAdapter;
        // The trusted core's service build; the role's clients run the same.
        std::string build = "2026.1.0";
        // The server's code identity service; default: `server` of
        // TrustedCoreTestIdentities::make(role, build).
        std::shared_ptr<FixedCodeIdentity> identity;
        // Server nonces; default: fresh random bytes.
        std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource;
        std::string healthStatus = "healthy";
        // The bytes a "handle.read" answers with (at most 4096 are sent).
        platform::crypto::Bytes readContent = platform::crypto::Bytes(4096, 0x5a);
        // Whether `requests()` keeps every admitted request. A benchmark that
        // sends millions of them keeps none (only their count), so that the
        // server does the work a trusted core does and no more.
        bool keepRequests = true;
    };

    // Listens at "<systemRoot>/run/orvel-trusted-core/<the role's service
    // name>" (the service folder is created).
    static std::unique_ptr<TrustedCoreTestServer> listen(const std::filesystem::path& systemRoot, Options options);
    // Serves in-process socket pairs only (see connectPair).
    static std::unique_ptr<TrustedCoreTestServer> inProcess(Options options);

    ~TrustedCoreTestServer();
    TrustedCoreTestServer(const TrustedCoreTestServer&) = delete;
    TrustedCoreTestServer& operator=(const TrustedCoreTestServer&) = delete;

    // A client end served by this server over a socket pair.
    std::shared_ptr<platform::xpc::XpcConnection> connectPair(platform::xpc::XpcConnectionOptions clientOptions = {});

    // The environment a client of this server uses: the client identities,
    // the system root (socket mode), and the given scheduler and clock
    // (empty: the real ones).
    trusted_ipc_client::TrustedXPCClientEnvironment clientEnvironment(
        std::shared_ptr<platform::system::Scheduler> scheduler = nullptr,
        std::shared_ptr<platform::system::Clock> clock = nullptr) const;

    const Options& options() const noexcept { return options_; }
    const trusted_ipc::TrustedCodeRequirementProfile& profile() const noexcept { return profile_; }
    const std::shared_ptr<FixedCodeIdentity>& identity() const noexcept { return options_.identity; }
    const std::shared_ptr<FixedCodeIdentity>& clientIdentity() const noexcept { return clientIdentity_; }
    const std::filesystem::path& socketPath() const noexcept { return socketPath_; }

    // Scripts. `scriptNext` applies to the next admitted requests, in order,
    // whatever their operation; `script` to the next `times` admitted
    // requests of `operation`. A next-request script goes first.
    void scriptNext(TrustedCoreScript script);
    void script(TrustedBoundedXPCOperation operation, TrustedCoreScript script, std::size_t times = 1);
    // The next `times` rebinds are refused with "predecessor-detach-pending"
    // in a status-0 reply, as a backend whose predecessor has not detached.
    void refuseRebindsWithPredecessorDetachPending(std::size_t times);
    void clearScripts();
    // Lets every answer held so far go out.
    void releaseHeld();
    // Blocks until `count` answers are being held (real-time limit, for
    // synchronisation only).
    bool waitForHeld(std::size_t count, std::chrono::milliseconds realTimeLimit = std::chrono::seconds(10));

    // From now on this process's code no longer satisfies the role (the
    // server sees another signing identifier): every message of a connection
    // accepted afterwards is refused at admission and its connection closed.
    // (A connection's peer code is resolved once, when it is accepted.)
    void denyPeer();
    void admitPeer();
    // The view hash granted to acquisitions instead of the expected one.
    void setGrantedViewHash(std::optional<std::string> viewHash);
    void setHealthStatus(std::string status);
    // Revokes every connection's session, as a daemon being invalidated does.
    void revokeSessions();
    // Closes every open connection.
    void closeConnections();

    // Records (empty without `keepRequests`; the counts are always kept).
    std::vector<TrustedCoreReceivedRequest> requests() const;
    std::size_t requestCount() const;
    std::vector<TrustedBoundedXPCOperation> operations() const;
    std::size_t negotiationCount() const;
    // Connections accepted so far, and those open now.
    std::size_t connectionCount() const;
    std::size_t openConnectionCount() const;
    // Messages refused at admission (their payload never read).
    std::size_t refusedAdmissionCount() const;
    std::optional<TrustedCoreTestMount> mount(const std::string& mountID) const;
    std::vector<TrustedCoreTestMount> mounts() const;
    // Blocks until at least `count` requests have been admitted (real-time
    // limit, for synchronisation only). Returns whether they were.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds realTimeLimit = std::chrono::seconds(10)) const;
    bool waitForRefusedAdmissions(std::size_t count,
                                  std::chrono::milliseconds realTimeLimit = std::chrono::seconds(10)) const;

    struct Connection;
    struct Answer;

private:
    explicit TrustedCoreTestServer(Options options);

    std::optional<platform::xpc::XpcMessageHandler> accept(platform::xpc::XpcServerConnection& connection);
    std::optional<platform::crypto::Bytes> receive(Connection& connection, platform::crypto::ByteView message);
    std::optional<TrustedCoreScript> takeScript(TrustedBoundedXPCOperation operation);
    Answer dispatch(Connection& connection, TrustedBoundedXPCOperation operation, platform::crypto::ByteView payload,
                    std::optional<std::size_t> record);

    Options options_;
    trusted_ipc::TrustedCodeRequirementProfile profile_;
    std::shared_ptr<FixedCodeIdentity> clientIdentity_;
    std::filesystem::path systemRoot_;
    std::filesystem::path socketPath_;
    std::unique_ptr<platform::xpc::XpcListener> listener_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<TrustedCoreScript> nextScripts_;
    std::map<TrustedBoundedXPCOperation, std::deque<TrustedCoreScript>> operationScripts_;
    std::size_t predecessorRefusals_ = 0;
    std::size_t heldCount_ = 0;
    std::uint64_t releaseGeneration_ = 0;
    bool stopping_ = false;
    std::optional<std::string> grantedViewHash_;
    std::vector<TrustedCoreReceivedRequest> requests_;
    std::size_t admittedRequests_ = 0;
    std::size_t negotiations_ = 0;
    std::size_t connectionsAccepted_ = 0;
    std::size_t refusedAdmissions_ = 0;
    std::uint64_t mintCounter_ = 0;
    std::map<std::string, TrustedCoreTestMount> mounts_;
    std::vector<std::weak_ptr<Connection>> connections_;
    std::vector<std::shared_ptr<platform::xpc::XpcServerConnection>> pairServers_;
};

}  // namespace orvel::test_support
