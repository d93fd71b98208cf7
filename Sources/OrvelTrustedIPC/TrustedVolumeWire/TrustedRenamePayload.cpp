/*
 * Names the one operation a rename payload travels under and checks its texts: identifiers first,
 * then the optional replaced node, then both names.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRenamePayload.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePayloadValidation.hpp"

namespace orvel::trusted_ipc {

using Validation = TrustedVolumePayloadValidation;

std::span<const TrustedXPCDataPlaneOperation> TrustedRenamePayload::operations() {
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::rename};
    return ops;
}

void TrustedRenamePayload::validateSemantics(const TrustedXPCDataPlaneRequest&) const {
    Validation::identifier(handleID, "payload.handleID");
    Validation::identifier(sourceParentHandleID, "payload.sourceParentHandleID");
    Validation::identifier(destinationParentHandleID, "payload.destinationParentHandleID");
    if (replacedHandleID) {
        Validation::identifier(*replacedHandleID, "payload.replacedHandleID");
        // A node can't replace itself, so equal texts fail here even when both are well-formed
        // identifiers. An absent replacedHandleID skips both checks.
        if (*replacedHandleID == handleID) Validation::fail("payload.replacedHandleID");
    }
    Validation::name(sourceName, "payload.sourceName");
    Validation::name(destinationName, "payload.destinationName");
}

}  // namespace orvel::trusted_ipc
