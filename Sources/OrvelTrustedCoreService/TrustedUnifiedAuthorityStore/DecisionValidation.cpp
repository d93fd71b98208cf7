/*
 * Checks a decision and an enrollment against the store's rules without changing either; the first
 * broken rule throws. `validateDecision` first checks single fields, then how groups of fields
 * agree, and measures the encoded size last. A stored replay answer passes through layers: key,
 * cursor, digest, result, retention for its operation and, for lifecycle operations, a match with
 * the decision's one lifecycle change. Later steps dereference optionals that earlier steps have
 * proved present, so the order matters. Most wire refusals are turned into `invalidDecision`
 * naming the field, while the replay cursor and the enrollment let them through unchanged.
 */
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseReplayPayload.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRebindReplayPayload.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;
using Operation = trusted_ipc::TrustedXPCDataPlaneOperation;
using trusted_ipc::TrustedXPCError;
using trusted_ipc::TrustedXPCWireValidation;

// Starts the preimage of each `hashFields` digest, which keeps these digests apart from plain
// hashes of the same fields.
constexpr std::string_view kFieldDomain = "quillbank-trusted-unified-v2";
// Counted in UTF-8 bytes, not characters.
constexpr std::size_t kMaximumReplayMessageBytes = 1024;
// Bounds the length a read coordinate may state, not the size of the stored payload.
constexpr std::int64_t kMaximumReadReplayLength = 4096;
constexpr std::size_t kMaximumBatchNodes = 1024;

// Being [[noreturn]], it can end a switch branch or a function without a return after it.
[[noreturn]] void refuse(std::string text) { throw Error::invalidDecision(std::move(text)); }

void requireValid(bool holds, std::string_view text) {
    if (!holds) refuse(std::string(text));
}

// The wire checks of a decision's fields: a refusal names the field as an
// invalid decision, not as a wire request.
void identifier(std::string_view value, const std::string& field) {
    // Only the wire's own error is translated; any other exception, such as a failed allocation,
    // passes on.
    try {
        TrustedXPCWireValidation::identifier(value, field);
    } catch (const TrustedXPCError&) {
        refuse(field);
    }
}

void digest(std::string_view value, const std::string& field) {
    try {
        TrustedXPCWireValidation::hash(value, field);
    } catch (const TrustedXPCError&) {
        refuse(field);
    }
}

void optionalIdentifier(const std::optional<std::string>& value, const std::string& field) {
    if (value) identifier(*value, field);
}

void optionalDigest(const std::optional<std::string>& value, const std::string& field) {
    if (value) digest(*value, field);
}

void view(const TrustedUnifiedPublishedView& v, const std::string& prefix) {
    digest(v.viewHash, prefix + ".viewHash");
    digest(v.generationID, prefix + ".generationID");
    digest(v.routeHash, prefix + ".routeHash");
}

void node(const TrustedUnifiedNodeBinding& n, const std::string& prefix) {
    identifier(n.logicalID, prefix + ".logicalID");
    identifier(n.handleID, prefix + ".handleID");
    digest(n.itemVersion, prefix + ".itemVersion");
    optionalDigest(n.contentDigest, prefix + ".contentDigest");
    // The handle must equal the logical ID, and the mode may hold permission bits only: 0644
    // passes, 0100644 with its file-type bits does not. Equal creation and modification times are
    // accepted, a modification before the creation is not. These rules share one refusal that
    // names just the node.
    requireValid(n.inode >= 2 && n.handleID == n.logicalID && n.mode <= 0777 && n.createdMilliseconds >= 0 &&
                n.modifiedMilliseconds >= n.createdMilliseconds,
            prefix);
}

std::string indexed(std::string_view list, std::size_t index) {
    return std::string(list) + "[" + std::to_string(index) + "]";
}

