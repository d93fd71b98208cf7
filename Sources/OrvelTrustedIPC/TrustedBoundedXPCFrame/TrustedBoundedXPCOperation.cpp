/*
 * Translates between wire codes, frame operations and the operations of the data plane and the
 * sync agent, and gives the byte limits for each frame operation. The data plane mapping is
 * arithmetic around a base of 64, while the sync agent mapping is a switch that folds several
 * operations into one. Listing and parsing spell out the same three code ranges separately, so a
 * new code has to be added to both.
 */
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCOperation.hpp"

namespace orvel::trusted_ipc {

namespace {
using Op = TrustedBoundedXPCOperation;
constexpr std::uint64_t dataPlaneBase = 64;
}  // namespace

const std::array<Op, trustedBoundedXPCOperationCount>& allTrustedBoundedXPCOperations() {
    // Built once, on the first call, even when threads race for it. The ranges hold 7, 22 and 5
    // codes and fill the 34 slots exactly; a longer range without a larger count would write past
    // the array.
    static const auto all = [] {
        std::array<Op, trustedBoundedXPCOperationCount> ops{};
        std::size_t i = 0;
        for (std::uint64_t code = 1; code <= 7; ++code) ops[i++] = static_cast<Op>(code);
        for (std::uint64_t code = 64; code <= 85; ++code) ops[i++] = static_cast<Op>(code);
        for (std::uint64_t code = 128; code <= 132; ++code) ops[i++] = static_cast<Op>(code);
        return ops;
    }();
    return all;
}

// Codes in the gaps, such as 0, 8, 63, 86 and 133, give nullopt, so the cast only produces values
// that have an enumerator.
std::optional<Op> parseTrustedBoundedXPCOperation(std::uint64_t code) noexcept {
    if ((code >= 1 && code <= 7) || (code >= 64 && code <= 85) || (code >= 128 && code <= 132)) {
        return static_cast<Op>(code);
    }
    return std::nullopt;
}

std::uint64_t maximumRequestBytes(Op operation) noexcept {
    switch (operation) {
        case Op::negotiate: return 512;
        case Op::mount:
        case Op::rebind: return 4096;
        case Op::acquire:
        case Op::renew:
        case Op::release: return 2048;
        case Op::health: return 1024;
        case Op::cartridgeCommit:
        case Op::cartridgeAbort:
        case Op::viewClose:
        case Op::viewRevoke:
        case Op::handleClose:
        case Op::overlaySynchronize: return 7168;
        case Op::handleRead:
        case Op::overlayWrite: return 10240;
        case Op::syncSubmitEvidence: return 139264;
        case Op::syncFetchOutbox: return 4096;
        case Op::syncAcknowledgeUpload:
        case Op::syncAcknowledgeReplay: return 24576;
        case Op::syncControl: return 98304;
        // Takes the data plane operations not named above, such as cartridgeCheck and viewLookup.
        // A new enumerator also lands here without a compiler error.
        default: return 12288;
    }
}

std::uint64_t maximumReplyBytes(Op operation) noexcept {
    switch (operation) {
        case Op::syncFetchOutbox: return 589824;
        case Op::syncControl: return 73728;
        default: return 12288;
    }
}

std::optional<TrustedXPCDataPlaneOperation> dataPlaneOperation(Op operation) noexcept {
    const std::uint64_t code = rawValue(operation);
    // The lower bound is tested first, so the unsigned subtraction below cannot wrap: viewLookup,
    // code 72, becomes 8, while health, code 7, gives nullopt.
    if (code < dataPlaneBase || code >= dataPlaneBase + trustedXPCDataPlaneOperationCount) return std::nullopt;
    return static_cast<TrustedXPCDataPlaneOperation>(code - dataPlaneBase);
}

Op frameOperation(TrustedXPCDataPlaneOperation operation) noexcept {
    return static_cast<Op>(dataPlaneBase + indexOf(operation));
}

Op frameOperation(TrustedSyncAgentOperation operation) noexcept {
    switch (operation) {
        case TrustedSyncAgentOperation::submitRemoteGenerationEvidence: return Op::syncSubmitEvidence;
        case TrustedSyncAgentOperation::fetchPublicationOutbox: return Op::syncFetchOutbox;
        case TrustedSyncAgentOperation::acknowledgeUpload: return Op::syncAcknowledgeUpload;
        // These three share one frame operation, so the frame code alone does not tell which of
        // them was meant.
        case TrustedSyncAgentOperation::integrityAttest:
        case TrustedSyncAgentOperation::historyQuery:
        case TrustedSyncAgentOperation::restore: return Op::syncControl;
        case TrustedSyncAgentOperation::semanticReplayAcknowledgement: return Op::syncAcknowledgeReplay;
    }
    return Op::syncControl;
}

}  // namespace orvel::trusted_ipc
