#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildActivatedReleaseProof.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorityChecks.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorization.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildExecutionBinding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildIdentity.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildProtectedReleaseRecovery.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildReleaseEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildTransitionReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedSignedAdapterBuildAuthorityState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationFailpoint.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationStoreConfiguration.hpp"

namespace orvel::trusted_core_service {

// The root-owned authority that decides which build of the mount adapter is
// active for one unified authority. The active build changes only through a
// signed, time-limited authorization that is staged and then activated or
// aborted, under anti-rollback marks, optionally bound to a protected
// release with its installer and execution evidence; the authority also
// tells an authenticated adapter build which build identity it may act as.
//
// The whole state is one TrustedAdapterBuildState in the activation state
// store of the authority's root, and every change appends one hash-chained
// receipt. Every state-changing operation checks its arguments, then runs
// one store update whose body validates the stored state, answers a
// repeated operation ID from the receipt log, makes its checks and changes,
// appends exactly one receipt, and validates the changed state before it is
// stored; a body that throws stores nothing. Read-only operations validate
// the copy they read after leaving the store's exclusive section.
//
// The store's mutex and its lock on "LOCK" serialise every operation on one
// root, in one process and across processes; the authority holds no lock
// and no mutable field of its own. The callables may be called from any
// thread that runs an operation and must not call back into the authority.
//
// Source files, one per concern, in this folder:
//   SignedAdapterBuildAuthority.cpp   construction, state check, receipt log
//   SignedAdapterBuildStaging.cpp     staging, preflight, cancellation
//   SignedAdapterBuildActivation.cpp  activation, abort, recovery, authorize
//   AdapterBuildAuthorizationCheck.cpp, AdapterBuildReleaseChecks.cpp,
//   AdapterBuildStateCheck.cpp        the checks (TrustedAdapterBuildAuthorityChecks)
class TrustedSignedAdapterBuildAuthority final {
public:
    using State = TrustedAdapterBuildState;
    using Store = TrustedActivationAtomicState<TrustedAdapterBuildState>;
    using Configuration = TrustedUnifiedActivationStoreConfiguration;
    using SignatureVerifier = TrustedAdapterBuildAuthorityChecks::SignatureVerifier;
    using Clock = TrustedAdapterBuildAuthorityChecks::Clock;
    using FaultInjector = TrustedUnifiedActivationFaultInjector;
    // Vouches for a protected release (durable admission at staging, durable
    // execution at activation); called under the store's locks; may throw.
    using DurableReleaseVerifier = std::function<bool()>;
    using Receipt = TrustedAdapterBuildTransitionReceipt;
    using Authorization = TrustedAdapterBuildAuthorization;

    // The domain of every receipt's hash material.
    static constexpr std::string_view receiptHashDomain = "quillbank-trusted-activation-v1";

    // Opens and bootstraps the store of `configuration` for the enrolled
    // build and release enrollment, storing the genesis state on a root
    // that has none (when the configuration allows creation). A root
    // bootstrapped for another build or another release enrollment is a
    // conflict. Every failure throws and leaves no authority.
    TrustedSignedAdapterBuildAuthority(Configuration configuration, TrustedAdapterBuildIdentity enrollmentIdentity,
                                       std::optional<TrustedAdapterBuildReleaseEnrollment> releaseEnrollment,
                                       SignatureVerifier signatureVerifier, Clock now, FaultInjector faultInjector);
    // The same with the default clock.
    TrustedSignedAdapterBuildAuthority(Configuration configuration, TrustedAdapterBuildIdentity enrollmentIdentity,
                                       std::optional<TrustedAdapterBuildReleaseEnrollment> releaseEnrollment,
                                       SignatureVerifier signatureVerifier, FaultInjector faultInjector);
    // The same without release enrollment.
    TrustedSignedAdapterBuildAuthority(Configuration configuration, TrustedAdapterBuildIdentity enrollmentIdentity,
                                       SignatureVerifier signatureVerifier, Clock now, FaultInjector faultInjector);

    TrustedSignedAdapterBuildAuthority(const TrustedSignedAdapterBuildAuthority&) = delete;
    TrustedSignedAdapterBuildAuthority& operator=(const TrustedSignedAdapterBuildAuthority&) = delete;

    // The authority of the production root below `systemRoot` (what "/"
    // of the production path stands for), owned by user 0: a strict, current
    // release enrollment is required (else invalidRequest("production release
    // enrollment requires current strict schema"), before the store is
    // touched), the root must already be bootstrapped (else unprovisioned),
    // and the process must run with euid 0. Default clock, no fault injection.
    static std::unique_ptr<TrustedSignedAdapterBuildAuthority> production(
        const TrustedAdapterBuildIdentity& enrollmentIdentity, const TrustedAdapterBuildReleaseEnrollment& releaseEnrollment,
        SignatureVerifier signatureVerifier, const std::filesystem::path& systemRoot = "/");
    // "/Library/Application Support/Quillbank/Trusted/v2-activation/adapter-build".
    static const std::filesystem::path& productionRoot();
    // The wall clock in milliseconds since 1970, rounded down.
    static std::int64_t defaultClock();

    // "adapter-build:" + code identity + ":" + release sequence.
    static std::string authorityIdentity(const TrustedAdapterBuildIdentity& enrollmentIdentity);

    // --- Construction, state check and receipt log (SignedAdapterBuildAuthority.cpp)

    // The current state as a receipt of phase `recovered` that is never
    // stored: operation ID "recovery-" + revision, the active build, the
    // pending authorization's target, operation ID, digest and transition
    // receipt digest when one is pending, the active release's coordinate and
    // artifact, the revision and the chain head.
    Receipt recoveryReceipt();

