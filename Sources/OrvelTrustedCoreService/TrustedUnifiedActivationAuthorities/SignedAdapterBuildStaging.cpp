// Staging of signed build authorizations, the protected-release preflight,
// and the cancellation of a protected release that will not be staged.

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedSignedAdapterBuildAuthority.hpp"

namespace orvel::trusted_core_service {

namespace {

using StagingError = TrustedUnifiedActivationError;
using StagingChecks = TrustedAdapterBuildAuthorityChecks;
using StagingKind = TrustedAdapterBuildAuthorization::Kind;

// Moves a signed authorization into the authority's durable state, or records that it was given
// up, and answers a receipt either way. Staging and cancelling check the authorization first, then
// work inside one `file_->update`: look for a replay, change the state copy, validate it and let
// the store publish it. Because the body works on a copy, throwing at any step leaves the stored
// state as it was. Preflight shares the eligibility rules with staging but only reads. A refused
// update, rollback or reupgrade throws the same `rollbackRejected`, so callers cannot tell the
// three apart by the error case.
[[noreturn]] void refuseStageKind() { throw StagingError::of(StagingError::Case::rollbackRejected); }

// The staged replay of a protected release matches its record: same
// authorization, digest, envelope and fence, the replayed pending receipt,
// and a record that was not cancelled.
bool matchesStagedProtectedRelease(const TrustedAdapterBuildState& state,
                                   const TrustedAdapterBuildAuthorization& authorization, const std::string& digest,
                                   const std::string& signedInstallerEnvelopeDigest,
                                   const std::string& registryReleaseFenceResourceID,
                                   const TrustedAdapterBuildTransitionReceipt& replayed) {
    using Phase = TrustedProtectedReleaseAuthorityOperationRecord::Phase;
    const auto found = state.protectedReleaseOperations.find(authorization.operationID);
    if (found == state.protectedReleaseOperations.end()) return false;
    const TrustedProtectedReleaseAuthorityOperationRecord& record = found->second;
    // `activated` is accepted beside `pending` so that a caller repeating its stage request after
    // activation still matches. A record in phase `aborted` fails here, which `stage` turns into
    // `replayConflict`.
    return record.version == TrustedProtectedReleaseAuthorityOperationRecord::currentVersion &&
           record.authorization == authorization && record.authorizationDigest == digest &&
           record.signedInstallerEnvelopeDigest == signedInstallerEnvelopeDigest &&
           record.registryReleaseFenceResourceID == registryReleaseFenceResourceID &&
           record.pendingReceipt == replayed && (record.phase == Phase::pending || record.phase == Phase::activated);
}

// The operation record of a protected release staged or cancelled under
// `authorization`, before its phase's receipt is added.
TrustedProtectedReleaseAuthorityOperationRecord protectedReleaseRecord(
    const TrustedAdapterBuildAuthorization& authorization, const std::string& digest,
    const std::string& signedInstallerEnvelopeDigest, const std::string& registryReleaseFenceResourceID,
    TrustedProtectedReleaseAuthorityOperationRecord::Phase phase) {
    TrustedProtectedReleaseAuthorityOperationRecord record;
    record.version = TrustedProtectedReleaseAuthorityOperationRecord::currentVersion;
    record.authorization = authorization;
    record.authorizationDigest = digest;
    record.signedInstallerEnvelopeDigest = signedInstallerEnvelopeDigest;
    record.registryReleaseFenceResourceID = registryReleaseFenceResourceID;
    record.phase = phase;
    return record;
}

}  // namespace

// Decides from the state alone whether the authorization may become the pending one; it changes
// nothing. It must run before `state.pending` is set, since the first check refuses a state that
// already holds a pending authorization.
void TrustedSignedAdapterBuildAuthority::validateStageEligibility(const Authorization& authorization,
                                                                  const State& state) const {
    if (state.pending) throw StagingError::of(StagingError::Case::pendingTransition);
    // The authorization is tied to the build it departs from. If another build became active after
    // it was issued, it ends in `conflict` even when its target sequence would still fit.
    if (authorization.from != state.active) throw StagingError::of(StagingError::Case::conflict);
    // An enrolled state forces the binding check even on an authorization that carries no binding,
    // so leaving the binding out does not skip it.
    if (state.releaseEnrollment || authorization.releaseBinding || authorization.releaseBindingV3) {
        StagingChecks::validateReleaseBinding(authorization, state);
    }

    const TrustedAdapterBuildIdentity& target = authorization.target;
    const std::uint64_t activeSequence = state.active.releaseSequence;
    // The binding that names the target artifact: the strict one first.
    const std::string* targetArtifact = nullptr;
    if (authorization.releaseBindingV3) {
        targetArtifact = &authorization.releaseBindingV3->targetArtifactSHA256;
    } else if (authorization.releaseBinding) {
        targetArtifact = &authorization.releaseBinding->targetArtifactSHA256;
    }
    // Dereferences `targetArtifact`, so callers must rule out null first. The artifact must have
    // been activated before as exactly this target; with a V3 binding the recorded identity digest
    // must exist and match too.
    const auto activatedWithArtifact = [&] {
        const auto found = state.activatedArtifacts.find(*targetArtifact);
        if (found == state.activatedArtifacts.end() || found->second != target) return false;
        if (!authorization.releaseBindingV3) return true;
        const auto identity = state.activatedArtifactIdentityDigests.find(*targetArtifact);
        return identity != state.activatedArtifactIdentityDigests.end() &&
               identity->second == authorization.releaseBindingV3->targetArtifactIdentitySHA256;
    };

    switch (authorization.kind) {
        case StagingKind::update:
            // Compared with the high water mark, not the active sequence. With active 7 and high
            // water 9, after a rollback, an update to 8 or 9 is refused and 10 passes.
            if (target.releaseSequence <= state.highWater) refuseStageKind();
            return;
        case StagingKind::rollback: {
            // With active 7 a rollback may target 6 or lower; 7 itself is refused. The target must
            // also have been activated before, which the checks below prove.
            if (target.releaseSequence >= activeSequence) refuseStageKind();
            if (targetArtifact == nullptr) {
                // Without a binding there is no artifact digest to look up, so the proof falls
                // back to the code identity, which must be recorded with this very sequence.
                const auto found = state.activated.find(target.codeIdentity);
                if (found == state.activated.end() || found->second != target.releaseSequence) refuseStageKind();
            } else if (!activatedWithArtifact()) {
                refuseStageKind();
            }
            return;
        }
        case StagingKind::reupgrade:
            // Returns to the highest release after a rollback: with active 7 and high water 9 only
            // 9 passes. When active already equals the high water mark, no target can satisfy both
            // comparisons. The null test must stay ahead of `activatedWithArtifact()`, which
            // relies on it.
            if (targetArtifact == nullptr || target.releaseSequence <= activeSequence ||
                target.releaseSequence != state.highWater || !activatedWithArtifact()) {
                refuseStageKind();
            }
            return;
    }
}

TrustedSignedAdapterBuildAuthority::Receipt TrustedSignedAdapterBuildAuthority::stage(
    const Authorization& authorization) {
    return stage(authorization, std::nullopt, std::nullopt, nullptr);
}

// The verifier is passed on by address and is called, if at all, before this returns. It runs
// inside the store's exclusive section, whose mutex is not recursive, so it must not read or
// update the same store.
TrustedSignedAdapterBuildAuthority::Receipt TrustedSignedAdapterBuildAuthority::stageProtectedRelease(
    const Authorization& authorization, const std::string& signedInstallerEnvelopeDigest,
    const std::string& registryReleaseFenceResourceID, const DurableReleaseVerifier& durableReleaseAdmissionVerifier) {
    return stage(authorization, signedInstallerEnvelopeDigest, registryReleaseFenceResourceID,
                 &durableReleaseAdmissionVerifier);
}

TrustedSignedAdapterBuildAuthority::Receipt TrustedSignedAdapterBuildAuthority::stage(
    const Authorization& authorization, const std::optional<std::string>& signedInstallerEnvelopeDigest,
    const std::optional<std::string>& registryReleaseFenceResourceID,
    const DurableReleaseVerifier* durableReleaseAdmissionVerifier) {
    // True only when both digests are given. The plain `stage` passes neither, so it skips the
    // digest checks and the comparison of a replay with its release record.
    const bool protectedRelease = signedInstallerEnvelopeDigest && registryReleaseFenceResourceID;
    if (protectedRelease && (!StagingChecks::isLowercaseDigest(*signedInstallerEnvelopeDigest) ||
                             !StagingChecks::isLowercaseDigest(*registryReleaseFenceResourceID))) {
        throw StagingError::invalidRequest("protected release stage binding");
    }
    validate(authorization, false);
    const std::string digest = authorization.digest();
    const bool strictSchema4 = StagingChecks::isStrictSchema4(authorization);

    return file_->update(faultInjector_, [&](State& state) -> Receipt {
        validate(state);
        // Replay comes before eligibility because a first successful run leaves `state.pending`
        // set; a repeat of the same request would otherwise be refused with `pendingTransition`.
        // Returning here still publishes a new generation with unchanged content.
        if (const auto replayed = replay(authorization.operationID, digest, state)) {
            if (protectedRelease &&
                !matchesStagedProtectedRelease(state, authorization, digest, *signedInstallerEnvelopeDigest,
                                               *registryReleaseFenceResourceID, *replayed)) {
                throw StagingError::of(StagingError::Case::replayConflict);
            }
            return *replayed;
        }

        try {
            validate(authorization, true);
        } catch (const StagingError& error) {
            // Only a rejected signature can be overruled, and only for the strict schema with a
            // non-empty verifier. Every other error passes through unchanged. The verifier is not
            // consulted when validation succeeds; when it answers false, the signature error
            // stands.
            const bool vouchable = error.errorCase() == StagingError::Case::signatureRejected && strictSchema4 &&
                                   durableReleaseAdmissionVerifier != nullptr && *durableReleaseAdmissionVerifier;
            if (!vouchable) throw;
            if (!(*durableReleaseAdmissionVerifier)()) throw StagingError::of(StagingError::Case::signatureRejected);
        }
        validateStageEligibility(authorization, state);

        state.pending = TrustedPendingBuildAuthorization{authorization, digest};
        Receipt receipt = append(authorization.operationID, digest, Receipt::Phase::pending, authorization.operationID,
                                 digest, authorization.releaseBinding, authorization.releaseBindingV3, std::nullopt,
                                 state);
        // A strict authorization cannot stay staged without its release record. The throw comes
        // after `pending` and the receipt were added, but they exist only in the copy that
        // `update` then drops.
        if (strictSchema4) {
            if (!protectedRelease) {
                throw StagingError::invalidRequest("strict-schema stage requires protected release binding");
            }
            auto record = protectedReleaseRecord(authorization, digest, *signedInstallerEnvelopeDigest,
                                                 *registryReleaseFenceResourceID,
                                                 TrustedProtectedReleaseAuthorityOperationRecord::Phase::pending);
            // Must be the very receipt answered to the caller: a later replay is compared with
            // this field and conflicts if they differ.
            record.pendingReceipt = receipt;
            state.protectedReleaseOperations[authorization.operationID] = std::move(record);
        }
        validate(state);
        return receipt;
    });
}

// Tells a caller early whether staging would be refused, without reserving anything. The state can
// change once the read ends, so `stage` repeats these checks under its own lock. An operation
// already recorded passes without the eligibility test, as its own pending entry would fail it.
void TrustedSignedAdapterBuildAuthority::preflightProtectedReleaseStage(const Authorization& authorization) {
    if (!StagingChecks::isStrictSchema4(authorization)) {
        throw StagingError::invalidRequest("protected release preflight requires current strict schema");
    }
    validate(authorization, false);
    const State state = readValidated();
    if (replay(authorization.operationID, authorization.digest(), state)) return;
    validateStageEligibility(authorization, state);
}

// Without the two digests the cancellation leaves only the aborted receipt and adds no entry to
// `protectedReleaseOperations`.
TrustedSignedAdapterBuildAuthority::Receipt TrustedSignedAdapterBuildAuthority::cancelUnstagedProtectedRelease(
    const Authorization& authorization) {
    return cancelUnstaged(authorization, std::nullopt, std::nullopt);
}

TrustedSignedAdapterBuildAuthority::Receipt TrustedSignedAdapterBuildAuthority::cancelUnstagedProtectedRelease(
    const Authorization& authorization, const std::string& signedInstallerEnvelopeDigest,
    const std::string& registryReleaseFenceResourceID) {
    return cancelUnstaged(authorization, signedInstallerEnvelopeDigest, registryReleaseFenceResourceID);
}

TrustedSignedAdapterBuildAuthority::Receipt TrustedSignedAdapterBuildAuthority::cancelUnstaged(
    const Authorization& authorization, const std::optional<std::string>& signedInstallerEnvelopeDigest,
    const std::optional<std::string>& registryReleaseFenceResourceID) {
    if (!StagingChecks::isStrictSchema4(authorization)) {
        throw StagingError::invalidRequest("protected release cancellation requires current strict schema");
    }
    validate(authorization, false);
    const std::string digest = authorization.digest();

    return file_->update(faultInjector_, [&](State& state) -> Receipt {
        validate(state);
        // An operation already recorded under this digest gets its existing receipt back, and no
        // aborted receipt or record is added for it.
        if (const auto replayed = replay(authorization.operationID, digest, state)) return *replayed;

        // No eligibility check comes first, and `state.pending` is neither consulted nor set here:
        // giving up a release does not depend on which build is active.
        Receipt receipt = append(authorization.operationID, digest, Receipt::Phase::aborted, authorization.operationID,
                                 digest, authorization.releaseBinding, authorization.releaseBindingV3, std::nullopt,
                                 state);
        if (signedInstallerEnvelopeDigest && registryReleaseFenceResourceID) {
            // Malformed digests are found only after the receipt was appended; the throw discards
            // that receipt with the rest of the copy. On a replay this check is not reached.
            if (!StagingChecks::isLowercaseDigest(*signedInstallerEnvelopeDigest) ||
                !StagingChecks::isLowercaseDigest(*registryReleaseFenceResourceID)) {
                throw StagingError::invalidRequest("protected release cancellation binding");
            }
            auto record = protectedReleaseRecord(authorization, digest, *signedInstallerEnvelopeDigest,
                                                 *registryReleaseFenceResourceID,
                                                 TrustedProtectedReleaseAuthorityOperationRecord::Phase::aborted);
            record.abortedReceipt = receipt;
            state.protectedReleaseOperations[authorization.operationID] = std::move(record);
        }
        // Checks the changed copy as a whole before the store publishes it, so a state that breaks
        // its own rules is refused here rather than on the next read.
        validate(state);
        return receipt;
    });
}

}  // namespace orvel::trusted_core_service
