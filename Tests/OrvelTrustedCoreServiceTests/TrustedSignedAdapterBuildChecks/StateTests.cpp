// The state check of the adapter-build authority, as a pure function: a
// legacy state's activation map, the bounds of a state, its release
// identities and records refused with their texts, and the records of a
// protected release refused with the text of their phase.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/AdapterBuildAuthorityTestSupport.hpp"

namespace orvel::adapter_build_test {
namespace {

using Checks = TrustedAdapterBuildAuthorityChecks;
using State = TrustedAdapterBuildState;

// Turns the throwing check into a string, so a table row can state its outcome as plain text:
// "valid" when nothing is thrown, otherwise the rendered error. Only TrustedUnifiedActivationError
// is caught; another exception type escapes and fails the test instead of passing for a refusal.
std::string stateVerdict(const State& state) {
    try {
        // The clock is fixed at kStartTime, so no verdict depends on when the tests run. The
        // verifier is passed in because stored history and pending authorizations have their
        // signatures checked again here.
        Checks::validateState(state, signerVerifier(), [] { return kStartTime; });
        return "valid";
    } catch (const TrustedUnifiedActivationError& error) {
        return error.rendered();
    }
}

// A legacy state: the enrolled code identity C at 7, the active build and
// the high-water mark as given, and the activation map as given.
State legacyStateWith(TrustedAdapterBuildIdentity active, std::uint64_t highWater,
                      std::map<std::string, std::uint64_t> activated) {
    // Passing no release enrollment is what makes the state a legacy one. Fields not replaced
    // below keep their genesis values, which the check accepts, so a refusal comes from the three
    // arguments.
    State state = State::genesis(kEnrolledBuild, std::nullopt);
    // The three values are stored without comparing them, so a caller can build contradictory
    // states such as an active release of 9 beside a map entry of 8.
    state.active = std::move(active);
    state.highWater = highWater;
    state.activated = std::move(activated);
    return state;
}

TEST(TrustedSignedAdapterBuildChecks, ALegacyStateKeepsItsEnrolledCodeIdentityBetweenTheEnrolledSequenceAndHighWater) {
    const std::string legacy = TrustedUnifiedActivationError::corruptState("legacy adapter state").rendered();
    const std::string other = "com.vorne.orvel.other";
    // Genesis without an enrollment, plus a signer epoch mark of 1. With no enrollment there is no
    // signer epoch to track, and the last row expects the mark alone to make the state corrupt.
    State withEpoch = State::genesis(kEnrolledBuild, std::nullopt);
    withEpoch.signerAuthorityEpochHighWater = 1;
    struct Case {
        const char* name;
        State state;
        std::string verdict;
    };
    // The enrolled build is release 7, so its map entry must lie between 7 and the high-water
    // mark. With a mark of 10 an entry of 9 passes; with a mark of 9 an entry of 10 is too high
    // and 6 is too low. If the enrolled code identity is also the active one, the entry must equal
    // the active release: entry 8 is inside 7 to 9 but is refused beside active release 9.
    const std::vector<Case> cases{
        {"genesis", State::genesis(kEnrolledBuild, std::nullopt), "valid"},
        {"enrolled code identity updated and active", legacyStateWith({kAdapterCode, 9}, 9, {{kAdapterCode, 9}}),
         "valid"},
        {"enrolled code identity updated, another one active",
         legacyStateWith({other, 10}, 10, {{kAdapterCode, 9}, {other, 10}}), "valid"},
        {"enrolled code identity rolled back to", legacyStateWith({kAdapterCode, 7}, 9, {{kAdapterCode, 7}, {other, 9}}),
         "valid"},
        {"enrolled entry above the high-water mark", legacyStateWith({other, 9}, 9, {{kAdapterCode, 10}, {other, 9}}),
         legacy},
        {"enrolled entry below the enrolled sequence", legacyStateWith({other, 9}, 9, {{kAdapterCode, 6}, {other, 9}}),
         legacy},
        {"enrolled code identity active at another sequence than its entry",
         legacyStateWith({kAdapterCode, 9}, 9, {{kAdapterCode, 8}}), legacy},
        {"enrolled code identity missing", legacyStateWith({other, 9}, 9, {{other, 9}}), legacy},
        {"signer epoch mark without enrollment", withEpoch, legacy},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the failing rows, and
    // the streamed name tells them apart.
    for (const Case& c : cases) EXPECT_EQ(stateVerdict(c.state), c.verdict) << c.name;
}

// Base states are prepared first, then a table of accepted states, then a table of refusals. The
// accepted table shows that the bases pass before a change, which is what makes a refusal
// attributable to that change.
TEST(TrustedSignedAdapterBuildChecks, StateBoundsReleaseIdentitiesAndRecordsAreRefusedWithTheirTexts) {
    State shortHead = State::genesis(kEnrolledBuild, std::nullopt);
    shortHead.headHash.pop_back();
    // The first argument is the number of receipts and the second the number of history
    // authorizations. This state has no receipts and 65 authorizations, which is over the history
    // bound.
    State longHistory = seededLegacyState(0, 65);
    State unevenLog = seededLegacyState(2, 0);
    // Two receipts are left beside one digest. The two maps must describe the same operations, so
    // a difference in size is refused as a corrupt adapter state.
    unevenLog.digests.erase(unevenLog.digests.begin());
    State strictMissingIdentity = State::genesis(kEnrolledBuild, strictEnrollment());
    // The artifact gets a build but no identity digest. A strict state needs an identity digest
    // for each activated artifact, so this entry has no partner in the identity map.
    strictMissingIdentity.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
    State v2WithIdentity = State::genesis(kEnrolledBuild, legacyEnrollment());
    // An active identity digest belongs to strict states. Under the non-strict enrollment its mere
    // presence is refused, with the v2 text rather than the v3 one.
    v2WithIdentity.activeArtifactIdentitySHA256 = hexDigest('2');

    // An aborted record of a cancelled strict release, then changed.
    State cancelled = State::genesis(kEnrolledBuild, strictEnrollment());
    const auto authorization = strictUpdate(9);
    TrustedProtectedReleaseAuthorityOperationRecord record;
    record.authorization = authorization;
    // The digest is computed from the stored authorization, and the same value goes into the
    // digest map below. Record, authorization and map have to agree for this base state to be
    // valid.
    record.authorizationDigest = authorization.digest();
    record.signedInstallerEnvelopeDigest = hexDigest('b');
    record.registryReleaseFenceResourceID = hexDigest('e');
    record.phase = TrustedProtectedReleaseAuthorityOperationRecord::Phase::aborted;
    record.abortedReceipt = minimalReceipt(TrustedAdapterBuildTransitionReceipt::Phase::aborted,
                                           authorization.operationID, 1);
    // The receipt above was made with revision 1, and a receipt may not be newer than its state.
    // Leaving the revision of genesis here could get the base refused for the wrong reason.
    cancelled.revision = 1;
    // Receipt, digest and record are filed under the same operation ID in three maps. The record's
    // aborted receipt is also the one stored here; later rows break these links one by one.
    cancelled.operations[authorization.operationID] = *record.abortedReceipt;
    cancelled.digests[authorization.operationID] = record.authorizationDigest;
    cancelled.protectedReleaseOperations[authorization.operationID] = record;
    // The changes are made on copies because the unchanged state is itself a row of the accepted
    // table.
    State version2 = cancelled;
    version2.protectedReleaseOperations.begin()->second.version = 2;
    State misfiled = cancelled;
    // The correct entry stays in place and a second copy of the record is added under a key that
    // is not its operation ID, so the record is well formed and only the key is wrong.
    misfiled.protectedReleaseOperations["another"] = record;

    // Every further row changes one field of a genesis state or a seeded one.
    using Change = std::function<void(State&)>;
    // The state is taken by value, so the const bases below can be shared by many rows without one
    // row's change leaking into the next.
    const auto changed = [](State state, const Change& change) {
        change(state);
        return state;
    };
    const State unenrolled = State::genesis(kEnrolledBuild, std::nullopt);
    const State legacy = State::genesis(kEnrolledBuild, legacyEnrollment());
    const State strict = State::genesis(kEnrolledBuild, strictEnrollment());
    const State twoReceipts = seededLegacyState(2, 0);
    // Pairs an authorization with its own digest, the consistent form. Rows that need a wrong
    // digest overwrite it afterwards.
    const auto pendingOf = [](const TrustedAdapterBuildAuthorization& a) {
        return TrustedPendingBuildAuthorization{a, a.digest()};
    };
    const auto update8 = unboundUpdate(7, 8, "update-8");
    auto forged8 = update8;
    // Flipping one bit keeps the signature at its full length, so it is refused by verification
    // and not for being empty.
    forged8.signature[0] ^= 1;
    // Issued and expired long before the clock: a stored authorization is not checked for freshness.
    auto longExpired = unboundUpdate(7, 8, "long-expired");
    longExpired.issuedAtMilliseconds = 0;
    longExpired.expiresAtMilliseconds = 1000;
    // Signs again so that the signature fits the changed times; otherwise the row would fail on
    // its signature and say nothing about freshness.
    signAuthorization(longExpired);
    State expiredHistory = unenrolled;
    expiredHistory.history.push_back(longExpired);

    // 62 letters and one two-byte letter: 64 bytes, 63 characters; one letter
    // more is 64 characters in 65 bytes.
    const std::string twoByteLetter = "\xc3\xa9";
    // These rows are the accepted neighbours of refused ones. 512 receipts pass and 513 do not; a
    // head of 63 letters plus the two-byte letter is 65 bytes but 64 characters and passes, while
    // 62 letters plus it is 64 bytes and fails. The head is therefore measured in characters, not
    // bytes.
    const std::vector<std::pair<const char*, State>> valid{
        {"an aborted protected release", cancelled},
        {"512 receipts", seededLegacyState(512, 0)},
        {"a head of 64 characters, not all of one byte",
         changed(unenrolled, [&](State& s) { s.headHash = std::string(63, 'a') + twoByteLetter; })},
        {"a long expired history authorization", expiredHistory},
        {"an unbound pending authorization", changed(unenrolled, [&](State& s) { s.pending = pendingOf(update8); })},
    };
    for (const auto& [name, state] : valid) EXPECT_EQ(stateVerdict(state), "valid") << name;

    struct Case {
        const char* name;
        State state;
        // Holds the whole error rather than its text, since the rows expect different kinds:
        // corrupt state, invalid request and rejected signature.
        TrustedUnifiedActivationError expected;
    };
    using E = TrustedUnifiedActivationError;
    // Rows with two faults fix the order of the checks, because the expected text belongs to the
    // fault found first. The pending row built with unboundUpdate(6, 8) carries a good signature,
    // but it starts at release 6 while release 7 is active.
    const std::vector<Case> cases{
        {"head of 63 characters", shortHead, E::corruptState("adapter state")},
        {"head of 64 bytes, 63 characters",
         changed(unenrolled, [&](State& s) { s.headHash = std::string(62, 'a') + twoByteLetter; }),
         E::corruptState("adapter state")},
        {"head of 64 bytes that are not UTF-8", changed(unenrolled, [](State& s) { s.headHash = std::string(64, '\xff'); }),
         E::corruptState("adapter state")},
        {"empty enrolled code identity", changed(unenrolled, [](State& s) { s.enrollment.codeIdentity.clear(); }),
         E::invalidRequest("codeIdentity")},
        {"enrolled release 0 before an empty active code identity",
         changed(unenrolled,
                 [](State& s) {
                     // Both identities are broken, in different fields. The text names
                     // releaseSequence, so the enrolled identity is checked before the active one;
                     // the other order would report codeIdentity.
                     s.enrollment.releaseSequence = 0;
                     s.active.codeIdentity.clear();
                 }),
         E::invalidRequest("releaseSequence")},
        {"active release 0", changed(unenrolled, [](State& s) { s.active.releaseSequence = 0; }),
         E::invalidRequest("releaseSequence")},
        {"negative revision", changed(unenrolled, [](State& s) { s.revision = -1; }), E::corruptState("adapter state")},
        {"high-water mark below the active release", changed(unenrolled, [](State& s) { s.highWater = 6; }),
         E::corruptState("adapter state")},
        {"513 receipts", seededLegacyState(513, 0), E::corruptState("adapter state")},
        {"short head before a legacy epoch mark",
         changed(unenrolled,
                 [](State& s) {
                     // Either fault is refused alone, but with different texts. Getting "adapter
                     // state" instead of "legacy adapter state" shows that the general bounds come
                     // before the legacy rules.
                     s.headHash.pop_back();
                     s.signerAuthorityEpochHighWater = 1;
                 }),
         E::corruptState("adapter state")},
        {"stored enrollment out of range",
         changed(legacy, [](State& s) { s.releaseEnrollment->accountGuardVersion = 0; }),
         E::invalidRequest("releaseEnrollment")},
        {"no active artifact", changed(legacy, [](State& s) { s.activeArtifactSHA256.reset(); }),
         E::corruptState("adapter release state")},
        {"active coordinate in upper case",
         changed(legacy, [](State& s) { s.activeProtectedCoordinateDigest = std::string(64, 'C'); }),
         E::corruptState("adapter release state")},
        {"epoch mark below the enrollment's", changed(legacy, [](State& s) { s.signerAuthorityEpochHighWater = 4; }),
         E::corruptState("adapter release state")},
        {"active artifact recorded for another build",
         changed(legacy, [](State& s) { s.activatedArtifacts[hexDigest('1')] = {kAdapterCode, 8}; }),
         E::corruptState("adapter release state")},
        {"activated artifact key in upper case",
         changed(legacy, [](State& s) { s.activatedArtifacts[std::string(64, 'A')] = {kAdapterCode, 5}; }),
         E::corruptState("activated release artifact")},
        {"activated artifact of an empty code identity",
         changed(legacy, [](State& s) { s.activatedArtifacts[hexDigest('3')] = {"", 5}; }),
         E::invalidRequest("codeIdentity")},
        {"activated artifact at release 0",
         changed(legacy, [](State& s) { s.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 0}; }),
         E::invalidRequest("releaseSequence")},
        {"strict state without active identity", changed(strict, [](State& s) { s.activeArtifactIdentitySHA256.reset(); }),
         E::corruptState("adapter v3 release identity state")},
        {"active identity not the one recorded for the active artifact",
         changed(strict, [](State& s) { s.activeArtifactIdentitySHA256 = hexDigest('6'); }),
         E::corruptState("adapter v3 release identity state")},
        {"identity digest of an artifact never activated",
         changed(strict,
                 [](State& s) {
                     // One entry is added to both maps, so comparing their sizes reveals nothing.
                     // The refusal has to come from looking up the identity's key '5' among the
                     // activated artifacts, where only '3' was added.
                     s.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
                     s.activatedArtifactIdentityDigests[hexDigest('5')] = hexDigest('6');
                 }),
         E::corruptState("activated v3 release identity")},
        {"malformed identity digest",
         changed(strict,
                 [](State& s) {
                     // Here the keys do match, so the value "X" is the sole fault: it is not a
                     // digest of 64 lower-case hexadecimal characters.
                     s.activatedArtifacts[hexDigest('3')] = {kAdapterCode, 5};
                     s.activatedArtifactIdentityDigests[hexDigest('3')] = "X";
                 }),
         E::corruptState("activated v3 release identity")},
        {"receipt under another key",
         changed(twoReceipts,
                 [](State& s) {
                     // Receipt and digest move together, so both maps still have equal sizes and
                     // equal keys. What no longer fits is the receipt's own operation ID,
                     // "seeded-1". The copy must come before the erase, because at() throws once
                     // the key is gone.
                     s.operations["elsewhere"] = s.operations.at("seeded-1");
                     s.operations.erase("seeded-1");
                     s.digests["elsewhere"] = s.digests.at("seeded-1");
                     s.digests.erase("seeded-1");
                 }),
         E::corruptState("adapter operation")},
        {"digest under another key than its receipt",
         changed(twoReceipts,
                 [](State& s) {
                     // Only the digest moves. There are still two entries on both sides, but
                     // receipt "seeded-2" finds no digest under its key.
                     s.digests["elsewhere"] = s.digests.at("seeded-2");
                     s.digests.erase("seeded-2");
                 }),
         E::corruptState("adapter operation")},
        {"receipt of revision 0", changed(twoReceipts, [](State& s) { s.operations.at("seeded-1").revision = 0; }),
         E::corruptState("adapter operation")},
        {"receipt above the state's revision", changed(twoReceipts, [](State& s) { s.revision = 1; }),
         E::corruptState("adapter operation")},
        {"forged history authorization", changed(unenrolled, [&](State& s) { s.history.push_back(forged8); }),
         activationError(ErrorCase::signatureRejected)},
        {"pending from another build than the active one",
         changed(unenrolled, [&](State& s) { s.pending = pendingOf(unboundUpdate(6, 8, "from-6")); }),
         E::corruptState("pending transition")},
        {"pending under another digest",
         changed(unenrolled,
                 [&](State& s) {
                     // Stores a consistent pending entry first and then spoils the digest, so
                     // signature and source build are good and the digest comparison decides.
                     s.pending = pendingOf(update8);
                     s.pending->digest = hexDigest('a');
                 }),
         E::corruptState("pending transition")},
        {"forged pending authorization under another digest",
         changed(unenrolled,
                 [&](State& s) {
                     // Signature and digest are both wrong. The expected signature error shows
                     // that the authorization is verified before its digest is compared; the
                     // previous row gives the text for the digest alone.
                     s.pending = pendingOf(forged8);
                     s.pending->digest = hexDigest('a');
                 }),
         activationError(ErrorCase::signatureRejected)},
        {"unbound pending authorization under an enrollment",
         changed(legacy, [&](State& s) { s.pending = pendingOf(update8); }),
         activationError(ErrorCase::signatureRejected)},
        {"65 history authorizations", longHistory, E::corruptState("adapter state")},
        {"receipts and digests of different sizes", unevenLog, E::corruptState("adapter state")},
        {"identity map lacking an artifact", strictMissingIdentity, E::corruptState("adapter v3 release identity state")},
        {"identity digest under a non-strict enrollment", v2WithIdentity,
         E::corruptState("adapter v2 release identity state")},
        {"record of version 2", version2, E::corruptState("protected release operation record")},
        {"record under another key", misfiled, E::corruptState("protected release operation key")},
    };
    for (const Case& c : cases) EXPECT_EQ(stateVerdict(c.state), c.expected.rendered()) << c.name;
}

// The states a strict root holds with a protected release staged, activated
// and cancelled, as its own operations stored them.
struct ProtectedReleaseStates {
    // Runs the authority's own operations and takes a snapshot after each step. The order matters:
    // a release is staged before it is activated, and the cancellation concerns a second release
    // that was never staged.
    ProtectedReleaseStates() {
        AdapterBuildRoot root;
        // A strict enrollment is needed because the releases below carry the current binding
        // schema, which a legacy enrollment refuses.
        const auto authority = root.open(strictEnrollment());
        authority->stageProtectedRelease(release, fence.installerEnvelopeDigest, fence.resourceID, vouching(true));
        pending = root.stored();
        // Activation has an operation ID of its own beside the release's. Its command digest is
        // later looked up in the digest map under that ID.
        authority->activateProtectedRelease(release.operationID, activationID,
                                            strictExecutionBinding(release, fence.installerEnvelopeDigest),
                                            vouching(true));
        activated = root.stored();
        const auto next = fenceFor(cancelled.operationID);
        authority->cancelUnstagedProtectedRelease(cancelled, next.installerEnvelopeDigest, next.resourceID);
        // The snapshots are held by value, so they outlive the local root, which is destroyed when
        // the constructor ends.
        aborted = root.stored();
    }
    // Members are initialized in declaration order, before the constructor body runs. The release
    // has to stay above the fence, whose initializer reads its operation ID.
    TrustedAdapterBuildAuthorization release = strictUpdate(1);
    ProtectedReleaseFence fence = fenceFor(release.operationID);
    std::string activationID = testUuid(2);
    TrustedAdapterBuildAuthorization cancelled =
        strictStep(Kind::update, {kAdapterCode, 8}, {kAdapterCode, 9}, '3', '5', '8', '9', 3);
    State pending;
    State activated;
    State aborted;
};

TEST(TrustedSignedAdapterBuildChecks, ProtectedReleaseRecordsAreRefusedWithTheTextOfTheirPhase) {
    const ProtectedReleaseStates states;
    using Record = TrustedProtectedReleaseAuthorityOperationRecord;
    using ReceiptPhase = TrustedAdapterBuildTransitionReceipt::Phase;
    const std::string common = "protected release operation record";
    const std::string pendingText = "protected release pending operation record";
    const std::string activatedText = "protected release activated operation record";
    const std::string abortedText = "protected release aborted operation record";
    const std::string released = states.release.operationID;
    const std::string cancelledID = states.cancelled.operationID;
    // The three snapshots must pass unchanged. Without this, a row below could be refused for a
    // fault already in its snapshot and still look right.
    for (const State* state : {&states.pending, &states.activated, &states.aborted}) {
        EXPECT_EQ(stateVerdict(*state), "valid");
    }
    struct Case {
        const char* name;
        // A reference to one of the snapshots, which works because they are declared earlier in
        // the test and outlive the table.
        const State& state;
        std::string operationID;
        // Receives the state as well as the record, so that a row can falsify both sides of a
        // comparison at once or damage the state alone.
        std::function<void(State&, Record&)> change;
        std::string text;
    };
    // Rules common to all phases are checked before the rules of one phase, and the text tells
    // which group refused. A missing pending receipt falls under the common text, whereas a
    // missing aborted receipt gets the text of its phase.
    const std::vector<Case> cases{
        {"version 2 and an execution binding while pending", states.pending, released,
         [](State&, Record& r) {
             // The binding alone gives the pending text, as a later row shows. Together with
             // version 2 the common text wins, so the common rules run first.
             r.version = 2;
             r.executionBinding = executionBinding(r.authorizationDigest);
         },
         common},
        {"no pending receipt", states.pending, released, [](State&, Record& r) { r.pendingReceipt.reset(); }, common},
        {"pending receipt of another operation", states.pending, released,
         [](State&, Record& r) { r.pendingReceipt->operationID = "another"; }, common},
        {"authorization digest of another authorization", states.pending, released,
         [](State&, Record& r) { r.authorizationDigest = hexDigest('a'); }, common},
        {"installer envelope digest in upper case", states.pending, released,
         [](State&, Record& r) { r.signedInstallerEnvelopeDigest = std::string(64, 'B'); }, common},
        {"fence resource ID of 63 characters", states.pending, released,
         [](State&, Record& r) { r.registryReleaseFenceResourceID.pop_back(); }, common},
        {"pending receipt not the stored one", states.pending, released,
         [](State&, Record& r) { r.pendingReceipt->authorityReceiptHash = hexDigest('0'); }, pendingText},
        {"pending receipt of phase activated", states.pending, released,
         [](State&, Record& r) { r.pendingReceipt->phase = ReceiptPhase::activated; }, pendingText},
        {"no pending authorization in the state", states.pending, released,
         [](State& s, Record&) { s.pending.reset(); }, pendingText},
        {"an execution binding while pending", states.pending, released,
         [](State&, Record& r) { r.executionBinding = executionBinding(r.authorizationDigest); }, pendingText},
        {"no activation command digest", states.activated, released,
         [](State&, Record& r) { r.activationCommandDigest.reset(); }, activatedText},
        {"command digest, also stored, over another activation operation ID", states.activated, released,
         [&](State& s, Record& r) {
             // Builds a digest of the proper form, "activate:", release ID, activation ID and
             // execution receipt digest, but with testUuid(7) where the activation used
             // testUuid(2). Since the next statement stores the same value, record and digest map
             // agree, and only recomputing it from the activation ID in use exposes the change.
             r.activationCommandDigest =
                 sha256Hex("activate:" + released + ":" + testUuid(7) + ":" + r.executionBinding->executionReceiptDigest());
             s.digests.at(states.activationID) = *r.activationCommandDigest;
         },
         activatedText},
        {"an aborted receipt beside the activated one", states.activated, released,
         [](State&, Record& r) { r.abortedReceipt = r.activatedReceipt; }, activatedText},
        {"execution binding not the one its receipt names", states.activated, released,
         [](State&, Record& r) { r.executionBinding->installerEvidenceDigest = hexDigest('0'); }, activatedText},
        {"activated receipt not the stored one", states.activated, released,
         [](State&, Record& r) { r.activatedReceipt->authorityReceiptHash = hexDigest('0'); }, activatedText},
        {"activated receipt of phase pending", states.activated, released,
         [](State&, Record& r) { r.activatedReceipt->phase = ReceiptPhase::pending; }, activatedText},
        {"a pending receipt beside the aborted one", states.aborted, cancelledID,
         [](State&, Record& r) { r.pendingReceipt = r.abortedReceipt; }, abortedText},
        {"no aborted receipt", states.aborted, cancelledID, [](State&, Record& r) { r.abortedReceipt.reset(); },
         abortedText},
        {"aborted receipt not the stored one", states.aborted, cancelledID,
         [](State&, Record& r) { r.abortedReceipt->authorityReceiptHash = hexDigest('0'); }, abortedText},
        {"aborted receipt of phase pending", states.aborted, cancelledID,
         [](State&, Record& r) { r.abortedReceipt->phase = ReceiptPhase::pending; }, abortedText},
    };
    for (const Case& c : cases) {
        // Works on a copy, because several rows start from the same snapshot.
        State state = c.state;
        // The reference points into the copy, so the change is seen by the check below. at() makes
        // a wrong operation ID in a row throw instead of silently adding an empty record.
        Record& record = state.protectedReleaseOperations.at(c.operationID);
        c.change(state, record);
        EXPECT_EQ(stateVerdict(state), TrustedUnifiedActivationError::corruptState(c.text).rendered()) << c.name;
    }
}

}  // namespace
}  // namespace orvel::adapter_build_test
