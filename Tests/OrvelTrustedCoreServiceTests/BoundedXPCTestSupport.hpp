/*
 * A test drives this code from its client end: a frame passed to the rig crosses the socket pair
 * to the peer handler, which is given recording backends, and the reply comes back through a
 * promise that the sending thread waits on. Call logs, refusal logs and the accept decision sit
 * behind mutexes because connection callbacks may fill them while the test thread reads. Plain
 * configuration fields such as the failure hooks have no lock, so set them before the traffic they
 * should affect. Session requests need a negotiation first, whose result the test stores in the
 * rig. The scripted listeners and their factory work without any socket and write into one shared
 * log, which shows the order of steps across listeners.
 */
#pragma once

// Fixtures of the bounded XPC suites: a recording core backend and
// sync-agent backend, the code identity of this process as a role's peer,
// scripted listeners, a validated activation authority, and a peer handler
// served over an in-process socket pair with a client that sends frames and
// waits for their replies.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCoreService/TrustedBoundedXPCListener.hpp"
#include "OrvelTrustedCoreService/TrustedBoundedXPCPeerConnection.hpp"
#include "OrvelTrustedCoreService/TrustedBoundedXPCPeerHandler.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedConnectionRegistry.hpp"
#include "OrvelTrustedCoreService/TrustedProductionPeerRequirementBundle.hpp"
#include "OrvelTrustedCoreService/TrustedValidatedSyncAgentActivationAuthority.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedAuthenticatedXPCPeerIdentity.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReplayLedger.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentTrustPolicy.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPCTests/TrustedSyncAgentFixtures.hpp"
#include "Platform/CodeSigning/ConnectionBoundCodeIdentity.hpp"
#include "Platform/CodeSigning/FixedCodeIdentity.hpp"
#include "Platform/XPC/XpcListener.hpp"
#include "Platform/XPC/XpcPeerProcess.hpp"

namespace orvel::trusted_core_service::bounded_xpc_test_support {

namespace ipc = trusted_ipc;
using platform::crypto::Bytes;
using platform::xpc::XpcDictionary;
using Op = ipc::TrustedBoundedXPCOperation;

// The default build of the role helpers and also the build the rig hands to its handler, so
// profile and handler agree unless a test passes another build.
inline const std::string kBoundedBuild = "2026.1.0";

// Repeats the character 64 times without checking that it is a hex digit: hexOf('a') is a string
// of 64 letters a.
inline std::string hexOf(char digit) { return std::string(64, digit); }

// Builds the requirement profile of one role for the given build; pass a build other than the
// default to get a profile that differs from the rig's.
inline ipc::TrustedCodeRequirementProfile roleProfile(ipc::TrustedXPCRole role,
                                                      const std::string& build = kBoundedBuild) {
    switch (role) {
        case ipc::TrustedXPCRole::mountAdapter: return ipc::TrustedCodeSigningRequirements::mountAdapter(build);
        case ipc::TrustedXPCRole::hostControl: return ipc::TrustedCodeSigningRequirements::hostControl(build);
        case ipc::TrustedXPCRole::syncAgent: return ipc::TrustedCodeSigningRequirements::syncAgent(build);
    }
    // Reached only for a value outside the three cases; the caller then gets a default-constructed
    // profile, not an exception.
    return {};
}

// This process as `pid` running the role's code of `build`, with its real
// start time for the real pid (as a real identity service reports it).
inline platform::code_signing::FixedCodeIdentity::Process roleCode(ipc::TrustedXPCRole role,
                                                                  const std::string& build = kBoundedBuild,
                                                                  std::int32_t pid = ::getpid()) {
    const auto profile = roleProfile(role, build);
    // The bundle identifier comes from the role's own profile, so the signed process and the
    // profile built for the same role and build name the same program.
    auto process = platform::code_signing::FixedCodeIdentity::signedProcess(
        pid, std::string(ipc::TrustedXPC::teamIdentifier), profile.expectedBundleIdentifier, build);
    // The start time is looked up for whichever pid was passed, and becomes 0 when none can be
    // read, as for a made-up pid with no process behind it.
    process.code.startTime = platform::xpc::XpcPeerProcess::startTime("/proc", pid).value_or(0);
    return process;
}

// The frame context the default admission derives for this process running
// `code` (a role's code from roleCode) under `profile`.
inline ipc::TrustedBoundedXPCContext thisProcessContext(const ipc::TrustedCodeRequirementProfile& profile,
                                                         const platform::code_signing::FixedCodeIdentity::Process& code) {
    // The pid is this process's own, not the one stored in `code`: both ends of the rig's socket
    // pair live in this process, so these are also the facts of its peer.
    const auto pid = static_cast<std::int32_t>(::getpid());
    // The order is audit session, effective user, effective group, pid. An unreadable audit
    // session becomes 0.
    const ipc::TrustedXPCPeerFacts facts{platform::xpc::XpcPeerProcess::auditSessionIdentifier("/proc", pid).value_or(0),
                                         static_cast<std::uint32_t>(::geteuid()),
                                         static_cast<std::uint32_t>(::getegid()), pid};
    // A missing identifier or code hash is passed on as an empty value, so an unsigned process
    // still yields arguments for a context here.
    return ipc::TrustedAuthenticatedXPCPeerIdentity::context(
        profile,
        ipc::TrustedAuthenticatedXPCPeerIdentity::DynamicIdentity{code.signing.teamIdentifier,
                                                                  code.signing.identifier.value_or(""),
                                                                  code.signing.uniqueCodeHash.value_or(Bytes{})},
        facts);
}

// Records every call; `failWith` (when set) runs first in every control and
// data-plane call and may throw what the test wants the backend to raise.
class RecordingCoreBackend final : public ipc::TrustedProtectedCoreBackend {
public:
    using ipc::TrustedProtectedCoreBackend::mount;

