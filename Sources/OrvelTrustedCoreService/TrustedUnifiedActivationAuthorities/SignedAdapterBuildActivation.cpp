// Activation and abort of the pending authorization, the protected-release
// recovery report, and the two build authorizations.

#include <algorithm>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildRequestDigests.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedSignedAdapterBuildAuthority.hpp"
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"

namespace orvel::trusted_core_service {

// Pairs the receipt with an optional capability so that both public entry points can share one
// private activation path. The plain path leaves the capability empty and its caller reads only
// the receipt. The protected path must find it filled.
struct TrustedSignedAdapterBuildAuthority::ActivationOutcome {
    Receipt receipt;
    // The capability of a protected release, built in the same update.
    std::optional<TrustedAdapterBuildActivatedReleaseCapability> capability;
};

namespace {

using ActivationError = TrustedUnifiedActivationError;
using ActivationChecks = TrustedAdapterBuildAuthorityChecks;
using OperationRecord = TrustedProtectedReleaseAuthorityOperationRecord;

// Gives the activation refusals one shared conflict error, so a caller cannot tell from the error
// which comparison failed. Because it never returns, code after a guard such as the check for an
// execution binding may dereference the optional.
[[noreturn]] void refuseActivation() { throw ActivationError::of(ActivationError::Case::conflict); }

// The fields of a release binding that an execution binding must repeat.
struct ExecutionExpectation {
    // These members are references, so the binding they are taken from must outlive the check.
    // Both callers build the struct as a temporary argument from a binding inside the local copy
    // of the pending authorization, which lives long enough.
    const std::string& transitionReceiptDigest;
    const std::string& priorProtectedCoordinateDigest;
    const std::string& targetProtectedCoordinateDigest;
    // True for a V3 release binding and false for the older one. It decides whether the installer
    // envelope digest has to be there or has to be absent.
    bool strict;
};

// Ties the evidence of an execution to the one authorization being activated. The authorization
// digest, the transition receipt digest and both coordinate digests must equal the expected
// values, while the installer evidence and protected transition receipt digests are only checked
// for their form. A binding that reports the runtime activation as already performed is refused as
// well. It returns normally only when every condition holds.
void requireExecutionBinding(const TrustedAdapterBuildExecutionBinding& binding, const std::string& authorizationDigest,
                             const ExecutionExpectation& expected) {
    // The envelope rule works in both directions. Under the strict form a digest must be there and
    // be lowercase; under the older form even a well-formed digest is refused, so evidence made
    // for one form cannot serve the other. The presence test comes before the dereference.
    const bool envelopeForm = expected.strict ? binding.installerSignedEnvelopeDigest &&
                                                    ActivationChecks::isLowercaseDigest(*binding.installerSignedEnvelopeDigest)
                                              : !binding.installerSignedEnvelopeDigest;
    if (binding.authorizationDigest != authorizationDigest ||
        binding.transitionReceiptDigest != expected.transitionReceiptDigest ||
        !ActivationChecks::isLowercaseDigest(binding.installerEvidenceDigest) ||
        !ActivationChecks::isLowercaseDigest(binding.protectedTransitionReceiptDigest) ||
        binding.priorProtectedCoordinateDigest != expected.priorProtectedCoordinateDigest ||
        binding.targetProtectedCoordinateDigest != expected.targetProtectedCoordinateDigest || !envelopeForm ||
        binding.runtimeActivationPerformed) {
        refuseActivation();
    }
}

// The capability of the protected release activated by `operationID`, from
// its record: the record is `activated` by exactly that activation.
std::optional<TrustedAdapterBuildActivatedReleaseCapability> activatedCapability(
    const TrustedAdapterBuildState& state, const std::string& pendingOperationID, const std::string& operationID,
    const TrustedAdapterBuildTransitionReceipt& activatedReceipt) {
    // The lookup uses find on a const state, so an unknown operation yields no capability and
    // never adds a record.
    const auto found = state.protectedReleaseOperations.find(pendingOperationID);
    if (found == state.protectedReleaseOperations.end()) return std::nullopt;
    const OperationRecord& record = found->second;
    // All three conditions are needed: an activated record may belong to another activation
    // operation, and the same operation must also show the very receipt being answered. An empty
    // stored receipt compares unequal to a real one, so it ends in nullopt too.
    if (record.phase != OperationRecord::Phase::activated || record.activationOperationID != operationID ||
        record.activatedReceipt != activatedReceipt) {
        return std::nullopt;
    }
    return TrustedAdapterBuildActivatedReleaseCapability::of(record.activatedProof());
}

}  // namespace

// Serves activations that need no durable release verifier. With a null verifier, a pending
// authorization that carries a V3 binding is refused, so a first activation of that kind has to go
// through activateProtectedRelease. A stored activation can still be replayed here, because replay
// is answered before the verifier is looked at.
TrustedSignedAdapterBuildAuthority::Receipt TrustedSignedAdapterBuildAuthority::activate(
    const std::string& pendingOperationID, const std::string& operationID,
    const std::optional<TrustedAdapterBuildExecutionBinding>& executionBinding) {
    return activate(pendingOperationID, operationID, executionBinding, nullptr, false).receipt;
}

// Answers with a capability instead of a receipt. The execution binding is a plain reference here,
// not an optional, since this path cannot succeed without one.
TrustedAdapterBuildActivatedReleaseCapability TrustedSignedAdapterBuildAuthority::activateProtectedRelease(
    const std::string& pendingOperationID, const std::string& operationID,
    const TrustedAdapterBuildExecutionBinding& executionBinding,
    const DurableReleaseVerifier& durableReleaseExecutionVerifier) {
    using trusted_durability::TrustedCanonicalUUID;
    // Both identifiers must be exact lowercase UUIDs, which the plain activation does not ask for.
    // The test runs before the store is touched, so a malformed identifier changes nothing.
    if (!TrustedCanonicalUUID::isExactLowercase(pendingOperationID) ||
        !TrustedCanonicalUUID::isExactLowercase(operationID)) {
        throw ActivationError::invalidRequest("protected release operation UUID");
    }
    ActivationOutcome outcome =
        activate(pendingOperationID, operationID, executionBinding, &durableReleaseExecutionVerifier, true);
    // The shared path already refuses or throws when it cannot build the capability for a
    // protected release. This check guards the dereference below should that path ever change.
    if (!outcome.capability) {
        throw ActivationError::corruptState("activated protected release has no exact operation capability");
    }
    return std::move(*outcome.capability);
}

// Carries out both kinds of activation. It digests the request, answers a repeat from the
// operation log, checks the pending authorization against its evidence, moves the active build
// forward, logs a receipt and updates the release record. The checks on the request all come
// before the first change to the state.
TrustedSignedAdapterBuildAuthority::ActivationOutcome TrustedSignedAdapterBuildAuthority::activate(
    const std::string& pendingOperationID, const std::string& operationID,
    const std::optional<TrustedAdapterBuildExecutionBinding>& executionBinding,
    const DurableReleaseVerifier* durableReleaseExecutionVerifier, bool protectedRelease) {
    validateActivationIdentifier(pendingOperationID, "pendingOperationID");
    validateActivationIdentifier(operationID, "operationID");
    std::optional<std::string> executionReceiptDigest;
    // The execution receipt digest goes into the request digest, so the same operation identifier
    // sent with other execution evidence produces a different request. Without a binding the
    // digest stays empty.
    if (executionBinding) executionReceiptDigest = executionBinding->executionReceiptDigest();
    const std::string requestDigest =
        TrustedAdapterBuildRequestDigests::activation(pendingOperationID, operationID, executionReceiptDigest);

    // One update covers everything from the first validation to the last, so the decision and the
    // change are made on the same state. The state is validated before it is relied on and again
    // after it has been edited.
    return file_->update(faultInjector_, [&](State& state) -> ActivationOutcome {
        validate(state);
        // Replay has to come before the look at the pending authorization. A completed activation
        // has cleared it, so a retry of the same request would otherwise end in
        // noPendingTransition instead of getting its stored receipt back.
        if (const auto replayed = replay(operationID, requestDigest, state)) {
            if (!protectedRelease) return {*replayed, std::nullopt};
            // Only the activation of this protected release answers with
            // its capability; any other stored activation is not one.
            auto capability = activatedCapability(state, pendingOperationID, operationID, *replayed);
            if (!capability) refuseActivation();
            return {*replayed, std::move(capability)};
        }

        // The caller names the authorization it means to activate. If another one has been staged
        // since, the identifiers differ and the newer one is left alone.
        if (!state.pending || state.pending->authorization.operationID != pendingOperationID) {
            throw ActivationError::of(ActivationError::Case::noPendingTransition);
        }
        // This must be a copy. The pending slot is reset further down, while authorization, target
        // and the binding references are still read for the receipt and the release record.
        const TrustedPendingBuildAuthorization pending = *state.pending;
        const Authorization& authorization = pending.authorization;
        // Decided once from the authorization, then used for the record check before the change
        // and the record update after it, so both cover the same cases.
        const bool strictSchema4 = ActivationChecks::isStrictSchema4(authorization);
        // A protected release activation answers with the capability of its
        // record; an authorization without one is refused before anything
        // changes rather than activated without a capability to answer.
        if (protectedRelease && !strictSchema4) refuseActivation();

        if (authorization.releaseBindingV3) {
            const TrustedAdapterBuildReleaseBindingV3& binding = *authorization.releaseBindingV3;
            // The pointer is tested before the function it points to, because a caller can pass no
            // verifier at all or an empty one. Calling an empty std::function would throw
            // std::bad_function_call instead of the conflict error.
            if (!executionBinding || durableReleaseExecutionVerifier == nullptr || !*durableReleaseExecutionVerifier) {
                refuseActivation();
            }
            // The verifier runs inside the update but before any field of the state is changed. It
            // is not run for a replayed request, which has returned by now.
            if (!(*durableReleaseExecutionVerifier)()) refuseActivation();
            requireExecutionBinding(*executionBinding, pending.digest,
                                    {binding.transitionReceiptDigest, binding.priorProtectedCoordinateDigest,
                                     binding.targetProtectedCoordinateDigest, true});
        } else if (authorization.releaseBinding) {
            const TrustedAdapterBuildReleaseBinding& binding = *authorization.releaseBinding;
            // The older binding needs execution evidence but no durable verifier, and its evidence
            // must come without an installer envelope digest.
            if (!executionBinding) refuseActivation();
            requireExecutionBinding(*executionBinding, pending.digest,
                                    {binding.transitionReceiptDigest, binding.priorProtectedCoordinateDigest,
                                     binding.targetProtectedCoordinateDigest, false});
        } else {
            // Only an authorization without a release binding can expire at this point. The limit
            // itself still counts as valid: with an expiry of 1000, a clock of 1000 passes and
            // 1001 is refused. An expired one is reported as if nothing were pending.
            if (authorization.expiresAtMilliseconds < now_()) {
                throw ActivationError::of(ActivationError::Case::noPendingTransition);
            }
            // Once the authority has a release enrollment, a build can be activated only through
            // an authorization with a release binding.
            if (state.releaseEnrollment) refuseActivation();
        }

        if (strictSchema4) {
            const auto found = state.protectedReleaseOperations.find(pendingOperationID);
            // The pending slot and the operation record describe the same release, so they must
            // agree in authorization and digest. The record must also still be pending, with no
            // execution binding or activated receipt. A difference here is reported as corrupt
            // state, not as a bad request, since both sides come from the store.
            if (found == state.protectedReleaseOperations.end() ||
                found->second.phase != OperationRecord::Phase::pending ||
                found->second.authorization != authorization || found->second.authorizationDigest != pending.digest ||
                found->second.executionBinding || found->second.activatedReceipt) {
                throw ActivationError::corruptState("protected release pending operation record");
            }
            // The installer envelope of the execution is the one the
            // release was staged with.
            if (executionBinding->installerSignedEnvelopeDigest != found->second.signedInstallerEnvelopeDigest) {
                refuseActivation();
            }
        }

        const TrustedAdapterBuildIdentity& target = authorization.target;
        // The active build has to be replaced before the receipt is appended, because append
        // copies the active build from the state into both the receipt and its hash.
        state.active = target;
        // The high-water mark never goes down. With a mark of 9, activating sequence 7 leaves it
        // at 9, and activating 12 raises it to 12. The signer epoch mark below follows the same
        // rule.
        state.highWater = std::max(state.highWater, target.releaseSequence);
        // One sequence is kept for each code identity, so a later activation of the same identity
        // overwrites the earlier number.
        state.activated[target.codeIdentity] = target.releaseSequence;
        if (authorization.releaseBindingV3) {
            const TrustedAdapterBuildReleaseBindingV3& binding = *authorization.releaseBindingV3;
            // The artifact and coordinate digests change together with the active build. The
            // two-argument authorize compares both build and artifact, so an old artifact digest
            // beside a new build would make it reject the build just activated.
            state.activeArtifactSHA256 = binding.targetArtifactSHA256;
            state.activeProtectedCoordinateDigest = binding.targetProtectedCoordinateDigest;
            state.activeArtifactIdentitySHA256 = binding.targetArtifactIdentitySHA256;
            state.activatedArtifacts[binding.targetArtifactSHA256] = target;
            state.activatedArtifactIdentityDigests[binding.targetArtifactSHA256] = binding.targetArtifactIdentitySHA256;
            state.signerAuthorityEpochHighWater = std::max(state.signerAuthorityEpochHighWater, binding.signerAuthorityEpoch);
        } else if (authorization.releaseBinding) {
            const TrustedAdapterBuildReleaseBinding& binding = *authorization.releaseBinding;
            state.activeArtifactSHA256 = binding.targetArtifactSHA256;
            state.activeProtectedCoordinateDigest = binding.targetProtectedCoordinateDigest;
            state.activatedArtifacts[binding.targetArtifactSHA256] = target;
            state.signerAuthorityEpochHighWater = std::max(state.signerAuthorityEpochHighWater, binding.signerAuthorityEpoch);
        }
        state.history.push_back(authorization);
        // Keeps the newest entries and drops the oldest from the front. When the list is one over
        // the limit, the erased range holds exactly one entry. The size test also keeps the end
        // iterator from being moved back past the beginning.
        if (state.history.size() > State::maximumHistory) {
            state.history.erase(state.history.begin(),
                                state.history.end() - static_cast<std::ptrdiff_t>(State::maximumHistory));
        }
        // Cleared before append, which reads the pending slot to fill the pending target. The
        // receipt of an activation therefore shows no build still waiting.
        state.pending.reset();

        Receipt receipt = append(operationID, requestDigest, Receipt::Phase::activated, pendingOperationID,
                                 pending.digest, authorization.releaseBinding, authorization.releaseBindingV3,
                                 executionReceiptDigest, state);

        std::optional<TrustedAdapterBuildActivatedReleaseCapability> capability;
        if (strictSchema4) {
            if (!executionBinding || !executionReceiptDigest) {
                throw ActivationError::corruptState("protected release activation lacks execution binding");
            }
            // The subscript finds the record checked earlier in this same update, so it does not
            // create a new one.
            OperationRecord& record = state.protectedReleaseOperations[pendingOperationID];
            record.phase = OperationRecord::Phase::activated;
            record.executionBinding = executionBinding;
            record.activationOperationID = operationID;
            record.activationCommandDigest = requestDigest;
            // The receipt has to be in the record before the capability is requested, since
            // activatedCapability compares the two. The phase and activation operation set above
            // are part of the same comparison.
            record.activatedReceipt = receipt;
            record.abortedReceipt.reset();
            if (protectedRelease) {
                capability = activatedCapability(state, pendingOperationID, operationID, receipt);
                if (!capability) {
                    throw ActivationError::corruptState("activated protected release has no exact operation capability");
                }
            }
        }
        // Checks the edited state as a whole, including how the new receipt, the history and the
        // release record fit together, before the update returns.
        validate(state);
        return {std::move(receipt), std::move(capability)};
    });
}

// Lets a caller that lost the answer to an earlier request learn how far a protected release got.
// It reads the validated state and maps the phase of the record to a report, without changing the
// store. An identifier with no record is reported as absent and is not an error.
TrustedAdapterBuildProtectedReleaseRecovery TrustedSignedAdapterBuildAuthority::recoverProtectedReleaseOperation(
    const std::string& authorizationOperationID) {
    using Recovery = TrustedAdapterBuildProtectedReleaseRecovery;
    validateActivationIdentifier(authorizationOperationID, "authorizationOperationID");
    const State state = readValidated();
    const auto found = state.protectedReleaseOperations.find(authorizationOperationID);
    if (found == state.protectedReleaseOperations.end()) return Recovery::absent();
    const OperationRecord& record = found->second;
    // The record is checked once more against the state it came from, before any of its optional
    // fields is turned into a report.
    validateProtectedReleaseOperationRecord(record, state);
    switch (record.phase) {
        case OperationRecord::Phase::pending:
            if (!record.pendingReceipt) throw ActivationError::corruptState("protected release pending operation receipt");
            return Recovery::pending(*record.pendingReceipt);
        case OperationRecord::Phase::activated:
            // An activated report needs the full evidence: execution binding, activation
            // operation, command digest and receipt. One empty field makes the record corrupt, so
            // no capability is built from part of the evidence.
            if (!record.executionBinding || !record.activationOperationID || !record.activationCommandDigest ||
                !record.activatedReceipt) {
                throw ActivationError::corruptState("protected release activated operation evidence");
            }
            return Recovery::activated(TrustedAdapterBuildActivatedReleaseCapability::of(record.activatedProof()));
        case OperationRecord::Phase::aborted:
            if (!record.abortedReceipt) throw ActivationError::corruptState("protected release aborted operation receipt");
            return Recovery::aborted(*record.abortedReceipt);
    }
    // Reached only if the stored phase is none of the three enumerators. Without a default label
    // in the switch, compilers can warn when a new phase is added but not handled.
    throw ActivationError::corruptState("protected release operation record");
}

// Withdraws a pending authorization that has no release binding. The active build, the high-water
// marks and the history stay as they are; only the pending slot and the operation log change.
TrustedSignedAdapterBuildAuthority::Receipt TrustedSignedAdapterBuildAuthority::abort(
    const std::string& pendingOperationID, const std::string& operationID) {
    validateActivationIdentifier(pendingOperationID, "pendingOperationID");
    validateActivationIdentifier(operationID, "operationID");
    const std::string requestDigest = TrustedAdapterBuildRequestDigests::abort(pendingOperationID, operationID);

    return file_->update(faultInjector_, [&](State& state) -> Receipt {
        validate(state);
        // As with activation, a repeat must be answered first, because the completed abort has
        // already emptied the pending slot.
        if (const auto replayed = replay(operationID, requestDigest, state)) return *replayed;
        if (!state.pending || state.pending->authorization.operationID != pendingOperationID) {
            throw ActivationError::of(ActivationError::Case::noPendingTransition);
        }
        const Authorization& pending = state.pending->authorization;
        // A release cannot be withdrawn this way. Either kind of binding, or a release enrollment
        // of the authority itself, rejects the abort as a rollback.
        if (state.releaseEnrollment || pending.releaseBinding || pending.releaseBindingV3) {
            throw ActivationError::of(ActivationError::Case::rollbackRejected);
        }
        // The digest is copied out because the reset destroys the object it lives in. The reset in
        // turn comes before append, so the receipt names no pending target.
        const std::string pendingDigest = state.pending->digest;
        state.pending.reset();
        Receipt receipt = append(operationID, requestDigest, Receipt::Phase::aborted, pendingOperationID, pendingDigest,
                                 std::nullopt, std::nullopt, std::nullopt, state);
        validate(state);
        return receipt;
    });
}

// Looks a build up by its code identity alone, which is accepted only while the authority has no
// release enrollment. While an authorization is pending, both its target and the active build are
// accepted. The pending target is tried first and wins when both share a code identity, so the
// answer then carries the sequence of the new build.
TrustedAdapterBuildIdentity TrustedSignedAdapterBuildAuthority::authorize(const std::string& authenticatedCodeIdentity) {
    validateActivationIdentifier(authenticatedCodeIdentity, "authenticatedCodeIdentity");
    const State state = readValidated();
    if (state.releaseEnrollment) throw ActivationError::of(ActivationError::Case::signatureRejected);
    if (state.pending) {
        const Authorization& pending = state.pending->authorization;
        const bool bound = pending.releaseBinding || pending.releaseBindingV3;
        // A bound authorization does not expire here. An unbound one is valid up to and including
        // its expiry, the same limit that activation uses. An expired one is not an error in
        // itself: the lookup goes on to the active build.
        if ((bound || pending.expiresAtMilliseconds >= now_()) &&
            pending.target.codeIdentity == authenticatedCodeIdentity) {
            return pending.target;
        }
    }
    if (state.active.codeIdentity == authenticatedCodeIdentity) return state.active;
    throw ActivationError::of(ActivationError::Case::signatureRejected);
}

// The counterpart for an authority with a release enrollment, where the whole build identity and
// the digest of its artifact must both match. Malformed arguments are reported as invalid requests
// before the store is read, and a mismatch is reported as a rejected signature.
TrustedAdapterBuildIdentity TrustedSignedAdapterBuildAuthority::authorize(
    const TrustedAdapterBuildIdentity& authenticatedBuild, const std::string& artifactSHA256) {
    validateActivationIdentifier(authenticatedBuild.codeIdentity, "codeIdentity");
    if (authenticatedBuild.releaseSequence == 0) throw ActivationError::invalidRequest("releaseSequence");
    if (!ActivationChecks::isLowercaseDigest(artifactSHA256)) throw ActivationError::invalidRequest("artifactSHA256");
    const State state = readValidated();
    if (!state.releaseEnrollment) throw ActivationError::of(ActivationError::Case::signatureRejected);
    if (authenticatedBuild == state.active && state.activeArtifactSHA256 == artifactSHA256) return authenticatedBuild;
    if (state.pending && state.pending->authorization.target == authenticatedBuild) {
        const Authorization& pending = state.pending->authorization;
        // Stays null when the pending authorization has no release binding. There is then no
        // artifact digest to compare, and the build is rejected even though its identity matches.
        const std::string* targetArtifact = nullptr;
        if (pending.releaseBindingV3) {
            targetArtifact = &pending.releaseBindingV3->targetArtifactSHA256;
        } else if (pending.releaseBinding) {
            targetArtifact = &pending.releaseBinding->targetArtifactSHA256;
        }
        if (targetArtifact != nullptr && *targetArtifact == artifactSHA256) return authenticatedBuild;
    }
    throw ActivationError::of(ActivationError::Case::signatureRejected);
}

}  // namespace orvel::trusted_core_service
