#pragma once

#include <functional>

#include "OrvelTrustedIPCClient/TrustedXPCTransports.hpp"
#include "Platform/System/Scheduler.hpp"

namespace orvel::trusted_ipc_client {

// Turns one callback-style transport call into one blocking call with a
// deadline. The deadline is armed on `scheduler` before `body` hands the
// request to the transport; whichever of reply and deadline comes first
// decides, the other is dropped. A failure is thrown as
// TrustedXPCClientError::transport(reason), the deadline as
// transport("request deadline exceeded"). A late reply has no effect.
struct TrustedXPCReplyWait {
    static constexpr const char* deadlineExceeded = "request deadline exceeded";

    static trusted_ipc::TrustedXPCReply awaitReply(double timeoutSeconds, platform::system::Scheduler& scheduler,
                                                   const std::function<void(TrustedXPCReplyCompletion)>& body);
    static trusted_ipc::TrustedXPCDataPlaneReply awaitDataPlaneReply(
        double timeoutSeconds, platform::system::Scheduler& scheduler,
        const std::function<void(TrustedXPCDataPlaneReplyCompletion)>& body);
};

}  // namespace orvel::trusted_ipc_client
