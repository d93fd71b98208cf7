/*
 * Assembles a decision from loose arguments in two steps: the single-valued forms of three lists
 * are folded into those lists, then everything is moved into the record. Nothing is checked here,
 * so a decision that the store would refuse can still be built.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"

namespace orvel::trusted_core_service {

TrustedUnifiedDecision TrustedUnifiedDecision::make(
    std::string decisionID, std::string expectedViewHash, std::optional<TrustedUnifiedPublishedView> nextView,
    std::optional<TrustedUnifiedProjectionSuccessor> projection,
    std::optional<std::string> finalizedProjectionTransactionID,
    std::optional<TrustedUnifiedNodeBinding> inodeAllocation,
    std::optional<TrustedUnifiedInodeAllocationBatch> inodeAllocationBatch,
    std::optional<trusted_core::TrustedProjectionWriteAssemblyOwner> finalizedWriteAssemblyOwnerRetirement,
    std::vector<TrustedUnifiedLeaseViewAdvance> leaseViewAdvances,
    std::optional<TrustedUnifiedLifecycleSuccessor> lifecycle,
    std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles, std::optional<TrustedUnifiedReplayKey> replayKey,
    std::optional<std::string> replayCursorRequestID, std::optional<std::string> replayDigest,
    std::optional<TrustedUnifiedReplayResult> replayResult, TrustedUnifiedReplayRetention replayRetention,
    std::optional<TrustedUnifiedReplayAcknowledgement> replayAcknowledgement,
    std::optional<TrustedUnifiedOpenPinChange> openPinChange, std::vector<TrustedUnifiedOpenPinChange> openPinChanges,
    std::optional<TrustedUnifiedProvisionalMountChange> provisionalMountChange,
    std::vector<TrustedUnifiedProvisionalMountChange> provisionalMountChanges,
    std::optional<TrustedUnifiedAuthorityReceiptConsumption> authorityReceiptConsumption) {
    // A present single value wins over its list. With `lifecycle` holding A and `lifecycles`
    // holding B and C, the result is just A; with `lifecycle` absent, B and C stay. The folding
    // must come before the return below, which moves from the lists and never looks at the single
    // values.
    if (lifecycle) lifecycles = {std::move(*lifecycle)};
    if (openPinChange) openPinChanges = {std::move(*openPinChange)};
    if (provisionalMountChange) provisionalMountChanges = {std::move(*provisionalMountChange)};
    // The initialiser is positional, so its order must match the member declarations. A swap of
    // neighbours of the same type, such as `decisionID` and `expectedViewHash` or
    // `replayCursorRequestID` and `replayDigest`, would still compile and put each value in the
    // wrong field.
    return TrustedUnifiedDecision{std::move(decisionID),
                                  std::move(expectedViewHash),
                                  std::move(nextView),
                                  std::move(projection),
                                  std::move(finalizedProjectionTransactionID),
                                  std::move(inodeAllocation),
                                  std::move(inodeAllocationBatch),
                                  std::move(finalizedWriteAssemblyOwnerRetirement),
                                  std::move(leaseViewAdvances),
                                  std::move(lifecycles),
                                  std::move(replayKey),
                                  std::move(replayCursorRequestID),
                                  std::move(replayDigest),
                                  std::move(replayResult),
                                  replayRetention,
                                  std::move(replayAcknowledgement),
                                  std::move(openPinChanges),
                                  std::move(provisionalMountChanges),
                                  std::move(authorityReceiptConsumption)};
}

}  // namespace orvel::trusted_core_service
