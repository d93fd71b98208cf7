/*
 * Checks what the authority store accepts and refuses, comparing the text of the outcome with an
 * expected string. Builders assemble well-formed decisions on top of bare(), and the refusal
 * tables change one of them and name the error that must follow. Further tests call single checks
 * directly, for replay keys, retention, lifecycle bindings, enrollments and field hashes, or run
 * the store's checks over a recovered state. Fixed values such as mount-1, lease-1 and kExpiry tie
 * the builders together. Where a change breaks more than one rule, the expected text also fixes
 * the order of the checks.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseReplayPayload.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRebindReplayPayload.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedAuthorityStoreTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedStateTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_decision_validation_tests {

using Store = TrustedUnifiedAuthorityStore;
using Access = TrustedUnifiedAuthorityStoreTestAccess;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;
using Retention = TrustedUnifiedReplayRetention;
using Decision = TrustedUnifiedDecision;
using unified_record_test_support::boundEnrollment;
using unified_record_test_support::nodeBinding;
using unified_record_test_support::referenceEnrollment;
using unified_record_test_support::repeated;
using test_support::TemporaryRoots;

// Serves both as a key's stable identifier and as an explicit cursor, so it must have the strict
// request form. The receipt digest in keyedLifecycle() is computed over it and has to change with
// it.
const std::string kRequestID = "request-1700000000000-" + repeated('a');
// Positive, as expiries must be, and used for leases and provisional changes alike, so that an
// acquire matches the commit it belongs to. A row that takes 1 off the acquire's expiry is
// refused.
constexpr std::int64_t kExpiry = 1700000060000;

// "passes", the store error as rendered, or "wire invalid <field>".
std::string outcome(const std::function<void()>& run) {
    // Turns an exception into a value, so tables can hold the expected result as a string. The
    // "wire " prefix keeps errors of the identifier checks apart from those of the store itself.
    try {
        run();
    } catch (const TrustedUnifiedAuthorityError& error) {
        return error.rendered();
    } catch (const trusted_ipc::TrustedXPCError& error) {
        return "wire " + error.failureMessage();
    }
    return "passes";
}

std::string decisionOutcome(const Decision& decision) {
    // The decision is passed by const reference, so the same object can be changed and checked
    // again, as expectRows() does.
    return outcome([&] { Store::validateDecision(decision); });
}

// Gives the rendered form with its quotes; invalid("replay tuple") is invalidDecision("replay
// tuple"). A difference in the inner text alone fails a row, so the reason is tested along with
// the refusal.
std::string invalid(const std::string& text) { return "invalidDecision(\"" + text + "\")"; }

Bytes bytesOf(const std::string& text) { return platform::crypto::toBytes(text); }

// c picks the first hash and the rest stays equal. An aborted projection, for example, gets
// viewOf('1') as its authoritative view, and the receipt moves to viewOf('d').
TrustedUnifiedPublishedView viewOf(char c) { return {repeated(c), repeated('e'), repeated('f')}; }

// The smallest decision: an identifier, the view it expects, nothing else.
Decision bare() {
    // Fields not set here keep their defaults, and the "bare" row shows that those defaults pass.
    // A builder therefore has to set only the group it is about.
    Decision decision;
    decision.decisionID = "decision-1";
    decision.expectedViewHash = repeated('d');
    return decision;
}

// A well-formed lifecycle change of `kind` on mount-1 (lease-1 for lease changes).
TrustedUnifiedLifecycleSuccessor lifecycle(Kind kind) {
    TrustedUnifiedLifecycleSuccessor l;
    l.kind = kind;
    l.mountID = "mount-1";
    l.mountIncarnationID = repeated('2');
    // A peer binding is needed even by detach, close and revoke, which add nothing else; a revoke
    // without it is refused.
    l.peerSessionBindingHash = repeated('3');
    switch (kind) {
        case Kind::mount:
            // A mount needs all three of these. Read-only is set explicitly to false, because a
            // commit whose mount leaves it out is refused just like one that sets it to true.
            l.recoveryIdentityHash = repeated('4');
            l.rebindCapability = repeated('5');
            l.readOnly = false;
            break;
        // A rebind holds both bindings, '6' as the previous one and '3' as the active one. Its
        // receipt digest covers both.
        case Kind::rebind: l.previousPeerSessionBindingHash = repeated('6'); break;
        case Kind::acquire:
        case Kind::renew:
            // Acquire and renew need the lease with its expiry, while a release takes the lease
            // alone and is refused with an expiry.
            l.leaseID = "lease-1";
            l.leaseExpiresAtMilliseconds = kExpiry;
            break;
        case Kind::release: l.leaseID = "lease-1"; break;
        case Kind::detach:
        case Kind::close:
        case Kind::revoke: break;
    }
    return l;
}

Bytes leasePayload(std::string viewHash, std::int64_t expiry = kExpiry, std::string leaseID = "lease-1") {
    // Encodes through the canonical writer, so the result equals what the check expects byte for
    // byte. The defaults are those of lifecycle(), and a caller that passes kExpiry + 1 or lease-2
    // gets a reply that no longer fits the change.
    return bytesOf(TrustedUnifiedCanonical::data(TrustedUnifiedLeaseReplayPayload{leaseID, viewHash, expiry}));
}

// A decision making one lifecycle change of `kind` with its stored reply.
Decision keyedLifecycle(Kind kind) {
    Decision d = bare();
    d.lifecycles = {lifecycle(kind)};
    const auto& l = d.lifecycles.front();
    const std::string name(TrustedUnifiedEnumText<Kind>::text(kind));
    // The operation in the key becomes "lifecycle." and the name, as in lifecycle.acquire. The
    // recovery identity comes from the enrollment and not from the lifecycle.
    d.replayKey = Store::lifecycleReplayKey(name, kRequestID, boundEnrollment());
    d.replayDigest = repeated('8');
    TrustedUnifiedReplayResult r;
    r.ok = true;
    // The check compares this message with the operation, so both are derived from the same name.
    r.message = name + "-committed";
    switch (kind) {
        case Kind::mount:
            // Copied from the change and not written out again, so the reply still matches if
            // lifecycle() gets other values.
            r.mountID = l.mountID;
            r.mountIncarnationID = l.mountIncarnationID;
            r.rebindCapability = l.rebindCapability;
            r.activePeerSessionBindingHash = l.peerSessionBindingHash;
            break;
        case Kind::rebind:
            // hashFields(["rebind-receipt-v2", request, mount, incarnation, previous, active]).
            r.payload = bytesOf(TrustedUnifiedCanonical::data(TrustedUnifiedRebindReplayPayload{
                repeated('6'), repeated('3'), "7482ceb79ca7a35828dd255a1473740fbcdede25b82c45fd358036b7df42739e"}));
            break;
        // The reply must name the view this decision expects, 'd'. A reply for view '1' is refused
        // as "acquire replay view".
        case Kind::acquire: r.payload = leasePayload(d.expectedViewHash); break;
        // '9' differs from the expected 'd' on purpose: it shows that a renew reply is not bound
        // to the decision's view as an acquire reply is.
        case Kind::renew: r.payload = leasePayload(repeated('9')); break;
        // A release reply has no payload and is refused with one. For the other three kinds no
        // stored reply is supported, so a decision built for them is a refusal case.
        case Kind::release:
        case Kind::detach:
        case Kind::close:
        case Kind::revoke: break;
    }
    d.replayResult = r;
    // The one retention that lifecycle operations accept.
    d.replayRetention = Retention::retainedUntilAcknowledged;
    return d;
}

TrustedUnifiedReadReplayCoordinate coordinate() {
    // In order: view, generation, logical identifier, handle, inode, offset, length and result
    // digest. The two identifiers must be equal, and a read of 16 bytes at offset 0 ends well
    // below the limits.
    return TrustedUnifiedReadReplayCoordinate{repeated('1'), repeated('e'), "item-1", "item-1", 100, 0, 16, repeated('f')};
}

Bytes coordinateBytes(const TrustedUnifiedReadReplayCoordinate& c) {
    return bytesOf(TrustedUnifiedCanonical::data(c));
}

// A keyed data-plane decision for `operation` whose reply is a plain success.
Decision keyed(std::string operation, Retention retention, std::int64_t chunkIndex = 0) {
    // Adds the three parts of a stored reply at once. An operation that is not chunked has to keep
    // index 0, which is the default.
    Decision d = bare();
    d.replayKey = TrustedUnifiedReplayKey{repeated('7'), std::move(operation), kRequestID, chunkIndex};
    d.replayDigest = repeated('8');
    TrustedUnifiedReplayResult r;
    r.ok = true;
    r.message = "ok";
    d.replayResult = r;
    // Not derived from the operation, so a test can also pair an operation with a retention that
    // it does not allow.
    d.replayRetention = retention;
    return d;
}

Decision keyedRead() {
    Decision d = keyed("handle.read", Retention::recomputableRead);
    // Replaces the empty payload of the plain success, as a successful read without a coordinate
    // is refused.
    d.replayResult->payload = coordinateBytes(coordinate());
    return d;
}

// A cartridge preparation's reply carrying the whole provisional group.
Decision keyedPreparation() {
    Decision d = keyed("cartridge.prepare", Retention::retainedUntilExpiry);
    // A reference into the optional, so the group is written to the decision. The six fields below
    // are complete only together: without the abort capability the reply is refused.
    auto& r = *d.replayResult;
    r.provisionalID = "provisional-1";
    r.provisionalMountID = "mount-1";
    r.provisionalMountIncarnationID = repeated('2');
    r.provisionalCommitCapability = repeated('a');
    r.provisionalAbortCapability = repeated('b');
    r.provisionalExpiresAtMilliseconds = kExpiry;
    return d;
}

TrustedUnifiedProvisionalMountChange provisional(TrustedUnifiedProvisionalMountChange::Kind kind) {
    // Positional, so the order has to follow the struct: recovery identity '4', peer '3', commit
    // capability 'a', abort capability 'b'. Swapping two hashes would still compile, but '4' and
    // '3' must equal the values of the mount.
    return TrustedUnifiedProvisionalMountChange{kind,         "provisional-1", "mount-1",  repeated('2'),
                                                repeated('4'), repeated('3'),   repeated('a'), repeated('b'),
                                                "lease-1",     kExpiry,         false};
}

// A provisional commit with the mount and the acquire it turns into.
Decision provisionalCommit() {
    Decision d = bare();
    // The mount supplies recovery identity, peer and read-only flag, and the acquire supplies
    // lease, expiry and peer. The commit below is checked against both, so neither can be left
    // out.
    d.lifecycles = {lifecycle(Kind::mount), lifecycle(Kind::acquire)};
    d.provisionalMountChanges = {provisional(TrustedUnifiedProvisionalMountChange::Kind::commit)};
    return d;
}

Decision batchOf(std::vector<TrustedUnifiedNodeBinding> nodes) {
    Decision d = bare();
    // nodes was taken by value and is moved on, so a caller's own list survives and can be
    // shortened and used again.
    d.inodeAllocationBatch = TrustedUnifiedInodeAllocationBatch::exact(std::move(nodes));
    return d;
}

// Two neighbouring inodes, 10 and 11. Rows that change the second node rely on there being exactly
// these two and on firstInode being 10.
Decision batch() { return batchOf({nodeBinding("item-10", 10), nodeBinding("item-11", 11)}); }

TrustedUnifiedLeaseViewAdvance advance(std::string leaseID = "lease-1") {
    // Moves lease-1 from view '1' to view 'd' and keeps the lease. A caller that wants a new lease
    // has to fill both successor fields.
    return TrustedUnifiedLeaseViewAdvance{"mount-1", std::move(leaseID), std::nullopt, std::nullopt, repeated('1'),
                                          repeated('d')};
}

TrustedUnifiedOpenPinChange pinChange(TrustedUnifiedOpenPinChange::Kind kind, std::string openID = "open-1") {
    TrustedUnifiedOpenPinChange change;
    change.kind = kind;
    change.openID = std::move(openID);
    change.mountID = "mount-1";
    change.leaseID = "lease-1";
    change.viewHash = repeated('d');
    change.logicalID = "item-1";
    // Inode, mode and times stay inside the rules for nodes: at least 2, at most 0777, and created
    // no later than modified. The pin check applies these to the node that a change describes.
    change.inode = 100;
    change.handleID = "item-1";
    change.nodeMode = 0644;
    change.itemVersion = repeated('6');
    change.createdMilliseconds = 1;
    change.modifiedMilliseconds = 2;
    return change;
}

Decision pinRebind() {
    Decision d = bare();
    // Unpinning and pinning the same open in one decision is a rebind. Reversing the two gives
    // "open pin rebind order".
    d.openPinChanges = {pinChange(TrustedUnifiedOpenPinChange::Kind::unpin),
                        pinChange(TrustedUnifiedOpenPinChange::Kind::pin)};
    return d;
}

Decision receiptConsumption() {
    Decision d = bare();
    // A receipt is accepted only beside a projection that is not aborted, so the builder needs the
    // whole projection although the receipt is its subject.
    d.projection = TrustedUnifiedProjectionSuccessor::make("tx-1", repeated('a'), repeated('1'), viewOf('1'),
                                                           viewOf('d'), std::nullopt,
                                                           TrustedUnifiedProjectionSuccessor::Outcome::committed);
    d.nextView = viewOf('d');
    const Bytes payload = bytesOf("granted");
    // Epoch 3 is positive, sync.restore counts as a destructive operation, the digest is that of
    // the payload and the last flag says destructive. Each of these has a row that breaks it.
    d.authorityReceiptConsumption = TrustedUnifiedAuthorityReceiptConsumption{
        "receipt-1", "repo-1", "sync.restore", 3, repeated('b'), payload,
        trusted_ipc::TrustedIPCSHA256::hex(ByteView(payload)), true};
    return d;
}

Decision acknowledgement() {
    Decision d = bare();
    d.replayAcknowledgement =
        TrustedUnifiedReplayAcknowledgement{TrustedUnifiedReplayKey{repeated('7'), "overlay.write", kRequestID, 2},
                                            repeated('8')};
    return d;
}

Decision retirement() {
    Decision d = bare();
    // Mount and lease together name the owner. Both are checked as identifiers, so an empty lease
    // is refused with its own field path.
    d.finalizedWriteAssemblyOwnerRetirement = trusted_core::TrustedProjectionWriteAssemblyOwner{"mount-1", "lease-1"};
    return d;
}

struct Accepted {
    // Printed when a row fails, as the rows are otherwise only lambdas.
    const char* name;
    std::function<Decision()> build;
};

// The counterpart of the refusal tables: a check that became too strict would show up here first.
// Several rows sit on a limit, where one step further is refused in another test.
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
             Decision d = bare();
             // Three changes to one mount are not duplicates, because their kinds differ. Two
             // closes of the mount would be.
             d.lifecycles = {lifecycle(Kind::detach), lifecycle(Kind::close), lifecycle(Kind::revoke)};
             return d;
         }},
        {"read reply", keyedRead},
        {"failed read", [] {
             Decision d = keyed("handle.read", Retention::recomputableRead);
             d.replayResult->ok = false;
             // The code is mandatory once ok is false, and the payload stays empty because an
             // error reply to a read may not carry one.
             d.replayResult->code = "not-found";
             return d;
         }},
        {"chunk 3 of a write", [] { return keyed("overlay.write", Retention::retainedUntilAcknowledged, 3); }},
        {"chunk 3 of a read", [] {
             Decision d = keyedRead();
             // Index 3 is valid since handle.read is a chunked operation. The same index on
             // overlay.create is refused.
             d.replayKey->chunkIndex = 3;
             return d;
         }},
        {"explicit cursor", [] {
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry);
             // Without the explicit cursor the stable identifier takes its place, and lookup-7
             // would then give invalidReplayCursor.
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
             d.inodeAllocation = nodeBinding("item-9", 2);
             // The content digest is optional, but when present it has to be a well-formed hash,
             // as '5' repeated is.
             d.inodeAllocation->contentDigest = repeated('5');
             return d;
         }},
        {"inode batch", batch},
        {"write-assembly retirement", retirement},
        {"finalized projection", [] {
             Decision d = bare();
             d.finalizedProjectionTransactionID = "tx-1";
             return d;
         }},
        {"acknowledgement", acknowledgement},
        {"receipt consumption", receiptConsumption},
        {"destructive control receipt", [] {
             Decision d = receiptConsumption();
             d.authorityReceiptConsumption->operation = "sync.destructive-control.reset";
             return d;
         }},
        {"lease view advances", [] {
             Decision d = bare();
             auto successor = advance("lease-2");
             successor.successorLeaseID = "lease-3";
             successor.successorExpiresAtMilliseconds = kExpiry;
             // Two different leases, as one lease advanced twice counts as a duplicate. The second
             // entry also shows that a successor with its expiry is accepted.
             d.leaseViewAdvances = {advance(), successor};
             return d;
         }},
        {"unpin before pin", pinRebind},
        // The bounds themselves pass.
        {"message of 1024 bytes", [] {
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry);
             // One byte more is refused as "replay result".
             d.replayResult->message = repeated('m', 1024);
             return d;
         }},
        {"payload of 4096 bytes", [] {
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry);
             // The content does not matter for a lookup, so plain bytes of value 1 reach the size
             // limit without needing a valid encoding.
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
             // The lowest valid expiry, since 0 is refused. The check has no notion of the current
             // time here.
             d.lifecycles[0].leaseExpiresAtMilliseconds = 1;
             return d;
         }},
        {"node of mode 0777 at inode 2, modified when created", [] {
             Decision d = bare();
             d.inodeAllocation = nodeBinding("item-9", 2);
             // Highest mode and lowest inode in one row, with both times at 0, so four bounds of
             // the node check are met at once.
             d.inodeAllocation->mode = 0777;
             d.inodeAllocation->createdMilliseconds = 0;
             d.inodeAllocation->modifiedMilliseconds = 0;
             return d;
         }},
        {"batch of one node at inode 2", [] { return batchOf({nodeBinding("item-2", 2)}); }},
        // Without a projection a retirement may finalize one too.
        {"retirement beside a finalized projection", [] {
             Decision d = retirement();
             d.finalizedProjectionTransactionID = "tx-1";
             return d;
         }},
    };
    for (const auto& row : rows) EXPECT_EQ(decisionOutcome(row.build()), "passes") << row.name;
}

struct Refused {
    const char* name;
    std::function<Decision()> build;
    // Gets the decision after it has passed once. Rows with several assignments often repair other
    // fields, such as a digest, so that the rule under test is the one that fails.
    std::function<void(Decision&)> mutate;
    std::string expected;
};

void expectRows(const std::vector<Refused>& rows) {
    for (const auto& row : rows) {
        // A new decision for each row, so one row's mutation cannot reach the next.
        Decision decision = row.build();
        // Without this, a row whose base is already refused could agree with its expected text for
        // the wrong reason. ASSERT ends only this function, so the calling test goes on after a
        // failure here.
        ASSERT_EQ(decisionOutcome(decision), "passes") << row.name << ": the unmutated decision";
        row.mutate(decision);
        EXPECT_EQ(decisionOutcome(decision), row.expected) << row.name;
    }
}

// Expected texts come in two forms: a field path when a value breaks its grammar, as in
// inodeAllocation.contentDigest, and the name of the group when fields disagree or leave their
// range, as in inodeAllocation.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, IdentityProjectionInodesAndRetirementFaultsNameTheirField) {
    using Outcome = TrustedUnifiedProjectionSuccessor::Outcome;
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
             d.inodeAllocation = nodeBinding("item-9", 9);
             // The node was built for item-9, so handle item-8 contradicts it. Both are valid
             // identifiers, and for that reason the whole allocation is named and not the handle.
             d.inodeAllocation->handleID = "item-8";
         },
         invalid("inodeAllocation")},
        {"mode above 0777", bare,
         [](Decision& d) {
             d.inodeAllocation = nodeBinding("item-9", 9);
             // Octal 01000 is the first value above 0777.
             d.inodeAllocation->mode = 01000;
         },
         invalid("inodeAllocation")},
        {"modified before created", bare,
         [](Decision& d) {
             d.inodeAllocation = nodeBinding("item-9", 9);
             // 4 is before 5. Equal times are accepted, so the rule is "not earlier" and not
             // "later".
             d.inodeAllocation->createdMilliseconds = 5;
             d.inodeAllocation->modifiedMilliseconds = 4;
         },
         invalid("inodeAllocation")},
        {"negative creation", bare,
         [](Decision& d) {
             d.inodeAllocation = nodeBinding("item-9", 9);
             // 0 is still accepted as a creation time, so -1 is the nearest value outside the
             // range.
             d.inodeAllocation->createdMilliseconds = -1;
         },
         invalid("inodeAllocation")},
        {"content digest", bare,
         [](Decision& d) {
             d.inodeAllocation = nodeBinding("item-9", 9);
             // Placed on an otherwise good node, so the error can name the digest itself.
             d.inodeAllocation->contentDigest = "x";
         },
         invalid("inodeAllocation.contentDigest")},
        {"batch digest grammar", batch, [](Decision& d) { d.inodeAllocationBatch->inventoryDigest = "x"; },
         invalid("inodeAllocationBatch.inventoryDigest")},
        {"batch digest mismatch", batch, [](Decision& d) { d.inodeAllocationBatch->inventoryDigest = repeated('0'); },
         invalid("inodeAllocationBatch")},
        {"second node skips an inode, digest matching", batch,
         [](Decision& d) {
             auto& b = *d.inodeAllocationBatch;
             // firstInode is 10, so the nodes now hold 10 and 12 and the range ends at 12. Hashing
             // the nodes again rules out the digest as the cause and leaves the gap in the inodes.
             b.nodes[1].inode = b.firstInode + 2;
             b.lastInode = b.firstInode + 2;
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
             // The two nodes are still consecutive and the digest is renewed, so what remains is
             // the end of the range: the largest 64-bit value is not accepted as a last inode.
             b.firstInode = std::numeric_limits<std::uint64_t>::max() - 1;
             b.lastInode = std::numeric_limits<std::uint64_t>::max();
             b.nodes[0].inode = b.firstInode;
             b.nodes[1].inode = b.lastInode;
             b.inventoryDigest = TrustedUnifiedCanonical::hash(b.nodes);
         },
         invalid("inodeAllocationBatch")},
        {"second node's item version", batch,
         [](Decision& d) {
             auto& b = *d.inodeAllocationBatch;
             // After the new hash the batch as a whole agrees, and the check gets as far as the
             // single node. The path then carries its index, nodes[1].
             b.nodes[1].itemVersion = "v";
             b.inventoryDigest = TrustedUnifiedCanonical::hash(b.nodes);
         },
         invalid("inodeAllocationBatch.nodes[1].itemVersion")},
        {"second node's handle", batch,
         [](Decision& d) {
             auto& b = *d.inodeAllocationBatch;
             // The node is item-11, so handle item-12 does not match it. As for a single
             // allocation, the error names the node and not the handle.
             b.nodes[1].handleID = "item-12";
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
             // The receipt is taken out to leave only the projection with a finalization. tx-0 is
             // not the projection's own tx-1, so the pair is refused even for different
             // transactions.
             d.authorityReceiptConsumption.reset();
             d.finalizedProjectionTransactionID = "tx-0";
         },
         invalid("projection finalization")},
        {"aborted projection with the receipt", receiptConsumption,
         [](Decision& d) {
             // An aborted projection goes back to view '1' as its authoritative view, so both
             // fields change together. The refusal then comes from the receipt, which cannot be
             // consumed by an abort.
             d.projection->outcome = Outcome::aborted;
             d.projection->authoritativeView = viewOf('1');
         },
         invalid("authority receipt consumption")},
    });
}

// Tests the limit from both sides with the same nodes: 1025 of them are refused and 1024 pass.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, BatchOfMoreThan1024NodesIsRefused) {
    std::vector<TrustedUnifiedNodeBinding> nodes;
    // Inodes run from 10 without gaps, up to 1034 for the last of the 1025 nodes, so the count is
    // the only fault.
    for (std::uint64_t i = 0; i < 1025; ++i) nodes.push_back(nodeBinding("item-" + std::to_string(i), 10 + i));
    Decision d = batchOf(nodes);
    EXPECT_EQ(decisionOutcome(d), invalid("inodeAllocationBatch"));
    // Leaves 1024 nodes ending at inode 1033. batchOf() copied the list for the first decision, so
    // it can be changed here, and the range and digest are derived again for the second.
    nodes.pop_back();
    EXPECT_EQ(decisionOutcome(batchOf(nodes)), "passes");
}

// Covers a reply from the outside in: that key, digest and result come together, then the key's
// fields, the cursor, the digest, and last the result with its two optional groups. Payload limits
// depend on retention: 4096 bytes pass for a lookup, but a recomputable read is refused at 1025.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, ReplayTupleCursorAndResultFaults) {
    const auto preparation = keyedPreparation;
    // view.lookup suits most rows because its payload is not interpreted and it has no chunks, so
    // few rules besides the tested one can interfere.
    const auto lookup = [] { return keyed("view.lookup", Retention::retainedUntilExpiry); };
    expectRows({
        {"key without digest, its operation unchecked", lookup,
         [](Decision& d) {
             // Two faults at once: the missing digest and an empty operation. The expected "replay
             // tuple" shows that completeness is checked before the key's fields are read.
             d.replayDigest.reset();
             d.replayKey->operation = "";
         },
         invalid("replay tuple")},
        {"digest without key", bare, [](Decision& d) { d.replayDigest = repeated('8'); }, invalid("replay tuple")},
        {"key without result", lookup, [](Decision& d) { d.replayResult.reset(); }, invalid("replay tuple")},
        {"acknowledgement beside a stored reply", lookup,
         [](Decision& d) { d.replayAcknowledgement = acknowledgement().replayAcknowledgement; },
         invalid("replay acknowledgement")},
        {"recovery identity", lookup, [](Decision& d) { d.replayKey->recoveryIdentityHash = "7"; },
         invalid("replayKey.recoveryIdentityHash")},
        {"operation", lookup, [](Decision& d) { d.replayKey->operation = "view lookup"; },
         invalid("replayKey.operation")},
        {"stable identifier", lookup, [](Decision& d) { d.replayKey->stableID = ".x"; },
         invalid("replayKey.stableID")},
        {"chunk 3 of a create", [] { return keyed("overlay.create", Retention::retainedUntilAcknowledged); },
         [](Decision& d) { d.replayKey->chunkIndex = 3; }, invalid("replayKey.chunkIndex")},
        {"negative chunk of a write", [] { return keyed("overlay.write", Retention::retainedUntilAcknowledged); },
         [](Decision& d) { d.replayKey->chunkIndex = -1; }, invalid("replayKey.chunkIndex")},
        {"negative chunk of a read", keyedRead, [](Decision& d) { d.replayKey->chunkIndex = -1; },
         invalid("replayKey.chunkIndex")},
        {"stable identifier not a request identifier", lookup,
         [](Decision& d) { d.replayKey->stableID = "request-1"; }, "invalidReplayCursor"},
        {"cursor not a request identifier", lookup, [](Decision& d) { d.replayCursorRequestID = "lookup-1"; },
         "invalidReplayCursor"},
        {"cursor of upper-case hex", lookup,
         [](Decision& d) { d.replayCursorRequestID = "request-1700000000000-" + repeated('A'); },
         "invalidReplayCursor"},
        {"cursor outside the identifier grammar", lookup, [](Decision& d) { d.replayCursorRequestID = "bad id"; },
         "wire invalid replay requestID"},
        {"replay digest", lookup, [](Decision& d) { d.replayDigest = repeated('8', 63); }, invalid("replayDigest")},
        {"empty message", lookup, [](Decision& d) { d.replayResult->message.clear(); }, invalid("replay result")},
        {"message of 1025 bytes", lookup, [](Decision& d) { d.replayResult->message = repeated('m', 1025); },
         invalid("replay result")},
        {"message not UTF-8", lookup, [](Decision& d) { d.replayResult->message = "ok\xff"; },
         invalid("replay result")},
        {"payload of 4097 bytes", lookup, [](Decision& d) { d.replayResult->payload = Bytes(4097, 1); },
         invalid("replay result")},
        {"recomputable payload of 1025 bytes", keyedRead,
         [](Decision& d) { d.replayResult->payload = Bytes(1025, 1); }, invalid("replay result")},
        {"success with a code", lookup, [](Decision& d) { d.replayResult->code = "busy"; },
         invalid("replay result status")},
        {"failure without a code", lookup, [](Decision& d) { d.replayResult->ok = false; },
         invalid("replay result status")},
        {"code grammar", lookup,
         [](Decision& d) {
             // A code is only examined as text when the result failed, since a success with a code
             // is refused earlier on status. "bad code" then fails because of its space.
             d.replayResult->ok = false;
             d.replayResult->code = "bad code";
         },
         invalid("replayResult.code")},
        {"half a mount group", [] { return keyedLifecycle(Kind::mount); },
         [](Decision& d) { d.replayResult->rebindCapability.reset(); }, invalid("mount replay tuple")},
        {"failed result with code and the mount group", [] { return keyedLifecycle(Kind::mount); },
         [](Decision& d) {
             // The failure has a valid code, so the general status rule is met. What is refused is
             // a failed reply that still hands out the mount group.
             d.replayResult->ok = false;
             d.replayResult->code = "refused";
         },
         invalid("mount replay status")},
        {"mount incarnation", [] { return keyedLifecycle(Kind::mount); },
         [](Decision& d) { d.replayResult->mountIncarnationID = "2"; }, invalid("replayResult.mountIncarnationID")},
        {"half a provisional group", preparation,
         [](Decision& d) { d.replayResult->provisionalAbortCapability.reset(); }, invalid("provisional replay tuple")},
        {"both groups", preparation,
         [](Decision& d) {
             // The four fields make a complete mount group beside the complete provisional one.
             // With one of them absent, the row would meet "mount replay tuple" and not the rule
             // against having both.
             d.replayResult->mountID = "mount-1";
             d.replayResult->mountIncarnationID = repeated('2');
             d.replayResult->rebindCapability = repeated('5');
             d.replayResult->activePeerSessionBindingHash = repeated('3');
         },
         invalid("replay authority tuple")},
        {"failed result with the provisional group", preparation,
         [](Decision& d) {
             // As with the mount group, a valid code satisfies the status rule, and the
             // provisional group on a failed reply is the fault that remains.
             d.replayResult->ok = false;
             d.replayResult->code = "refused";
         },
         invalid("provisional replay status")},
        {"provisional mount", preparation, [](Decision& d) { d.replayResult->provisionalMountID = "+m"; },
         invalid("replayResult.provisionalMountID")},
        {"provisional commit capability", preparation,
         [](Decision& d) { d.replayResult->provisionalCommitCapability = "c"; },
         invalid("replayResult.provisionalCommitCapability")},
        {"provisional expiry 0", preparation, [](Decision& d) { d.replayResult->provisionalExpiresAtMilliseconds = 0; },
         invalid("provisional expiry")},
        {"unkeyed cursor", bare, [](Decision& d) { d.replayCursorRequestID = kRequestID; }, invalid("replay cursor")},
        {"unkeyed retention", bare, [](Decision& d) { d.replayRetention = Retention::recomputableRead; },
         invalid("unkeyed replay retention")},
        {"acknowledged key's chunk", acknowledgement,
         [](Decision& d) { d.replayAcknowledgement->key.chunkIndex = -1; },
         invalid("replayAcknowledgement.key.chunkIndex")},
        {"acknowledged key's operation", acknowledgement,
         [](Decision& d) { d.replayAcknowledgement->key.operation = ""; },
         invalid("replayAcknowledgement.key.operation")},
        {"acknowledged digest", acknowledgement, [](Decision& d) { d.replayAcknowledgement->digest = "8"; },
         invalid("replayAcknowledgement.digest")},
    });
}

// Most rows change one field of a single list entry. Paths carry the index of the entry, while
// rules that compare entries, such as those on duplicates and order, give a text without one.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, ReceiptLifecycleProvisionalAdvanceAndPinFaults) {
    using PinKind = TrustedUnifiedOpenPinChange::Kind;
    using ChangeKind = TrustedUnifiedProvisionalMountChange::Kind;
    const auto withLifecycles = [](std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles) {
        // Returns a builder and copies the list into it, because the parameter is gone when
        // expectRows() calls the builder later.
        return [lifecycles] {
            Decision d = bare();
            d.lifecycles = lifecycles;
            return d;
        };
    };
    const auto acquire = withLifecycles({lifecycle(Kind::acquire)});
    // A single advance without a successor, so each row adds just the successor fields it needs.
    const auto advances = [] {
        Decision d = bare();
        d.leaseViewAdvances = {advance()};
        return d;
    };
    // One pin without an unpin, which passes by itself. The order rule matters only when both
    // changes name the same open.
    const auto pin = [] {
        Decision d = bare();
        d.openPinChanges = {pinChange(PinKind::pin)};
        return d;
    };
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
             // 4097 is one byte over the limit. The digest is computed again below, so the size
             // and not a mismatch is what gets refused.
             r.resultPayload = Bytes(4097, 7);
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
             // The next view goes together with the projection, which leaves the receipt alone in
             // the decision.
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
             // An abort for mount-2 has no lifecycle beside it, so the only clash with the first
             // change is the repeated provisional-1.
             auto second = provisional(ChangeKind::abort);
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
             // An expiry is given too, so the pair is complete and the fault is that lease-1 would
             // succeed itself.
             d.leaseViewAdvances[0].successorLeaseID = "lease-1";
             d.leaseViewAdvances[0].successorExpiresAtMilliseconds = kExpiry;
         },
         invalid("duplicate lease view advance")},
        {"successor expiry 0", advances,
         [](Decision& d) {
             // lease-2 is a proper successor, so the expiry of 0 is what breaks the entry. The
             // text is the shared one for faults of an advance and does not mean a duplicate here.
             d.leaseViewAdvances[0].successorLeaseID = "lease-2";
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

// A lifecycle reply has to agree with its key's operation, with exactly one change, and with that
// change's values. The rebind receipt also covers the request identifier, so the same payload
// under another request is refused.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, LifecycleRepliesBindToTheirOneChange) {
    // Makes a builder for one kind, holding the kind by value because it runs later.
    const auto of = [](Kind kind) { return [kind] { return keyedLifecycle(kind); }; };
    expectRows({
        {"acquire answered otherwise", of(Kind::acquire), [](Decision& d) { d.replayResult->message = "acquire-granted"; },
         invalid("lifecycle replay operation")},
        {"acquire under the renew key", of(Kind::acquire),
         [](Decision& d) { d.replayKey->operation = "lifecycle.renew"; }, invalid("lifecycle replay operation")},
        {"two lifecycles", of(Kind::acquire),
         [](Decision& d) {
             // The release is well formed and concerns another lease, so it is refused only
             // because a stored reply answers a single change.
             auto other = lifecycle(Kind::release);
             other.leaseID = "lease-2";
             d.lifecycles.push_back(other);
         },
         invalid("lifecycle replay binding")},
        {"no lifecycle", of(Kind::release), [](Decision& d) { d.lifecycles.clear(); },
         invalid("lifecycle replay binding")},
        {"reply with the provisional group", of(Kind::release),
         [](Decision& d) { d.replayResult = keyedPreparation().replayResult; },
         invalid("lifecycle replay binding")},
        {"mount reply naming another mount", of(Kind::mount), [](Decision& d) { d.replayResult->mountID = "mount-2"; },
         invalid("mount replay binding")},
        {"mount reply with another capability", of(Kind::mount),
         [](Decision& d) { d.replayResult->rebindCapability = repeated('0'); }, invalid("mount replay binding")},
        {"mount reply with another peer", of(Kind::mount),
         [](Decision& d) { d.replayResult->activePeerSessionBindingHash = repeated('0'); },
         invalid("mount replay binding")},
        {"mount reply with a payload", of(Kind::mount), [](Decision& d) { d.replayResult->payload = bytesOf("{}"); },
         invalid("mount replay binding")},
        {"rebind reply with the mount group", of(Kind::rebind),
         [](Decision& d) {
             // These are the values a mount reply would carry, complete and well formed. The row
             // shows that the group itself does not belong in a rebind reply.
             d.replayResult->mountID = "mount-1";
             d.replayResult->mountIncarnationID = repeated('2');
             d.replayResult->rebindCapability = repeated('5');
             d.replayResult->activePeerSessionBindingHash = repeated('3');
         },
         invalid("rebind replay binding")},
        {"rebind reply with another receipt", of(Kind::rebind),
         [](Decision& d) {
             // Both bindings stay right and the encoding is canonical; only the receipt digest is
             // all zeros. The check must therefore compute the receipt and not merely look at its
             // form.
             d.replayResult->payload = bytesOf(TrustedUnifiedCanonical::data(
                 TrustedUnifiedRebindReplayPayload{repeated('6'), repeated('3'), repeated('0')}));
         },
         invalid("rebind replay payload")},
        {"rebind reply under another request", of(Kind::rebind),
         [](Decision& d) { d.replayKey->stableID = "request-1700000000001-" + repeated('a'); },
         invalid("rebind replay payload")},
        {"acquire reply of another view", of(Kind::acquire),
         [](Decision& d) { d.replayResult->payload = leasePayload(repeated('1')); }, invalid("acquire replay view")},
        {"acquire reply of another expiry", of(Kind::acquire),
         [](Decision& d) { d.replayResult->payload = leasePayload(d.expectedViewHash, kExpiry + 1); },
         invalid("lease replay payload")},
        {"acquire reply of another lease", of(Kind::acquire),
         [](Decision& d) { d.replayResult->payload = leasePayload(d.expectedViewHash, kExpiry, "lease-2"); },
         invalid("lease replay payload")},
        {"acquire reply not canonical", of(Kind::acquire),
         [](Decision& d) {
             // Holds the right three values, with a space after the first colon. Comparing parsed
             // values would let it through, so this row fixes that the bytes themselves must be
             // canonical.
             d.replayResult->payload = bytesOf("{\"expiresAtMilliseconds\": 1700000060000,\"leaseID\":\"lease-1\","
                                               "\"viewHash\":\"" + d.expectedViewHash + "\"}");
         },
         invalid("lease replay payload")},
        {"acquire reply not JSON", of(Kind::acquire), [](Decision& d) { d.replayResult->payload = bytesOf("lease"); },
         invalid("lease replay payload")},
        {"renew reply of no view", of(Kind::renew), [](Decision& d) { d.replayResult->payload = leasePayload("view"); },
         invalid("renew replay view")},
        {"release reply with a payload", of(Kind::release),
         [](Decision& d) { d.replayResult->payload = bytesOf("x"); }, invalid("release replay binding")},
    });

    // These kinds pass as plain lifecycles but not with a stored reply. keyedLifecycle() gives
    // them a complete key, digest and result, so the refusal is about the operation.
    for (const Kind kind : {Kind::detach, Kind::close, Kind::revoke}) {
        Decision d = keyedLifecycle(kind);
        EXPECT_EQ(decisionOutcome(d), invalid("unsupported lifecycle replay operation"))
            << TrustedUnifiedEnumText<Kind>::text(kind);
    }

    // Reached directly only: a chunked lifecycle key is refused by the key check first.
    const Decision acquire = keyedLifecycle(Kind::acquire);
    // A copy, as the decision is const and its own key has to stay at chunk 0.
    TrustedUnifiedReplayKey chunked = *acquire.replayKey;
    chunked.chunkIndex = 1;
    EXPECT_EQ(outcome([&] {
                  // Calling the binding check itself gets round the key check. The result,
                  // lifecycles and view are those of a passing acquire, so chunk 1 is the only
                  // difference.
                  Store::validateLifecycleReplayBinding(chunked, *acquire.replayResult, acquire.lifecycles,
                                                        acquire.expectedViewHash);
              }),
              invalid("lifecycle replay binding"));
}

// Runs over the complete list of data-plane operations plus one lifecycle and one sync operation,
// so an operation added to that list is tested without a change here.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, OnlyReadsAndWritesAreChunked) {
    std::vector<std::string> operations = {"lifecycle.acquire", "sync.push"};
    for (const auto operation : trusted_ipc::allTrustedXPCDataPlaneOperations()) {
        operations.emplace_back(trusted_ipc::wireText(operation));
    }
    for (const auto& operation : operations) {
        // Written out by name and not asked of the code under test, so the expectation stays
        // independent. A further chunked operation has to be added here.
        const bool chunked = operation == "handle.read" || operation == "overlay.write";
        const auto check = [&](std::int64_t chunk) {
            return outcome([&] {
                // The second argument is the prefix of the error path, giving key.chunkIndex.
                // stable-1 would not do as a cursor, but this check asks only for a valid
                // identifier.
                Store::validateReplayKey(TrustedUnifiedReplayKey{repeated('7'), operation, "stable-1", chunk}, "key");
            });
        };
        EXPECT_EQ(check(0), "passes") << operation;
        // Index 3 separates the two groups: a chunked operation passes, and others accept only
        // index 0.
        EXPECT_EQ(check(3), chunked ? "passes" : invalid("key.chunkIndex")) << operation;
        EXPECT_EQ(check(-1), invalid("key.chunkIndex")) << operation;
        // The lowest 64-bit value is the far end of the negative range and must be refused in the
        // same way as -1.
        EXPECT_EQ(check(std::numeric_limits<std::int64_t>::min()), invalid("key.chunkIndex")) << operation;
    }
}

// The retention each data-plane operation's stored reply must have, and the
// text of its refusal.
struct RetentionRule {
    Retention required;
    const char* text;
};

RetentionRule ruleOf(trusted_ipc::TrustedXPCDataPlaneOperation operation) {
    using Op = trusted_ipc::TrustedXPCDataPlaneOperation;
    switch (operation) {
        case Op::checkCartridge:
        case Op::lookup:
        case Op::enumerate:
        case Op::attributes:
        case Op::statistics: return {Retention::retainedUntilExpiry, "query replay retention"};
        case Op::create:
        case Op::remove:
        case Op::rename:
        case Op::write:
        case Op::truncate: return {Retention::retainedUntilAcknowledged, "mutation replay retention"};
        case Op::read: return {Retention::recomputableRead, "read replay retention"};
        // Takes in the operations not listed above. A new operation would land here too and be
        // expected to have this retention. acknowledgeReplay would as well, so the caller has to
        // handle it before asking.
        default: return {Retention::retainedUntilExpiry, "lifecycle replay retention"};
    }
}

// Tries each data-plane operation with each of the three retentions, so both the one allowed
// pairing and the two refused ones are covered.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, RetentionFollowsTheOperationTable) {
    const std::vector<Retention> retentions = {Retention::retainedUntilExpiry, Retention::recomputableRead,
                                               Retention::retainedUntilAcknowledged};
    TrustedUnifiedReplayResult ok;
    ok.ok = true;
    ok.message = "ok";
    // Lets handle.read pass when its retention is right, because that operation also looks at the
    // payload. The other operations accept the same result, so one object serves for the whole
    // table.
    ok.payload = coordinateBytes(coordinate());
    const auto retention = [&](const std::string& operation, Retention r, const TrustedUnifiedReplayResult& result) {
        // Calls the retention check by itself. Other rules for results, such as complete groups,
        // are not applied on this path.
        return outcome([&] { Store::validateReplayRetention(operation, r, result); });
    };

    for (const auto operation : trusted_ipc::allTrustedXPCDataPlaneOperations()) {
        const std::string text(trusted_ipc::wireText(operation));
        for (const Retention r : retentions) {
            std::string expected;
            if (operation == trusted_ipc::TrustedXPCDataPlaneOperation::acknowledgeReplay) {
                // Acknowledging a replay cannot have a stored reply of its own, so the answer is
                // the same for the three retentions.
                expected = invalid("recursive replay acknowledgement");
            } else {
                const RetentionRule rule = ruleOf(operation);
                // Exactly one retention passes for an operation; for a lookup that is
                // retainedUntilExpiry, and the other two give its text.
                expected = r == rule.required ? "passes" : invalid(rule.text);
            }
            EXPECT_EQ(retention(text, r, ok), expected) << text << " " << TrustedUnifiedEnumText<Retention>::text(r);
        }
    }

    // Lifecycle and sync operations are not taken from the data-plane list, so they get their own
    // round with the same retentions.
    for (const Retention r : retentions) {
        const std::string expectedLifecycle =
            r == Retention::retainedUntilAcknowledged ? "passes" : invalid("lifecycle replay retention");
        EXPECT_EQ(retention("lifecycle.acquire", r, ok), expectedLifecycle);
        const std::string expectedSync =
            r == Retention::retainedUntilAcknowledged ? "passes" : invalid("sync replay retention");
        EXPECT_EQ(retention("sync.push", r, ok), expectedSync);
        // Near misses: an unknown prefix, the two known prefixes without the dot and name, a known
        // operation in the wrong case, and an empty one. They are refused whatever the retention
        // is.
        for (const char* unknown : {"volume.read", "lifecycle", "sync", "handle.READ", ""}) {
            EXPECT_EQ(retention(unknown, r, ok), invalid("replay operation")) << unknown;
        }
    }

    // A sync reply may carry neither group, and one field is enough to be refused. Retention is
    // the right one in both cases, although the error text speaks of retention.
    TrustedUnifiedReplayResult mounted = ok;
    mounted.mountID = "mount-1";
    EXPECT_EQ(retention("sync.push", Retention::retainedUntilAcknowledged, mounted), invalid("sync replay retention"));
    TrustedUnifiedReplayResult provisionalReply = ok;
    provisionalReply.provisionalID = "provisional-1";
    EXPECT_EQ(retention("sync.push", Retention::retainedUntilAcknowledged, provisionalReply),
              invalid("sync replay retention"));
}

// Tests the payload of a stored read in three respects: the values in the coordinate, its exact
// encoding, and whether the reply is a success at all.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, ReadRepliesCarryAnExactCoordinate) {
    using Coordinate = TrustedUnifiedReadReplayCoordinate;
    struct Row {
        const char* name;
        std::function<void(Coordinate&)> mutate;
        bool passes;
    };
    // The offset rows use the length of 16 from coordinate(). An offset of maximum - 16 ends
    // exactly at the largest 64-bit value and passes, while maximum - 15 would end one past it and
    // wrap to 0. Length is likewise tested on both sides, at 4096 and 4097.
    const std::vector<Row> rows = {
        {"as built", [](Coordinate&) {}, true},
        {"inode 2, length 4096", [](Coordinate& c) { c.inode = 2; c.length = 4096; }, true},
        {"range ending at the largest offset",
         [](Coordinate& c) { c.offset = std::numeric_limits<std::uint64_t>::max() - 16; }, true},
        {"inode 1", [](Coordinate& c) { c.inode = 1; }, false},
        {"handle differs", [](Coordinate& c) { c.handleID = "item-2"; }, false},
        {"length 4097", [](Coordinate& c) { c.length = 4097; }, false},
        {"negative length", [](Coordinate& c) { c.length = -1; }, false},
        {"range past 64 bits", [](Coordinate& c) { c.offset = std::numeric_limits<std::uint64_t>::max() - 15; }, false},
        {"view", [](Coordinate& c) { c.viewHash = "1"; }, false},
        {"generation", [](Coordinate& c) { c.generationID = repeated('E'); }, false},
        {"result digest", [](Coordinate& c) { c.resultDigest = ""; }, false},
        {"logical identifier", [](Coordinate& c) { c.logicalID = c.handleID = "item..1"; }, false},
    };
    for (const auto& row : rows) {
        Coordinate c = coordinate();
        row.mutate(c);
        Decision d = keyedRead();
        // The changed coordinate is encoded canonically again, so a refusal is due to its values
        // and not to its encoding. The text is the same for each fault, hence a plain flag in the
        // row.
        d.replayResult->payload = coordinateBytes(c);
        EXPECT_EQ(decisionOutcome(d), row.passes ? "passes" : invalid("read replay coordinate")) << row.name;
    }

    Decision spaced = keyedRead();
    std::string bytes = TrustedUnifiedCanonical::data(coordinate());
    // Puts a space right after the opening brace. The text still describes the same coordinate, so
    // the refusal shows that only the canonical bytes are accepted.
    bytes.insert(1, " ");
    spaced.replayResult->payload = bytesOf(bytes);
    EXPECT_EQ(decisionOutcome(spaced), invalid("read replay coordinate"));
    Decision empty = keyedRead();
    // An empty payload is fine for other successful replies, but a successful read has to say what
    // was read.
    empty.replayResult->payload.clear();
    EXPECT_EQ(decisionOutcome(empty), invalid("read replay coordinate"));

    Decision failed = keyed("handle.read", Retention::recomputableRead);
    failed.replayResult->ok = false;
    failed.replayResult->code = "not-found";
    // The coordinate is valid and the failure has its code, so the combination is what gets
    // refused: a failed read may not carry a payload.
    failed.replayResult->payload = coordinateBytes(coordinate());
    EXPECT_EQ(decisionOutcome(failed), invalid("read replay error payload"));
}

// Each row holds two faults and expects the text of the earlier check. Moving a check in the
// validator changes which error callers see, and this test makes that visible.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, TheEarlierOfTwoFaultsIsReported) {
    struct Row {
        const char* name;
        std::function<Decision()> build;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"decision identifier before the replay tuple",
         [] {
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry);
             d.decisionID = "";
             // Removing the digest alone would give "replay tuple".
             d.replayDigest.reset();
             return d;
         },
         invalid("decisionID")},
        {"replay tuple before the key's fields",
         [] {
             // Chunk -1 would be refused as replayKey.chunkIndex if the missing result did not
             // come first.
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry, -1);
             d.replayResult.reset();
             return d;
         },
         invalid("replay tuple")},
        {"key before cursor",
         [] {
             // Chunk 1 is wrong for a lookup, and lookup-1 is no request identifier. The key is
             // reported, so the cursor is looked at only after it.
             Decision d = keyed("view.lookup", Retention::retainedUntilExpiry, 1);
             d.replayCursorRequestID = "lookup-1";
             return d;
         },
         invalid("replayKey.chunkIndex")},
        {"result size before retention",
         [] {
             // A lookup may not be retained until acknowledged, but the empty message is found
             // before retention is considered.
             Decision d = keyed("view.lookup", Retention::retainedUntilAcknowledged);
             d.replayResult->message.clear();
             return d;
         },
         invalid("replay result")},
        {"lifecycles before lease view advances",
         [] {
             Decision d = bare();
             d.lifecycles = {lifecycle(Kind::close)};
             // The same empty mount identifier is put in a lifecycle and in an advance, so only
             // the path in the error tells which list was checked first.
             d.lifecycles[0].mountID = "";
             d.leaseViewAdvances = {advance()};
             d.leaseViewAdvances[0].mountID = "";
             return d;
         },
         invalid("lifecycles[0].mountID")},
        {"lifecycle shape before provisional changes",
         [] {
             Decision d = provisionalCommit();
             // A mount may not hold a lease, which is a shape fault. The expiry of 0 in the
             // provisional change would be the later one.
             d.lifecycles[0].leaseID = "lease-9";
             d.provisionalMountChanges[0].expiresAtMilliseconds = 0;
             return d;
         },
         invalid("lifecycles[0].shape")},
        {"open pins before the record size",
         [] {
             Decision d = pinRebind();
             std::swap(d.openPinChanges[0], d.openPinChanges[1]);
             // Each entry holds at least two hashes of 64 characters, so 3000 of them exceed
             // 384,000 bytes, well over the limit of 262,144. The identifiers differ, so no
             // duplicate is reported ahead of the order fault.
             for (int i = 0; i < 3000; ++i) d.openPinChanges.push_back(pinChange(
                 TrustedUnifiedOpenPinChange::Kind::unpin, "open-x" + std::to_string(i)));
             return d;
         },
         invalid("open pin rebind order")},
    };
    for (const auto& row : rows) EXPECT_EQ(decisionOutcome(row.build()), row.expected) << row.name;
}

// Fills a decision to the limit exactly, then adds one byte. The size is that of the canonical
// encoding and not of the objects in memory.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, DecisionOfExactly262144BytesPassesAndOneMoreIsRefused) {
    constexpr std::size_t limit = TrustedUnifiedAuthorityFormat::maximumDecisionBytes;
    Decision d = bare();
    // Encodes the whole decision anew on each call, which is why the loop below avoids asking
    // after every entry.
    const auto size = [&] { return TrustedUnifiedCanonical::data(d).size(); };
    // Lease view advances of about 190 bytes each, then the last one's mount
    // identifier padded to the exact size. Each round fills about half the
    // room left, so the encoder runs a few dozen times, not once per entry.
    while (size() + 200 < limit) {
        const std::size_t room = limit - size();
        // With 262,000 bytes left, 655 entries of about 190 bytes take some 124,000, about half.
        // Below 400 the division gives 0, and the minimum of 1 keeps the loop moving.
        for (std::size_t added = 0; added < std::max<std::size_t>(room / 400, 1); ++added) {
            // Numbering by the current count keeps the leases distinct, as a lease advanced twice
            // would be refused.
            d.leaseViewAdvances.push_back(advance("lease-" + std::to_string(d.leaseViewAdvances.size())));
        }
    }
    // The next line subtracts unsigned values, so a size above the limit would wrap to a huge
    // padding. This stops the test first.
    ASSERT_LE(size(), limit);
    // Each x adds one byte to the encoding, so the padding equals the room that is left.
    d.leaseViewAdvances.back().mountID += std::string(limit - size(), 'x');
    ASSERT_EQ(size(), limit);
    EXPECT_EQ(decisionOutcome(d), "passes");
    // One more valid character leaves the decision well formed, so its size is the only reason for
    // the refusal.
    d.leaseViewAdvances.back().mountID += "x";
    ASSERT_EQ(size(), limit + 1);
    EXPECT_EQ(decisionOutcome(d), "limitExceeded(\"decision bytes\")");
}

// Fixes the hash of a field list to known digests. A change in the domain text, or in how fields
// are joined, would alter identities and receipts derived from it.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, FieldHashVectors) {
    // The domain and its zero byte: the 29 bytes an empty list hashes.
    const std::string domain("quillbank-trusted-unified-v2\0", 29);
    EXPECT_EQ(Store::hashFields({}), trusted_ipc::TrustedIPCSHA256::hex(std::string_view(domain)));
    struct Row {
        std::vector<std::string> fields;
        const char* digest;
    };
    // The pairs matter: no field differs from one empty field, and "a", "b" differs from "ab", so
    // field boundaries count and not just the joined text. The last row is the recovery identity
    // that the lifecycle key test expects.
    const std::vector<Row> rows = {
        {{}, "2c446eb0f2feafc209790bbded47b0ac552cdb4b8cf7dfe84acb0b640c098139"},
        {{""}, "f6f3ef40b5c1b52d69109f3bd3278f70a3b4d756a7e8bd4683b129acf25edd27"},
        {{"a"}, "644174065f1cade466c8c44458d22e37cafc799c9a8c54a4521e667fe02426d5"},
        {{"a", "b"}, "2ff9aa0f6e3a6f17fee1575827db6e87017eb801d623594614bb58c90c7a7b82"},
        {{"ab"}, "98c20ed924e9c0307c91b9851d2241b8dcacac585e34716e3561216b9d0a36b7"},
        {{"lifecycle-recovery-identity-v2", "authority-1", "account-1", "checkout-1"},
         "c9711073b05c57fa952c01db2d138f18ac3e9c5ceaf69d7154f771331bcdeaeb"},
    };
    for (const auto& row : rows) EXPECT_EQ(Store::hashFields(row.fields), row.digest) << row.fields.size();
}

// The recovery identity in a lifecycle key is the field hash over the enrollment's authority,
// account and checkout, as in the last hash vector. It does not depend on the request, which goes
// into the key separately.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, LifecycleReplayKeyNamesTheEnrolledCheckout) {
    const auto key = Store::lifecycleReplayKey("acquire", kRequestID, referenceEnrollment());
    EXPECT_EQ(key, (TrustedUnifiedReplayKey{"c9711073b05c57fa952c01db2d138f18ac3e9c5ceaf69d7154f771331bcdeaeb",
                                            "lifecycle.acquire", kRequestID, 0}));
    auto otherCheckout = referenceEnrollment();
    // Changing only the checkout must give another identity, so that replies stored for one
    // checkout are not found under the other.
    otherCheckout.checkoutID = "checkout-2";
    EXPECT_NE(Store::lifecycleReplayKey("acquire", kRequestID, otherCheckout).recoveryIdentityHash,
              key.recoveryIdentityHash);
}

// Decision::make takes both a single value and a list for three groups. The test fixes that a
// single value wins and that the list is used when there is none.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, ConvenienceArgumentsReplaceTheirLists) {
    const auto first = lifecycle(Kind::close);
    // Another kind than first, so the comparison below can tell the single lifecycle from the
    // entries of the list.
    auto second = lifecycle(Kind::revoke);
    const auto pin = pinChange(TrustedUnifiedOpenPinChange::Kind::pin);
    const auto prepare = provisional(TrustedUnifiedProvisionalMountChange::Kind::prepare);
    const auto build = [&](bool single) {
        // The lists are passed in both modes, since giving both at once is the case to settle.
        // Their doubled entries would be refused by validateDecision, but nothing is validated
        // here.
        return Decision::make("decision-1", repeated('d'), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, {}, single ? std::optional(first) : std::nullopt,
                              {second, second}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              Retention::retainedUntilExpiry, std::nullopt, single ? std::optional(pin) : std::nullopt,
                              {pin, pin}, single ? std::optional(prepare) : std::nullopt, {prepare, prepare},
                              std::nullopt);
    };
    const Decision single = build(true);
    EXPECT_EQ(single.lifecycles, std::vector{first});
    // The pin is the same in both arguments, so here the number of elements shows which was taken:
    // one for the single value, two for the list.
    EXPECT_EQ(single.openPinChanges, std::vector{pin});
    EXPECT_EQ(single.provisionalMountChanges, std::vector{prepare});
    const Decision lists = build(false);
    EXPECT_EQ(lists.lifecycles, (std::vector{second, second}));
    EXPECT_EQ(lists.openPinChanges.size(), 2U);
    EXPECT_EQ(lists.provisionalMountChanges.size(), 2U);
}

// The failures come in three forms: unsupportedSchema for the version, wire errors for single
// fields, and corruptStore when valid fields contradict each other or the inode limits. A genesis
// maximum inode of 2 passes on the bound enrollment, so the binding does not cover that field.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, EnrollmentCheck) {
    struct Row {
        const char* name;
        std::function<void(TrustedUnifiedEnrollment&)> mutate;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"bound", [](TrustedUnifiedEnrollment&) {}, "passes"},
        {"genesis maximum inode 2", [](TrustedUnifiedEnrollment& e) { e.genesisMaximumInode = 2; }, "passes"},
        {"version 1", [](TrustedUnifiedEnrollment& e) { e.version = 1; }, "unsupportedSchema"},
        {"version 3 with a bad identifier", [](TrustedUnifiedEnrollment& e) {
             // Two faults again: the version is expected to be reported, so the identifiers of an
             // unknown version are not examined.
             e.version = 3;
             e.authorityID = "";
         },
         "unsupportedSchema"},
        {"authority", [](TrustedUnifiedEnrollment& e) { e.authorityID = ""; }, "wire invalid authorityID"},
        {"account", [](TrustedUnifiedEnrollment& e) { e.accountID = "a b"; }, "wire invalid accountID"},
        {"checkout", [](TrustedUnifiedEnrollment& e) { e.checkoutID = "-c"; }, "wire invalid checkoutID"},
        {"namespace", [](TrustedUnifiedEnrollment& e) { e.namespaceID = "n..1"; }, "wire invalid namespaceID"},
        {"namespace digest", [](TrustedUnifiedEnrollment& e) { e.namespaceDigest = "a"; },
         "wire invalid enrollment hash"},
        {"inventory digest", [](TrustedUnifiedEnrollment& e) { e.genesisInodeInventoryDigest = repeated('G'); },
         "wire invalid enrollment hash"},
        {"approval", [](TrustedUnifiedEnrollment& e) { e.approvalID = ""; }, "wire invalid approvalID"},
        {"adapter", [](TrustedUnifiedEnrollment& e) { e.mountAdapterCodeIdentity = "adapter 1"; },
         "wire invalid mountAdapterCodeIdentity"},
        {"binding of another view", [](TrustedUnifiedEnrollment& e) { e.genesisViewHash = repeated('1'); },
         "corruptStore(\"cartridge enrollment binding\")"},
        {"unbound reference", [](TrustedUnifiedEnrollment& e) { e = referenceEnrollment(); },
         "corruptStore(\"cartridge enrollment binding\")"},
        {"genesis maximum inode 1", [](TrustedUnifiedEnrollment& e) { e.genesisMaximumInode = 1; },
         "corruptStore(\"genesis inode allocation\")"},
        {"genesis maximum inode at the largest value",
         [](TrustedUnifiedEnrollment& e) { e.genesisMaximumInode = std::numeric_limits<std::uint64_t>::max(); },
         "corruptStore(\"genesis inode allocation\")"},
    };
    for (const auto& row : rows) {
        // A fresh bound enrollment for each row. It has to start out bound, because the reference
        // enrollment is refused by the binding check.
        TrustedUnifiedEnrollment enrollment = boundEnrollment();
        row.mutate(enrollment);
        EXPECT_EQ(outcome([&] { Store::validateEnrollmentIfPresent(enrollment); }), row.expected) << row.name;
    }
    // A store without an enrollment is a valid case, so the check returns without an error.
    EXPECT_EQ(outcome([] { Store::validateEnrollmentIfPresent(std::nullopt); }), "passes");
}

// The validated state of the state suites, enrolled with the bound
// enrolment and holding one well-formed stored lookup reply.
TrustedUnifiedRecoveredState storeValidState() {
    using namespace unified_state_test_support;
    TrustedUnifiedRecoveredState s = validEnrolledState();
    // Replaced because the store's own checks demand a correct cartridge binding, which
    // referenceEnrollment() does not have.
    s.enrollment = boundEnrollment();
    // Emptied first, so that the reply added below is the only one. The test that spoils a reply
    // takes the first entry and relies on this.
    s.replays.clear();
    TrustedUnifiedReplayKey key{repeated('7'), "view.lookup", kRequestID, 0};
    // A lookup has to be retained until expiry, so this pairing passes the store's replay check.
    putReplay(s, replayAt(key, 2000, Retention::retainedUntilExpiry));
    return s;
}

std::string stateOutcome(const TrustedUnifiedRecoveredState& state) {
    TemporaryRoots roots("orvel-decision-validation");
    // The checks come from a store instance, so one is made in a new folder for each call. It is
    // declared after roots and is therefore destroyed before it.
    const auto store = Access::make(Access::configuration(roots.folder() / "store"));
    return outcome([&] { validateRecoveredState(state, 10, true, Access::recoveredStateChecks(*store)); });
}

// Shows that validating a recovered state really calls the store's enrollment and replay checks:
// each of the two is made to fail while the rest of the state stays valid.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, RecoveredStateRunsTheStoreChecks) {
    EXPECT_EQ(stateOutcome(storeValidState()), "passes");

    auto unbound = storeValidState();
    unbound.enrollment = referenceEnrollment();
    // The same text as in EnrollmentCheck, so the error passes through recovery unchanged.
    EXPECT_EQ(stateOutcome(unbound), "corruptStore(\"cartridge enrollment binding\")");

    auto badReply = storeValidState();
    // Not a retention that a lookup may have. In a decision this gives "query replay retention",
    // but in a recovered state it is reported as a corrupt store.
    badReply.replays.begin()->second.retention = Retention::retainedUntilAcknowledged;
    EXPECT_EQ(stateOutcome(badReply), "corruptStore(\"recovered state replay semantics\")");
}

}  // namespace trusted_unified_authority_store_decision_validation_tests
}  // namespace orvel::trusted_core_service