// Borrows the bytes without copying, so the view must not outlive the vector it came from.
std::string_view bytesText(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The record the canonical bytes decode to, provided they are exactly its
// canonical form; nothing otherwise.
template <typename Record>
std::optional<Record> decodeCanonical(const Bytes& payload) {
    const std::string_view bytes = bytesText(payload);
    try {
        Record record = TrustedUnifiedCanonical::decode<Record>(bytes);
        // Encoding the record again catches payloads that decode but are spelled differently: a
        // difference of one byte is refused just like a payload that does not decode.
        if (TrustedUnifiedCanonical::data(record) != bytes) return std::nullopt;
        return record;
    } catch (const platform::json::JsonError&) {
        return std::nullopt;
    }
}

// The canonical JSON digest of the batch's node list; nothing when a node
// holds text that has no canonical form (it cannot match any digest).
std::optional<std::string> nodeListDigest(const std::vector<TrustedUnifiedNodeBinding>& nodes) {
    // The caller compares the result with a digest, and an empty optional equals no string, so an
    // encoding failure ends in the ordinary batch refusal.
    try {
        return TrustedUnifiedCanonical::hash(nodes);
    } catch (const platform::json::JsonError&) {
        return std::nullopt;
    }
}

enum class Presence { present, absent, free };

// Which optional fields a lifecycle change of each kind carries.
struct LifecycleShape {
    // The field order is a contract with the positional rows in `shapeOf`. All seven members have
    // the same type, so swapping two would still compile and quietly change the rules.
    Presence peerSessionBindingHash;
    Presence previousPeerSessionBindingHash;
    Presence recoveryIdentityHash;
    Presence rebindCapability;
    Presence leaseID;
    Presence leaseExpiresAtMilliseconds;
    Presence readOnly;
};

// Short names let each row of `shapeOf` be read as a table, column by column in the member order
// above.
constexpr Presence P = Presence::present;
constexpr Presence A = Presence::absent;
constexpr Presence F = Presence::free;

LifecycleShape shapeOf(Kind kind) {
    switch (kind) {
        // A mount needs a session hash and a rebind capability and may not name a previous session
        // or a lease. The recovery identity and the read-only flag are left free here; a
        // provisional commit compares both with its own values.
        case Kind::mount: return {P, A, F, P, A, A, F};
        // A rebind is the one kind that carries two session hashes, the previous and the new.
        case Kind::rebind: return {P, P, A, A, A, A, A};
        case Kind::acquire:
        case Kind::renew: return {P, A, A, A, P, P, A};
        // A release names its lease but gives no expiry, unlike acquire and renew.
        case Kind::release: return {P, A, A, A, P, A, A};
        case Kind::detach:
        case Kind::close:
        case Kind::revoke: break;
    }
    // Detach, close and revoke carry the current session hash and no other optional field.
    return {P, A, A, A, A, A, A};
}

template <typename T>
bool fits(Presence presence, const std::optional<T>& value) {
    switch (presence) {
        case Presence::present: return value.has_value();
        case Presence::absent: return !value.has_value();
        case Presence::free: break;
    }
    return true;
}

// Looks at presence only; the format of the values that are present is checked separately in
// `lifecycleChecks`.
bool hasShape(const TrustedUnifiedLifecycleSuccessor& lifecycle) {
    const LifecycleShape shape = shapeOf(lifecycle.kind);
    return fits(shape.peerSessionBindingHash, lifecycle.peerSessionBindingHash) &&
           fits(shape.previousPeerSessionBindingHash, lifecycle.previousPeerSessionBindingHash) &&
           fits(shape.recoveryIdentityHash, lifecycle.recoveryIdentityHash) &&
           fits(shape.rebindCapability, lifecycle.rebindCapability) && fits(shape.leaseID, lifecycle.leaseID) &&
           fits(shape.leaseExpiresAtMilliseconds, lifecycle.leaseExpiresAtMilliseconds) &&
           fits(shape.readOnly, lifecycle.readOnly);
}

// Together with `nonePresent` this enforces all-or-nothing groups: a group with three of four
// fields set fails both tests and is refused.
bool allPresent(std::initializer_list<bool> present) {
    for (const bool p : present) {
        if (!p) return false;
    }
    return true;
}

bool nonePresent(std::initializer_list<bool> present) {
    for (const bool p : present) {
        if (p) return false;
    }
    return true;
}

// Requires `replayResult` to be set; `validateDecision` proves that with the replay tuple check
// before it calls this.
void replayResultChecks(const TrustedUnifiedDecision& decision) {
    const TrustedUnifiedReplayResult& result = *decision.replayResult;

    // Size.
    const std::size_t payloadLimit = decision.replayRetention == TrustedUnifiedReplayRetention::recomputableRead
                                         ? TrustedUnifiedAuthorityFormat::maximumRecomputableReplayPayloadBytes
                                         : TrustedUnifiedAuthorityFormat::maximumReplayResultBytes;
    // A payload of 1025 bytes is refused for a recomputable read but accepted under the other
    // retentions, which allow up to 4096. An empty payload passes here, an empty message does not.
    requireValid(result.payload.size() <= payloadLimit && !result.message.empty() &&
                result.message.size() <= kMaximumReplayMessageBytes && platform::unicode::isValidUtf8(result.message),
            "replay result");

    // Status.
    requireValid(result.ok != result.code.has_value(), "replay result status");
    // The check before makes a code present exactly when the result failed, so each failure's code
    // is checked and a success has none to check.
    optionalIdentifier(result.code, "replayResult.code");

    // Mount group.
    const std::initializer_list<bool> mount{result.mountID.has_value(), result.mountIncarnationID.has_value(),
                                            result.rebindCapability.has_value(),
                                            result.activePeerSessionBindingHash.has_value()};
    // The four mount fields come together or not at all, so that later code may test `mountID`
    // alone to learn whether the group is there.
    const bool mountComplete = allPresent(mount);
    requireValid(mountComplete || nonePresent(mount), "mount replay tuple");
    if (mountComplete) {
        // A failed result may not hand out a mount or its rebind capability.
        requireValid(result.ok, "mount replay status");
        identifier(*result.mountID, "replayResult.mountID");
        digest(*result.mountIncarnationID, "replayResult.mountIncarnationID");
        digest(*result.rebindCapability, "replayResult.rebindCapability");
        digest(*result.activePeerSessionBindingHash, "replayResult.activePeerSessionBindingHash");
    }

    // Provisional group.
    const std::initializer_list<bool> provisional{
        result.provisionalID.has_value(),
        result.provisionalMountID.has_value(),
        result.provisionalMountIncarnationID.has_value(),
        result.provisionalCommitCapability.has_value(),
        result.provisionalAbortCapability.has_value(),
        result.provisionalExpiresAtMilliseconds.has_value()};
    // Same all-or-nothing rule for the six provisional fields, which lets `provisionalID` stand
    // for the whole group.
    const bool provisionalComplete = allPresent(provisional);
    requireValid(provisionalComplete || nonePresent(provisional), "provisional replay tuple");
    // One answer describes either a mount or a provisional mount, never both.
    requireValid(!(mountComplete && provisionalComplete), "replay authority tuple");
    requireValid(result.ok || !provisionalComplete, "provisional replay status");
    // The group is complete or empty by now, so these optional checks either all apply or all do
    // nothing.
    optionalIdentifier(result.provisionalID, "replayResult.provisionalID");
    optionalIdentifier(result.provisionalMountID, "replayResult.provisionalMountID");
    optionalDigest(result.provisionalMountIncarnationID, "replayResult.provisionalMountIncarnationID");
    optionalDigest(result.provisionalCommitCapability, "replayResult.provisionalCommitCapability");
    optionalDigest(result.provisionalAbortCapability, "replayResult.provisionalAbortCapability");
    // Zero and negative times are refused. Whether the time has already passed is not decided
    // here, since no clock is read.
    requireValid(!result.provisionalExpiresAtMilliseconds || *result.provisionalExpiresAtMilliseconds >= 1,
            "provisional expiry");
}

void replayCursorCheck(const TrustedUnifiedDecision& decision) {
    // An explicit cursor ID wins over the key's `stableID`. `value_or` returns a copy whose life
    // the reference extends. Its argument is evaluated even when a cursor is given, so `replayKey`
    // must be set in both cases.
    const std::string& requestID = decision.replayCursorRequestID.value_or(decision.replayKey->stableID);
    // The wire refusal is the caller's to see as it is.
    TrustedXPCWireValidation::identifier(requestID, "replay requestID");
    // An ID can pass the general identifier check and still not be a valid request ID; that case
    // is reported as `invalidReplayCursor` instead of an invalid decision.
    try {
        (void)trusted_ipc::TrustedWireRequestID::validating(requestID);
    } catch (const trusted_ipc::TrustedWireIdentityError&) {
        throw Error::of(Error::Case::invalidReplayCursor);
    }
}

void authorityReceiptChecks(const TrustedUnifiedDecision& decision) {
    const TrustedUnifiedAuthorityReceiptConsumption& receipt = *decision.authorityReceiptConsumption;
    identifier(receipt.receiptID, "authorityReceipt.receiptID");
    identifier(receipt.repositoryID, "authorityReceipt.repositoryID");
    identifier(receipt.operation, "authorityReceipt.operation");
    digest(receipt.receiptDigest, "authorityReceipt.receiptDigest");
    digest(receipt.resultDigest, "authorityReceipt.resultDigest");
    // `sync.restore` must match exactly, while the other form is a prefix: `sync.restore.x` does
    // not count as destructive.
    const bool destructiveOperation =
        receipt.operation == "sync.restore" || receipt.operation.starts_with("sync.destructive-control.");
    // The size is tested before the hash, so an oversized payload is never hashed. The payload
    // must hash to the receipt's own `resultDigest`, the destructive flag must agree with the
    // operation's name, and the same decision must carry a committed projection: a receipt cannot
    // be consumed by itself.
    requireValid(receipt.authorityEpoch >= 1 &&
                receipt.resultPayload.size() <=
                    static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumReplayResultBytes) &&
                trusted_ipc::TrustedIPCSHA256::hex(bytesText(receipt.resultPayload)) == receipt.resultDigest &&
                receipt.destructive && destructiveOperation && decision.projection &&
                decision.projection->outcome == TrustedUnifiedProjectionSuccessor::Outcome::committed,
            "authority receipt consumption");
}

