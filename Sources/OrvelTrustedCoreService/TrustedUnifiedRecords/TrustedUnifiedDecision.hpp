/*
 * Gathers the changes of one authority operation in a plain aggregate that can be compared and
 * listed field by field for coding. Changes that occur at most once are optionals, those that may
 * repeat are vectors, and an absent or empty one means the decision does not carry that change.
 * `make` fills the members by position and `unifiedFields` pairs each with its key, so a new
 * member has to be added to the struct, to `make` and to the field list together.
 */
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedAuthorityReceiptConsumption.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedInodeAllocationBatch.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseViewAdvance.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedNodeBinding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedOpenPinChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProjectionSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProvisionalMountChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayAcknowledgement.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayKey.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayResult.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayRetention.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedWriteAssemblyOwnerSet.hpp"

namespace orvel::trusted_core_service {

// The unit of change of the unified authority: everything one authority
// operation changes at once. Which combinations of fields a decision may
// carry is the store's decision check; what applying one does is the
// recovered-state machine's. Its digest, kept per `decisionID` once applied,
// is the digest of its canonical JSON.
struct TrustedUnifiedDecision {
    // Identifies the decision in the applied-decision record, which stores the digest and journal
    // sequence beside it. Two decisions with the same identifier but different contents therefore
    // differ in digest.
    std::string decisionID;
    std::string expectedViewHash;
    // Absent is distinct from a view whose own fields are all defaults.
    std::optional<TrustedUnifiedPublishedView> nextView;
    std::optional<TrustedUnifiedProjectionSuccessor> projection;
    std::optional<std::string> finalizedProjectionTransactionID;
    // One binding, where `inodeAllocationBatch` holds a consecutive run. Both can be set as far as
    // this type is concerned.
    std::optional<TrustedUnifiedNodeBinding> inodeAllocation;
    // Assigning a batch here runs none of the checks of
    // `TrustedUnifiedInodeAllocationBatch::exact`; they apply only to batches built through it.
    std::optional<TrustedUnifiedInodeAllocationBatch> inodeAllocationBatch;
    std::optional<trusted_core::TrustedProjectionWriteAssemblyOwner> finalizedWriteAssemblyOwnerRetirement;
    // Unlike the other three lists, this one has no single-valued counterpart in `make` and is
    // taken over as given.
    std::vector<TrustedUnifiedLeaseViewAdvance> leaseViewAdvances;
    // Order is part of the value: the same successors in another sequence make an unequal
    // decision.
    std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles;
    // Without a key, the receipt for the decision carries no replay result.
    std::optional<TrustedUnifiedReplayKey> replayKey;
    // The request identifier of the replay record's cursor; the key's
    // `stableID` when absent.
    std::optional<std::string> replayCursorRequestID;
    // Has the same type as `replayCursorRequestID` just before it, so positional initialisation
    // cannot tell the two apart.
    std::optional<std::string> replayDigest;
    std::optional<TrustedUnifiedReplayResult> replayResult;
    // Not optional, so each decision has a retention. The default serves code that fills the
    // struct directly; `make` has no default arguments and its callers must name one.
    TrustedUnifiedReplayRetention replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
    std::optional<TrustedUnifiedReplayAcknowledgement> replayAcknowledgement;
    // When built by `make` from a single `openPinChange`, holds exactly that one element.
    std::vector<TrustedUnifiedOpenPinChange> openPinChanges;
    std::vector<TrustedUnifiedProvisionalMountChange> provisionalMountChanges;
    // At most one external receipt can be consumed per decision, and the result handed back for it
    // travels inside this record.
    std::optional<TrustedUnifiedAuthorityReceiptConsumption> authorityReceiptConsumption;

    // The decision of the given fields, except that a present `lifecycle`,
    // `openPinChange` or `provisionalMountChange` replaces its array by the
    // one-element array of it (the array argument is then dropped).
    static TrustedUnifiedDecision make(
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
        std::optional<TrustedUnifiedOpenPinChange> openPinChange,
        std::vector<TrustedUnifiedOpenPinChange> openPinChanges,
        std::optional<TrustedUnifiedProvisionalMountChange> provisionalMountChange,
        std::vector<TrustedUnifiedProvisionalMountChange> provisionalMountChanges,
        std::optional<TrustedUnifiedAuthorityReceiptConsumption> authorityReceiptConsumption);

    // Pairs each key with a pointer to its member, in declaration order. There is no entry for the
    // single-valued arguments of `make`, since they have already become list elements by then.
    static constexpr auto unifiedFields() {
        using D = TrustedUnifiedDecision;
        // The keys are part of the stored form: renaming one changes the canonical JSON and with
        // it the digest of an otherwise equal decision.
        return std::tuple{
            unifiedField("decisionID", &D::decisionID),
            unifiedField("expectedViewHash", &D::expectedViewHash),
            unifiedField("nextView", &D::nextView),
            unifiedField("projection", &D::projection),
            unifiedField("finalizedProjectionTransactionID", &D::finalizedProjectionTransactionID),
            unifiedField("inodeAllocation", &D::inodeAllocation),
            unifiedField("inodeAllocationBatch", &D::inodeAllocationBatch),
            unifiedField("finalizedWriteAssemblyOwnerRetirement", &D::finalizedWriteAssemblyOwnerRetirement),
            unifiedField("leaseViewAdvances", &D::leaseViewAdvances),
            unifiedField("lifecycles", &D::lifecycles),
            unifiedField("replayKey", &D::replayKey),
            unifiedField("replayCursorRequestID", &D::replayCursorRequestID),
            unifiedField("replayDigest", &D::replayDigest),
            unifiedField("replayResult", &D::replayResult),
            unifiedField("replayRetention", &D::replayRetention),
            unifiedField("replayAcknowledgement", &D::replayAcknowledgement),
            unifiedField("openPinChanges", &D::openPinChanges),
            unifiedField("provisionalMountChanges", &D::provisionalMountChanges),
            unifiedField("authorityReceiptConsumption", &D::authorityReceiptConsumption),
        };
    }
    // Compares every member, including any left out of `unifiedFields`, and needs an equality
    // operator on each member type.
    friend bool operator==(const TrustedUnifiedDecision&, const TrustedUnifiedDecision&) = default;
};

}  // namespace orvel::trusted_core_service