    // Returns the same mount and incarnation identifiers on each call. The binding echoes the
    // request's unless `grantedBinding` is set, which lets a test answer with a binding the
    // request did not carry.
    ipc::TrustedXPCMountAccess mount(const ipc::TrustedXPCMountRequest& request) override {
        record("mount");
        return ipc::TrustedXPCMountAccess{"mount-1", hexOf('a'), hexOf('c'),
                                          grantedBinding.value_or(request.peerSessionBindingHash)};
    }
    // The authority context is ignored. Delegating to the other overload leaves a single "mount"
    // entry in the log, whichever overload was called.
    ipc::TrustedXPCMountAccess mount(const ipc::TrustedXPCMountRequest& request,
                                     const ipc::TrustedXPCPeerAuthorityContext&) override {
        return mount(request);
    }
    // Echoes the mount, its incarnation and the previous binding from the request; just the new
    // binding can be replaced, through `grantedBinding`.
    ipc::TrustedXPCMountRebindReceipt rebind(const ipc::TrustedXPCMountRebindRequest& request) override {
        record("rebind");
        return ipc::TrustedXPCMountRebindReceipt{request.mountID, request.mountIncarnationID,
                                                 request.previousPeerSessionBindingHash,
                                                 grantedBinding.value_or(request.peerSessionBindingHash), hexOf('e')};
    }
    // The lease identifier is constant, so two acquisitions can be told apart by their log entries
    // but not by their results.
    std::pair<std::string, std::string> acquire(const ipc::TrustedXPCAcquireRequest&) override {
        record("acquire");
        return {"lease-1", hexOf('d')};
    }
    void renew(const ipc::TrustedXPCRenewRequest&) override { record("renew"); }
    void release(const ipc::TrustedXPCReleaseRequest&) override { record("release"); }
    // The reply is built from the request it answers and carries `dataPlaneData`. A failure is
    // staged through `failWith`, which throws before the reply is made.
    ipc::TrustedXPCDataPlaneReply dataPlane(const ipc::TrustedXPCDataPlaneRequest& request,
                                            const ipc::TrustedXPCPeerAuthorityContext&) override {
        record("dataPlane");
        return ipc::TrustedXPCDataPlaneReply(request, true, std::nullopt, "ok", false, dataPlaneData, std::nullopt,
                                             std::nullopt);
    }
    // Invalidations go to a list of their own and do not show up in calls(). `failWith` is not run
    // here, because an exception leaving a noexcept function ends the process.
    void connectionInvalidated(ipc::TrustedXPCRole role, const std::string& binding) noexcept override {
        std::lock_guard lock(mutex_);
        invalidated_.emplace_back(role, binding);
    }
    // Appends to the log directly instead of through record(): that would run `failWith`, and a
    // throw from it would terminate the process here.
    std::string health(ipc::TrustedXPCRole) noexcept override {
        std::lock_guard lock(mutex_);
        calls_.push_back("health");
        return healthText;
    }

