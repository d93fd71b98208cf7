#pragma once

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCOperation.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCDecoder.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCEncoder.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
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
    // The same encoding written over `into`, which keeps its capacity (and
    // is left empty when the encoding is refused).
    static void encode(const TrustedXPCDataPlaneReply& reply, const TrustedXPCDataPlaneRequest& request,
                       Bytes& into);
    static TrustedXPCDataPlaneReply decodeDataPlaneReply(ByteView payload, const TrustedXPCDataPlaneRequest& request);

    // Sync-agent requests and reply. The request encoders validate nothing;
    // the reply encoder and decoder apply the reply's shape rules for the
    // operation it answers (TrustedXPCError on failure). A receipt request
    // naming no known operation, or a reply naming another operation than
    // the expected one, is operationDenied; a reply over its operation's
    // limit, with more than 16 entries or more than 524288 sealed bytes is
    // overLimit.
    static Bytes encode(const TrustedSyncRemoteGenerationEvidenceRequest& request);
    static Bytes encode(const TrustedSyncPublicationOutboxRequest& request);
    static Bytes encode(const TrustedSyncReceiptRequest& request);
    static Bytes encode(const TrustedSyncAgentReply& reply, TrustedSyncAgentOperation expectedOperation);
    static TrustedSyncRemoteGenerationEvidenceRequest decodeSyncEvidence(ByteView payload);
    static TrustedSyncPublicationOutboxRequest decodeSyncOutbox(ByteView payload);
    static TrustedSyncReceiptRequest decodeSyncReceipt(ByteView payload);
    static TrustedSyncAgentReply decodeSyncReply(ByteView payload, TrustedSyncAgentOperation expectedOperation);

    // Field maxima of the sync-agent payloads.
    static constexpr std::size_t maximumSyncEvidencePayloadBytes = 65536;
    static constexpr std::size_t maximumSyncReceiptPayloadBytes = 16384;
    static constexpr std::size_t maximumSyncReplyEntries = 16;
    static constexpr std::size_t maximumSyncReplySealedBytes = 524288;
    // The reply limit of the frame operation that carries `operation`.
    static std::size_t maximumSyncReplyBytes(TrustedSyncAgentOperation operation) noexcept;

private:
    static void encodeSyncEnvelope(const TrustedSyncXPCRequestEnvelope& envelope, TrustedCanonicalXPCEncoder& encoder);
    static TrustedSyncXPCRequestEnvelope decodeSyncEnvelope(TrustedCanonicalXPCDecoder& decoder);
    static void encodeSyncSignature(const TrustedSyncEd25519Envelope& envelope, TrustedCanonicalXPCEncoder& encoder);
    static TrustedSyncEd25519Envelope decodeSyncSignature(TrustedCanonicalXPCDecoder& decoder,
                                                          std::size_t maximumPayloadBytes);
    static void encodeSyncOutboxEntry(const TrustedSyncPublicationOutboxEntry& entry,
                                      TrustedCanonicalXPCEncoder& encoder);
    static TrustedSyncPublicationOutboxEntry decodeSyncOutboxEntry(TrustedCanonicalXPCDecoder& decoder);
    static void writeSyncEvidence(const TrustedSyncRemoteGenerationEvidenceRequest& request,
                                  TrustedCanonicalXPCEncoder& encoder);
    static void writeSyncOutbox(const TrustedSyncPublicationOutboxRequest& request,
                                TrustedCanonicalXPCEncoder& encoder);
    static void writeSyncReceipt(const TrustedSyncReceiptRequest& request, TrustedCanonicalXPCEncoder& encoder);
    static void writeSyncReply(const TrustedSyncAgentReply& reply, TrustedCanonicalXPCEncoder& encoder);

    static void writeDataPlaneRequest(const TrustedXPCDataPlaneRequest& request, TrustedCanonicalXPCEncoder& encoder);
    static void writeDataPlaneReply(const TrustedXPCDataPlaneReply& reply, TrustedCanonicalXPCEncoder& encoder);
};

}  // namespace orvel::trusted_ipc
