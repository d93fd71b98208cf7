#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

void TrustedXPCReplayAcknowledgementPayload::validate() const {
    validateIdentifier(operation, "replayAck.operation");
    validateIdentifier(stableID, "replayAck.stableID");
    TrustedXPCWireValidation::hash(digest, "replayAck.digest");
    const bool chunked = operation == "handle.read" || operation == "overlay.write";
    if (operation == "replay.acknowledge" || chunkIndex < 0 || (chunkIndex != 0 && !chunked)) {
        throw TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::invalidArgument, "replay-ack");
    }
}

}  // namespace orvel::trusted_ipc
