#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRegistryActivation.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRegistryResource.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationFailpoint.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationStoreConfiguration.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityActivationHandle.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityCutoverEvidence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityDescriptor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityRegistrationAuthorization.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityRegistryReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityTargetPreflight.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildActivatedReleaseProof.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildTransitionReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryAbandonedFenceReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryReleaseFence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryReleasedFenceProof.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityConfiguration.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/System/HostPlatformVersion.hpp"

namespace orvel::trusted_core_service {

// The root-owned registry of unified authorities. For every coordinate (an
// account and a checkout) it records which registered authority is active
// and under which activation epoch, the staged switch of the coordinate, the
// resources bound to an authority and epoch, and a hash-chained log of
// receipts replayed by operation ID. The whole state is one
// TrustedAuthorityRegistryState kept by the activation state store in the
// registry's own root.
//
// Every state change computes its request digest first, then runs as one
// store update (the store's exclusive section, with `faultInjector` at the
// store's failpoints) whose body validates the state as read, answers a
// recorded operation ID from the log, makes the operation's checks and
// changes, appends one receipt and validates the changed state again before
// the store publishes it: a change that would leave an invalid state is
// refused with the validation's error and nothing is stored. Reads copy the
// state inside the exclusive section and validate the copy outside it.
//
// The registry holds no lock of its own. The signature and target preflight
// verifiers and the clock are called with no lock held; the fault injector
// is called by the store inside its update. None of them may call back into
// the registry. All four must be safe to call from any thread.
//
// Split by concern over:
//   RootRegistryConstruction.cpp  construction, production, the read queries
//   RootRegistryValidation.cpp    state, preflight, cutover and handle checks
//   RootRegistryResourceBindings.cpp  binding, validation and retirement of scoped resources
//   RootRegistryLog.cpp           the coordinate key, replay and append
//   RootRegistryRegistration.cpp  unsigned, signed and verified registration
//   RootRegistrySwitch.cpp        staging, commit and abort of a switch
//   RootRegistryFenceAcquisition.cpp  acquisition, check and lookup of a release fence
//   RootRegistryFenceEnd.cpp          release and abandonment of a fence, and their checks
class TrustedRootMultiAuthorityRegistry {
public:
    using State = TrustedAuthorityRegistryState;
    using Receipt = TrustedUnifiedAuthorityRegistryReceipt;
    using Action = TrustedUnifiedAuthorityRegistryReceipt::Action;
    using Handle = TrustedUnifiedAuthorityActivationHandle;
    using Fence = TrustedUnifiedRegistryReleaseFence;
    using Store = TrustedActivationAtomicState<TrustedAuthorityRegistryState>;
    using Configuration = TrustedUnifiedActivationStoreConfiguration;
    using Error = TrustedUnifiedActivationError;
    // (signing payload, signature): true accepts the registration.
    using RegistrationSignatureVerifier =
        std::function<bool(platform::crypto::ByteView payload, platform::crypto::ByteView signature)>;
    // Returns to accept the target of a staged switch; throws to refuse it,
    // and the staging fails with that error unchanged.
    using TargetPreflightVerifier = std::function<void(const TrustedUnifiedAuthorityTargetPreflight&)>;
    // Milliseconds since 1970.
    using Clock = std::function<std::int64_t()>;
    using FaultInjector = TrustedUnifiedActivationFaultInjector;

    // The bootstrap marker's identity of a registry root.
    static constexpr std::string_view authorityIdentity = "root-multi-authority-registry-v1";
    static constexpr std::size_t operationCapacity = TrustedAuthorityRegistryState::operationCapacity;
    static constexpr std::size_t resourceCapacity = TrustedAuthorityRegistryState::resourceCapacity;
    // An authority's store lives in authorities/<rootComponent>/core below
    // the registry root.
    static constexpr std::string_view authoritiesDirectoryName = "authorities";
    static constexpr std::string_view authorityCoreDirectoryName = "core";
    static constexpr std::int64_t authorityCheckpointInterval = 128;
    static constexpr std::int64_t authorityReplayRetentionMilliseconds = 604800000;  // 7 days
    // Signed registration: the longest lifetime and how far in the future
    // the issue time may lie.
    static constexpr std::int64_t maximumRegistrationLifetimeMilliseconds = 86400000;       // 24 hours
    static constexpr std::int64_t registrationIssuedAtToleranceMilliseconds = 300000;      // 5 minutes
    static constexpr std::size_t maximumRetainedOldResourceKeys = 16384;
    static constexpr std::size_t maximumRetainedOldResourceKeyCharacters = 256;
    static constexpr std::string_view unstagedSwitchRefusal = "unstaged authority switch is forbidden";