    // Returns a copy made under the lock, so a test can walk the list while other threads go on
    // recording.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The role and binding pairs in the order they were reported; repeated reports of one binding
    // are kept as separate entries.
    std::vector<std::pair<ipc::TrustedXPCRole, std::string>> invalidations() const {
        std::lock_guard lock(mutex_);
        return invalidated_;
    }

    // Gets the name of the call, so a hook can single one out: throwing only when the name is
    // "renew" lets mount and acquire succeed. It is read without the mutex.
    std::function<void(std::string_view call)> failWith;
    // The binding the backend grants instead of the request's own.
    std::optional<std::string> grantedBinding;
    // Returned by health() for whichever role asks.
    std::string healthText = "core-healthy";
    // The data every data-plane reply carries.
    Bytes dataPlaneData;

private:
    void record(std::string call) {
        {
            // The lock ends with this block, before the hook runs. The mutex is not recursive, so
            // a hook that called calls() with the lock still held would deadlock.
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        // The entry is already in the log when the hook throws, so a failed call is still visible
        // to the test.
        if (failWith) failWith(call);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::pair<ipc::TrustedXPCRole, std::string>> invalidated_;
};

// The unavailable sync-agent backend, recording what reached it.
class RecordingSyncBackend final : public TrustedSyncAgentRuntimeBackendAuthority {
public:
    // The count rises before either failure, so refused attempts are counted too.
    // `activationError` is tested first and wins when both switches are set. This call leaves no
    // entry in calls().
    void validateRuntimeActivation() override {
        ++validations;
        if (activationError) std::rethrow_exception(activationError);
        if (refuseActivation) throw ipc::TrustedXPCError(ipc::TrustedXPCError::Case::unavailable);
    }
    // Like the other forwarding methods, this records first and then lets the inner backend decide
    // the outcome, so the call is logged even if the inner backend throws.
    std::optional<ipc::TrustedSyncAgentReply> recoverCommittedResult(const ipc::TrustedSyncAgentPeerAuthorityContext& a,
                                                                     ipc::TrustedSyncAgentOperation o,
                                                                     const std::string& r,
                                                                     const std::string& d) override {
        record("recoverCommittedResult");
        return inner_.recoverCommittedResult(a, o, r, d);
    }
    ipc::TrustedSyncEvidenceAcceptance submitRemoteGenerationEvidence(
        const ipc::TrustedSyncRemoteGenerationEvidenceRequest& r, const ipc::TrustedSyncAgentPeerAuthorityContext& a,
        const std::string& d) override {
        record("submitRemoteGenerationEvidence");
        return inner_.submitRemoteGenerationEvidence(r, a, d);
    }
    ipc::TrustedSyncPublicationPage fetchPublicationOutbox(const ipc::TrustedSyncPublicationOutboxRequest& r,
                                                           const ipc::TrustedSyncAgentPeerAuthorityContext& a) override {
        record("fetchPublicationOutbox");
        return inner_.fetchPublicationOutbox(r, a);
    }
    std::string acknowledgeUpload(const ipc::TrustedSyncReceiptRequest& r,
                                  const ipc::TrustedSyncAgentPeerAuthorityContext& a, const std::string& d) override {
        record("acknowledgeUpload");
        return inner_.acknowledgeUpload(r, a, d);
    }
    ipc::TrustedSyncControlResult control(const ipc::TrustedSyncReceiptRequest& r,
                                          const ipc::TrustedSyncAgentPeerAuthorityContext& a,
                                          const std::string& d) override {
        record("control");
        return inner_.control(r, a, d);
    }
    std::string acknowledgeSemanticReplay(const ipc::TrustedSyncReceiptRequest& r,
                                          const ipc::TrustedSyncAgentPeerAuthorityContext& a,
                                          const std::string& d) override {
        record("acknowledgeSemanticReplay");
        return inner_.acknowledgeSemanticReplay(r, a, d);
    }
    // Can share record() although it is noexcept, because record() in this class runs no test
    // hook.
    std::string health(const ipc::TrustedSyncAgentPeerAuthorityContext& a) noexcept override {
        record("health");
        return inner_.health(a);
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool refuseActivation = false;
    // Raised by `validateRuntimeActivation()` in place of the refusal above.
    std::exception_ptr activationError;
    // Neither atomic nor locked, unlike the call log, so read it once the activation attempt has
    // finished.
    int validations = 0;

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    // Supplies the result of the forwarded calls, so this class adds observation and changes no
    // answer; validateRuntimeActivation() is the exception and does not consult it.
    ipc::TrustedUnavailableSyncAgentBackend inner_;
};

// A listener that only records what its owner does with it ("pin",
// "activate", "cancel" and its service name, in one log shared by a
// factory's listeners); its pinning answers `pinResult`, and its activation
// raises when told to.
class ScriptedListener final : public TrustedBoundedXPCListenerConnection {
public:
    // `log` is shared with the creator, so entries from several listeners interleave in the order
    // they happened. `pinResult` is what the pinning call will return.
    ScriptedListener(std::string name, std::shared_ptr<TrustedSerialQueue> queue, int pinResult,
                     std::shared_ptr<std::vector<std::string>> log, bool activationFails = false)
        : name_(std::move(name)),
          queue_(std::move(queue)),
          pinResult_(pinResult),
          log_(std::move(log)),
          activationFails_(activationFails) {}
    const std::string& serviceName() const override { return name_; }
    const std::shared_ptr<TrustedSerialQueue>& queue() const override { return queue_; }
    // Keeps the requirement text even when the scripted result is a failure, so a test can check
    // what was asked for in both cases.
    int setPeerRequirement(std::string_view requirement) override {
        log_->push_back("pin " + name_);
        requirement_ = std::string(requirement);
        return pinResult_;
    }
    // The handler is stored but not called here, and no log entry is made; hasHandler() is the way
    // to see that it was set.
    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    // Logs before it may throw, so a failed activation appears in the log while isActive() stays
    // false.
    void activate() override {
        log_->push_back("activate " + name_);
        if (activationFails_) throw std::runtime_error("listener socket busy");
        active_ = true;
    }
    // Leaves `active_` as it was: a listener that was activated and then cancelled answers true to
    // both isActive() and isCancelled().
    void cancel() override {
        log_->push_back("cancel " + name_);
        cancelled_ = true;
    }
    bool isActive() const override { return active_; }
    bool isCancelled() const override { return cancelled_; }
    // Empty until a requirement has been set; a later call to setPeerRequirement() replaces the
    // text.
    const std::string& requirement() const { return requirement_; }
    bool hasHandler() const { return static_cast<bool>(handler_); }

private:
    std::string name_;
    std::shared_ptr<TrustedSerialQueue> queue_;
    int pinResult_;
    std::shared_ptr<std::vector<std::string>> log_;
    bool activationFails_;
    std::string requirement_;
    EventHandler handler_;
    bool active_ = false;
    bool cancelled_ = false;
};

// Makes scripted listeners; the one made at `failPinAt` cannot be pinned,
// the one made at `failActivationAt` fails to activate.
class ScriptedFactory final : public TrustedBoundedXPCListenerFactory {
public:
    std::shared_ptr<TrustedBoundedXPCListenerConnection> makeListener(std::string_view name,
                                                                      std::shared_ptr<TrustedSerialQueue> queue) override {
        log->push_back("make " + std::string(name));
        // The size is read before the new listener is added, so it is that listener's zero-based
        // index. With `failPinAt` at 1, the first listener (size 0) answers 0 and the second (size
        // 1) answers -1.
        const int pin = static_cast<int>(made.size()) == failPinAt ? -1 : 0;
        const bool activationFails = static_cast<int>(made.size()) == failActivationAt;
        // The name is copied into a string because the view may not outlive this call. Listeners
        // share the factory's log rather than having one each.
        made.push_back(
            std::make_shared<ScriptedListener>(std::string(name), std::move(queue), pin, log, activationFails));
        // `made` keeps its own reference, so a test can still inspect a listener after its owner
        // has let go of it.
        return made.back();
    }
    // How many times the listener of `name` heard `what` ("activate", "cancel").
    int count(std::string_view what, std::string_view name) const {
        // Whole lines are compared, so a service whose name merely begins with `name` is not
        // counted. "make" and "pin" entries can be counted the same way.
        const std::string entry = std::string(what) + " " + std::string(name);
        int n = 0;
        for (const auto& line : *log) n += line == entry ? 1 : 0;
        return n;
    }
    // Zero-based, like `failActivationAt` below; -1 matches no index, so by default nothing fails.
    int failPinAt = -1;
    int failActivationAt = -1;
    std::vector<std::shared_ptr<ScriptedListener>> made;
    // Held by shared pointer because each listener made here keeps a reference and writes to it
    // for as long as it lives.
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
};

// A validated activation authority over the recording sync-agent backend.
inline std::shared_ptr<const TrustedValidatedSyncAgentActivationAuthority> mintedAuthority(
    std::shared_ptr<RecordingSyncBackend> backend = std::make_shared<RecordingSyncBackend>()) {
    // The policy is built from the shared test keys, so that peers signed with the same fixtures
    // can be matched against it.
    auto policy = std::make_shared<const ipc::TrustedPinnedSyncAgentTrustPolicy>(ipc::testing::standardKeys(),
                                                                               std::set<std::string>{}, 1);
    // A new replay ledger is made per call, so authorities from two calls share no replay state.
    // Pass in a backend and keep a reference to it to set its switches or read its log.
    return TrustedValidatedSyncAgentActivationAuthority::mint(std::move(backend), std::move(policy),
                                                              std::make_shared<ipc::TrustedSyncAgentReplayLedger>());
}

// Validates the build and places the resulting bundle in shared, read-only ownership; a new bundle
// is made on each call.
inline std::shared_ptr<const TrustedProductionPeerRequirementBundle> productionBundle(const std::string& build = kBoundedBuild) {
    return std::make_shared<const TrustedProductionPeerRequirementBundle>(
        TrustedProductionPeerRequirementBundle::validated(build));
}

// What a peer handler's observers heard.
struct ObserverLog {
    mutable std::mutex mutex;
    std::vector<ipc::TrustedBoundedXPCFrameError::Case> frameRefusals;
    std::vector<std::string> applicationRefusals;

    TrustedBoundedXPCPeerHandler::FrameRefusalObserver frameObserver() {
        // Captures a plain pointer to this log, so the log must outlive whatever holds the
        // observer. It keeps just the error's case, not its other details.
        return [this](const ipc::TrustedBoundedXPCFrameError& error) {
            std::lock_guard lock(mutex);
            frameRefusals.push_back(error.errorCase());
        };
    }
    TrustedBoundedXPCPeerHandler::ApplicationRefusalObserver applicationObserver() {
        // The text is copied into a string, because the view need not stay valid after the
        // observer returns.
        return [this](std::string_view text) {
            std::lock_guard lock(mutex);
            applicationRefusals.emplace_back(text);
        };
    }
    // A snapshot taken under the lock; refusals that arrive later are not in it.
    std::vector<ipc::TrustedBoundedXPCFrameError::Case> frames() const {
        std::lock_guard lock(mutex);
        return frameRefusals;
    }
    std::vector<std::string> applications() const {
        std::lock_guard lock(mutex);
        return applicationRefusals;
    }
};

// A reply frame read without checks, for tables of expectations.
struct ReplyFrame {
    std::uint64_t operation = 0;
    std::uint64_t sequence = 0;
    std::uint64_t status = 0;
    ipc::TrustedBoundedXPCContext context;
    Bytes payload;
    XpcDictionary dictionary;

    // Decodes the payload on request rather than when the frame is read, so replies whose payload
    // is not a control reply can still be examined through the raw fields.
    ipc::TrustedXPCReply control() const { return ipc::TrustedCanonicalXPCPayloadCodec::decodeReply(payload); }
};

// A peer handler of one role served over an in-process socket pair, with a
// fixed admission (the context `context`) unless told to use the default
// one, and a client end that sends frames and waits for their replies.
class PeerHandlerRig {
public:
    struct Options {
        ipc::TrustedXPCRole role = ipc::TrustedXPCRole::mountAdapter;
        // Makes the handler meet a registry that was already invalidated when its connection is
        // offered.
        bool invalidateRegistryFirst = false;
        // The default admission through this code identity service (bound to
        // the pinned peer) instead of the fixed one.
        std::shared_ptr<platform::code_signing::CodeIdentity> defaultAdmissionIdentity;
        // The backend the handler calls instead of the recording one.
        std::shared_ptr<ipc::TrustedProtectedCoreBackend> coreBackend;
    };

    // The four words all differ, so a context with two of them swapped does not hold the same
    // values in the same places.
    static inline const ipc::TrustedBoundedXPCContext fixedContext{0x1111, 0x2222, 0x3333, 0x4444};

    PeerHandlerRig() : PeerHandlerRig(Options{}) {}
    explicit PeerHandlerRig(Options options) : options_(std::move(options)) {
        // The profile and the registry state must be settled before the pair is made, since the
        // serving lambda reads them through `this`.
        profile = roleProfile(options_.role);
        if (options_.invalidateRegistryFirst) registry->invalidate();
        // The lambda must not use `pair_`: that member is assigned only after make() returns,
        // while the lambda may run earlier or on another thread.
        pair_ = platform::xpc::XpcConnectionPair::make([this](platform::xpc::XpcServerConnection& server) {
            std::shared_ptr<platform::code_signing::CodeIdentity> identity =
                std::make_shared<platform::code_signing::FixedCodeIdentity>();
            if (options_.defaultAdmissionIdentity) {
                // Ties the supplied identity service to the process at the other end of this very
                // connection before the handler's connection is built on it.
                identity = std::make_shared<platform::code_signing::ConnectionBoundCodeIdentity>(
                    options_.defaultAdmissionIdentity, server.peerProcess());
            }
            return TrustedServedBoundedXPCPeerConnection::serve(
                server, identity, [this](const std::shared_ptr<TrustedBoundedXPCPeerConnection>& connection) {
                    TrustedBoundedXPCPeerHandler::AdmissionProvider admission;
                    // When an identity service was given, `admission` stays empty, which leaves
                    // the handler to its default admission.
                    if (!options_.defaultAdmissionIdentity) {
                        admission = [this](const ipc::TrustedCodeRequirementProfile&, TrustedBoundedXPCPeerConnection&,
                                           const XpcDictionary&) {
                            if (denyAdmission) throw ipc::TrustedBoundedXPCFrameError(
                                ipc::TrustedBoundedXPCFrameError::Case::contextMismatch);
                            return ipc::TrustedBoundedXPCAdmission{fixedContext};
                        };
                    }
                    // With `options_.coreBackend` set, the handler does not receive `backend`,
                    // whose log then stays empty. The nonce source is fixed, so runs do not differ
                    // by a random nonce.
                    auto handler = std::make_shared<TrustedBoundedXPCPeerHandler>(
                        connection, profile, kBoundedBuild,
                        options_.coreBackend ? options_.coreBackend
                                             : std::shared_ptr<ipc::TrustedProtectedCoreBackend>(backend),
                        syncBackend, trustPolicy, replayLedger, metrics,
                        registry, admission, log.frameObserver(), log.applicationObserver(),
                        std::make_shared<ipc::TrustedFixedNonceSource>(Bytes(32, 0x5a)));
                    // accept() runs before the lock is taken, so waiters are not blocked by it.
                    // The handler and decision are then stored in one locked step, so a waiter
                    // that sees a decision also sees its handler, even a refused one.
                    const auto decision = handler->accept();
                    std::lock_guard lock(mutex_);
                    handler_ = handler;
                    decision_ = decision;
                    accepted_.notify_all();
                });
        });
    }

    // The handler once the connection was offered to it (bounded real-time
    // wait, for synchronisation only).
    std::shared_ptr<TrustedBoundedXPCPeerHandler> handler() {
        std::unique_lock lock(mutex_);
        // The predicate also covers a decision made before the wait began, which would otherwise
        // miss its notification. After ten seconds without a decision the result is a null
        // pointer, so check it before use.
        accepted_.wait_for(lock, std::chrono::seconds(10), [&] { return decision_.has_value(); });
        return handler_;
    }
    std::optional<TrustedGovernedConnectionAdmission::Decision> decision() {
        (void)handler();
        // Taken only after handler() has returned and released the same mutex; locking earlier
        // would deadlock. The result is empty if the wait timed out.
        std::lock_guard lock(mutex_);
        return decision_;
    }

    // Sends `message` and waits for its reply or the reason none comes.
    platform::xpc::XpcReplyResult send(const XpcDictionary& message) {
        // Shared with the reply callback, so a reply that arrives after the wait below has given
        // up still finds a live promise to fill.
        auto promise = std::make_shared<std::promise<platform::xpc::XpcReplyResult>>();
        auto future = promise->get_future();
        pair_.client->sendWithReply(message,
                                    [promise](platform::xpc::XpcReplyResult result) { promise->set_value(result); });
        // A timeout is recorded as a non-fatal test failure and reported as an interruption, so
        // the caller carries on and call() returns nothing instead of hanging.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply came";
            return platform::xpc::XpcConnectionEvent::interrupted;
        }
        return future.get();
    }

    // A request frame sealed for the fixed context (or `context`).
    static XpcDictionary frame(Op operation, std::uint64_t sequence, const Bytes& payload,
                               std::optional<ipc::TrustedBoundedXPCContext> context = std::nullopt) {
        // Sends nothing, and being static needs no rig. Passing another context gives a
        // well-formed frame whose context differs from the one the fixed admission grants.
        return ipc::TrustedBoundedXPCFrameCodec::makeRequest(operation, sequence, context.value_or(fixedContext),
                                                              payload);
    }

    // Sends a frame and reads its reply frame; nothing when none came.
    std::optional<ReplyFrame> call(const XpcDictionary& message) {
        const auto result = send(message);
        const auto* dictionary = std::get_if<XpcDictionary>(&result);
        // The result holds a connection event instead of a dictionary when no reply came; which
        // event it was is lost here, so use send() to check it.
        if (!dictionary) return std::nullopt;
        ReplyFrame reply;
        reply.dictionary = *dictionary;
        reply.operation = dictionary->uint64("op").value_or(0);
        reply.sequence = dictionary->uint64("seq").value_or(0);
        // An absent status reads as all ones, not 0, because negotiate() takes 0 as success and a
        // reply without a status must not pass for one.
        reply.status = dictionary->uint64("status").value_or(~std::uint64_t{0});
        reply.context = ipc::TrustedBoundedXPCContext(dictionary->uint64("c0").value_or(0),
                                                      dictionary->uint64("c1").value_or(0),
                                                      dictionary->uint64("c2").value_or(0),
                                                      dictionary->uint64("c3").value_or(0));
        // An absent payload leaves the vector empty, so it looks the same as an empty one;
        // `dictionary` still tells them apart.
        if (const auto payload = dictionary->dataBytes("payload")) reply.payload.assign(payload->begin(), payload->end());
        return reply;
    }
    std::optional<ReplyFrame> call(Op operation, std::uint64_t sequence, const Bytes& payload) {
        // Uses the fixed context. For a rig on the default admission, build the frame with the
        // context from thisProcessContext() and use the other overload.
        return call(frame(operation, sequence, payload));
    }

    // Role and build come from the rig's profile, so the request matches the handler. It is
    // returned by value, so a test can spoil one field before encoding it.
    ipc::TrustedXPCNegotiationRequest negotiation() const {
        ipc::TrustedXPCNegotiationRequest request;
        request.protocolVersion = ipc::TrustedXPC::protocolVersion;
        request.role = std::string(ipc::wireText(profile.role));
        request.clientBuild = profile.authenticatedBuildIdentity();
        request.clientNonce = Bytes(32, 0x11);
        return request;
    }

    // Negotiates with frame `sequence`; the session's identifier and binding.
    std::pair<std::string, std::string> negotiate(std::uint64_t sequence = 1) {
        // This takes up one frame sequence number, 1 by default. The frame is sealed for the fixed
        // context, as in call().
        const auto reply = call(Op::negotiate, sequence, ipc::TrustedCanonicalXPCPayloadCodec::encode(negotiation()));
        EXPECT_TRUE(reply && reply->status == 0);
        // EXPECT_TRUE does not stop the test, so this check is what prevents reading a missing
        // reply; the caller then gets two empty strings.
        if (!reply || reply->status != 0) return {};
        const auto control = reply->control();
        // The pair is returned, not stored: assign it to `session`, or authenticated() will go on
        // filling in empty fields.
        return {control.sessionID.value_or(""), control.peerSessionBindingHash.value_or("")};
    }

    // The session fields of a request after `negotiate`.
    template <typename Request>
    Request authenticated(Request request, std::int64_t requestSequence) const {
        request.sessionID = session.first;
        request.peerSessionBindingHash = session.second;
        // The identifier follows the request's sequence, so 7 gives "request-7" and sequence 7.
        // This is separate from the frame's sequence, which the caller passes to call() or
        // frame().
        request.requestID = "request-" + std::to_string(requestSequence);
        request.sequence = requestSequence;
        return request;
    }

    ipc::TrustedCodeRequirementProfile profile;
    // This and the shared objects below are created by their initialisers before the constructor
    // body runs, so they exist by the time the serving lambda passes them to the handler.
    std::shared_ptr<TrustedGovernedConnectionRegistry> registry = std::make_shared<TrustedGovernedConnectionRegistry>();
    std::shared_ptr<RecordingCoreBackend> backend = std::make_shared<RecordingCoreBackend>();
    std::shared_ptr<RecordingSyncBackend> syncBackend = std::make_shared<RecordingSyncBackend>();
    std::shared_ptr<const ipc::TrustedSyncAgentTrustPolicy> trustPolicy =
        std::make_shared<ipc::TrustedDenyAllSyncAgentTrustPolicy>();
    std::shared_ptr<ipc::TrustedSyncAgentReplayLedger> replayLedger =
        std::make_shared<ipc::TrustedSyncAgentReplayLedger>();
    std::shared_ptr<ipc::TrustedBoundedXPCCopyMetrics> metrics = std::make_shared<ipc::TrustedBoundedXPCCopyMetrics>();
    ObserverLog log;
    // Atomic because the test may flip it while the admission lambda reads it on another thread.
    // It has no effect when the rig uses the default admission.
    std::atomic<bool> denyAdmission{false};
    // Session identifier first, binding second, in the order negotiate() returns them; both are
    // empty until the test assigns them.
    std::pair<std::string, std::string> session;
    platform::xpc::XpcConnectionPair& pair() { return pair_; }

private:
    Options options_;
    // Guards `handler_` and `decision_`, which the serving lambda writes and the test thread
    // reads.
    std::mutex mutex_;
    std::condition_variable accepted_;
    std::shared_ptr<TrustedBoundedXPCPeerHandler> handler_;
    std::optional<TrustedGovernedConnectionAdmission::Decision> decision_;
    // Declared last so that it is destroyed first, before the log, the backends and the mutex that
    // the serving lambda reaches through `this`. Keep new members above it.
    platform::xpc::XpcConnectionPair pair_;
};

}  // namespace orvel::trusted_core_service::bounded_xpc_test_support
