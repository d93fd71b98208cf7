/*
 * Checks a recovered state table by table and throws at the first broken rule, without changing
 * the state. One `Validation` object makes the pass and gathers two things on the way: the views
 * that some entry still needs, and the highest inode in use. The order of the steps matters: the
 * published authority comes first because later steps dereference its optionals, open pins come
 * before the inode check, and everything that needs a view comes before the final comparison with
 * the protected views. Rules about the enrollment, decisions and the inode mark's verifier come
 * from the caller as functions.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedRecoveredStateValidation.hpp"

#include <exception>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core_service {

namespace {

using Wire = trusted_ipc::TrustedXPCWireValidation;
using ViewSet = std::map<std::string, TrustedUnifiedPublishedView>;

// The label becomes part of the error text, so a failed mount check reads "recovered state mount
// binding".
[[noreturn]] void violation(std::string_view detail) {
    throw TrustedUnifiedAuthorityError::corruptStore("recovered state " + std::string(detail));
}

void check(bool holds, std::string_view detail) {
    if (!holds) violation(detail);
}

// The wire validators' own errors never leave this check: only the label does.
void recoveredIdentifier(std::string_view value, std::string_view label) {
    try {
        Wire::identifier(value, label);
    } catch (const std::exception&) {
        violation(label);
    }
}

void hash(std::string_view value, std::string_view label) {
    try {
        Wire::hash(value, label);
    } catch (const std::exception&) {
        violation(label);
    }
}

// An absent value passes, but a present one must be a valid hash, even when it is an empty text.
void optionalHash(const std::optional<std::string>& value, std::string_view label) {
    if (value) hash(*value, label);
}

// The label is extended by the field, so the error names the exact text that failed, such as
// "publishedView.routeHash".
void viewCheck(const TrustedUnifiedPublishedView& view, const std::string& label) {
    hash(view.viewHash, label + ".viewHash");
    hash(view.generationID, label + ".generationID");
    hash(view.routeHash, label + ".routeHash");
}

template <typename Table>
bool within(const Table& table, std::int64_t bound) {
    // A table exactly at its bound passes: with a bound of 1, sizes 0 and 1 hold and 2 does not.
    // The bound must not be negative, since the cast would turn it into a huge one.
    return table.size() <= static_cast<std::size_t>(bound);
}

void checkBounds(const TrustedUnifiedRecoveredState& s, std::int64_t sequence) {
    using F = TrustedUnifiedAuthorityFormat;
    // Runs before any table is walked, so the loops that follow work on limited sizes.
    // `authorityEpochHighWater` has no bound here; it is limited later, when it must match the
    // epochs derived from the bounded receipts table.
    const bool holds = sequence >= 0 && within(s.mounts, F::maximumMounts) &&
                       within(s.provisionalMounts, F::maximumProvisionalMounts) &&
                       within(s.leases, F::maximumLeases) && within(s.replays, F::maximumReplayResults) &&
                       within(s.replayTombstones, F::maximumReplayTombstones) &&
                       within(s.openPins, F::maximumOpenPins) && within(s.pendingProjectionReceipts, 1) &&
                       within(s.pendingWriteAssemblyOwnerRetirements, 256) &&
                       within(s.consumedAuthorityReceipts, F::maximumConsumedAuthorityReceipts) &&
                       within(s.appliedDecisionHashes, F::maximumAppliedDecisionIDs) &&
                       within(s.protectedViews, F::maximumProtectedViews);
    check(holds, "table bounds or sequence");
}

// Has to name each member of the state other than `enrollment`. The caller returns straight after
// this test, so a new table left out here could hold entries that nothing checks.
bool unenrolledIsEmpty(const TrustedUnifiedRecoveredState& s) {
    return !s.publishedView && !s.allocatedInodeHighWater && !s.nextInode && !s.replayFloor &&
           s.protectedViews.empty() && s.mounts.empty() && s.provisionalMounts.empty() && s.leases.empty() &&
           s.replays.empty() && s.replayTombstones.empty() && s.openPins.empty() &&
           s.pendingProjectionReceipts.empty() && s.pendingWriteAssemblyOwnerRetirements.empty() &&
           s.consumedAuthorityReceipts.empty() && s.authorityEpochHighWater.empty() &&
           s.appliedDecisionHashes.empty();
}

// The entry of `views` under the view's own hash equals the view.
bool protects(const ViewSet& views, const TrustedUnifiedPublishedView& view) {
    const auto found = views.find(view.viewHash);
    // The whole view is compared, not just the hash it was found by, so an entry with the same
    // hash and a different route does not count.
    return found != views.end() && found->second == view;
}

// Keeps references to the state and the checks, so both must outlive it. It is meant for one run,
// because `required_` only grows and is never cleared.
class Validation {
public:
    Validation(const TrustedUnifiedRecoveredState& state, std::int64_t sequence,
               const TrustedUnifiedRecoveredStateChecks& checks)
        : s_(state), sequence_(sequence), checks_(checks) {}

    // With `requireExactProtectedViews` the protected views must be exactly the needed ones;
    // without it, extra views are allowed but none may be missing.
    void run(bool requireExactProtectedViews) {
        checkBounds(s_, sequence_);
        checks_.validateEnrollmentIfPresent(s_.enrollment);
        if (!s_.enrollment) {
            check(unenrolledIsEmpty(s_), "unenrolled contents");
            // The steps below dereference the enrollment and the published view, so an unenrolled
            // state must not reach them.
            return;
        }
        publishedAuthority();
        protectedViews();
        mounts();
        provisionalMounts();
        leases();
        openPins();
        inodeHighWater();
        pendingProjections();
        for (const auto& owner : s_.pendingWriteAssemblyOwnerRetirements) {
            recoveredIdentifier(owner.mountID, "writeAssemblyRetirement.mountID");
            if (owner.leaseID) recoveredIdentifier(*owner.leaseID, "writeAssemblyRetirement.leaseID");
        }
        consumedAuthorityReceipts();
        replays();
        tombstones();
        // Only the time is checked, since a floor built from a time carries `floorRequestID` and
        // not the identifier of a request.
        if (s_.replayFloor) check(s_.replayFloor->milliseconds >= 0, "replay floor time");
        for (const auto& [key, applied] : s_.appliedDecisionHashes) {
            // An entry cannot come from later than the state itself: at sequence 40, values 1 to
            // 40 pass, while 0 and 41 are refused.
            check(key == applied.decisionID && applied.sequence > 0 && applied.sequence <= sequence_,
                  "applied decision key");
            recoveredIdentifier(applied.decisionID, "appliedDecision.decisionID");
            hash(applied.digest, "appliedDecision.digest");
        }
        if (requireExactProtectedViews) {
            // If entries need views A and B, a table of A, B and C fails here but would pass the
            // looser branch below. Since compaction drops views nothing references, a leftover
            // view in a checkpoint counts as corruption.
            check(s_.protectedViews == required_, "checkpoint protected view set");
        } else {
            for (const auto& [key, view] : required_) {
                const auto found = s_.protectedViews.find(key);
                check(found != s_.protectedViews.end() && found->second == view, "required protected views");
            }
        }
    }

private:
    // `emplace` keeps the first view under a hash. Callers pass only views already found equal to
    // their `protectedViews` entry, so a later one under the same hash cannot differ.
    void require(const TrustedUnifiedPublishedView& view) { required_.emplace(view.viewHash, view); }

    void publishedAuthority() {
        const auto& enrollment = *s_.enrollment;
        const bool present = s_.publishedView && s_.allocatedInodeHighWater && s_.nextInode;
        // Presence is settled in a check of its own, because the next lines dereference all three
        // optionals.
        check(present, "published authority");
        const auto high = *s_.allocatedInodeHighWater;
        const auto next = *s_.nextInode;
        // The test against the maximum comes first because `high + 1` would otherwise wrap to 0.
        // With a genesis maximum of 100, a high mark of 100 and a next inode of 101 pass, while a
        // high mark of 99 fails.
        check(high != std::numeric_limits<std::uint64_t>::max() && high >= enrollment.genesisMaximumInode &&
                  next == high + 1 && enrollment.genesisMaximumInode < next &&
                  protects(s_.protectedViews, *s_.publishedView),
              "published authority");
        viewCheck(*s_.publishedView, "publishedView");
        require(*s_.publishedView);
        // Gives the inode check a lower limit even when there are no open pins.
        highestPinnedInode_ = enrollment.genesisMaximumInode;
    }

    void protectedViews() {
        for (const auto& [key, view] : s_.protectedViews) {
            // Later steps find views by hash through the table key, so a view filed under another
            // key would mislead them.
            check(key == view.viewHash, "protected view key");
            viewCheck(view, "protectedViews[" + key + "]");
        }
    }

    void mounts() {
        for (const auto& [key, mount] : s_.mounts) {
            // An active peer rules out both a revoked mount and a detached peer. Without an active
            // peer, the mount may be revoked, detached, both or neither.
            check(key == mount.mountID &&
                      (!mount.activePeerSessionBindingHash ||
                       (!mount.revoked && !mount.detachedPeerSessionBindingHash)),
                  "mount binding");
            recoveredIdentifier(mount.mountID, "mount.mountID");
            hash(mount.mountIncarnationID, "mount.mountIncarnationID");
            optionalHash(mount.activePeerSessionBindingHash, "mount.activePeer");
            optionalHash(mount.detachedPeerSessionBindingHash, "mount.detachedPeer");
            optionalHash(mount.recoveryIdentityHash, "mount.recoveryIdentity");
            hash(mount.rebindCapability, "mount.rebindCapability");
        }
    }

    void provisionalMounts() {
        for (const auto& [key, provisional] : s_.provisionalMounts) {
            // A mount is either provisional or established: the same `mountID` may not appear in
            // both tables.
            bool holds = key == provisional.provisionalID && provisional.expiresAtMilliseconds > 0 &&
                         !s_.mounts.contains(provisional.mountID);
            for (const auto& [otherKey, other] : s_.provisionalMounts) {
                // No two provisional mounts may claim the same `mountID`. Comparing
                // `provisionalID` keeps an entry from clashing with itself; two entries sharing
                // that identifier are still caught, because one of them must sit under the wrong
                // key.
                if (other.provisionalID != provisional.provisionalID && other.mountID == provisional.mountID) {
                    holds = false;
                }
            }
            check(holds, "provisional binding");
            recoveredIdentifier(provisional.provisionalID, "provisional.provisionalID");
            recoveredIdentifier(provisional.mountID, "provisional.mountID");
            hash(provisional.mountIncarnationID, "provisional.mountIncarnationID");
            hash(provisional.recoveryIdentityHash, "provisional.recoveryIdentityHash");
            hash(provisional.peerSessionBindingHash, "provisional.peerSessionBindingHash");
            hash(provisional.commitCapability, "provisional.commitCapability");
            hash(provisional.abortCapability, "provisional.abortCapability");
            recoveredIdentifier(provisional.leaseID, "provisional.leaseID");
        }
    }

    void leases() {
        for (const auto& [key, lease] : s_.leases) {
            const auto mount = s_.mounts.find(lease.mountID);
            const auto view = s_.protectedViews.find(lease.viewHash);
            // The lookups are tested before `mount->second` is read. A released lease may stay in
            // the table under a live or a revoked mount, but a revoked mount may not have an
            // unreleased one.
            check(key == lease.leaseID && lease.expiresAtMilliseconds > 0 && mount != s_.mounts.end() &&
                      view != s_.protectedViews.end() && (!mount->second.revoked || lease.released),
                  "lease binding");
            recoveredIdentifier(lease.leaseID, "lease.leaseID");
            recoveredIdentifier(lease.mountID, "lease.mountID");
            hash(lease.viewHash, "lease.viewHash");
            // Being in the table is enough to need the view, so a released lease also keeps its
            // view protected until the lease is removed.
            require(view->second);
        }
    }

    void openPins() {
        // Maps each pinned inode to the node that uses it, across all pins.
        std::map<std::uint64_t, std::string> liveInodes;
        for (const auto& [key, pin] : s_.openPins) {
            const auto mount = s_.mounts.find(pin.mountID);
            const auto lease = s_.leases.find(pin.leaseID);
            const auto view = s_.protectedViews.find(pin.viewHash);
            // A detached mount has no active peer, so it cannot hold open pins even though it is
            // not revoked.
            const bool mountLive = mount != s_.mounts.end() && !mount->second.revoked &&
                                   mount->second.activePeerSessionBindingHash.has_value();
            // The pin's lease may be released: a mutation on a live lease
            // hands the lease on to a successor and marks it released, while
            // the session's other opens stay pinned to it until a write
            // through the open or a re-open carries them on (compaction keeps
            // such a lease). A release or a close never leaves a pin behind,
            // and a closed mount is refused above.
            const bool leaseHolds = lease != s_.leases.end() && lease->second.mountID == pin.mountID &&
                                    lease->second.viewHash == pin.viewHash;
            // The mode may hold permission bits only: 0644 passes, while 01755 is above 0777 and
            // fails. A modification time equal to the creation time is allowed.
            check(key == pin.openID && pin.handleID == pin.logicalID && pin.inode >= 2 && pin.nodeMode <= 0777 &&
                      pin.createdMilliseconds >= 0 && pin.modifiedMilliseconds >= pin.createdMilliseconds &&
                      mountLive && leaseHolds && view != s_.protectedViews.end(),
                  "open pin binding");
            recoveredIdentifier(pin.openID, "pin.openID");
            recoveredIdentifier(pin.logicalID, "pin.logicalID");
            recoveredIdentifier(pin.handleID, "pin.handleID");
            hash(pin.itemVersion, "pin.itemVersion");
            optionalHash(pin.contentDigest, "pin.contentDigest");
            const auto [live, inserted] = liveInodes.emplace(pin.inode, pin.logicalID);
            // Several opens of one node share its inode, but two nodes may not: if inode 7 is
            // pinned for logical "a", a second pin of 7 for "a" passes and one for "b" fails.
            check(inserted || live->second == pin.logicalID, "duplicate live inode");
            if (pin.inode > highestPinnedInode_) highestPinnedInode_ = pin.inode;
            require(view->second);
        }
    }

    void inodeHighWater() {
        const auto high = *s_.allocatedInodeHighWater;
        // An inode in use must already have been allocated. With a high mark of 120 and a next
        // inode of 121, a pin on 120 passes and one on 121 fails. This relies on `openPins()`
        // having raised the highest value.
        check(high >= highestPinnedInode_ && highestPinnedInode_ < *s_.nextInode, "inode high watermark");
        // The tables alone cannot show which inodes the published view uses, so that question goes
        // to the verifier. Without a verifier the step is skipped, unless a production root is
        // required, in which case its absence is itself a refusal.
        if (checks_.allocatedInodeHighWaterVerifier) {
            try {
                checks_.allocatedInodeHighWaterVerifier(*s_.publishedView, high);
            } catch (...) {  // whatever the verifier throws, only the fixed detail leaves
                violation("protected inode high watermark");
            }
        } else if (checks_.requireProductionRoot) {
            violation("missing protected inode high watermark verifier");
        }
    }

    void pendingProjections() {
        for (const auto& [key, receipt] : s_.pendingProjectionReceipts) {
            // The old, new and authoritative views must all still be protected, and the
            // authoritative one must be the view now published, so a receipt cannot outlast a
            // further change of the published view.
            check(key == receipt.transactionID && receipt.sequence > 0 && receipt.sequence <= sequence_ &&
                      receipt.oldViewHash == receipt.oldView.viewHash && protects(s_.protectedViews, receipt.oldView) &&
                      protects(s_.protectedViews, receipt.newView) &&
                      protects(s_.protectedViews, receipt.authoritativeView) &&
                      receipt.authoritativeView == *s_.publishedView,
                  "pending projection");
            using Outcome = TrustedUnifiedProjectionCommitReceipt::Outcome;
            // The outcome must agree with the views: after a commit the new view is the
            // authoritative one, and after any other outcome it must not be.
            if (receipt.outcome == Outcome::committed) {
                check(receipt.authoritativeView == receipt.newView, "committed projection");
            } else {
                check(receipt.authoritativeView != receipt.newView, "aborted projection");
            }
            recoveredIdentifier(receipt.transactionID, "projection.transactionID");
            recoveredIdentifier(receipt.decisionID, "projection.decisionID");
            hash(receipt.candidateDigest, "projection.candidateDigest");
            viewCheck(receipt.oldView, "projection.oldView");
            viewCheck(receipt.newView, "projection.newView");
            viewCheck(receipt.authoritativeView, "projection.authoritativeView");
            // While the receipt is pending, all three views stay needed, including the one that
            // lost.
            require(receipt.oldView);
            require(receipt.newView);
            require(receipt.authoritativeView);
        }
    }

    void consumedAuthorityReceipts() {
        std::map<std::string, std::int64_t> epochs;
        for (const auto& [key, consumed] : s_.consumedAuthorityReceipts) {
            // The size is tested before the digest is computed, so an oversized payload is refused
            // without being hashed. The stored result digest must match the payload bytes
            // themselves.
            check(key == consumed.receiptID && consumed.authorityEpoch > 0 &&
                      consumed.resultPayload.size() <=
                          static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumReplayResultBytes) &&
                      trusted_ipc::TrustedIPCSHA256::hex(ByteView(consumed.resultPayload)) == consumed.resultDigest,
                  "consumed authority receipt");
            recoveredIdentifier(consumed.receiptID, "authorityReceipt.receiptID");
            recoveredIdentifier(consumed.repositoryID, "authorityReceipt.repositoryID");
            recoveredIdentifier(consumed.operation, "authorityReceipt.operation");
            hash(consumed.receiptDigest, "authorityReceipt.receiptDigest");
            hash(consumed.resultDigest, "authorityReceipt.resultDigest");
            // A repository seen for the first time starts at 0, and since epochs are above 0 its
            // first receipt always raises that. Receipts with epochs 3 and 5 for one repository
            // give 5.
            auto& epoch = epochs[consumed.repositoryID];
            if (consumed.authorityEpoch > epoch) epoch = consumed.authorityEpoch;
        }
        // Equality works both ways: a repository without receipts may not have a high mark, and
        // one with receipts may not lack it or show another value.
        check(epochs == s_.authorityEpochHighWater, "authority epoch high water");
    }

    void replays() {
        for (const auto& [key, replay] : s_.replays) {
            const bool lifecycleOperation = replay.key.operation.starts_with("lifecycle.");
            // The key hash is computed again from the key's fields, so an altered key no longer
            // fits its place in the table. A request is either live or retired, hence the
            // tombstone test.
            const bool holds = TrustedUnifiedCanonical::hash(replay.key) == key && replay.decisionSequence > 0 &&
                               replay.decisionSequence <= sequence_ && replay.cursor.milliseconds >= 0 &&
                               replay.lifecycle.has_value() == lifecycleOperation &&
                               replay.expectedViewHash.has_value() == lifecycleOperation &&
                               !s_.replayTombstones.contains(key);
            check(holds, "replay record");
            hash(replay.digest, "replay.digest");

            // Rebuilds a decision that could have stored this answer, so that the stored entry
            // meets the same rules as a new decision. It is only checked, never applied.
            TrustedUnifiedDecision decision;
            decision.decisionID = "recovered-replay-" + key;
            // Entries outside the "lifecycle." operations store no expected view, so the published
            // view's hash stands in. `publishedAuthority()` has already made sure that it is
            // present.
            decision.expectedViewHash = replay.expectedViewHash.value_or(s_.publishedView->viewHash);
            if (replay.lifecycle) decision.lifecycles.push_back(*replay.lifecycle);
            decision.replayKey = replay.key;
            decision.replayCursorRequestID = replay.cursor.requestID;
            decision.replayDigest = replay.digest;
            decision.replayResult = replay.result;
            decision.replayRetention = replay.retention;
            try {
                checks_.validateDecision(decision);
            } catch (...) {  // whatever the decision check throws, only the fixed detail leaves
                violation("replay semantics");
            }

            // The stored answer of a read is only a coordinate, and a replay reads the range
            // again, so the view it names has to be kept.
            if (replay.retention == TrustedUnifiedReplayRetention::recomputableRead) {
                std::optional<TrustedUnifiedReadReplayCoordinate> coordinate;
                try {
                    const auto& payload = replay.result.payload;
                    coordinate = TrustedUnifiedCanonical::decode<TrustedUnifiedReadReplayCoordinate>(
                        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
                } catch (const JsonError&) {
                    coordinate.reset();
                }
                if (!coordinate) {
                    // When the coordinate cannot be decoded, the view it needs is unknown, so all
                    // protected views count as needed. The exact comparison then has no surplus
                    // view to refuse.
                    for (const auto& [viewKey, view] : s_.protectedViews) required_.emplace(viewKey, view);
                } else if (const auto view = s_.protectedViews.find(coordinate->viewHash);
                           view != s_.protectedViews.end()) {
                    // A coordinate whose view is no longer protected adds nothing and is not
                    // refused here.
                    required_.emplace(view->first, view->second);
                }
            }
        }
    }

    void tombstones() {
        for (const auto& [key, tombstone] : s_.replayTombstones) {
            // Applies the rule that live and retired keys do not overlap from the other side.
            // Tombstones need no view, because their answer is gone.
            check(TrustedUnifiedCanonical::hash(tombstone.key) == key && !s_.replays.contains(key) &&
                      tombstone.retiredAtSequence > 0 && tombstone.retiredAtSequence <= sequence_ &&
                      tombstone.cursor.milliseconds >= 0,
                  "replay tombstone");
            hash(tombstone.digest, "replay tombstone digest");
        }
    }

    const TrustedUnifiedRecoveredState& s_;
    std::int64_t sequence_;
    const TrustedUnifiedRecoveredStateChecks& checks_;
    // Views that some entry needs, by `viewHash`. Filled by the table steps and read only at the
    // end of `run()`.
    ViewSet required_;
    // Starts at the genesis maximum and is raised by open pins; it is final only after
    // `openPins()`.
    std::uint64_t highestPinnedInode_ = 0;
};

}  // namespace

// Uses a fresh `Validation` for each call, so nothing gathered from one state carries over to the
// next. A normal return means that all checks held.
void validateRecoveredState(const TrustedUnifiedRecoveredState& state, std::int64_t sequence,
                            bool requireExactProtectedViews, const TrustedUnifiedRecoveredStateChecks& checks) {
    Validation(state, sequence, checks).run(requireExactProtectedViews);
}

}  // namespace orvel::trusted_core_service