    // "/Library/Application Support/Quillbank/Trusted/v2-activation/authority-registry",
    // logical: a production store walks it from its configured system root.
    static const std::filesystem::path& productionRoot();

    // The current time in whole milliseconds since 1970, rounded down.
    static std::int64_t wallClockMilliseconds();

    // With `requireProductionRoot` the standardised root must be
    // `productionRoot` (else insecureLayout("registry production root"),
    // before the store is opened). Opens the store, bootstraps an
    // unprovisioned root with the genesis state under `authorityIdentity`,
    // and validates the state the root holds. An absent verifier refuses
    // every signed registration (or every staging). Store errors pass
    // unchanged.
    explicit TrustedRootMultiAuthorityRegistry(Configuration configuration,
                                               RegistrationSignatureVerifier registrationSignatureVerifier = {},
                                               TargetPreflightVerifier targetPreflightVerifier = {},
                                               Clock now = &wallClockMilliseconds,
                                               FaultInjector faultInjector = neutralTrustedUnifiedActivationFaultInjector());
    TrustedRootMultiAuthorityRegistry(const TrustedRootMultiAuthorityRegistry&) = delete;
    TrustedRootMultiAuthorityRegistry& operator=(const TrustedRootMultiAuthorityRegistry&) = delete;

    // The registry of the production root below `systemRoot`, owned by user
    // 0: never created here (it must exist), opened only by a process whose
    // effective user is 0. Wall clock, no fault injection.
    static std::unique_ptr<TrustedRootMultiAuthorityRegistry> production(
        RegistrationSignatureVerifier registrationSignatureVerifier, TargetPreflightVerifier targetPreflightVerifier,
        const std::filesystem::path& systemRoot = "/");

    // --- Queries

    // The handle of the coordinate's active authority; inactiveAuthority
    // when it has none. The arguments are not checked as identifiers.
    Handle activeAuthority(const std::string& accountID, const std::string& checkoutID);
    // The handle still names its registered descriptor and the active
    // authority and epoch of its coordinate; else staleActivation.
    void validate(const Handle& handle);
    // The current revision, head and activation of a coordinate, as a
    // receipt that is neither stored nor chained.
    Receipt recoveryReceipt(const std::string& accountID, const std::string& checkoutID);
    // The store configuration of the authority a current handle names: its
    // root is authorities/<rootComponent>/core below the registry root.
    // Creates nothing.
    TrustedUnifiedAuthorityConfiguration authorityConfiguration(
        const Handle& handle, const platform::system::OperatingSystemVersion& hostOperatingSystemVersion);

    // --- Registration (RootRegistryRegistration.cpp). Both are `register`
    // of the registry's interface, a word C++ keeps for itself.

    // Unsigned: refused with signatureRejected when the store requires the
    // production root.
    Receipt registerAuthority(const TrustedUnifiedAuthorityDescriptor& descriptor, const std::string& operationID);
    // Signed and time-limited, checked against `now` and the verifier.
    Receipt registerAuthority(const TrustedUnifiedAuthorityRegistrationAuthorization& authorization);

    // --- Scoped resources (RootRegistryResourceBindings.cpp). A resource is
    // bound to the authority and epoch of the handle that binds it, under
    // the key "<kind>:<resourceID>". Release fences are bound and retired
    // only by the fence operations: bind and retire refuse that kind with
    // invalidRequest("resource kind") before the state is read.