void lifecycleChecks(const TrustedUnifiedDecision& decision) {
    // Holds kind, mount and lease of the changes seen so far. Acquiring leases l1 and l2 on mount
    // m1 is fine, and so is releasing l1 and acquiring it in one decision, because the kinds
    // differ. Two mounts of m1 collide even with different incarnations.
    std::set<std::tuple<Kind, std::string, std::string>> seen;
    for (std::size_t i = 0; i < decision.lifecycles.size(); ++i) {
        const TrustedUnifiedLifecycleSuccessor& lifecycle = decision.lifecycles[i];
        const std::string p = indexed("lifecycles", i);
        identifier(lifecycle.mountID, p + ".mountID");
        digest(lifecycle.mountIncarnationID, p + ".mountIncarnationID");
        optionalDigest(lifecycle.peerSessionBindingHash, p + ".peerSessionBindingHash");
        optionalDigest(lifecycle.previousPeerSessionBindingHash, p + ".previousPeerSessionBindingHash");
        optionalDigest(lifecycle.recoveryIdentityHash, p + ".recoveryIdentityHash");
        optionalDigest(lifecycle.rebindCapability, p + ".rebindCapability");
        optionalIdentifier(lifecycle.leaseID, p + ".leaseID");
        requireValid(!lifecycle.leaseExpiresAtMilliseconds || *lifecycle.leaseExpiresAtMilliseconds >= 1,
                p + ".leaseExpiry");
        // Runs after the format checks, so a malformed value is reported by its field name and
        // only a missing or surplus field as a wrong shape.
        requireValid(hasShape(lifecycle), p + ".shape");
        // `emplace` records the key and reports a repeat in one step; a missing lease counts as
        // the empty text.
        requireValid(seen.emplace(lifecycle.kind, lifecycle.mountID, lifecycle.leaseID.value_or("")).second,
                "duplicate lifecycle");
    }
}

