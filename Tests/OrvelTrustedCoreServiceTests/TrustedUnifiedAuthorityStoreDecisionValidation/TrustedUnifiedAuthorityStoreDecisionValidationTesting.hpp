/*
 * Builds decisions in layers: bare() is the base, the other decision builders add groups of fields
 * to it directly or through one another, and test rows adjust the result. The pieces agree through
 * fixed values such as mount-1, lease-1, kExpiry and hashes made of one repeated character, so a
 * change in one builder can break a decision assembled by another. decisionOutcome() passes a
 * decision to the store's validateDecision and turns the result into text. expectRows() compares
 * that text twice per row, before and after the row's mutation.
 */
#pragma once

// What the authority store's decision validation tests share: the outcome of
// a check as text, the smallest decision and well-formed decisions of every
// shape to build on, and a table of refusals, each a passing decision and
// the one change that makes it fail.

#include <cstdint>
#include <functional>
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
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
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

// The form a replay cursor needs: "request-", a number, a dash and lower-case hex. The rebind
// receipt digest written out in keyedLifecycle() covers this text, so changing it means computing
// that digest again.
inline const std::string kRequestID = "request-1700000000000-" + repeated('a');
// Shared by leases and provisional mounts, because a provisional commit passes only when its
// acquire has the expiry of the change it commits.
inline constexpr std::int64_t kExpiry = 1700000060000;

// "passes", the store error as rendered, or "wire invalid <field>".
inline std::string outcome(const std::function<void()>& run) {
    // Only the two error types the checks raise become text. An exception of another type leaves
    // this function and fails the test by itself.
    try {
        run();
    } catch (const TrustedUnifiedAuthorityError& error) {
        return error.rendered();
    } catch (const trusted_ipc::TrustedXPCError& error) {
        return "wire " + error.failureMessage();
    }
    return "passes";
}

inline std::string decisionOutcome(const Decision& decision) {
    return outcome([&] { Store::validateDecision(decision); });
}

// The quotes belong to the rendered error, so decisionID is expected as
// invalidDecision("decisionID").
inline std::string invalid(const std::string& text) { return "invalidDecision(\"" + text + "\")"; }

inline Bytes bytesOf(const std::string& text) { return platform::crypto::toBytes(text); }

// Only the first hash varies with c. The other two stay at 'e' and 'f', so two views built here
// differ in that one hash alone.
inline TrustedUnifiedPublishedView viewOf(char c) { return {repeated(c), repeated('e'), repeated('f')}; }

// The smallest decision: an identifier, the view it expects, nothing else.
inline Decision bare() {
    Decision decision;
    decision.decisionID = "decision-1";
    // Other builders depend on this 'd': an acquire reply must name the same view, and
    // receiptConsumption() moves on to a view with that hash.
    decision.expectedViewHash = repeated('d');
    return decision;
}

