/*
 * Builds one densely filled recovered state and runs it through validateRecoveredState, turning a
 * refusal into a short string that a test can compare. A test can take validEnrolledState, change
 * one entry and hand the result to validationDetail, which gives back the empty string when the
 * state passes. RecordingStoreChecks supplies the callbacks that the validation calls, and those
 * callbacks write into the recorder itself, so it has to outlive the call. Entries refer to each
 * other by id and by hash, so a renamed mount, lease or view has to change wherever it is named.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecoveredStateValidation.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"

// Enrolled recovered states and recording stand-ins for the store's checks,
// shared by the suites of state validation and checkpoint compaction.
namespace orvel::trusted_core_service::unified_state_test_support {

using unified_record_test_support::repeated;

// The reference enrollment: its canonical digest is
// 0d3b114094b47e9a3b35b97e25134efa9c18623a3dbce45fc2a2b0a5350e282b.
inline TrustedUnifiedEnrollment vectorEnrollment() {
    // The digest quoted above belongs to exactly these values. The 4096 is also the inode high
    // water that validEnrolledState sets, so the two have to change together.
    return TrustedUnifiedEnrollment{2,
                                    "authority-1",
                                    "account-1",
                                    "checkout-1",
                                    "namespace-1",
                                    repeated('a'),
                                    repeated('b'),
                                    "approval-1",
                                    "adapter-1",
                                    *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
                                    repeated('c'),
                                    repeated('d'),
                                    repeated('e'),
                                    repeated('f'),
                                    4096,
                                    repeated('9')};
}

// A view whose generation and route are fixed well-formed digests.
inline TrustedUnifiedPublishedView viewOf(char hashCharacter) {
    // Views made with different characters differ in their first digest only. viewOf('d') gives
    // the digests d, e and f, the same three that vectorEnrollment lists in a row.
    return TrustedUnifiedPublishedView{repeated(hashCharacter), repeated('e'), repeated('f')};
}

// Two calls with the same stable ID and operation give equal keys, so the second one replaces the
// first when both go through putReplay.
inline TrustedUnifiedReplayKey replayKey(std::string stableID, std::string operation = "volume.read") {
    return TrustedUnifiedReplayKey{repeated('7'), std::move(operation), std::move(stableID), 0};
}

inline TrustedUnifiedReplayState replayAt(TrustedUnifiedReplayKey key, std::int64_t milliseconds,
                                          TrustedUnifiedReplayRetention retention, std::int64_t decisionSequence = 6) {
    TrustedUnifiedReplayState replay;
    // The cursor copies the stable ID out of the key before the next line moves the key away;
    // swapped, the cursor would read a moved-from string.
    replay.cursor = TrustedUnifiedReplayCursor{milliseconds, key.stableID};
    replay.key = std::move(key);
    replay.digest = repeated('8');
    replay.result.ok = true;
    replay.result.message = "ok";
    replay.retention = retention;
    replay.decisionSequence = decisionSequence;
    return replay;
}

inline void putReplay(TrustedUnifiedRecoveredState& state, TrustedUnifiedReplayState replay) {
    // The hash is taken while the key is still intact, because the replay is moved on the next
    // line. An entry already filed under an equal key is overwritten.
    const auto key = TrustedUnifiedCanonical::hash(replay.key);
    state.replays[key] = std::move(replay);
}

// An enrolled state at sequence 10 that passes exact validation, with one
// entry in nearly every table: published view d (inode high water at the
// genesis maximum), previous view 1 held by a committed pending projection,
// mount-1 with an active peer, lease-1 and pin open-1 on view d, one consumed
// authority receipt of repo-1 at epoch 3, one replay, one tombstone, one
// applied decision, one write-assembly retirement and a replay floor.
inline TrustedUnifiedRecoveredState validEnrolledState() {
    TrustedUnifiedRecoveredState s;
    s.enrollment = vectorEnrollment();
    const auto published = viewOf('d');
    const auto previous = viewOf('1');
    s.publishedView = published;
    // The next inode is one above the high water: 4096 is allocated, so 4097 comes next.
    s.allocatedInodeHighWater = 4096;
    s.nextInode = 4097;
    // Each view is filed under its own hash. The lease, the pin and the projection receipt below
    // name only these two views.
    s.protectedViews = {{published.viewHash, published}, {previous.viewHash, previous}};
    s.mounts["mount-1"] = TrustedUnifiedMountState{"mount-1", repeated('2'), repeated('3'), std::nullopt,
                                                   repeated('4'), repeated('5'), false, false};
    s.leases["lease-1"] = TrustedUnifiedLeaseState{"lease-1", "mount-1", published.viewHash, 2000000000000, false};
    // The pin repeats the mount id, lease id and view hash of lease-1, so that all three entries
    // agree.
    TrustedUnifiedOpenPinState pin;
    pin.openID = "open-1";
    pin.mountID = "mount-1";
    pin.leaseID = "lease-1";
    pin.viewHash = published.viewHash;
    pin.logicalID = "item-1";
    pin.inode = 100;
    pin.handleID = "item-1";
    pin.nodeMode = 0644;
    pin.itemVersion = repeated('6');
    pin.createdMilliseconds = 1;
    pin.modifiedMilliseconds = 2;
    s.openPins["open-1"] = pin;
    // The trailing 5 here, 6 in replayAt's default, 7 in the tombstone and 8 in the applied
    // decision are distinct and stay below 10, the sequence that validationDetail uses by default.
    s.pendingProjectionReceipts["tx-1"] = TrustedUnifiedProjectionCommitReceipt{
        "tx-1", repeated('a'), previous.viewHash, previous, published, published,
        TrustedUnifiedProjectionCommitReceipt::Outcome::committed, "decision-tx-1", 5};
    s.pendingWriteAssemblyOwnerRetirements = {trusted_core::TrustedProjectionWriteAssemblyOwner{"mount-1", "lease-1"}};
    const Bytes payload = platform::crypto::toBytes("granted");
    // The stored payload and its SHA-256 text come from the same bytes, so a changed payload keeps
    // its matching hash. The 3 equals the high water recorded for repo-1 below.
    s.consumedAuthorityReceipts["receipt-1"] = TrustedUnifiedAuthorityReceiptConsumption{
        "receipt-1", "repo-1", "push", 3, repeated('b'), payload, trusted_ipc::TrustedIPCSHA256::hex(ByteView(payload)),
        false};
    s.authorityEpochHighWater["repo-1"] = 3;
    putReplay(s, replayAt(replayKey("request-2"), 2000, TrustedUnifiedReplayRetention::retainedUntilExpiry));
    const auto retired = replayKey("request-1");
    s.replayTombstones[TrustedUnifiedCanonical::hash(retired)] =
        TrustedUnifiedReplayTombstone{retired, repeated('8'), 7, TrustedUnifiedReplayCursor{1000, "request-1"}};
    // The three cursors rise in order: the floor at 500, the tombstone at 1000 and the live replay
    // at 2000.
    s.replayFloor = TrustedUnifiedReplayCursor{500, "request-0"};
    s.appliedDecisionHashes["decision-1"] = TrustedUnifiedAppliedDecisionState{"decision-1", repeated('c'), 8};
    return s;
}

// Stand-ins for the store's checks that record what they were handed and
// throw when told to.
struct RecordingStoreChecks {
    // This flag and withVerifier are read when checks() runs. The throw settings below are read
    // when a callback fires, so they can still be changed after checks() was called.
    bool requireProductionRoot = false;
    bool withVerifier = true;
    bool verifierThrows = false;
    bool decisionThrows = false;
    std::optional<TrustedUnifiedAuthorityError> enrollmentError;

    std::vector<std::pair<TrustedUnifiedPublishedView, std::uint64_t>> verified;
    std::vector<TrustedUnifiedDecision> decisions;
    int enrollmentCalls = 0;

    // The callbacks capture this recorder by pointer, so it must stay alive and in place for as
    // long as the returned checks are used.
    TrustedUnifiedRecoveredStateChecks checks() {
        TrustedUnifiedRecoveredStateChecks c;
        c.requireProductionRoot = requireProductionRoot;
        if (withVerifier) {
            c.allocatedInodeHighWaterVerifier = [this](const TrustedUnifiedPublishedView& view, std::uint64_t high) {
                verified.emplace_back(view, high);
                // A plain runtime_error, unlike the authority errors of the other callbacks.
                // validationDetail catches authority errors only, so the validation has to
                // translate this one for it to come back as a detail.
                if (verifierThrows) throw std::runtime_error("view store disagrees");
            };
        }
        c.validateDecision = [this](const TrustedUnifiedDecision& decision) {
            // Recorded before any throw, so a refused decision still shows up in the list.
            decisions.push_back(decision);
            if (decisionThrows) throw TrustedUnifiedAuthorityError::invalidDecision("replay result groups");
        };
        c.validateEnrollmentIfPresent = [this](const std::optional<TrustedUnifiedEnrollment>&) {
            ++enrollmentCalls;
            if (enrollmentError) throw *enrollmentError;
        };
        return c;
    }
};

// The detail after "recovered state " of the validation's refusal; empty
// when the state passes. Any other error fails the test.
inline std::string validationDetail(const TrustedUnifiedRecoveredState& state, std::int64_t sequence, bool exact,
                                    RecordingStoreChecks& doubles) {
    try {
        validateRecoveredState(state, sequence, exact, doubles.checks());
    } catch (const TrustedUnifiedAuthorityError& error) {
        EXPECT_EQ(error.errorCase(), TrustedUnifiedAuthorityError::Case::corruptStore) << error.rendered();
        const std::string prefix = "recovered state ";
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(error.detail().rfind(prefix, 0), 0U) << error.detail();
        return error.detail().substr(prefix.size());
    }
    return {};
}

// The default sequence matches validEnrolledState. The recorder is local, so use the other
// overload to inspect the calls or make a check throw.
inline std::string validationDetail(const TrustedUnifiedRecoveredState& state, std::int64_t sequence = 10,
                                    bool exact = true) {
    RecordingStoreChecks doubles;
    return validationDetail(state, sequence, exact, doubles);
}

}  // namespace orvel::trusted_core_service::unified_state_test_support