void provisionalMountChecks(const TrustedUnifiedDecision& decision) {
    using ChangeKind = TrustedUnifiedProvisionalMountChange::Kind;
    std::set<std::string> provisionalIDs;
    for (std::size_t i = 0; i < decision.provisionalMountChanges.size(); ++i) {
        const TrustedUnifiedProvisionalMountChange& change = decision.provisionalMountChanges[i];
        const std::string p = indexed("provisionalMountChanges", i);
        identifier(change.provisionalID, p + ".provisionalID");
        identifier(change.mountID, p + ".mountID");
        digest(change.mountIncarnationID, p + ".mountIncarnationID");
        digest(change.recoveryIdentityHash, p + ".recoveryIdentityHash");
        digest(change.peerSessionBindingHash, p + ".peerSessionBindingHash");
        digest(change.commitCapability, p + ".commitCapability");
        digest(change.abortCapability, p + ".abortCapability");
        identifier(change.leaseID, p + ".leaseID");
        // The ID is inserted only if the expiry holds, and a repeated provisional ID is refused
        // whatever the kinds of the two changes are.
        requireValid(change.expiresAtMilliseconds >= 1 && provisionalIDs.insert(change.provisionalID).second,
                "provisional mount change");

        // A commit must be backed by the decision's own lifecycle changes: exactly one matching
        // mount and exactly one matching acquire. Unrelated changes to other mounts may stand
        // beside them.
        if (change.kind == ChangeKind::commit) {
            std::size_t mounts = 0;
            std::size_t acquires = 0;
            for (const auto& lifecycle : decision.lifecycles) {
                // The lifecycle's session hash is optional, and an empty one never equals the
                // change's hash, so such a change is passed over.
                const bool sameMount = lifecycle.mountID == change.mountID &&
                                       lifecycle.mountIncarnationID == change.mountIncarnationID &&
                                       lifecycle.peerSessionBindingHash == change.peerSessionBindingHash;
                if (!sameMount) continue;
                if (lifecycle.kind == Kind::mount && lifecycle.recoveryIdentityHash == change.recoveryIdentityHash &&
                    lifecycle.readOnly == change.readOnly) {
                    ++mounts;
                }
                // The acquired lease may not end before the provisional mount would have. With a
                // provisional expiry of 5000 an acquire until 5000 counts and one until 4999 does
                // not. A missing expiry reads as 0, below the minimum of 1 checked above.
                if (lifecycle.kind == Kind::acquire && lifecycle.leaseID == change.leaseID &&
                    lifecycle.leaseExpiresAtMilliseconds.value_or(0) >= change.expiresAtMilliseconds) {
                    ++acquires;
                }
            }
            requireValid(mounts == 1 && acquires == 1, "provisional commit lifecycle");
        } else {
            // Every other kind of change forbids lifecycle changes to the same mount ID in this
            // decision, whatever incarnation they name.
            for (const auto& lifecycle : decision.lifecycles) {
                requireValid(lifecycle.mountID != change.mountID, "provisional lifecycle");
            }
        }
    }
}

void leaseViewAdvanceChecks(const TrustedUnifiedDecision& decision) {
    // One advance for each pair of mount and lease; the same lease ID under another mount is a
    // separate entry.
    std::set<std::pair<std::string, std::string>> seen;
    for (std::size_t i = 0; i < decision.leaseViewAdvances.size(); ++i) {
        const TrustedUnifiedLeaseViewAdvance& advance = decision.leaseViewAdvances[i];
        const std::string p = indexed("leaseViewAdvances", i);
        identifier(advance.mountID, p + ".mountID");
        identifier(advance.leaseID, p + ".leaseID");
        optionalIdentifier(advance.successorLeaseID, p + ".successorLeaseID");
        digest(advance.oldViewHash, p + ".oldViewHash");
        digest(advance.newViewHash, p + ".newViewHash");
        // The successor's ID and expiry come together or not at all, and the successor must be
        // another lease. For lease l1, successor l2 with expiry 9000 passes; l2 without an expiry,
        // or l1 as its own successor, is refused.
        const bool successor = advance.successorExpiresAtMilliseconds
                                   ? advance.successorLeaseID && *advance.successorLeaseID != advance.leaseID &&
                                         *advance.successorExpiresAtMilliseconds >= 1
                                   : !advance.successorLeaseID;
        // Besides a sound successor, an advance must really change the view: equal old and new
        // hashes are refused. One refusal text serves all three rules.
        requireValid(successor && advance.oldViewHash != advance.newViewHash &&
                    seen.emplace(advance.mountID, advance.leaseID).second,
                "duplicate lease view advance");
    }
}

