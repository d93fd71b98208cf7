/*
 * Lists synchronize as the payload's one operation, in a static array so that the returned span
 * stays valid.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedSynchronizePayload.hpp"

#include <array>

namespace orvel::trusted_ipc {

std::span<const TrustedXPCDataPlaneOperation> TrustedSynchronizePayload::operations() {
    static constexpr std::array ops{TrustedXPCDataPlaneOperation::synchronize};
    return ops;
}

}  // namespace orvel::trusted_ipc
