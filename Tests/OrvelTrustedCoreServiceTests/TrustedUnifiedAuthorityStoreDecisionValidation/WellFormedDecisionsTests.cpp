// Decisions the store accepts: a well-formed one of every shape, each bound
// itself, and a decision made with the convenience arguments that replace
// its lists.

#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedUnifiedAuthorityStoreDecisionValidation/TrustedUnifiedAuthorityStoreDecisionValidationTesting.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_decision_validation_tests {

// A builder instead of a stored decision, so that each row constructs its own when the loop
// reaches it and the name can label a failure.
struct Accepted {
    const char* name;
    std::function<Decision()> build;
};

// Guards the validator against refusing too much. Rows named after a bound sit exactly on it, and
// rows in the refusal tests go one step beyond, such as 1024 message bytes here against 1025
// there.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, WellFormedDecisionsOfEveryShapePass) {
    const std::vector<Accepted> rows = {
        {"bare", bare},
        {"mount reply", [] { return keyedLifecycle(Kind::mount); }},
        {"rebind reply", [] { return keyedLifecycle(Kind::rebind); }},
        {"acquire reply", [] { return keyedLifecycle(Kind::acquire); }},
        {"renew reply", [] { return keyedLifecycle(Kind::renew); }},
        {"release reply", [] { return keyedLifecycle(Kind::release); }},
        {"unkeyed detach, close and revoke",
         [] {
             // These three kinds are accepted only without a stored reply, so the decision has no
             // replay key. They share mount-1 and still pass, as they are of different kinds.
             Decision d = bare();
             d.lifecycles = {lifecycle(Kind::detach), lifecycle(Kind::close), lifecycle(Kind::revoke)};
             return d;
         }},
        {"read reply", keyedRead},
        {"failed read", [] {
             // A failed read carries a code and no payload; the coordinate is required of a
             // successful read only.
             Decision d = keyed("handle.read", Retention::recomputableRead);
             d.replayResult->ok = false;
             d.replayResult->code = "not-found";
             return d;
         }},
        {"chunk 3 of a write", [] { return keyed("overlay.write", Retention::retainedUntilAcknowledged, 3); }},
        {"chunk 3 of a read", [] {
             // Reads and writes may use a chunk index above 0, and other operations may not.
             Decision d = keyedRead();
             d.replayKey->chunkIndex = 3;
             return d;
         }},
        {"explicit cursor", [] {
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry);
             // lookup-7 does not have the form of a request identifier, so it cannot serve as the
             // cursor. The explicit cursor on the next line makes the decision pass.
             d.replayKey->stableID = "lookup-7";
             d.replayCursorRequestID = kRequestID;
             return d;
         }},
        {"sync reply", [] { return keyed("sync.push", Retention::retainedUntilAcknowledged); }},
        {"cartridge preparation reply", keyedPreparation},
        {"provisional commit", provisionalCommit},
        {"provisional prepare", [] {
             Decision d = bare();
             d.provisionalMountChanges = {provisional(TrustedUnifiedProvisionalMountChange::Kind::prepare)};
             return d;
         }},
        {"inode allocation", [] {
             Decision d = bare();
             // Inode 2 is the lowest accepted, as inode 1 is refused.
             d.inodeAllocation = nodeBinding("item-9", 2);
             d.inodeAllocation->contentDigest = repeated('5');
             return d;
         }},
        {"inode batch", batch},
        {"write-assembly retirement", retirement},
        {"finalized projection", [] {
             Decision d = bare();
             // The identifier passes by itself, with no projection beside it.
             d.finalizedProjectionTransactionID = "tx-1";
             return d;
         }},
        {"acknowledgement", acknowledgement},
        {"receipt consumption", receiptConsumption},
        {"destructive control receipt", [] {
             Decision d = receiptConsumption();
             // Besides sync.restore, a destructive-control operation may consume a receipt, while
             // sync.push may not.
             d.authorityReceiptConsumption->operation = "sync.destructive-control.reset";
             return d;
         }},
        {"lease view advances", [] {
             Decision d = bare();
             auto successor = advance("lease-2");
             // The second advance also moves to a new lease. Successor and expiry go together, and
             // lease-3 has to differ from the lease-2 it replaces.
             successor.successorLeaseID = "lease-3";
             successor.successorExpiresAtMilliseconds = kExpiry;
             d.leaseViewAdvances = {advance(), successor};
             return d;
         }},
        {"unpin before pin", pinRebind},
        // The bounds themselves pass.
        {"message of 1024 bytes", [] {
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry);
             d.replayResult->message = repeated('m', 1024);
             return d;
         }},
        {"payload of 4096 bytes", [] {
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry);
             // 4096 is the limit for a lookup's payload; the content is not interpreted for this
             // operation.
             d.replayResult->payload = Bytes(4096, 1);
             return d;
         }},
        {"provisional expiry 1", [] {
             Decision d = keyedPreparation();
             d.replayResult->provisionalExpiresAtMilliseconds = 1;
             return d;
         }},
        {"lease expiry 1", [] {
             Decision d = bare();
             d.lifecycles = {lifecycle(Kind::renew)};
             // Expiries must be positive, and the value is not compared with a clock here, so 1
             // passes.
             d.lifecycles[0].leaseExpiresAtMilliseconds = 1;
             return d;
         }},
        {"node of mode 0777 at inode 2, modified when created", [] {
             Decision d = bare();
             d.inodeAllocation = nodeBinding("item-9", 2);
             d.inodeAllocation->mode = 0777;
             // Equal times pass, since only a modification earlier than the creation is refused,
             // and 0 is the lowest creation time accepted.
             d.inodeAllocation->createdMilliseconds = 0;
             d.inodeAllocation->modifiedMilliseconds = 0;
             return d;
         }},
        {"batch of one node at inode 2", [] { return batchOf({nodeBinding("item-2", 2)}); }},
        // Without a projection a retirement may finalize one too.
        {"retirement beside a finalized projection", [] {
             Decision d = retirement();
             // A retirement is refused beside a lifecycle or a next view, but a finalized
             // transaction may go with it.
             d.finalizedProjectionTransactionID = "tx-1";
             return d;
         }},
    };
    // EXPECT lets the loop go on, so one run reports each shape that is refused.
    for (const auto& row : rows) EXPECT_EQ(decisionOutcome(row.build()), "passes") << row.name;
}