// Allows one pin and one unpin for each open ID and, when both are present, demands that the unpin
// comes first in the list.
void openPinChecks(const TrustedUnifiedDecision& decision) {
    using PinKind = TrustedUnifiedOpenPinChange::Kind;
    // Position of the pin and of the unpin of each openID.
    std::map<std::string, std::pair<std::optional<std::size_t>, std::optional<std::size_t>>> positions;
    for (std::size_t i = 0; i < decision.openPinChanges.size(); ++i) {
        const TrustedUnifiedOpenPinChange& change = decision.openPinChanges[i];
        const std::string p = indexed("openPinChanges", i);
        identifier(change.openID, p + ".openID");
        identifier(change.mountID, p + ".mountID");
        identifier(change.leaseID, p + ".leaseID");
        digest(change.viewHash, p + ".viewHash");
        node(change.nodeBinding(), p + ".node");
        // The first sight of an open ID creates an entry with both slots empty. The bindings refer
        // into the map, so filling `slot` below updates the stored entry.
        auto& [pin, unpin] = positions[change.openID];
        auto& slot = change.kind == PinKind::pin ? pin : unpin;
        requireValid(!slot.has_value(), "duplicate open pin");
        slot = i;
    }
    for (const auto& [openID, slots] : positions) {
        const auto& [pin, unpin] = slots;
        // Moving an open file to a new pin means dropping the old one first: unpin at index 0 and
        // pin at index 2 pass, the reverse is refused. A pin or an unpin by itself has no order to
        // keep.
        if (pin && unpin) requireValid(*unpin < *pin, "open pin rebind order");
    }
}

}  // namespace

// Ends each field with a NUL so that field borders count: {"ab", "c"} and {"a", "bc"} give
// different preimages. This holds only while the fields contain no NUL themselves. Field order
// matters, and an empty field still adds its terminator. Changing the layout changes every digest
// derived here, including those compared in rebind answers.
std::string TrustedUnifiedAuthorityStore::hashFields(const std::vector<std::string>& fields) {
    std::string preimage(kFieldDomain);
    preimage.push_back('\0');
    for (const auto& field : fields) {
        preimage += field;
        preimage.push_back('\0');
    }
    return trusted_ipc::TrustedIPCSHA256::hex(std::string_view(preimage));
}

TrustedUnifiedReplayKey TrustedUnifiedAuthorityStore::lifecycleReplayKey(const std::string& operation,
                                                                         const std::string& requestID,
                                                                         const TrustedUnifiedEnrollment& enrollment) {
    // The identity hash depends on the enrollment alone, so requests under one enrollment share it
    // and differ by operation and request ID. Operation "mount" becomes "lifecycle.mount", the
    // prefix by which the retention and binding checks recognise these keys; the chunk index is 0,
    // as the binding check demands.
    return TrustedUnifiedReplayKey{
        hashFields({"lifecycle-recovery-identity-v2", enrollment.authorityID, enrollment.accountID,
                    enrollment.checkoutID}),
        "lifecycle." + operation, requestID, 0};
}

void TrustedUnifiedAuthorityStore::validateReplayKey(const TrustedUnifiedReplayKey& key, const std::string& field) {
    digest(key.recoveryIdentityHash, field + ".recoveryIdentityHash");
    identifier(key.operation, field + ".operation");
    identifier(key.stableID, field + ".stableID");
    // Only reads and writes are split into chunks. Index 3 is valid for a read but not for a
    // lookup, and a negative index is refused for every operation.
    const bool chunked = key.operation == trusted_ipc::wireText(Operation::read) ||
                         key.operation == trusted_ipc::wireText(Operation::write);
    requireValid(key.chunkIndex == 0 || (key.chunkIndex > 0 && chunked), field + ".chunkIndex");
}

