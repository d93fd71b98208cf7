// A decision's own fields refused by name: its identity, projection, inode
// allocations and retirement, the authority receipt it consumes, its
// lifecycle changes, provisional mounts, lease view advances and open pins.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedUnifiedAuthorityStoreDecisionValidation/TrustedUnifiedAuthorityStoreDecisionValidationTesting.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_decision_validation_tests {

// Starts each case from a builder whose decision is meant to be acceptable, applies one mutation
// and compares the outcome with the exact refusal text. A malformed value inside a group is
// reported by its field path, while a broken relation between fields is reported by the group's
// name alone. Since many relations share one text, a mutation that touches several fields must
// leave just one thing wrong, or the row could match for another reason. Two tests run tables
// through the shared row helper, and one builds large batches directly to test their size.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, IdentityProjectionInodesAndRetirementFaultsNameTheirField) {
    using Outcome = TrustedUnifiedProjectionSuccessor::Outcome;
    // A row reads: label, builder, mutation, expected text. The text tells which kind of check
    // refused: contentDigest "x" gives inodeAllocation.contentDigest, a grammar failure of one
    // field, while a mode or time out of range gives plain inodeAllocation. A new row should pick
    // its expected text by the same split.
    expectRows({
        {"empty decisionID", bare, [](Decision& d) { d.decisionID.clear(); }, invalid("decisionID")},
        {"dotted decisionID", bare, [](Decision& d) { d.decisionID = "a..b"; }, invalid("decisionID")},
        {"upper-case view hash", bare, [](Decision& d) { d.expectedViewHash = repeated('D'); },
         invalid("expectedViewHash")},
        {"next view route", bare, [](Decision& d) { d.nextView = {repeated('1'), repeated('2'), "route"}; },
         invalid("nextView.routeHash")},
        {"finalized transaction", bare, [](Decision& d) { d.finalizedProjectionTransactionID = "-tx"; },
         invalid("finalizedProjectionTransactionID")},
        {"projection authoritative generation", receiptConsumption,
         [](Decision& d) { d.projection->authoritativeView.generationID = "g"; },
         invalid("projection.authoritativeView.generationID")},
        {"projection candidate", receiptConsumption, [](Decision& d) { d.projection->candidateDigest = ""; },
         invalid("projection.candidateDigest")},
        {"inode 1", bare, [](Decision& d) { d.inodeAllocation = nodeBinding("item-9", 1); },
         invalid("inodeAllocation")},
        {"handle differs", bare,
         [](Decision& d) {
             // Inode 9 keeps the inode out of question here, unlike the row above, where inode 1
             // is itself the reason for refusal.
             d.inodeAllocation = nodeBinding("item-9", 9);
             // A binding's handle must agree with the item it was built for. "item-8" is well
             // formed, so the mismatch is what gets refused, and the whole binding is named
             // instead of the handle field.
             d.inodeAllocation->handleID = "item-8";
         },
         invalid("inodeAllocation")},
        {"mode above 0777", bare,
         [](Decision& d) {
             d.inodeAllocation = nodeBinding("item-9", 9);
             // Octal 01000 is 512, one above 0777 (511), so it sets the lowest bit outside the
             // nine permission bits.
             d.inodeAllocation->mode = 01000;
         },
         invalid("inodeAllocation")},
        {"modified before created", bare,
         [](Decision& d) {
             d.inodeAllocation = nodeBinding("item-9", 9);
             d.inodeAllocation->createdMilliseconds = 5;
             // Neither time is negative, so only their order is wrong: modified 4 lies before
             // created 5.
             d.inodeAllocation->modifiedMilliseconds = 4;
         },
         invalid("inodeAllocation")},
        {"negative creation", bare,
         [](Decision& d) {
             d.inodeAllocation = nodeBinding("item-9", 9);
             // Zero is the lowest boundary this row leaves open; -1 is refused under the binding's
             // name, like the order of the two times.
             d.inodeAllocation->createdMilliseconds = -1;
         },
         invalid("inodeAllocation")},
        {"content digest", bare,
         [](Decision& d) {
             d.inodeAllocation = nodeBinding("item-9", 9);
             // A digest that is not of the expected form is reported with its own path, unlike the
             // range and relation checks above.
             d.inodeAllocation->contentDigest = "x";
         },
         invalid("inodeAllocation.contentDigest")},
        {"batch digest grammar", batch, [](Decision& d) { d.inodeAllocationBatch->inventoryDigest = "x"; },
         invalid("inodeAllocationBatch.inventoryDigest")},
        {"batch digest mismatch", batch, [](Decision& d) { d.inodeAllocationBatch->inventoryDigest = repeated('0'); },
         invalid("inodeAllocationBatch")},
        {"second node skips an inode, digest matching", batch,
         [](Decision& d) {
             // Bound by reference so that the edits below land in the decision itself; a copy
             // would leave the batch unchanged.
             auto& b = *d.inodeAllocationBatch;
             // Leaves firstInode + 1 unassigned, although a batch must number its nodes without
             // gaps.
             b.nodes[1].inode = b.firstInode + 2;
             // The end of the range moves along with the node, so the node still agrees with
             // lastInode and the gap stays inside the range.
             b.lastInode = b.firstInode + 2;
             // Must come after the node edits. With the old digest the batch would be refused as a
             // digest mismatch, and that gives the same text, so the row would no longer show that
             // the gap is noticed.
             b.inventoryDigest = TrustedUnifiedCanonical::hash(b.nodes);
         },
         invalid("inodeAllocationBatch")},
        {"count differs from the range", batch, [](Decision& d) { d.inodeAllocationBatch->lastInode += 1; },
         invalid("inodeAllocationBatch")},
        {"batch beside a single allocation", batch,
         [](Decision& d) { d.inodeAllocation = nodeBinding("item-9", 9); }, invalid("inodeAllocationBatch")},
        {"batch ends at the largest inode", batch,
         [](Decision& d) {
             auto& b = *d.inodeAllocationBatch;
             // The range becomes max - 1 to max, consecutive and in step with both nodes. It is
             // refused for its end alone: max + 1 wraps to 0 in 64 bits, so no inode value would
             // follow the batch.
             b.firstInode = std::numeric_limits<std::uint64_t>::max() - 1;
             b.lastInode = std::numeric_limits<std::uint64_t>::max();
             // The nodes are moved together with the range, otherwise the refusal could come from
             // nodes that lie outside it.
             b.nodes[0].inode = b.firstInode;
             b.nodes[1].inode = b.lastInode;
             // Hashed last, over the moved inodes, to keep a stale digest from causing the same
             // refusal text.
             b.inventoryDigest = TrustedUnifiedCanonical::hash(b.nodes);
         },
         invalid("inodeAllocationBatch")},
        {"second node's item version", batch,
         [](Decision& d) {
             auto& b = *d.inodeAllocationBatch;
             // "v" breaks the version's form. The expected path carries index 1, which shows that
             // nodes after the first are checked too and that the position is reported.
             b.nodes[1].itemVersion = "v";
             // The digest covers the changed version, so the malformed field is the only fault
             // left in the batch.
             b.inventoryDigest = TrustedUnifiedCanonical::hash(b.nodes);
         },
         invalid("inodeAllocationBatch.nodes[1].itemVersion")},
        {"second node's handle", batch,
         [](Decision& d) {
             auto& b = *d.inodeAllocationBatch;
             // A well-formed handle that belongs to another item: the relation inside one node
             // fails, so the text stops at nodes[1] and names no field.
             b.nodes[1].handleID = "item-12";
             // Rehashed for the same reason as in the row above; otherwise the inventory digest
             // would disagree with the nodes as well.
             b.inventoryDigest = TrustedUnifiedCanonical::hash(b.nodes);
         },
         invalid("inodeAllocationBatch.nodes[1]")},
        {"retirement lease", retirement,
         [](Decision& d) { d.finalizedWriteAssemblyOwnerRetirement->leaseID = ""; },
         invalid("finalizedWriteAssemblyOwnerRetirement.leaseID")},
        {"retirement with a lifecycle", retirement, [](Decision& d) { d.lifecycles = {lifecycle(Kind::close)}; },
         invalid("finalizedWriteAssemblyOwnerRetirement")},
        {"retirement with a next view", retirement, [](Decision& d) { d.nextView = viewOf('d'); },
         invalid("finalizedWriteAssemblyOwnerRetirement")},
        {"projection and its finalization", receiptConsumption,
         [](Decision& d) {
             // The receipt is dropped first so that it cannot be the cause. What remains is a
             // decision that carries a projection and also finalizes one, and the two exclude each
             // other.
             d.authorityReceiptConsumption.reset();
             d.finalizedProjectionTransactionID = "tx-0";
         },
         invalid("projection finalization")},
        {"aborted projection with the receipt", receiptConsumption,
         [](Decision& d) {
             // A receipt may not be consumed by a projection that ends as aborted. The
             // authoritative view is changed together with the outcome, and the refusal expected
             // is that of the receipt, not of the projection.
             d.projection->outcome = Outcome::aborted;
             d.projection->authoritativeView = viewOf('1');
         },
         invalid("authority receipt consumption")},
    });
}