    // Binds the resource under a current handle. Binding a key again to the
    // same authority and epoch leaves it as it is and records another
    // receipt; a key bound otherwise is resourceScopeMismatch; a new key
    // while resourceCapacity are bound is corruptState("resource capacity").
    Receipt bindResource(const Handle& handle, TrustedUnifiedScopedResourceKind kind, const std::string& resourceID,
                         const std::string& operationID);
    // The resource is bound to exactly the handle's authority and epoch;
    // else resourceScopeMismatch. The handle's descriptor must still be
    // registered (else staleActivation); its epoch may be an older one.
    // Records nothing.
    void validateResource(const Handle& handle, TrustedUnifiedScopedResourceKind kind, const std::string& resourceID);
    // Removes a resource bound to exactly the handle's authority and epoch
    // (else resourceScopeMismatch), also with the handle of an activation
    // a switch has since replaced.
    Receipt retireResource(const Handle& handle, TrustedUnifiedScopedResourceKind kind, const std::string& resourceID,
                           const std::string& operationID);

    // --- Switches (RootRegistrySwitch.cpp)

    // A switch in one step is never allowed: always throws
    // invalidRequest(unstagedSwitchRefusal), before anything is checked.
    [[noreturn]] void switchAuthority(const std::string& accountID, const std::string& checkoutID,
                                      const std::optional<std::string>& expectedCurrentAuthorityID,
                                      const std::string& targetAuthorityID, const std::string& operationID);
    Receipt stageAuthoritySwitch(const std::string& accountID, const std::string& checkoutID,
                                 const std::optional<std::string>& expectedCurrentAuthorityID,
                                 const std::string& targetAuthorityID,
                                 const TrustedUnifiedAuthorityTargetPreflight& targetPreflight,
                                 const std::string& operationID);
    Receipt commitAuthoritySwitch(const std::string& accountID, const std::string& checkoutID,
                                  const TrustedUnifiedAuthorityCutoverEvidence& evidence,
                                  const std::string& operationID);
    Receipt abortAuthoritySwitch(const std::string& accountID, const std::string& checkoutID,
                                 const std::string& stagedOperationID, const std::string& operationID);

    // --- Release fences (RootRegistryFenceAcquisition.cpp, RootRegistryFenceEnd.cpp).
    // A fence pins a protected release to the authority and epoch of a
    // current handle; one authority holds at most one bound fence per epoch.
    // While it is bound, no switch is staged away from that activation nor
    // committed away from its authority. A fence ends once, released against
    // the adapter-build authority's activated-release capability or
    // abandoned against its aborted receipt. Every fence operation trusts a
    // presented fence only as far as its `resourceID` is the digest of its
    // handle, release operation ID and envelope digest, recorded under its
    // acquire ID.

    // Binds the fence of `releaseOperationID` (an activation identifier) and
    // `signedEnvelopeDigest` (64 lowercase hexadecimal digits) to the
    // handle's authority and epoch, recorded under its acquire ID. Repeating
    // it answers the fence in its recorded lifecycle.
    Fence acquireReleaseFence(const Handle& handle, const std::string& releaseOperationID,
                              const std::string& signedEnvelopeDigest);
    // The fence agrees with the persisted state (bound, released or
    // abandoned as its flags say); else resourceScopeMismatch, or
    // staleActivation for a bound fence whose handle is no longer current.
    void validateReleaseFence(const Fence& fence);
    // The fence recorded for the release operation, rebuilt with its epoch
    // and lifecycle flags; nothing when no acquisition is recorded for it.
    std::optional<Fence> persistedReleaseFence(const std::string& authorityID, const std::string& accountID,
                                               const std::string& checkoutID, const std::string& rootComponent,
                                               const std::string& enrollmentAdapterCodeIdentity,
                                               const std::string& releaseOperationID,
                                               const std::string& signedEnvelopeDigest);
    // Ends a bound fence whose release was cancelled before activation.
    TrustedUnifiedRegistryAbandonedFenceReceipt abandonReleaseFence(
        const Fence& fence, const TrustedAdapterBuildTransitionReceipt& abortedAuthorityReceipt);
    void validateAbandonedFenceReceipt(const TrustedUnifiedRegistryAbandonedFenceReceipt& receipt);
    // Ends a bound fence whose release was activated. The capability
    // returned has passed `validateReleasedFenceCapability` against the
    // state the release stores, inside the same update: a capability that
    // would fail it stores nothing.
    TrustedUnifiedRegistryReleasedFenceCapability releaseReleaseFence(
        const Fence& fence, const TrustedAdapterBuildActivatedReleaseCapability& activatedAuthorityCapability);
    void validateReleasedFenceCapability(const TrustedUnifiedRegistryReleasedFenceCapability& capability);