// Ties each operation to the one retention its answer may have. The prefixed families are settled
// first, and the rest must be a known data-plane operation. Reads are the only ones whose payload
// is examined here as well.
void TrustedUnifiedAuthorityStore::validateReplayRetention(const std::string& operation,
                                                           TrustedUnifiedReplayRetention retention,
                                                           const TrustedUnifiedReplayResult& result) {
    using Retention = TrustedUnifiedReplayRetention;
    if (operation.starts_with("lifecycle.")) {
        requireValid(retention == Retention::retainedUntilAcknowledged, "lifecycle replay retention");
        return;
    }
    if (operation.starts_with("sync.")) {
        // Testing one ID from each group is enough because `replayResultChecks` has already
        // refused partly filled groups.
        requireValid(retention == Retention::retainedUntilAcknowledged && !result.mountID && !result.provisionalID,
                "sync replay retention");
        return;
    }
    const auto parsed = trusted_ipc::parseTrustedXPCDataPlaneOperation(operation);
    requireValid(parsed.has_value(), "replay operation");
    // There is no default branch, so that compilers which check enum switches can point out an
    // operation added without a retention rule.
    switch (*parsed) {
        case Operation::checkCartridge:
        case Operation::lookup:
        case Operation::enumerate:
        case Operation::attributes:
        case Operation::statistics:
            // Queries keep their answer only until it expires.
            requireValid(retention == Retention::retainedUntilExpiry, "query replay retention");
            return;
        case Operation::create:
        case Operation::remove:
        case Operation::rename:
        case Operation::write:
        case Operation::truncate:
            // Answers to changes must be retained until acknowledged; retention by expiry is
            // refused for them.
            requireValid(retention == Retention::retainedUntilAcknowledged, "mutation replay retention");
            return;
        case Operation::read:
            // Leaves the switch, since a read also has its payload checked below.
            break;
        case Operation::prepareCartridge:
        case Operation::commitCartridge:
        case Operation::abortCartridge:
        case Operation::recoverCartridge:
        case Operation::refresh:
        case Operation::closeSession:
        case Operation::revokeSession:
        case Operation::openFile:
        case Operation::closeFile:
        case Operation::synchronize:
            // The refusal text is the same as for the "lifecycle." prefix, but the rule differs:
            // these data-plane operations need retention until expiry.
            requireValid(retention == Retention::retainedUntilExpiry, "lifecycle replay retention");
            return;
        case Operation::acknowledgeReplay:
            // An acknowledgement may not itself be stored as a replayable answer.
            refuse("recursive replay acknowledgement");
    }

    requireValid(retention == Retention::recomputableRead, "read replay retention");
    // A failed read has nothing to locate, so its payload must be empty; its code and message were
    // checked with the result.
    if (!result.ok) {
        requireValid(result.payload.empty(), "read replay error payload");
        return;
    }
    // A successful read stores no file content but a coordinate: view, generation, node, offset,
    // length and the digest of the result. It must be in canonical form.
    const auto coordinate = decodeCanonical<TrustedUnifiedReadReplayCoordinate>(result.payload);
    // The length's sign is tested before its conversion to unsigned, where a negative value would
    // turn into a huge one. The offset test is written as a subtraction so it cannot wrap: with
    // length 4096 the largest accepted offset is 2^64 - 4097. A length of 0 is allowed.
    const auto wellFormed = [](const TrustedUnifiedReadReplayCoordinate& c) {
        const bool identifiers =
            trusted_ipc::TrustedWirePatterns::hash(c.viewHash) &&
            trusted_ipc::TrustedWirePatterns::hash(c.generationID) &&
            trusted_ipc::TrustedWirePatterns::hash(c.resultDigest);
        if (!identifiers) return false;
        try {
            TrustedXPCWireValidation::identifier(c.logicalID, "readReplay.logicalID");
            TrustedXPCWireValidation::identifier(c.handleID, "readReplay.handleID");
        } catch (const TrustedXPCError&) {
            return false;
        }
        // The length is a byte count: a negative one is no length at all.
        return c.inode >= 2 && c.handleID == c.logicalID && c.length >= 0 && c.length <= kMaximumReadReplayLength &&
               c.offset <= std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c.length);
    };
    // `coordinate` is tested first, so an undecodable payload is refused without being
    // dereferenced.
    requireValid(coordinate && wellFormed(*coordinate), "read replay coordinate");
}

// Proves that a stored lifecycle answer describes the very change this decision makes. It relies
// on `lifecycleChecks` having run, which guarantees the optional fields each kind needs.
void TrustedUnifiedAuthorityStore::validateLifecycleReplayBinding(
    const TrustedUnifiedReplayKey& key, const TrustedUnifiedReplayResult& result,
    const std::vector<TrustedUnifiedLifecycleSuccessor>& lifecycles, const std::string& expectedViewHash) {
    // Exactly one lifecycle change is required, which also makes `front()` below valid. Failed and
    // provisional answers are refused here.
    requireValid(key.chunkIndex == 0 && lifecycles.size() == 1 && result.ok && !result.code && !result.provisionalID,
            "lifecycle replay binding");
    const TrustedUnifiedLifecycleSuccessor& lifecycle = lifecycles.front();
    const std::string kindName(TrustedUnifiedEnumText<Kind>::text(lifecycle.kind));
    constexpr std::string_view prefix = "lifecycle.";
    // Key, change and message must name the same kind: an acquire needs operation
    // "lifecycle.acquire" and message "acquire-committed". The prefix is tested first, so `substr`
    // never starts beyond the end.
    requireValid(key.operation.starts_with(prefix) && key.operation.substr(prefix.size()) == kindName &&
                result.message == kindName + "-committed",
            "lifecycle replay operation");

    switch (lifecycle.kind) {
        case Kind::mount:
            // The answer repeats mount, incarnation, rebind capability and session exactly as the
            // change has them. Two empty optionals would compare equal, but the shape check
            // requires a mount to carry both the capability and the session hash.
            requireValid(result.payload.empty() && result.mountID && *result.mountID == lifecycle.mountID &&
                        result.mountIncarnationID && *result.mountIncarnationID == lifecycle.mountIncarnationID &&
                        result.rebindCapability == lifecycle.rebindCapability &&
                        result.activePeerSessionBindingHash == lifecycle.peerSessionBindingHash,
                    "mount replay binding");
            return;
        case Kind::rebind: {
            requireValid(!result.mountID && lifecycle.previousPeerSessionBindingHash && lifecycle.peerSessionBindingHash,
                    "rebind replay binding");
            const std::string& previous = *lifecycle.previousPeerSessionBindingHash;
            const std::string& active = *lifecycle.peerSessionBindingHash;
            // The payload is not trusted as given but rebuilt from the change and the request ID,
            // then compared byte for byte. A digest computed for another request, mount,
            // incarnation or session pair therefore does not match.
            const TrustedUnifiedRebindReplayPayload expected{
                previous, active,
                hashFields({"rebind-receipt-v2", key.stableID, lifecycle.mountID, lifecycle.mountIncarnationID,
                            previous, active})};
            requireValid(bytesText(result.payload) == TrustedUnifiedCanonical::data(expected), "rebind replay payload");
            return;
        }
        case Kind::acquire:
        case Kind::renew: {
            // Decoding is skipped when the answer carries a mount or the change lacks its lease or
            // expiry. The payload then stays empty, and the next check stops before it
            // dereferences anything.
            const auto payload = result.mountID || !lifecycle.leaseID || !lifecycle.leaseExpiresAtMilliseconds
                                     ? std::nullopt
                                     : decodeCanonical<TrustedUnifiedLeaseReplayPayload>(result.payload);
            requireValid(payload && payload->leaseID == *lifecycle.leaseID &&
                        payload->expiresAtMilliseconds == *lifecycle.leaseExpiresAtMilliseconds,
                    "lease replay payload");
            // A renewal may report any well-formed view hash, while an acquire must report exactly
            // the view the decision expects.
            if (lifecycle.kind == Kind::renew) {
                requireValid(trusted_ipc::TrustedWirePatterns::hash(payload->viewHash), "renew replay view");
            } else {
                requireValid(payload->viewHash == expectedViewHash, "acquire replay view");
            }
            return;
        }
        case Kind::release:
            requireValid(!result.mountID && result.payload.empty(), "release replay binding");
            return;
        case Kind::detach:
        case Kind::close:
        case Kind::revoke:
            break;
    }
    // Detach, close and revoke end here: they are valid lifecycle changes, but none of them may
    // store a lifecycle answer.
    refuse("unsupported lifecycle replay operation");
}

