/*
 * Binds the header's awaitOne template to the control and data-plane reply types, so both waits
 * share the same deadline and failure handling.
 */
#include "OrvelTrustedIPCClient/TrustedXPCReplyWait.hpp"

namespace orvel::trusted_ipc_client {

trusted_ipc::TrustedXPCReply TrustedXPCReplyWait::awaitReply(
    double timeoutSeconds, platform::system::Scheduler& scheduler,
    const std::function<void(TrustedXPCReplyCompletion)>& body) {
    // For example, 7200 seconds arms 3600, while 0 or NaN arms a zero delay.
    return awaitOne<trusted_ipc::TrustedXPCReply>(timeoutSeconds, scheduler, body);
}

trusted_ipc::TrustedXPCDataPlaneReply TrustedXPCReplyWait::awaitDataPlaneReply(
    double timeoutSeconds, platform::system::Scheduler& scheduler,
    const std::function<void(TrustedXPCDataPlaneReplyCompletion)>& body) {
    return awaitOne<trusted_ipc::TrustedXPCDataPlaneReply>(timeoutSeconds, scheduler, body);
}

}  // namespace orvel::trusted_ipc_client