// A well-formed lifecycle change of `kind` on mount-1 (lease-1 for lease changes).
inline TrustedUnifiedLifecycleSuccessor lifecycle(Kind kind) {
    // Starts with the three fields that each kind carries, then adds just those its shape calls
    // for. A field that is extra or absent for the kind is refused as a shape fault.
    TrustedUnifiedLifecycleSuccessor l;
    l.kind = kind;
    l.mountID = "mount-1";
    l.mountIncarnationID = repeated('2');
    l.peerSessionBindingHash = repeated('3');
    switch (kind) {
        case Kind::mount:
            l.recoveryIdentityHash = repeated('4');
            l.rebindCapability = repeated('5');
            l.readOnly = false;
            break;
        case Kind::rebind: l.previousPeerSessionBindingHash = repeated('6'); break;
        case Kind::acquire:
        case Kind::renew:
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

// The view comes first here but second in the payload, since it is the argument that callers vary
// most. The bytes are the canonical encoding, which the reply check insists on.
inline Bytes leasePayload(std::string viewHash, std::int64_t expiry = kExpiry, std::string leaseID = "lease-1") {
    return bytesOf(TrustedUnifiedCanonical::data(TrustedUnifiedLeaseReplayPayload{leaseID, viewHash, expiry}));
}

// A decision making one lifecycle change of `kind` with its stored reply.
inline Decision keyedLifecycle(Kind kind) {
    Decision d = bare();
    d.lifecycles = {lifecycle(kind)};
    // Refers into d.lifecycles, so that list must not grow or be replaced while the reply is being
    // filled from l.
    const auto& l = d.lifecycles.front();
    const std::string name(TrustedUnifiedEnumText<Kind>::text(kind));
    d.replayKey = Store::lifecycleReplayKey(name, kRequestID, boundEnrollment());
    d.replayDigest = repeated('8');
    TrustedUnifiedReplayResult r;
    r.ok = true;
    // The message has to follow the kind's name: an acquire must answer "acquire-committed", and
    // "acquire-granted" is refused.
    r.message = name + "-committed";
    switch (kind) {
        case Kind::mount:
            // These four fields form one group copied from the change. The check refuses the group
            // when one is absent or differs from the lifecycle.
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
        // An acquire reply is tied to the view the decision expects, so it takes the hash from d.
        case Kind::acquire: r.payload = leasePayload(d.expectedViewHash); break;
        // A renew reply may name a view other than the expected one, here '9' against 'd', as long
        // as it is a well-formed hash.
        case Kind::renew: r.payload = leasePayload(repeated('9')); break;
        case Kind::release:
        case Kind::detach:
        case Kind::close:
        case Kind::revoke: break;
    }
    d.replayResult = r;
    d.replayRetention = Retention::retainedUntilAcknowledged;
    return d;
}

inline TrustedUnifiedReadReplayCoordinate coordinate() {
    // Logical and handle identifiers are equal because a coordinate with differing ones is
    // refused. Offset 0 with length 16 leaves row mutations room to move the range up to the
    // 64-bit limit.
    return TrustedUnifiedReadReplayCoordinate{repeated('1'), repeated('e'), "item-1", "item-1", 100, 0, 16, repeated('f')};
}

inline Bytes coordinateBytes(const TrustedUnifiedReadReplayCoordinate& c) {
    return bytesOf(TrustedUnifiedCanonical::data(c));
}

// A keyed data-plane decision for `operation` whose reply is a plain success.
inline Decision keyed(std::string operation, Retention retention, std::int64_t chunkIndex = 0) {
    // Key, digest and result are set together, since a decision holding only some of them is
    // refused. The caller has to choose a retention that suits the operation, or the decision does
    // not pass.
    Decision d = bare();
    d.replayKey = TrustedUnifiedReplayKey{repeated('7'), std::move(operation), kRequestID, chunkIndex};
    d.replayDigest = repeated('8');
    TrustedUnifiedReplayResult r;
    r.ok = true;
    r.message = "ok";
    d.replayResult = r;
    d.replayRetention = retention;
    return d;
}

inline Decision keyedRead() {
    Decision d = keyed("handle.read", Retention::recomputableRead);
    // A successful read must carry a canonical coordinate, so the plain success from keyed() would
    // not pass without this payload.
    d.replayResult->payload = coordinateBytes(coordinate());
    return d;
}

// A cartridge preparation's reply carrying the whole provisional group.
inline Decision keyedPreparation() {
    Decision d = keyed("cartridge.prepare", Retention::retainedUntilExpiry);
    // Refers to the result inside d, so the assignments below change the decision itself.
    auto& r = *d.replayResult;
    r.provisionalID = "provisional-1";
    r.provisionalMountID = "mount-1";
    r.provisionalMountIncarnationID = repeated('2');
    r.provisionalCommitCapability = repeated('a');
    r.provisionalAbortCapability = repeated('b');
    r.provisionalExpiresAtMilliseconds = kExpiry;
    return d;
}

inline TrustedUnifiedProvisionalMountChange provisional(TrustedUnifiedProvisionalMountChange::Kind kind) {
    // The values repeat those of lifecycle(): recovery identity '4', peer '3' and read-only false
    // from the mount, lease-1 and kExpiry from the acquire. A commit is refused when they differ.
    return TrustedUnifiedProvisionalMountChange{kind,         "provisional-1", "mount-1",  repeated('2'),
                                                repeated('4'), repeated('3'),   repeated('a'), repeated('b'),
                                                "lease-1",     kExpiry,         false};
}

// A provisional commit with the mount and the acquire it turns into.
inline Decision provisionalCommit() {
    Decision d = bare();
    // Rows reach the mount as element 0 and the acquire as element 1, so this order matters to
    // them.
    d.lifecycles = {lifecycle(Kind::mount), lifecycle(Kind::acquire)};
    d.provisionalMountChanges = {provisional(TrustedUnifiedProvisionalMountChange::Kind::commit)};
    return d;
}

inline Decision batchOf(std::vector<TrustedUnifiedNodeBinding> nodes) {
    Decision d = bare();
    // exact() derives the inode range and the inventory digest from the nodes, so a later edit of
    // a node leaves both as they were until they are set again.
    d.inodeAllocationBatch = TrustedUnifiedInodeAllocationBatch::exact(std::move(nodes));
    return d;
}

inline Decision batch() { return batchOf({nodeBinding("item-10", 10), nodeBinding("item-11", 11)}); }

inline TrustedUnifiedLeaseViewAdvance advance(std::string leaseID = "lease-1") {
    // The two empty values are the successor lease and its expiry, which must be given together or
    // not at all. The hashes are the old view and the new one, and they have to differ.
    return TrustedUnifiedLeaseViewAdvance{"mount-1", std::move(leaseID), std::nullopt, std::nullopt, repeated('1'),
                                          repeated('d')};
}

inline TrustedUnifiedOpenPinChange pinChange(TrustedUnifiedOpenPinChange::Kind kind, std::string openID = "open-1") {
    TrustedUnifiedOpenPinChange change;
    change.kind = kind;
    change.openID = std::move(openID);
    change.mountID = "mount-1";
    change.leaseID = "lease-1";
    change.viewHash = repeated('d');
    change.logicalID = "item-1";
    change.inode = 100;
    change.handleID = "item-1";
    change.nodeMode = 0644;
    change.itemVersion = repeated('6');
    change.createdMilliseconds = 1;
    change.modifiedMilliseconds = 2;
    return change;
}

inline Decision pinRebind() {
    Decision d = bare();
    // Both changes name open-1. The unpin has to come first, since the reverse order is refused.
    d.openPinChanges = {pinChange(TrustedUnifiedOpenPinChange::Kind::unpin),
                        pinChange(TrustedUnifiedOpenPinChange::Kind::pin)};
    return d;
}

inline Decision receiptConsumption() {
    Decision d = bare();
    d.projection = TrustedUnifiedProjectionSuccessor::make("tx-1", repeated('a'), repeated('1'), viewOf('1'),
                                                           viewOf('d'), std::nullopt,
                                                           TrustedUnifiedProjectionSuccessor::Outcome::committed);
    d.nextView = viewOf('d');
    const Bytes payload = bytesOf("granted");
    d.authorityReceiptConsumption = TrustedUnifiedAuthorityReceiptConsumption{
        "receipt-1", "repo-1", "sync.restore", 3, repeated('b'), payload,
        trusted_ipc::TrustedIPCSHA256::hex(ByteView(payload)), true};
    return d;
}

inline Decision acknowledgement() {
    Decision d = bare();
    d.replayAcknowledgement =
        TrustedUnifiedReplayAcknowledgement{TrustedUnifiedReplayKey{repeated('7'), "overlay.write", kRequestID, 2},
                                            repeated('8')};
    return d;
}

inline Decision retirement() {
    Decision d = bare();
    d.finalizedWriteAssemblyOwnerRetirement = trusted_core::TrustedProjectionWriteAssemblyOwner{"mount-1", "lease-1"};
    return d;
}

struct Refused {
    const char* name;
    std::function<Decision()> build;
    // Edits a decision that has already passed, so the refusal comes from this edit.
    std::function<void(Decision&)> mutate;
    std::string expected;
};

inline void expectRows(const std::vector<Refused>& rows) {
    for (const auto& row : rows) {
        Decision decision = row.build();
        // Shows that the base is sound before it is changed; otherwise a row could be refused for
        // an unrelated reason. A failure here returns from expectRows and skips the rows after it.
        ASSERT_EQ(decisionOutcome(decision), "passes") << row.name << ": the unmutated decision";
        row.mutate(decision);
        EXPECT_EQ(decisionOutcome(decision), row.expected) << row.name;
    }
}

}  // namespace trusted_unified_authority_store_decision_validation_tests
}  // namespace orvel::trusted_core_service
