#pragma once

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCOperation.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCEncoder.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCReply.hpp"

namespace orvel::trusted_ipc {

// One encoder and one decoder per message: a fixed sequence of typed fields
// with no names, tags or padding. Every decoder reads with each field's
// maximum, refuses leftover bytes, and re-encodes what it built: any byte
// difference is TrustedBoundedXPCFrameError(nonCanonicalPayload).
class TrustedCanonicalXPCPayloadCodec {
public:
    static constexpr std::size_t maximumControlReplyBytes = 12288;
    static constexpr std::size_t maximumDataPlaneReplyBytes = 12288;

    // Control requests and reply.
    static Bytes encode(const TrustedXPCNegotiationRequest& request);
    static Bytes encode(const TrustedXPCSessionRequest& request);
    static Bytes encode(const TrustedXPCMountRequest& request);
    static Bytes encode(const TrustedXPCMountRebindRequest& request);
    static Bytes encode(const TrustedXPCAcquireRequest& request);
    static Bytes encode(const TrustedXPCRenewRequest& request);
    static Bytes encode(const TrustedXPCReleaseRequest& request);
    static Bytes encode(const TrustedXPCReply& reply);

    static TrustedXPCNegotiationRequest decodeNegotiation(ByteView payload);
    static TrustedXPCSessionRequest decodeSession(ByteView payload);
    static TrustedXPCMountRequest decodeMount(ByteView payload);
    static TrustedXPCMountRebindRequest decodeRebind(ByteView payload);
    static TrustedXPCAcquireRequest decodeAcquire(ByteView payload);
    static TrustedXPCRenewRequest decodeRenew(ByteView payload);
    static TrustedXPCReleaseRequest decodeRelease(ByteView payload);
    static TrustedXPCReply decodeReply(ByteView payload);

    // Data-plane request and reply.
    static Bytes encode(const TrustedXPCDataPlaneRequest& request);
    static TrustedXPCDataPlaneRequest decodeDataPlaneRequest(ByteView payload,
                                                             TrustedBoundedXPCOperation frameOperation);
    static Bytes encode(const TrustedXPCDataPlaneReply& reply, const TrustedXPCDataPlaneRequest& request);
    static TrustedXPCDataPlaneReply decodeDataPlaneReply(ByteView payload, const TrustedXPCDataPlaneRequest& request);

private:
    static void writeDataPlaneRequest(const TrustedXPCDataPlaneRequest& request, TrustedCanonicalXPCEncoder& encoder);
    static void writeDataPlaneReply(const TrustedXPCDataPlaneReply& reply, TrustedCanonicalXPCEncoder& encoder);
};

}  // namespace orvel::trusted_ipc