// Throws on the first broken rule and returns normally otherwise. The numbered steps build on one
// another: the replay tuple is proved whole before its parts are dereferenced, and the lifecycle
// changes are checked before stored answers are matched with them.
void TrustedUnifiedAuthorityStore::validateDecision(const TrustedUnifiedDecision& decision) {
    // 1. Identity of the decision and the view it publishes.
    identifier(decision.decisionID, "decisionID");
    digest(decision.expectedViewHash, "expectedViewHash");
    // A decision without a next view is accepted; the expected view hash is required either way.
    if (decision.nextView) view(*decision.nextView, "nextView");
    optionalIdentifier(decision.finalizedProjectionTransactionID, "finalizedProjectionTransactionID");

    // 2. Projection.
    if (const auto& projection = decision.projection) {
        identifier(projection->transactionID, "projection.transactionID");
        digest(projection->candidateDigest, "projection.candidateDigest");
        digest(projection->oldViewHash, "projection.oldViewHash");
        view(projection->oldView, "projection.oldView");
        view(projection->newView, "projection.newView");
        view(projection->authoritativeView, "projection.authoritativeView");
    }

    // 3 and 4. Inode allocation, single or batched.
    if (decision.inodeAllocation) node(*decision.inodeAllocation, "inodeAllocation");
    if (const auto& batch = decision.inodeAllocationBatch) {
        digest(batch->inventoryDigest, "inodeAllocationBatch.inventoryDigest");
        // The batch must cover its inode range without gaps, in ascending order. With first 10 and
        // last 12 it needs exactly three nodes with inodes 10, 11 and 12. A batch also excludes a
        // single `inodeAllocation`.
        const auto& nodes = batch->nodes;
        // lastInode - firstInode + 1 cannot wrap once lastInode is below the maximum.
        bool holds = !decision.inodeAllocation && !nodes.empty() && nodes.size() <= kMaximumBatchNodes &&
                     batch->firstInode >= 2 && batch->lastInode >= batch->firstInode &&
                     batch->lastInode != std::numeric_limits<std::uint64_t>::max() &&
                     static_cast<std::uint64_t>(nodes.size()) == batch->lastInode - batch->firstInode + 1;
        // Stops at the first node out of place. The sum cannot wrap, as the count check keeps it
        // at or below `lastInode`.
        for (std::size_t i = 0; holds && i < nodes.size(); ++i) holds = nodes[i].inode == batch->firstInode + i;
        // The list is hashed only if the range holds, so no more than 1024 nodes are ever encoded
        // for it.
        requireValid(holds && nodeListDigest(nodes) == batch->inventoryDigest, "inodeAllocationBatch");
        // Each node's own fields come last, so a refusal here names the exact index.
        for (std::size_t i = 0; i < nodes.size(); ++i) node(nodes[i], indexed("inodeAllocationBatch.nodes", i));
    }

    // 5. Write-assembly owner retirement and projection finalization.
    if (const auto& owner = decision.finalizedWriteAssemblyOwnerRetirement) {
        identifier(owner->mountID, "finalizedWriteAssemblyOwnerRetirement.mountID");
        optionalIdentifier(owner->leaseID, "finalizedWriteAssemblyOwnerRetirement.leaseID");
        // Retiring an owner excludes lifecycle changes, a next view and a new projection in the
        // same decision. Finalizing an earlier projection beside it stays possible.
        requireValid(decision.lifecycles.empty() && !decision.nextView && !decision.projection,
                "finalizedWriteAssemblyOwnerRetirement");
    } else {
        // One decision either carries a projection or finalizes one by its ID. The other branch
        // needs no such test, having already ruled the projection out.
        requireValid(!(decision.projection && decision.finalizedProjectionTransactionID), "projection finalization");
    }

    // 6. The stored answer comes whole or not at all.
    const bool keyed = decision.replayKey.has_value();
    // Key, digest and result must be all set or all empty; a key and digest without a result is
    // refused. This is what permits the plain dereferences in the next branch.
    requireValid(keyed == decision.replayDigest.has_value() && keyed == decision.replayResult.has_value(), "replay tuple");

    if (keyed) {
        // 7. The stored answer.
        requireValid(!decision.replayAcknowledgement, "replay acknowledgement");
        // Runs before the cursor check, so a malformed `stableID` is refused here as an invalid
        // decision. The wire refusal that the cursor check lets through can then only concern an
        // explicit cursor ID.
        validateReplayKey(*decision.replayKey, "replayKey");
        replayCursorCheck(decision);
        digest(*decision.replayDigest, "replayDigest");
        replayResultChecks(decision);
        // Needs the result checked first, because it judges the mount and provisional groups by
        // one member each.
        validateReplayRetention(decision.replayKey->operation, decision.replayRetention, *decision.replayResult);
    } else {
        // 8. Nothing stored.
        requireValid(!decision.replayCursorRequestID, "replay cursor");
        // With no answer to retain, the field has to hold this one value, so two such decisions
        // cannot differ in a meaningless setting.
        requireValid(decision.replayRetention == TrustedUnifiedReplayRetention::retainedUntilExpiry,
                "unkeyed replay retention");
    }

    // 9. Acknowledgement of an earlier answer.
    if (const auto& acknowledgement = decision.replayAcknowledgement) {
        // Only a decision that stores no answer of its own gets here with an acknowledgement; step
        // 7 refuses the combination.
        validateReplayKey(acknowledgement->key, "replayAcknowledgement.key");
        digest(acknowledgement->digest, "replayAcknowledgement.digest");
    }

    // 10. Consumed authority receipt.
    if (decision.authorityReceiptConsumption) authorityReceiptChecks(decision);

    // 11 and 12. Lifecycle and provisional mount changes.
    lifecycleChecks(decision);
    // Comes after the lifecycle checks, so the changes a commit is matched with are already well
    // formed and free of duplicates.
    provisionalMountChecks(decision);

    // 13. A stored lifecycle answer is the answer of this decision's change.
    if (keyed && decision.replayKey->operation.starts_with("lifecycle.")) {
        // Step 6 guarantees the result is present whenever the key is.
        validateLifecycleReplayBinding(*decision.replayKey, *decision.replayResult, decision.lifecycles,
                                       decision.expectedViewHash);
    }

    // 14 and 15. Lease view advances and open pins.
    leaseViewAdvanceChecks(decision);
    openPinChecks(decision);

    // 16. The record size, last: every field is well formed by now.
    const std::size_t bytes = TrustedUnifiedCanonical::data(decision).size();
    // Measures the whole canonical record, not single fields: 262144 bytes pass, one more is
    // refused. The error is `limitExceeded`, so callers can tell a large decision from a malformed
    // one.
    if (bytes > static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumDecisionBytes)) {
        throw Error::limitExceeded("decision bytes");
    }
}