    // The fence digest: lowercase hexadecimal SHA-256 of the canonical JSON
    // of the acquisition material (domain, handle, release operation ID,
    // envelope digest). A fence's `resourceID` and its acquisition's request
    // digest. An encoding failure (a text that is not UTF-8) passes on.
    static std::string releaseFenceDigest(const Handle& handle, const std::string& releaseOperationID,
                                          const std::string& signedEnvelopeDigest);

    // --- Internal: the building blocks of every operation, public for the
    // operations of the other registry files and for tests.

    const Store& file() const { return *file_; }
    Store& file() { return *file_; }
    const Configuration& configuration() const { return file_->configuration(); }

    // Every invariant of a stored state, in the fixed order of its groups;
    // throws the first violation (corruptState with the group's text, or
    // the identifier, path component or preflight check's invalidRequest).
    static void validate(const State& state);
    // The form of a target preflight: identifiers, four hashes of 64 ASCII
    // hexadecimal digits (either case), a sequence of at least 1.
    static void validate(const TrustedUnifiedAuthorityTargetPreflight& preflight);
    // The form of a cutover evidence: identifiers, four hashes of 64 ASCII
    // hexadecimal digits (either case), at most 16384 well-formed retained
    // resource keys.
    static void validate(const TrustedUnifiedAuthorityCutoverEvidence& evidence);
    // The handle's authority is registered with the handle's descriptor
    // fields; else staleActivation.
    static void validateDescriptor(const Handle& handle, const State& state);
    // validateDescriptor, and the coordinate is active under the handle's
    // authority and epoch; else staleActivation.
    static void validate(const Handle& handle, const State& state);
    // The key of the per-coordinate maps (TrustedAuthorityRegistryKeys).
    static std::string coordinate(std::string_view accountID, std::string_view checkoutID);
    // The stored receipt of a recorded operation with this digest, nothing
    // for an operation ID not yet recorded; replayConflict for a recorded
    // one with another digest.
    static std::optional<Receipt> replay(const std::string& operationID, const std::string& digest,
                                         const State& state);
    // Appends one chained receipt to a state being changed and returns it;
    // corruptState("operation capacity") when the log is full or the
    // revision can grow no further.
    static Receipt append(const std::string& operationID, const std::string& digest, Action action,
                          const std::optional<std::string>& accountID, const std::optional<std::string>& checkoutID,
                          const std::optional<std::string>& previousAuthorityID,
                          const std::optional<TrustedRegistryActivation>& active,
                          const std::optional<TrustedRegistryResource>& resource, State& state);

    // One state change: a store update with the registry's fault injector
    // whose body validates the state as read, runs `change` on it and
    // validates the changed state before it is stored. `change` answers a
    // replay itself (see `replay`). A throw anywhere stores nothing.
    template <typename Change>
    auto changeState(Change&& change) -> std::invoke_result_t<Change&, State&> {
        return file_->update(faultInjector_, [&](State& state) {
            validate(state);
            auto result = change(state);
            validate(state);
            return result;
        });
    }

    // A validated copy of the current state: read in the exclusive section,
    // validated after leaving it.
    State readValidatedState();

private:
    // Creates or opens authorities/<rootComponent>/core in one exclusive
    // section, each directory verified and its parent synced.
    void prepareAuthorityDirectories(const std::string& rootComponent);
    Receipt registerVerified(const TrustedUnifiedAuthorityDescriptor& descriptor, const std::string& operationID);

    std::unique_ptr<Store> file_;
    FaultInjector faultInjector_;
    RegistrationSignatureVerifier registrationSignatureVerifier_;
    TargetPreflightVerifier targetPreflightVerifier_;
    Clock now_;
};

}  // namespace orvel::trusted_core_service
