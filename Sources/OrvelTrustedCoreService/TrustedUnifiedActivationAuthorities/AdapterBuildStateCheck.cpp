// The full check of the adapter-build authority's state value and of its
// protected-release operation records.

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorityChecks.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildRequestDigests.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core_service {

namespace {

using StateCheckError = TrustedUnifiedActivationError;
using StateChecks = TrustedAdapterBuildAuthorityChecks;
using RecordPhase = TrustedProtectedReleaseAuthorityOperationRecord::Phase;
using ReceiptPhase = TrustedAdapterBuildTransitionReceipt::Phase;

// Every rule checked through here ends in corruptState with the given text. The text names a group
// of rules, so one message can stand for several conditions.
void requireState(bool holds, const char* text) {
    if (!holds) throw StateCheckError::corruptState(text);
}

// The chain head holds 64 characters, whichever they are; a text that is not
// UTF-8 has no length in characters.
bool headHasDigestLength(const std::string& head) {
    // The UTF-8 test stands first so that graphemes are counted only in valid text. The count is
    // not in bytes: 64 times "é" passes although it takes 128 bytes.
    return platform::unicode::isValidUtf8(head) && platform::unicode::graphemeCount(head) == 64;
}

// Release sequences start at 1, so zero is refused. Both failures concern a single build's own
// fields, and the zero case is reported as invalidRequest and not as corruptState.
void validateStateBuild(const TrustedAdapterBuildIdentity& build) {
    validateActivationIdentifier(build.codeIdentity, "codeIdentity");
    if (build.releaseSequence == 0) throw StateCheckError::invalidRequest("releaseSequence");
}

// The receipt stored under `operationID` is exactly `receipt`.
bool storesReceipt(const TrustedAdapterBuildState& state, const std::string& operationID,
                   const TrustedAdapterBuildTransitionReceipt& receipt) {
    const auto found = state.operations.find(operationID);
    return found != state.operations.end() && found->second == receipt;
}

// A state without release enrollment. The enrolled code identity stays in
// `activated` for good, but an activation of a later release with the same
// code identity moves its entry on: it lies between the enrolled release
// sequence and the high-water mark (and equals the active sequence when it
// is the active code identity, which the second rule says).
void validateLegacyReleaseFields(const TrustedAdapterBuildState& state) {
    // Say A is enrolled at 3 and later activated at 5: the entry for A reads 5, which lies between
    // 3 and the mark 5. If B then becomes active at 6, the entry for A stays at 5, the entry for B
    // must read 6, and the mark is at least 6.
    const auto enrolled = state.activated.find(state.enrollment.codeIdentity);
    const auto active = state.activated.find(state.active.codeIdentity);
    // Each comparison with end() must stay before the dereference of the same iterator, because
    // the short circuit of && is what protects it. The remaining terms demand that no release
    // field is set.
    requireState(enrolled != state.activated.end() && enrolled->second >= state.enrollment.releaseSequence &&
                     enrolled->second <= state.highWater && active != state.activated.end() &&
                     active->second == state.active.releaseSequence && !state.activeArtifactSHA256 &&
                     !state.activeProtectedCoordinateDigest && !state.activeArtifactIdentitySHA256 &&
                     state.activatedArtifacts.empty() && state.activatedArtifactIdentityDigests.empty() &&
                     state.signerAuthorityEpochHighWater == 0,
                 "legacy adapter state");
}

// Checks the fields that exist only with a release enrollment. The enrollment itself comes first,
// since the later rules measure the state against it.
void validateEnrolledReleaseFields(const TrustedAdapterBuildState& state,
                                   const TrustedAdapterBuildReleaseEnrollment& enrollment) {
    StateChecks::validateEnrollment(enrollment, state.enrollment);

    // A missing active artifact is mapped to end(), so the optional is not dereferenced and the
    // combined rule below reports the failure.
    const auto activeArtifact = state.activeArtifactSHA256
                                    ? state.activatedArtifacts.find(*state.activeArtifactSHA256)
                                    : state.activatedArtifacts.end();
    // The active artifact has to lead to exactly the active build. The signer epoch may have moved
    // past the enrolled one but may not lie below it.
    requireState(state.activeArtifactSHA256 && StateChecks::isLowercaseDigest(*state.activeArtifactSHA256) &&
                     state.activeProtectedCoordinateDigest &&
                     StateChecks::isLowercaseDigest(*state.activeProtectedCoordinateDigest) &&
                     state.signerAuthorityEpochHighWater >= enrollment.signerAuthorityEpoch &&
                     activeArtifact != state.activatedArtifacts.end() && activeArtifact->second == state.active,
                 "adapter release state");

    for (const auto& [artifact, build] : state.activatedArtifacts) {
        requireState(StateChecks::isLowercaseDigest(artifact), "activated release artifact");
        validateStateBuild(build);
    }

    if (state.writesArtifactIdentityDigests()) {
        // Dereferencing the active artifact is valid here only because the "adapter release state"
        // rule above has already required it.
        const auto activeIdentity = state.activatedArtifactIdentityDigests.find(*state.activeArtifactSHA256);
        // Equal sizes here and the contains test in the loop below together prove that both maps
        // have the same keys. With three artifacts and three identities, each identity key being a
        // known artifact, no artifact can be left without an identity.
        requireState(state.activeArtifactIdentitySHA256 &&
                         StateChecks::isLowercaseDigest(*state.activeArtifactIdentitySHA256) &&
                         activeIdentity != state.activatedArtifactIdentityDigests.end() &&
                         activeIdentity->second == *state.activeArtifactIdentitySHA256 &&
                         state.activatedArtifactIdentityDigests.size() == state.activatedArtifacts.size(),
                     "adapter v3 release identity state");
        for (const auto& [artifact, identity] : state.activatedArtifactIdentityDigests) {
            requireState(state.activatedArtifacts.contains(artifact) && StateChecks::isLowercaseDigest(identity),
                         "activated v3 release identity");
        }
    } else {
        // Under any other schema version, identity digests must be wholly absent, matching the
        // condition under which encode omits their map.
        requireState(!state.activeArtifactIdentitySHA256 && state.activatedArtifactIdentityDigests.empty(),
                     "adapter v2 release identity state");
    }
}

}  // namespace

// Runs from the simple fields to the records that refer to them, and throws at the first rule that
// fails; a normal return means that all of them held. The verifier and the clock are only passed
// on to validateAuthorization, once for each history entry and once for a pending transition.
void TrustedAdapterBuildAuthorityChecks::validateState(const TrustedAdapterBuildState& state,
                                                       const SignatureVerifier& signatureVerifier, const Clock& now) {
    validateStateBuild(state.enrollment);
    validateStateBuild(state.active);
    // Equal sizes of `operations` and `digests`, with the contains test in the loop over the
    // operations, mean that both maps have the same keys. For the chain head only the length is
    // checked; it is not recomputed from the history.
    requireState(state.revision >= 0 && headHasDigestLength(state.headHash) &&
                     state.highWater >= state.active.releaseSequence &&
                     state.operations.size() == state.digests.size() &&
                     state.operations.size() <= TrustedAdapterBuildState::maximumOperations &&
                     state.history.size() <= TrustedAdapterBuildState::maximumHistory,
                 "adapter state");

    // Exactly one of the two sets of rules applies, so a state cannot mix legacy and
    // release-enrolled fields.
    if (state.releaseEnrollment) {
        validateEnrolledReleaseFields(state, *state.releaseEnrollment);
    } else {
        validateLegacyReleaseFields(state);
    }

    // A receipt's revision lies between 1 and the state's own revision. At revision 0 that range
    // is empty, so a genesis state cannot carry any operation.
    for (const auto& [operationID, receipt] : state.operations) {
        requireState(operationID == receipt.operationID && state.digests.contains(operationID) &&
                         receipt.revision >= 1 && receipt.revision <= state.revision,
                     "adapter operation");
    }

    // Past authorizations are checked one by one. They are not compared with the active build,
    // which may have moved on since; only the pending one has to start from it.
    for (const auto& authorization : state.history) {
        validateAuthorization(authorization, false, signatureVerifier, now);
    }

    if (state.pending) {
        const TrustedAdapterBuildAuthorization& pending = state.pending->authorization;
        validateAuthorization(pending, false, signatureVerifier, now);
        // The binding to a release can be checked only when the state has a release enrollment to
        // bind to.
        if (state.releaseEnrollment) validateReleaseBinding(pending, state);
        // The pending transition must start from the build that is active now, and its stored
        // digest must equal the one computed afresh from the authorization.
        requireState(pending.from == state.active && state.pending->digest == pending.digest(), "pending transition");
    }

    // These records come last because they refer to `operations`, `digests` and `pending`, whose
    // own rules have been checked by now.
    for (const auto& [operationID, record] : state.protectedReleaseOperations) {
        requireState(operationID == record.authorization.operationID, "protected release operation key");
        validateProtectedReleaseOperationRecord(record, state);
    }
}

// Checks the rules shared by all phases first, then those of the record's own phase. Each phase
// also demands that the fields of the other phases are empty, so a half-made change of phase does
// not pass.
void TrustedAdapterBuildAuthorityChecks::validateProtectedReleaseOperationRecord(
    const TrustedProtectedReleaseAuthorityOperationRecord& record, const TrustedAdapterBuildState& state) {
    const std::string& operationID = record.authorization.operationID;
    // Only an aborted record may lack the pending receipt. For the other phases this rule proves
    // that the receipt exists, which lets the cases below dereference it.
    requireState(record.version == TrustedProtectedReleaseAuthorityOperationRecord::currentVersion &&
                     (record.phase == RecordPhase::aborted ||
                      (record.pendingReceipt && record.pendingReceipt->operationID == operationID)) &&
                     record.authorizationDigest == record.authorization.digest() &&
                     isLowercaseDigest(record.signedInstallerEnvelopeDigest) &&
                     isLowercaseDigest(record.registryReleaseFenceResourceID),
                 "protected release operation record");

    switch (record.phase) {
        // The record, the stored receipt and the state's pending transition must all describe the
        // same authorization. Clearing `state.pending` without moving this record to another phase
        // would make the whole state invalid.
        case RecordPhase::pending:
            requireState(record.pendingReceipt->phase == ReceiptPhase::pending &&
                             storesReceipt(state, record.pendingReceipt->operationID, *record.pendingReceipt) &&
                             state.pending && state.pending->authorization == record.authorization &&
                             state.pending->digest == record.authorizationDigest && !record.executionBinding &&
                             !record.activationOperationID && !record.activationCommandDigest &&
                             !record.activatedReceipt && !record.abortedReceipt,
                         "protected release pending operation record");
            return;
        // An activation has an operation ID of its own. The receipt names the original
        // authorization through authorizationOperationID but is stored under
        // activationOperationID.
        case RecordPhase::activated: {
            constexpr const char* text = "protected release activated operation record";
            // Has to come before the next lines, which dereference these optionals.
            requireState(record.pendingReceipt && record.executionBinding && record.activationOperationID &&
                             record.activationCommandDigest && record.activatedReceipt && !record.abortedReceipt,
                         text);
            const TrustedAdapterBuildTransitionReceipt& activated = *record.activatedReceipt;
            const std::string executionDigest = record.executionBinding->executionReceiptDigest();
            const auto storedDigest = state.digests.find(*record.activationOperationID);
            // The command digest must agree in three places: the record, `state.digests` under the
            // activation's ID, and the value recomputed from both operation IDs and the execution
            // digest. Altering any one of those inputs alone breaks the match. The pending receipt
            // is checked here by its phase and not looked up in `operations`.
            requireState(record.pendingReceipt->phase == ReceiptPhase::pending &&
                             activated.phase == ReceiptPhase::activated &&
                             activated.authorizationOperationID == operationID &&
                             activated.authorizationDigest == record.authorizationDigest &&
                             activated.executionReceiptDigest == executionDigest &&
                             storesReceipt(state, *record.activationOperationID, activated) &&
                             storedDigest != state.digests.end() &&
                             storedDigest->second == *record.activationCommandDigest &&
                             *record.activationCommandDigest ==
                                 TrustedAdapterBuildRequestDigests::activation(
                                     operationID, *record.activationOperationID, executionDigest),
                         text);
            return;
        }
        case RecordPhase::aborted:
            // The aborted receipt is stored under the authorization's own operation ID, the same
            // key that the pending receipt has during the pending phase. It therefore takes the
            // place of that entry, and the record must drop its pending receipt too.
            requireState(record.abortedReceipt && record.abortedReceipt->phase == ReceiptPhase::aborted &&
                             storesReceipt(state, operationID, *record.abortedReceipt) && !record.pendingReceipt &&
                             !record.executionBinding && !record.activationOperationID &&
                             !record.activationCommandDigest && !record.activatedReceipt,
                         "protected release aborted operation record");
            return;
    }
}

}  // namespace orvel::trusted_core_service