    // --- Staging (SignedAdapterBuildStaging.cpp)

    // Stages an authorization that is not strict schema 4 as the pending
    // one, with a `pending` receipt; a repeated one answers its stored
    // receipt.
    Receipt stage(const Authorization& authorization);
    // Returns when the strict schema 4 authorization could be staged now
    // (freshness and protected-release record aside); writes nothing.
    void preflightProtectedReleaseStage(const Authorization& authorization);
    // Stages a strict schema 4 authorization with its protected-release
    // record naming the installer envelope digest and the registry release
    // fence; a stale one is staged only when the admission verifier vouches
    // for it. A repeated one answers its pending receipt when the record
    // matches.
    Receipt stageProtectedRelease(const Authorization& authorization, const std::string& signedInstallerEnvelopeDigest,
                                  const std::string& registryReleaseFenceResourceID,
                                  const DurableReleaseVerifier& durableReleaseAdmissionVerifier);
    // Records that a strict schema 4 authorization will not be staged,
    // with an `aborted` receipt under its operation ID (and, in the
    // three-argument form, an `aborted` protected-release record).
    Receipt cancelUnstagedProtectedRelease(const Authorization& authorization);
    Receipt cancelUnstagedProtectedRelease(const Authorization& authorization,
                                           const std::string& signedInstallerEnvelopeDigest,
                                           const std::string& registryReleaseFenceResourceID);

    // --- Activation, abort, recovery and build authorization (SignedAdapterBuildActivation.cpp)

    // Makes the pending authorization's target the active build, with an
    // `activated` receipt under `operationID`. A strict pending authorization
    // needs activateProtectedRelease.
    Receipt activate(const std::string& pendingOperationID, const std::string& operationID,
                     const std::optional<TrustedAdapterBuildExecutionBinding>& executionBinding);
    // Activates a pending strict schema 4 authorization (anything else is a
    // conflict, refused before any change) and answers the capability built
    // from its protected-release record in the same update; a repeated call
    // answers the same capability.
    TrustedAdapterBuildActivatedReleaseCapability activateProtectedRelease(
        const std::string& pendingOperationID, const std::string& operationID,
        const TrustedAdapterBuildExecutionBinding& executionBinding,
        const DurableReleaseVerifier& durableReleaseExecutionVerifier);
    // What became of the protected release of an authorization's operation
    // ID; writes nothing.
    TrustedAdapterBuildProtectedReleaseRecovery recoverProtectedReleaseOperation(
        const std::string& authorizationOperationID);
    // Drops a pending authorization without release binding on an authority
    // without release enrollment, with an `aborted` receipt.
    Receipt abort(const std::string& pendingOperationID, const std::string& operationID);
    // The build an adapter authenticated by its code identity may act as:
    // the pending target (while it may still be activated) or the active
    // build. Only without release enrollment.
    TrustedAdapterBuildIdentity authorize(const std::string& authenticatedCodeIdentity);
    // The given build, when it is the active build with its recorded
    // artifact or the pending target with its binding's target artifact.
    // Only with a release enrollment.
    TrustedAdapterBuildIdentity authorize(const TrustedAdapterBuildIdentity& authenticatedBuild,
                                          const std::string& artifactSHA256);

private:
    struct ActivationOutcome;

    // The full check of a state with this authority's verifier and clock.
    void validate(const State& state) const;
    void validateProtectedReleaseOperationRecord(const TrustedProtectedReleaseAuthorityOperationRecord& record,
                                                 const State& state) const;
    // The signed authorization check with this authority's verifier and clock.
    void validate(const Authorization& authorization, bool requireFresh) const;

    // The stored receipt of a repeated request; nothing for a new one;
    // replayConflict for a known operation ID under another digest.
    static std::optional<Receipt> replay(const std::string& operationID, const std::string& digest,
                                         const State& state);
    // Extends the chain with the receipt of a change already made to
    // `state` and records it with its request digest.
    static Receipt append(const std::string& operationID, const std::string& digest, Receipt::Phase phase,
                          const std::optional<std::string>& authorizationOperationID,
                          const std::optional<std::string>& authorizationDigest,
                          const std::optional<TrustedAdapterBuildReleaseBinding>& releaseBinding,
                          const std::optional<TrustedAdapterBuildReleaseBindingV3>& releaseBindingV3,
                          const std::optional<std::string>& executionReceiptDigest, State& state);
    // The state, read in the store's exclusive section and validated after it.
    State readValidated();

    void validateStageEligibility(const Authorization& authorization, const State& state) const;
    // The staging body of stage and stageProtectedRelease.
    Receipt stage(const Authorization& authorization, const std::optional<std::string>& signedInstallerEnvelopeDigest,
                  const std::optional<std::string>& registryReleaseFenceResourceID,
                  const DurableReleaseVerifier* durableReleaseAdmissionVerifier);
    // The cancellation body of both public forms.
    Receipt cancelUnstaged(const Authorization& authorization,
                           const std::optional<std::string>& signedInstallerEnvelopeDigest,
                           const std::optional<std::string>& registryReleaseFenceResourceID);
    // The activation body of activate and activateProtectedRelease.
    ActivationOutcome activate(const std::string& pendingOperationID, const std::string& operationID,
                               const std::optional<TrustedAdapterBuildExecutionBinding>& executionBinding,
                               const DurableReleaseVerifier* durableReleaseExecutionVerifier, bool protectedRelease);

    std::unique_ptr<Store> file_;
    SignatureVerifier signatureVerifier_;
    Clock now_;
    FaultInjector faultInjector_;
};

}  // namespace orvel::trusted_core_service