void TrustedUnifiedAuthorityStore::validateEnrollmentIfPresent(const std::optional<TrustedUnifiedEnrollment>& enrollment) {
    // A missing enrollment is accepted and nothing further is checked.
    if (!enrollment) return;
    const TrustedUnifiedEnrollment& e = *enrollment;
    // Tested before any other field, so a different version is reported as an unsupported schema
    // and not as a malformed field.
    if (e.version != 2) throw Error::of(Error::Case::unsupportedSchema);
    // The wire refusals name the field and reach the caller unchanged.
    TrustedXPCWireValidation::identifier(e.authorityID, "authorityID");
    TrustedXPCWireValidation::identifier(e.accountID, "accountID");
    TrustedXPCWireValidation::identifier(e.checkoutID, "checkoutID");
    TrustedXPCWireValidation::identifier(e.namespaceID, "namespaceID");
    // Pointers avoid copying the seven strings. They share one field name, so a refusal does not
    // tell which of the hashes was malformed.
    for (const std::string* hash : {&e.namespaceDigest, &e.capabilityEvidenceHash, &e.cartridgeBindingDigest,
                                    &e.genesisViewHash, &e.genesisGenerationID, &e.genesisRouteHash,
                                    &e.genesisInodeInventoryDigest}) {
        TrustedXPCWireValidation::hash(*hash, "enrollment hash");
    }
    TrustedXPCWireValidation::identifier(e.approvalID, "approvalID");
    TrustedXPCWireValidation::identifier(e.mountAdapterCodeIdentity, "mountAdapterCodeIdentity");
    // The binding digest is recomputed from the volume UUID, the namespace digest and the genesis
    // view hash, whose formats were checked above. A mismatch means the stored fields do not
    // belong together and is reported as a corrupt store.
    if (trusted_ipc::TrustedCartridgeDescriptor::bindingHash(e.cartridgeVolumeUUID, e.namespaceDigest,
                                                             e.genesisViewHash) != e.cartridgeBindingDigest) {
        throw Error::corruptStore("cartridge enrollment binding");
    }
    // Allocated inodes start at 2, as in the node check. The largest 64-bit value is excluded
    // because adding one to it would wrap to 0.
    if (e.genesisMaximumInode < 2 || e.genesisMaximumInode == std::numeric_limits<std::uint64_t>::max()) {
        throw Error::corruptStore("genesis inode allocation");
    }
}

}  // namespace orvel::trusted_core_service
