#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCReply.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCTransportFailure.hpp"

namespace orvel::trusted_ipc_client {

using TrustedXPCReplyResult = std::variant<trusted_ipc::TrustedXPCReply, TrustedXPCTransportFailure>;
using TrustedXPCDataPlaneReplyResult = std::variant<trusted_ipc::TrustedXPCDataPlaneReply, TrustedXPCTransportFailure>;
// Called exactly once per transport operation, on the transport's own thread
// (or on the calling thread before the operation returns when nothing could
// be sent).
using TrustedXPCReplyCompletion = std::function<void(TrustedXPCReplyResult)>;
using TrustedXPCDataPlaneReplyCompletion = std::function<void(TrustedXPCDataPlaneReplyResult)>;

// What the host-control client talks through; shared objects only.
class TrustedHostControlXPCTransport {
public:
    virtual ~TrustedHostControlXPCTransport() = default;
    virtual void negotiate(const trusted_ipc::TrustedXPCNegotiationRequest& request,
                           TrustedXPCReplyCompletion completion) = 0;
    virtual void health(const trusted_ipc::TrustedXPCSessionRequest& request, TrustedXPCReplyCompletion completion) = 0;
    virtual void invalidate() = 0;
};

// What the mount-adapter client talks through; shared objects only.
class TrustedMountAdapterXPCTransport {
public:
    static constexpr const char* dataPlaneUnavailable = "trusted data plane unavailable";

    virtual ~TrustedMountAdapterXPCTransport() = default;
    virtual void negotiate(const trusted_ipc::TrustedXPCNegotiationRequest& request,
                           TrustedXPCReplyCompletion completion) = 0;
    virtual void mount(const trusted_ipc::TrustedXPCMountRequest& request, TrustedXPCReplyCompletion completion) = 0;
    virtual void rebind(const trusted_ipc::TrustedXPCMountRebindRequest& request,
                        TrustedXPCReplyCompletion completion) = 0;
    virtual void acquire(const trusted_ipc::TrustedXPCAcquireRequest& request, TrustedXPCReplyCompletion completion) = 0;
    virtual void renew(const trusted_ipc::TrustedXPCRenewRequest& request, TrustedXPCReplyCompletion completion) = 0;
    virtual void release(const trusted_ipc::TrustedXPCReleaseRequest& request, TrustedXPCReplyCompletion completion) = 0;
    virtual void health(const trusted_ipc::TrustedXPCSessionRequest& request, TrustedXPCReplyCompletion completion) = 0;
    // Transports without a data plane answer at once with
    // "trusted data plane unavailable".
    virtual void dataPlane(const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                           TrustedXPCDataPlaneReplyCompletion completion) {
        (void)request;
        completion(TrustedXPCTransportFailure(dataPlaneUnavailable));
    }
    // The same with the request held shared, so that a transport whose reply
    // may come after the call has returned keeps it without a copy. By
    // default the form above.
    virtual void dataPlaneShared(std::shared_ptr<const trusted_ipc::TrustedXPCDataPlaneRequest> request,
                                 TrustedXPCDataPlaneReplyCompletion completion) {
        dataPlane(*request, std::move(completion));
    }
    virtual void invalidate() = 0;
};

}  // namespace orvel::trusted_ipc_client
