#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedBoundedXPCPeerConnection.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedConnectionRegistry.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCCopyMetrics.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCOperation.hpp"
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentXPCHandler.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionAuthorizer.hpp"

namespace orvel::trusted_core_service {

// Serves one peer connection of a listener: admits the connection through
// the governed connection registry, checks every message against the peer's
// code identity, parses it as a bounded request frame under the connection's
// sequence, lets through only the operations of the listener's role, decodes
// the canonical payload, authorizes it against the negotiated session and
// calls the core backend (control and data-plane roles) or the sync-agent
// handler (sync-agent role).
//
// Every frame that passes admission is answered:
//   status 0  the operation's reply (which may itself be a failure reply),
//             with the admitted context;
//   status 1  "frame-refused" with the frame error's wire text, context zero;
//   status 2  "authority-refused", with the request's context words as sent.
// A message from a peer that fails admission is not answered: the session is
// revoked and the connection cancelled. The observers hear the finer reason
// of every refusal; the peer never does.
//
// Events of one connection arrive one at a time, so the expected sequence
// needs no lock; the authorizer, the registry and the metrics guard their
// own state.
class TrustedBoundedXPCPeerHandler final : public std::enable_shared_from_this<TrustedBoundedXPCPeerHandler> {
public:
    static constexpr std::uint64_t statusSuccess = 0;
    static constexpr std::uint64_t statusFrameRefused = 1;
    static constexpr std::uint64_t statusApplicationRefused = 2;
    static constexpr std::string_view frameRefusedCode = "frame-refused";
    static constexpr std::string_view authorityRefusedCode = "authority-refused";
    static constexpr std::string_view peerRequirementRefused = "peer-requirement-refused";

    using AdmissionProvider = std::function<trusted_ipc::TrustedBoundedXPCAdmission(
        const trusted_ipc::TrustedCodeRequirementProfile& profile, TrustedBoundedXPCPeerConnection& connection,
        const platform::xpc::XpcDictionary& message)>;
    using FrameRefusalObserver = std::function<void(const trusted_ipc::TrustedBoundedXPCFrameError&)>;
    using ApplicationRefusalObserver = std::function<void(std::string_view)>;

    // The default admission: the message's sender must satisfy the profile
    // with the product team, its signing identifier and code hash unchanged
    // for the connection (TrustedAuthenticatedXPCPeerIdentity), judged by the
    // connection's own code identity service, which is bound to the pinned
    // peer and keeps its executable's hash for as long as the peer's pid
    // start time and the executable's device, inode and status-change time
    // stay the same.
    static trusted_ipc::TrustedBoundedXPCAdmission defaultAdmission(
        const trusted_ipc::TrustedCodeRequirementProfile& profile, TrustedBoundedXPCPeerConnection& connection,
        const platform::xpc::XpcDictionary& message);

    // Empty observers and an empty admission provider mean the defaults; an
    // empty nonce source the system one.
    TrustedBoundedXPCPeerHandler(std::shared_ptr<TrustedBoundedXPCPeerConnection> connection,
                                 trusted_ipc::TrustedCodeRequirementProfile profile, std::string serviceBuild,
                                 std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
                                 std::shared_ptr<trusted_ipc::TrustedSyncAgentBackend> syncAgentBackend,
                                 std::shared_ptr<const trusted_ipc::TrustedSyncAgentTrustPolicy> syncAgentTrustPolicy,
                                 std::shared_ptr<trusted_ipc::TrustedSyncAgentReplayLedger> syncAgentReplayLedger,
                                 std::shared_ptr<trusted_ipc::TrustedBoundedXPCCopyMetrics> metrics,
                                 std::shared_ptr<TrustedGovernedConnectionRegistry> connectionRegistry,
                                 AdmissionProvider admissionProvider = {},
                                 FrameRefusalObserver frameRefusalObserver = {},
                                 ApplicationRefusalObserver applicationRefusalObserver = {},
                                 std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource = nullptr);
    TrustedBoundedXPCPeerHandler(const TrustedBoundedXPCPeerHandler&) = delete;
    TrustedBoundedXPCPeerHandler& operator=(const TrustedBoundedXPCPeerHandler&) = delete;

    // Registers the authorizer; when registered, installs `receive` as the
    // connection's event handler and activates the connection, otherwise
    // revokes the authorizer and cancels the connection.
    TrustedGovernedConnectionAdmission::Decision accept();

    // One event of the connection (see the class comment).
    void receive(const TrustedBoundedXPCPeerEvent& event);

    // Ends the session: unregisters the authorizer, then revokes the sync
    // handler (sync-agent role) or the session, telling the backend of a
    // session that was live. A second run calls nothing on the backend.
    void revoke();

    const trusted_ipc::TrustedCodeRequirementProfile& profile() const noexcept { return profile_; }
    const std::shared_ptr<trusted_ipc::TrustedXPCSessionAuthorizer>& authorizer() const noexcept {
        return authorizer_;
    }
    std::uint64_t expectedFrameSequence() const noexcept { return expectedFrameSequence_; }
    const trusted_ipc::Bytes& replyPayloadBufferForTesting() const noexcept { return replyPayload_; }
    // Tests start a connection near the end of its sequence space.
    void setExpectedFrameSequenceForTesting(std::uint64_t sequence) noexcept { expectedFrameSequence_ = sequence; }

    // The data-plane failure a session error becomes.
    static trusted_ipc::TrustedXPCDataPlaneFailure dataPlaneFailure(const trusted_ipc::TrustedXPCError& error);

private:
    // The reply payload, a view of `replyPayload_`.
    platform::crypto::ByteView dispatch(const trusted_ipc::TrustedBoundedXPCFrameView& frame);
    platform::crypto::ByteView kept(const trusted_ipc::Bytes& payload);
    void requireRoleAllows(trusted_ipc::TrustedBoundedXPCOperation operation) const;
    void sendRefusal(const platform::xpc::XpcDictionary& replyingTo, trusted_ipc::TrustedBoundedXPCOperation operation,
                     const trusted_ipc::TrustedBoundedXPCFrameError& error);
    void sendApplicationRefusal(const platform::xpc::XpcDictionary& replyingTo,
                                trusted_ipc::TrustedBoundedXPCOperation operation);

    const std::shared_ptr<TrustedBoundedXPCPeerConnection> connection_;
    const trusted_ipc::TrustedCodeRequirementProfile profile_;
    const std::string serviceBuild_;
    const std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend_;
    const std::shared_ptr<trusted_ipc::TrustedBoundedXPCCopyMetrics> metrics_;
    const std::shared_ptr<trusted_ipc::TrustedXPCSessionAuthorizer> authorizer_;
    const std::shared_ptr<TrustedGovernedConnectionRegistry> connectionRegistry_;
    trusted_ipc::TrustedSyncAgentXPCHandler syncHandler_;
    const AdmissionProvider admissionProvider_;
    const FrameRefusalObserver frameRefusalObserver_;
    const ApplicationRefusalObserver applicationRefusalObserver_;
    std::uint64_t expectedFrameSequence_ = 1;
    // The payload of the reply being sent, kept for the connection's next
    // replies; a data-plane reply is encoded straight into it.
    trusted_ipc::Bytes replyPayload_;
};

}  // namespace orvel::trusted_core_service