// Tests the size limit from both sides, 1025 nodes refused and 1024 accepted, so moving the limit
// by one in either direction breaks one of the two expectations.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, BatchOfMoreThan1024NodesIsRefused) {
    std::vector<TrustedUnifiedNodeBinding> nodes;
    // Items item-0 to item-1024 get the inodes 10 to 1034: distinct names and consecutive numbers,
    // which leaves the count as the only thing to refuse.
    for (std::uint64_t i = 0; i < 1025; ++i) nodes.push_back(nodeBinding("item-" + std::to_string(i), 10 + i));
    // Built by the same helper as the accepted batch below, so the two decisions differ in the
    // last node alone.
    Decision d = batchOf(nodes);
    EXPECT_EQ(decisionOutcome(d), invalid("inodeAllocationBatch"));
    // Leaves 1024 nodes with the inodes 10 to 1033. The batch is then built anew instead of being
    // edited, because its range and digest must match the shorter list.
    nodes.pop_back();
    EXPECT_EQ(decisionOutcome(batchOf(nodes)), "passes");
}

// Besides single fields, these rows cover rules across a decision's lists. A provisional commit
// needs a matching mount and acquire beside it, while a prepare or abort may have no lifecycle for
// its mount. One lifecycle change, lease advance or pin may not be repeated. For a pin and an
// unpin of one open, the order in the list counts: swapping the two entries is enough for refusal.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, ReceiptLifecycleProvisionalAdvanceAndPinFaults) {
    using PinKind = TrustedUnifiedOpenPinChange::Kind;
    using ChangeKind = TrustedUnifiedProvisionalMountChange::Kind;
    // Makes a builder out of a list of changes. The rows need something they can call for a new
    // decision, not a finished decision that earlier mutations might have altered.
    const auto withLifecycles = [](std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles) {
        // The list is captured by value because the builder runs after withLifecycles has
        // returned; a reference to the parameter would dangle by then.
        return [lifecycles] {
            Decision d = bare();
            d.lifecycles = lifecycles;
            return d;
        };
    };
    // Shared by several rows. That is harmless, since each call copies the captured list into a
    // new decision.
    const auto acquire = withLifecycles({lifecycle(Kind::acquire)});
    const auto advances = [] {
        Decision d = bare();
        // The unmodified advance names no successor lease, as the rows below show by setting only
        // one half of the successor pair and expecting a refusal.
        d.leaseViewAdvances = {advance()};
        return d;
    };
    const auto pin = [] {
        Decision d = bare();
        // A lone pin, which leaves the ordering rule out of play; rows about order or unpins start
        // from pinRebind instead.
        d.openPinChanges = {pinChange(PinKind::pin)};
        return d;
    };
    // In the provisionalCommit rows, lifecycles[0] is the mount and lifecycles[1] the acquire, so
    // erasing the first or popping the last removes exactly one half of the commit. The commit's
    // lease data must agree with the acquire: an expiry of kExpiry - 1, one millisecond early, is
    // already refused.
    expectRows({
        {"receipt identifier", receiptConsumption, [](Decision& d) { d.authorityReceiptConsumption->receiptID = ""; },
         invalid("authorityReceipt.receiptID")},
        {"receipt result digest", receiptConsumption,
         [](Decision& d) { d.authorityReceiptConsumption->resultDigest = "r"; }, invalid("authorityReceipt.resultDigest")},
        {"receipt epoch 0", receiptConsumption, [](Decision& d) { d.authorityReceiptConsumption->authorityEpoch = 0; },
         invalid("authority receipt consumption")},
        {"receipt payload other than its digest", receiptConsumption,
         [](Decision& d) { d.authorityReceiptConsumption->resultPayload = bytesOf("denied"); },
         invalid("authority receipt consumption")},
        {"receipt payload of 4097 bytes", receiptConsumption,
         [](Decision& d) {
             auto& r = *d.authorityReceiptConsumption;
             // The content does not matter here, only the length of 4097 bytes.
             r.resultPayload = Bytes(4097, 7);
             // The digest is taken from the new payload. Left as it was, it would repeat the row
             // above, where payload and digest disagree, and the length would go untested under
             // the same text.
             r.resultDigest = trusted_ipc::TrustedIPCSHA256::hex(ByteView(r.resultPayload));
         },
         invalid("authority receipt consumption")},
        {"receipt not destructive", receiptConsumption,
         [](Decision& d) { d.authorityReceiptConsumption->destructive = false; },
         invalid("authority receipt consumption")},
        {"receipt of a non-destructive operation", receiptConsumption,
         [](Decision& d) { d.authorityReceiptConsumption->operation = "sync.push"; },
         invalid("authority receipt consumption")},
        {"receipt without projection", receiptConsumption,
         [](Decision& d) {
             // The projection and the next view are removed together, so no view change is left
             // without its projection and the orphaned receipt is what gets refused.
             d.projection.reset();
             d.nextView.reset();
         },
         invalid("authority receipt consumption")},
        {"lifecycle mount", acquire, [](Decision& d) { d.lifecycles[0].mountID = "mount 1"; },
         invalid("lifecycles[0].mountID")},
        {"second lifecycle's incarnation", withLifecycles({lifecycle(Kind::close), lifecycle(Kind::acquire)}),
         [](Decision& d) { d.lifecycles[1].mountIncarnationID = "2"; }, invalid("lifecycles[1].mountIncarnationID")},
        {"lifecycle previous binding", withLifecycles({lifecycle(Kind::rebind)}),
         [](Decision& d) { d.lifecycles[0].previousPeerSessionBindingHash = "6"; },
         invalid("lifecycles[0].previousPeerSessionBindingHash")},
        {"lifecycle lease", acquire, [](Decision& d) { d.lifecycles[0].leaseID = "lease/1"; },
         invalid("lifecycles[0].leaseID")},
        {"lease expiry 0", acquire, [](Decision& d) { d.lifecycles[0].leaseExpiresAtMilliseconds = 0; },
         invalid("lifecycles[0].leaseExpiry")},
        {"mount with a lease", withLifecycles({lifecycle(Kind::mount)}),
         [](Decision& d) { d.lifecycles[0].leaseID = "lease-1"; }, invalid("lifecycles[0].shape")},
        {"mount without rebind capability", withLifecycles({lifecycle(Kind::mount)}),
         [](Decision& d) { d.lifecycles[0].rebindCapability.reset(); }, invalid("lifecycles[0].shape")},
        {"rebind with read-only", withLifecycles({lifecycle(Kind::rebind)}),
         [](Decision& d) { d.lifecycles[0].readOnly = true; }, invalid("lifecycles[0].shape")},
        {"acquire without expiry", acquire, [](Decision& d) { d.lifecycles[0].leaseExpiresAtMilliseconds.reset(); },
         invalid("lifecycles[0].shape")},
        {"release with expiry", withLifecycles({lifecycle(Kind::release)}),
         [](Decision& d) { d.lifecycles[0].leaseExpiresAtMilliseconds = kExpiry; }, invalid("lifecycles[0].shape")},
        {"revoke without peer binding", withLifecycles({lifecycle(Kind::revoke)}),
         [](Decision& d) { d.lifecycles[0].peerSessionBindingHash.reset(); }, invalid("lifecycles[0].shape")},
        {"detach with recovery identity", withLifecycles({lifecycle(Kind::detach)}),
         [](Decision& d) { d.lifecycles[0].recoveryIdentityHash = repeated('4'); }, invalid("lifecycles[0].shape")},
        {"same renew twice", withLifecycles({lifecycle(Kind::renew)}),
         [](Decision& d) { d.lifecycles.push_back(d.lifecycles[0]); }, invalid("duplicate lifecycle")},
        {"two closes of one mount", withLifecycles({lifecycle(Kind::close)}),
         [](Decision& d) { d.lifecycles.push_back(lifecycle(Kind::close)); }, invalid("duplicate lifecycle")},
        {"provisional identifier", provisionalCommit,
         [](Decision& d) { d.provisionalMountChanges[0].provisionalID = ""; },
         invalid("provisionalMountChanges[0].provisionalID")},
        {"provisional abort capability", provisionalCommit,
         [](Decision& d) { d.provisionalMountChanges[0].abortCapability = "b"; },
         invalid("provisionalMountChanges[0].abortCapability")},
        {"provisional lease", provisionalCommit, [](Decision& d) { d.provisionalMountChanges[0].leaseID = ""; },
         invalid("provisionalMountChanges[0].leaseID")},
        {"provisional expiry 0", provisionalCommit,
         [](Decision& d) { d.provisionalMountChanges[0].expiresAtMilliseconds = 0; }, invalid("provisional mount change")},
        {"provisional identifier repeated", provisionalCommit,
         [](Decision& d) {
             // An abort carrying the same provisional identifier as the commit: identifiers must
             // be unique across the whole list, whatever the kind of change.
             auto second = provisional(ChangeKind::abort);
             // Another mount keeps the abort clear of the commit's lifecycles. On the same mount
             // it would also break the rule against an abort beside a lifecycle of its mount,
             // which has a different text.
             second.mountID = "mount-2";
             d.provisionalMountChanges.push_back(second);
         },
         invalid("provisional mount change")},
        {"commit without its acquire", provisionalCommit, [](Decision& d) { d.lifecycles.pop_back(); },
         invalid("provisional commit lifecycle")},
        {"commit without its mount", provisionalCommit, [](Decision& d) { d.lifecycles.erase(d.lifecycles.begin()); },
         invalid("provisional commit lifecycle")},
        {"commit whose mount leaves read-only out", provisionalCommit,
         [](Decision& d) { d.lifecycles[0].readOnly.reset(); }, invalid("provisional commit lifecycle")},
        {"commit whose mount is read-only", provisionalCommit, [](Decision& d) { d.lifecycles[0].readOnly = true; },
         invalid("provisional commit lifecycle")},
        {"commit whose mount has another recovery identity", provisionalCommit,
         [](Decision& d) { d.lifecycles[0].recoveryIdentityHash = repeated('9'); },
         invalid("provisional commit lifecycle")},
        {"commit whose acquire expires first", provisionalCommit,
         [](Decision& d) { d.lifecycles[1].leaseExpiresAtMilliseconds = kExpiry - 1; },
         invalid("provisional commit lifecycle")},
        {"commit whose acquire holds another lease", provisionalCommit,
         [](Decision& d) { d.lifecycles[1].leaseID = "lease-2"; }, invalid("provisional commit lifecycle")},
        {"commit whose acquire has another peer", provisionalCommit,
         [](Decision& d) { d.lifecycles[1].peerSessionBindingHash = repeated('0'); },
         invalid("provisional commit lifecycle")},
        {"prepare beside a lifecycle of its mount", provisionalCommit,
         [](Decision& d) { d.provisionalMountChanges[0].kind = ChangeKind::prepare; }, invalid("provisional lifecycle")},
        {"abort beside a lifecycle of its mount", provisionalCommit,
         [](Decision& d) { d.provisionalMountChanges[0].kind = ChangeKind::abort; }, invalid("provisional lifecycle")},
        {"advance lease", advances, [](Decision& d) { d.leaseViewAdvances[0].leaseID = ""; },
         invalid("leaseViewAdvances[0].leaseID")},
        {"advance successor lease", advances, [](Decision& d) { d.leaseViewAdvances[0].successorLeaseID = "-"; },
         invalid("leaseViewAdvances[0].successorLeaseID")},
        {"advance new view", advances, [](Decision& d) { d.leaseViewAdvances[0].newViewHash = "d"; },
         invalid("leaseViewAdvances[0].newViewHash")},
        {"advance to the view it holds", advances,
         [](Decision& d) { d.leaseViewAdvances[0].newViewHash = d.leaseViewAdvances[0].oldViewHash; },
         invalid("duplicate lease view advance")},
        {"successor lease without expiry", advances,
         [](Decision& d) { d.leaseViewAdvances[0].successorLeaseID = "lease-2"; },
         invalid("duplicate lease view advance")},
        {"successor expiry without lease", advances,
         [](Decision& d) { d.leaseViewAdvances[0].successorExpiresAtMilliseconds = kExpiry; },
         invalid("duplicate lease view advance")},
        {"successor is the lease itself", advances,
         [](Decision& d) {
             // A successor must be a different lease; naming the advanced lease again is refused.
             d.leaseViewAdvances[0].successorLeaseID = "lease-1";
             // The expiry is set as well, because a successor without one is refused with the same
             // text and would hide the rule meant here.
             d.leaseViewAdvances[0].successorExpiresAtMilliseconds = kExpiry;
         },
         invalid("duplicate lease view advance")},
        {"successor expiry 0", advances,
         [](Decision& d) {
             d.leaseViewAdvances[0].successorLeaseID = "lease-2";
             // Zero counts as a present but invalid expiry, not as a missing one. The lease beside
             // it is new and well formed, so the zero is the only fault.
             d.leaseViewAdvances[0].successorExpiresAtMilliseconds = 0;
         },
         invalid("duplicate lease view advance")},
        {"same lease advanced twice", advances, [](Decision& d) { d.leaseViewAdvances.push_back(advance()); },
         invalid("duplicate lease view advance")},
        {"pin open identifier", pin, [](Decision& d) { d.openPinChanges[0].openID = ""; },
         invalid("openPinChanges[0].openID")},
        {"pin view", pin, [](Decision& d) { d.openPinChanges[0].viewHash = "v"; }, invalid("openPinChanges[0].viewHash")},
        {"pin node version", pin, [](Decision& d) { d.openPinChanges[0].itemVersion = "6"; },
         invalid("openPinChanges[0].node.itemVersion")},
        {"pin node inode 1", pin, [](Decision& d) { d.openPinChanges[0].inode = 1; },
         invalid("openPinChanges[0].node")},
        {"pin node mode", pin, [](Decision& d) { d.openPinChanges[0].nodeMode = 01777; },
         invalid("openPinChanges[0].node")},
        {"two pins of one open", pin, [](Decision& d) { d.openPinChanges.push_back(pinChange(PinKind::pin)); },
         invalid("duplicate open pin")},
        {"two unpins of one open", pinRebind,
         [](Decision& d) { d.openPinChanges.push_back(pinChange(PinKind::unpin)); }, invalid("duplicate open pin")},
        {"pin at 0, unpin at 1", pinRebind, [](Decision& d) { std::swap(d.openPinChanges[0], d.openPinChanges[1]); },
         invalid("open pin rebind order")},
    });
}

}  // namespace trusted_unified_authority_store_decision_validation_tests
}  // namespace orvel::trusted_core_service
