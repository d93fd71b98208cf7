/*
 * Checks a replay acknowledgement and converts it to and from its keyed JSON form. Conversion and
 * checking are separate steps, so a decoded payload has to be passed through validate() before its
 * values are relied on.
 */
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

void TrustedXPCReplayAcknowledgementPayload::validate() const {
    validateIdentifier(operation, "replayAck.operation");
    validateIdentifier(stableID, "replayAck.stableID");
    TrustedXPCWireValidation::hash(digest, "replayAck.digest");
    const bool chunked = operation == "handle.read" || operation == "overlay.write";
    // An acknowledgement cannot name itself as the acknowledged operation. A nonzero index needs
    // one of the two chunked operations: "handle.read" with chunk 3 passes, while other operations
    // must carry 0.
    if (operation == "replay.acknowledge" || chunkIndex < 0 || (chunkIndex != 0 && !chunked)) {
        throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument, "replay-ack");
    }
}

platform::json::Json TrustedXPCReplayAcknowledgementPayload::toJson() const {
    return platform::json::Json{
        {"operation", operation}, {"stableID", stableID}, {"chunkIndex", chunkIndex}, {"digest", digest}};
}

TrustedXPCReplayAcknowledgementPayload TrustedXPCReplayAcknowledgementPayload::fromJson(
    const platform::json::JsonView& view) {
    // Members are read in field order, so the first bad one is the one reported.
    std::string operationText = view.string("operation");
    std::string stable = view.string("stableID");
    const std::int64_t chunk = view.int64("chunkIndex");
    return TrustedXPCReplayAcknowledgementPayload{std::move(operationText), std::move(stable), chunk,
                                                  view.string("digest")};
}

}  // namespace orvel::trusted_ipc
