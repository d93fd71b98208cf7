#pragma once

#include <functional>
#include <variant>

#include "OrvelTrustedIPCClient/TrustedXPCReplyWait.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCTransportFailure.hpp"
#include "Platform/System/Scheduler.hpp"

namespace orvel::sync_model {

// Waits for the one reply of a sync-agent exchange that `body` starts with
// the completion it is given, for at most `timeoutSeconds` on `scheduler`.
// The deadline is armed before `body` runs, so a completion called before
// `body` returns still finds it to cancel. Exactly one of reply and deadline
// ends the wait; the other is dropped. Throws
// TrustedXPCClientError::transport(reason) for a failure and
// transport("request deadline exceeded") for the deadline; what `body`
// throws passes through. `Reply` is TrustedXPCReply or TrustedSyncAgentReply.
template <typename Reply>
Reply awaitTrustedSyncReply(
    double timeoutSeconds, platform::system::Scheduler& scheduler,
    const std::function<void(std::function<void(std::variant<Reply, trusted_ipc_client::TrustedXPCTransportFailure>)>)>&
        body) {
    return trusted_ipc_client::TrustedXPCReplyWait::awaitOne<Reply>(timeoutSeconds, scheduler, body);
}

}  // namespace orvel::sync_model
