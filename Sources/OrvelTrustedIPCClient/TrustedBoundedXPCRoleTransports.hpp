/*
 * Fits the two role-specific transport interfaces onto the general wire client, so that callers
 * deal in typed requests and replies while framing, frame numbers and the connection stay in one
 * place. A call goes from the typed method to the wire client and on to the connection, and its
 * outcome comes back through the completion, normally on the connection's receive thread. Each
 * class holds its wire client by shared pointer and declares no lock or sequence of its own, since
 * the wire client keeps both.
 */
#pragma once

#include <memory>
#include <string>

#include "OrvelTrustedIPCClient/TrustedBoundedXPCWireClient.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCTransports.hpp"

namespace orvel::trusted_ipc_client {

// The mount-adapter role's messages on a wire client: each operation encodes
// its request canonically, sends it with its frame operation and decodes the
// reply. No timeout, no retry, no judgement of the reply's contents.
class TrustedBoundedXPCMountAdapterTransport final : public TrustedMountAdapterXPCTransport {
public:
    // A request that cannot be encoded and a reply that cannot be decoded have separate texts,
    // each split again into control and data plane, so the text tells which half of which exchange
    // failed.
    static constexpr const char* cannotEncodeControl = "cannot encode bounded control request";
    static constexpr const char* cannotEncodeDataPlane = "cannot encode bounded data-plane request";
    static constexpr const char* nonCanonicalControl = "non-canonical control reply";
    static constexpr const char* nonCanonicalDataPlane = "non-canonical data-plane reply";

    TrustedBoundedXPCMountAdapterTransport(const std::string& expectedServiceBuild,
                                           const TrustedXPCClientEnvironment& environment);
    // Shares the wire client with the caller. Its connection is cancelled by an explicit
    // invalidate or by the wire client's destructor, so a pointer kept elsewhere keeps the
    // connection open after this transport is gone.
    explicit TrustedBoundedXPCMountAdapterTransport(std::shared_ptr<TrustedBoundedXPCWireClient> transport);

    void negotiate(const trusted_ipc::TrustedXPCNegotiationRequest& request, TrustedXPCReplyCompletion completion) override;
    void mount(const trusted_ipc::TrustedXPCMountRequest& request, TrustedXPCReplyCompletion completion) override;
    void rebind(const trusted_ipc::TrustedXPCMountRebindRequest& request, TrustedXPCReplyCompletion completion) override;
    void acquire(const trusted_ipc::TrustedXPCAcquireRequest& request, TrustedXPCReplyCompletion completion) override;
    void renew(const trusted_ipc::TrustedXPCRenewRequest& request, TrustedXPCReplyCompletion completion) override;
    void release(const trusted_ipc::TrustedXPCReleaseRequest& request, TrustedXPCReplyCompletion completion) override;
    void health(const trusted_ipc::TrustedXPCSessionRequest& request, TrustedXPCReplyCompletion completion) override;
    void dataPlane(const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                   TrustedXPCDataPlaneReplyCompletion completion) override;
    // The reply is decoded where the reply frame holds it, for the request it
    // answers, which the completion keeps.
    void dataPlaneShared(std::shared_ptr<const trusted_ipc::TrustedXPCDataPlaneRequest> request,
                         TrustedXPCDataPlaneReplyCompletion completion) override;
    // Cancelling is final for a wire client, so carrying on afterwards takes a new wire client and
    // a new transport around it.
    void invalidate() override;

    // Returns a reference to the member, valid only while this transport lives; copy the pointer
    // to hold the wire client longer.
    const std::shared_ptr<TrustedBoundedXPCWireClient>& transport() const noexcept { return transport_; }

private:
    std::shared_ptr<TrustedBoundedXPCWireClient> transport_;
};

// The host-control role's messages on a wire client.
class TrustedBoundedXPCHostControlTransport final : public TrustedHostControlXPCTransport {
public:
    TrustedBoundedXPCHostControlTransport(const std::string& expectedServiceBuild,
                                          const TrustedXPCClientEnvironment& environment);
    explicit TrustedBoundedXPCHostControlTransport(std::shared_ptr<TrustedBoundedXPCWireClient> transport);

    // This role has only the session messages: mount, acquire and data-plane requests have no
    // counterpart here.
    void negotiate(const trusted_ipc::TrustedXPCNegotiationRequest& request, TrustedXPCReplyCompletion completion) override;
    void health(const trusted_ipc::TrustedXPCSessionRequest& request, TrustedXPCReplyCompletion completion) override;
    void invalidate() override;

    const std::shared_ptr<TrustedBoundedXPCWireClient>& transport() const noexcept { return transport_; }

private:
    std::shared_ptr<TrustedBoundedXPCWireClient> transport_;
};

}  // namespace orvel::trusted_ipc_client