TEST(TrustedUnifiedAuthorityStoreDecisionValidation, ConvenienceArgumentsReplaceTheirLists) {
    // The single value is a close and the list holds revokes, so the result shows which of the two
    // was used.
    const auto first = lifecycle(Kind::close);
    auto second = lifecycle(Kind::revoke);
    const auto pin = pinChange(TrustedUnifiedOpenPinChange::Kind::pin);
    const auto prepare = provisional(TrustedUnifiedProvisionalMountChange::Kind::prepare);
    // Hands over the same lists in both modes and adds the single values only when asked. make()
    // only assembles here: the repeated entries are not refused, as validation is a separate call.
    const auto build = [&](bool single) {
        return Decision::make("decision-1", repeated('d'), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, {}, single ? std::optional(first) : std::nullopt,
                              {second, second}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              Retention::retainedUntilExpiry, std::nullopt, single ? std::optional(pin) : std::nullopt,
                              {pin, pin}, single ? std::optional(prepare) : std::nullopt, {prepare, prepare},
                              std::nullopt);
    };
    const Decision single = build(true);
    // One element, and the close, shows that the single value replaced the list of two and was not
    // added to it.
    EXPECT_EQ(single.lifecycles, std::vector{first});
    EXPECT_EQ(single.openPinChanges, std::vector{pin});
    EXPECT_EQ(single.provisionalMountChanges, std::vector{prepare});
    const Decision lists = build(false);
    // Without single values the lists arrive whole, with both entries kept.
    EXPECT_EQ(lists.lifecycles, (std::vector{second, second}));
    EXPECT_EQ(lists.openPinChanges.size(), 2U);
    EXPECT_EQ(lists.provisionalMountChanges.size(), 2U);
}

}  // namespace trusted_unified_authority_store_decision_validation_tests
}  // namespace orvel::trusted_core_service
