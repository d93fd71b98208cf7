#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedLedgerAnchorCapability.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedProjectionVerifierSet.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedResourceLedger.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedProjectionCoordinator.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedProtectedCoreAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedCommitPreflightReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedNodeBinding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedOpenPinChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProvisionalMountChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayKey.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayResult.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayRetention.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedValidatedOpenPin.hpp"
#include "Platform/Log/Logger.hpp"
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAccessPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAttributesPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCloseOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedEnumeratePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedLookupPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedSynchronizePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireLeaseID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireMountID.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/HostPlatformVersion.hpp"

namespace orvel::trusted_core_service {

// Modification times that never go backwards.
struct TrustedProtectedTimestamp {
    TrustedProtectedTimestamp() = delete;

    // `trustedNowMilliseconds` without a previous time, else the larger of
    // previous + 1 and now. invalidDecision("trusted modification time") for
    // a negative now; capacityUnavailable for a negative previous time or one
    // that has no successor.
    static std::int64_t successor(std::optional<std::int64_t> previousMilliseconds,
                                  std::int64_t trustedNowMilliseconds);
};

class TrustedNativeEnumerationCursorCache;

// The daemon's protected-core backend: answers every control and data-plane
// call of the XPC front from the unified authority store and the projection
// view store, journalling every answer so that a retried request gets the
// same one.
//
// Every field is set once, by a constructor or by `production`, and never
// changes; the object takes no lock of its own. The store serialises its
// operations, the view store and the coordinator lock for one call each, and
// nothing is locked across calls, so the role queues and the reaper may call
// it at once.
//
// Sources, one per concern:
//   Composition.cpp         construction, production composition, governed rows
//   ControlPlane.cpp        the activation gate, mount and lease calls, reaping, health
//   DataPlaneDispatch.cpp   data-plane routing, cartridge check, replay acknowledgement,
//                           replayed reads, control results, failure translation
//   ComposedReads.cpp       the composed read prologue, lookup, enumeration,
//                           attributes, statistics, synchronize, volume nodes
//   OpenHandles.cpp         open, close and read of handles; open pins and rebases
//   CartridgeLifecycle.cpp  cartridge check-in: prepare, commit, abort, recover
//   SessionLifecycle.cpp    session refresh, close and revoke
//   ComposedMutations.cpp   the composed mutation frame
//   ComposedCreateRemoveRename.cpp, ComposedWrites.cpp
//                           the mutation builders
class TrustedNativeUnifiedProtectedCoreAuthority final : public TrustedUnifiedProtectedCoreAuthority {
public:
    using Clock = std::function<std::int64_t()>;
    using UUIDSource = std::function<std::string()>;
    // Checks the store's preflight receipt against the projection; throws to refuse.
    using ActivationVerifier = std::function<void(const TrustedUnifiedCommitPreflightReceipt&)>;

    // What the production composition reads of the machine. Paths of the
    // production layout are logical: "/" stands for `systemRoot`.
    struct Machine {
        platform::system::Environment environment;
        std::filesystem::path systemRoot = "/";
        std::shared_ptr<const platform::system::HostPlatformVersion> hostPlatformVersion;
        Clock clock;            // empty: the wall clock
        UUIDSource randomUUID;  // empty: random UUIDs, lower case
        // The authority store's fault injector; empty: the no-op one.
        TrustedUnifiedAuthorityStore::FaultInjector storeFaultInjector;
        // The process's environment, "/", the systemd probe of "/", the wall
        // clock and random UUIDs.
        static Machine system();
    };

    // Milliseconds since 1970 of the current date, rounded down.
    static std::int64_t wallClockMilliseconds();

    // --- Construction and production composition (Composition.cpp)

    // The designated constructor. Keeps the store and the projection; with a
    // projection, binds a coordinator to both, recovers it and checks the
    // projection's chunked-content readiness (any failure is the
    // constructor's). Then takes the store's preflight and passes it to the
    // activation verifier: the receipt is kept when both succeed, else none
    // is kept and nothing is reported. Without a verifier every receipt is
    // refused as unprovisioned. An empty clock is the wall clock; an empty
    // UUID source draws random UUIDs.
    TrustedNativeUnifiedProtectedCoreAuthority(std::shared_ptr<TrustedUnifiedAuthorityStore> store,
                                               std::shared_ptr<const trusted_core::TrustedProtectedViewStore> projection,
                                               Clock clock,
                                               std::shared_ptr<TrustedGovernedResourceLifecycle> governedLifecycle,
                                               ActivationVerifier activationVerifier, UUIDSource randomUUID = {});
    // The same without a governed lifecycle.
    TrustedNativeUnifiedProtectedCoreAuthority(std::shared_ptr<TrustedUnifiedAuthorityStore> store,
                                               std::shared_ptr<const trusted_core::TrustedProtectedViewStore> projection,
                                               Clock clock = {}, ActivationVerifier activationVerifier = {});

    TrustedNativeUnifiedProtectedCoreAuthority(const TrustedNativeUnifiedProtectedCoreAuthority&) = delete;
    TrustedNativeUnifiedProtectedCoreAuthority& operator=(const TrustedNativeUnifiedProtectedCoreAuthority&) = delete;

    // Releases the governed composition, as `invalidateGovernedComposition`.
    ~TrustedNativeUnifiedProtectedCoreAuthority() override;

    // The daemon's start-up composition for the proven `serviceBuild`.
    static std::shared_ptr<TrustedNativeUnifiedProtectedCoreAuthority> production(const std::string& serviceBuild);
    static std::shared_ptr<TrustedNativeUnifiedProtectedCoreAuthority> production(const std::string& serviceBuild,
                                                                                 const Machine& machine);

    // Absent without a governed lifecycle.
    std::optional<TrustedGovernedLifecycleSnapshot> governedLifecycleSnapshot() const;
    const std::shared_ptr<TrustedUnifiedProjectionCoordinator>& governedProjectionCoordinator() const noexcept {
        return projectionCoordinator_;
    }
    // Releases every governed row (once); the cleanup failures are not used.
    void invalidateGovernedComposition() noexcept;

    const std::shared_ptr<TrustedUnifiedAuthorityStore>& store() const noexcept { return store_; }
    const std::shared_ptr<const trusted_core::TrustedProtectedViewStore>& projection() const noexcept {
        return projection_;
    }
    const std::shared_ptr<TrustedUnifiedProjectionCoordinator>& projectionCoordinator() const noexcept {
        return projectionCoordinator_;
    }
    const Clock& clock() const noexcept { return clock_; }
    const std::optional<TrustedUnifiedCommitPreflightReceipt>& preflightReceipt() const noexcept {
        return preflightReceipt_;
    }
    bool activationVerifierConfigured() const noexcept { return activationVerifierConfigured_; }
    const ActivationVerifier& activationVerifier() const noexcept { return activationVerifier_; }
    // Where the failures behind refusals as unavailable are logged; by
    // default the journal's standard error.
    void setLogSink(std::shared_ptr<platform::log::LogSink> sink);
    const std::shared_ptr<TrustedGovernedResourceLifecycle>& governedLifecycle() const noexcept {
        return governedLifecycle_;
    }

    // --- Control plane (ControlPlane.cpp)

    trusted_ipc::TrustedXPCMountAccess mount(const trusted_ipc::TrustedXPCMountRequest& request) override;
    trusted_ipc::TrustedXPCMountAccess mount(const trusted_ipc::TrustedXPCMountRequest& request,
                                             const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) override;
    trusted_ipc::TrustedXPCMountRebindReceipt rebind(const trusted_ipc::TrustedXPCMountRebindRequest& request) override;
    std::pair<std::string, std::string> acquire(const trusted_ipc::TrustedXPCAcquireRequest& request) override;
    void renew(const trusted_ipc::TrustedXPCRenewRequest& request) override;
    void release(const trusted_ipc::TrustedXPCReleaseRequest& request) override;
    trusted_ipc::TrustedXPCProvisionalReapReceipt reapExpiredProvisionalMounts(
        const trusted_ipc::TrustedXPCProvisionalReapRequest& request) override;
    void connectionInvalidated(trusted_ipc::TrustedXPCRole role,
                               const std::string& peerSessionBindingHash) noexcept override;
    std::string health(trusted_ipc::TrustedXPCRole role) noexcept override;
    TrustedUnifiedCommitPreflightReceipt unifiedCommitPreflight() override;

    // --- Data plane (DataPlaneDispatch.cpp)

    trusted_ipc::TrustedXPCDataPlaneReply dataPlane(
        const trusted_ipc::TrustedXPCDataPlaneRequest& request,
        const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) override;

    // The wire failure of a store failure; the message is always empty.
    static trusted_ipc::TrustedXPCDataPlaneFailure translate(const trusted_core::TrustedViewStoreError& error);
    static trusted_ipc::TrustedXPCDataPlaneFailure translate(const TrustedUnifiedAuthorityError& error);

    // --- Composed reads (ComposedReads.cpp)

    // The unsigned value of the first 16 hex digits of
    // SHA-256("directory-v2:" + viewHash + ":" + directoryHandleID); 1 when
    // they cannot be read as a number.
    static std::uint64_t directoryVerifier(const std::string& viewHash, const std::string& directoryHandleID);
    // The lease that succeeds `predecessor` on `mountID` in `newViewHash`.
    static trusted_ipc::TrustedWireLeaseID wireSuccessorLeaseID(const std::string& predecessor,
                                                                const std::string& mountID,
                                                                const std::string& newViewHash);
    // Where "view.enumerate" resumes a listing page by page; disabling it
    // changes no answer, only how far each page reads from.
    std::shared_ptr<TrustedNativeEnumerationCursorCache> enumerationCursorCache() const noexcept {
        return enumerationCursors_;
    }

    // --- Open handles (OpenHandles.cpp)

    // The journal change of `kind` for a validated pin.
    static TrustedUnifiedOpenPinChange pinChange(TrustedUnifiedOpenPinChange::Kind kind,
                                                 const TrustedUnifiedValidatedOpenPin& pin);
    // Whether an open pinned to `pin.view` may go on in `currentView`: its
    // file and every ancestor are the same objects in both views. Every
    // refusal is "busy" with an "open-rebase-..." message.
    static void requireSafeOpenRebase(const TrustedUnifiedValidatedOpenPin& pin,
                                      const trusted_core::TrustedProjectionViewCoordinate& currentView,
                                      const trusted_core::TrustedProtectedViewStore& projection);

private:
    friend struct TrustedNativeUnifiedProtectedCoreAuthorityTestAccess;

    // What the composed prologue fixed for one request: the request, its
    // scope, the bound view (and the same three texts as the projection
    // coordinate every read of the request addresses), the replay key, the
    // prologue's clock reading and the peer's recovery identity.
    struct ComposedRequest {
        const trusted_ipc::TrustedXPCDataPlaneRequest& request;
        trusted_ipc::TrustedXPCDataPlaneScope scope;
        TrustedUnifiedPublishedView view;
        trusted_core::TrustedProjectionViewCoordinate coordinate;
        TrustedUnifiedReplayKey key;
        std::int64_t now;
        std::string recoveryIdentityHash;
        const trusted_core::TrustedProtectedViewStore& projection;
    };

    // --- Construction and production composition (Composition.cpp)

    static void stageAnchorRows(TrustedGovernedCompositionStaging& staging,
                                const TrustedGovernedLedgerAnchorCapability& anchor);
    static void stageGovernedAcquisitionsThroughStore(
        TrustedGovernedCompositionStaging& staging, const TrustedGovernedLedgerAnchorCapability& anchor,
        const std::shared_ptr<const trusted_core::TrustedProtectedViewStore>& projection,
        const std::shared_ptr<const TrustedGovernedProjectionVerifierSet>& verifierSet,
        const std::shared_ptr<TrustedUnifiedAuthorityStore>& store);
    // End of Composition.cpp's private members.

    // --- Control plane (ControlPlane.cpp)

    // The activation gate every gated call passes first: refuses with
    // TrustedXPCError::unavailable once the governed teardown began, without
    // a preflight receipt, or when a fresh preflight or the activation
    // verifier fails. A preflight refused because the store still owes the
    // view store some work is asked again once that work is settled.
    void requirePreflight();
    // Settles what the store owes the view store (a projection finalisation
    // or a write-assembly owner retirement, which its preflight refuses to
    // serve past) through the projection coordinator's recovery. False when
    // nothing is owed or there is no coordinator; its failures pass on.
    bool settlePendingProjectionWork();
    // Logs the failure behind a refusal as unavailable, where the peer is
    // told no more: once for each run of the same failure, so that a wedged
    // store can be told from a refused request without flooding the log.
    void logUnavailable(std::string_view where, const std::exception_ptr& failure) noexcept;
    // Runs a control call on the store: its TrustedXPCError passes
    // unchanged, any other failure is logged and reaches the peer as
    // activation unavailable.
    template <typename Body>
    decltype(auto) controlCall(std::string_view where, Body&& body);
    // End of ControlPlane.cpp's private members.

    // --- Data plane (DataPlaneDispatch.cpp)

    trusted_ipc::TrustedXPCDataPlaneReply checkCartridge(const trusted_ipc::TrustedXPCDataPlaneRequest& request);
    trusted_ipc::TrustedXPCDataPlaneReply acknowledgeReplay(
        const trusted_ipc::TrustedXPCDataPlaneRequest& request,
        const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority);
    // The reply to a read whose result was already decided, recomputed from
    // its stored coordinate.
    trusted_ipc::TrustedXPCDataPlaneReply replayRead(const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                                                     const TrustedUnifiedReplayResult& replay,
                                                     const trusted_core::TrustedProtectedViewStore& projection);
    // Journals `payload` as the replayable answer to `request`.
    trusted_ipc::TrustedXPCDataPlaneReply commitControlResult(
        const trusted_ipc::TrustedXPCDataPlaneRequest& request, const TrustedUnifiedReplayKey& key,
        const platform::crypto::Bytes& payload, const std::vector<TrustedUnifiedOpenPinChange>& openPinChanges,
        TrustedUnifiedReplayRetention retention);
    trusted_ipc::TrustedXPCDataPlaneReply cartridgeReplayReply(
        const trusted_ipc::TrustedXPCDataPlaneRequest& request, const TrustedUnifiedReplayResult& replay,
        const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority);
    static void validateCartridge(const trusted_ipc::TrustedCartridgeDescriptor& descriptor,
                                  const TrustedUnifiedEnrollment& enrollment);
    // SHA-256 of "quillbank-unified-v2:" + label + ":" + a fresh UUID.
    std::string randomAuthorityHash(const std::string& label) const;
    static trusted_ipc::TrustedWireLeaseID wireLeaseID(const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                                                       const trusted_ipc::TrustedWireMountID& mountID,
                                                       const std::string& mountIncarnationID);
    static TrustedUnifiedProvisionalMountChange provisionalChange(TrustedUnifiedProvisionalMountChange::Kind kind,
                                                                  const TrustedUnifiedProvisionalMountChange& change);
    // Called inside a catch handler: passes a data-plane failure (and an
    // allocation failure) on, translates a view store or authority store
    // failure, and reports anything else as "io-failure".
    [[noreturn]] static void rethrowAsDataPlaneFailure();
    // End of DataPlaneDispatch.cpp's private members.

    // --- Composed reads (ComposedReads.cpp)

    trusted_ipc::TrustedXPCDataPlaneReply handleComposedDataPlane(
        const trusted_ipc::TrustedXPCDataPlaneRequest& request, trusted_ipc::TrustedXPCDataPlaneOperation operation,
        const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority);
    // The wire node of a projection record; the scope supplies the mount,
    // lease, view and generation.
    static trusted_ipc::TrustedVolumeNode volumeNode(const trusted_core::TrustedNodeRecord& record,
                                                     const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                                                     const trusted_ipc::TrustedXPCDataPlaneScope& scope,
                                                     const trusted_core::TrustedProjectionViewCoordinate& view,
                                                     const trusted_core::TrustedProtectedViewStore& projection);
    trusted_ipc::TrustedXPCDataPlaneReply composedLookup(const ComposedRequest& composed,
                                                         const trusted_ipc::TrustedLookupPayload& payload);
    trusted_ipc::TrustedXPCDataPlaneReply composedEnumerate(const ComposedRequest& composed,
                                                            const trusted_ipc::TrustedEnumeratePayload& payload);
    trusted_ipc::TrustedXPCDataPlaneReply composedAttributes(const ComposedRequest& composed,
                                                             const trusted_ipc::TrustedAttributesPayload& payload);
    trusted_ipc::TrustedXPCDataPlaneReply composedStatistics(const ComposedRequest& composed,
                                                             const trusted_ipc::TrustedAccessPayload& payload);
    trusted_ipc::TrustedXPCDataPlaneReply composedSynchronize(const ComposedRequest& composed,
                                                              const trusted_ipc::TrustedSynchronizePayload& payload);
    // The cache of enumeration positions, made once per object.
    static std::shared_ptr<TrustedNativeEnumerationCursorCache> makeEnumerationCursorCache();
    // End of ComposedReads.cpp's private members.

    // --- Open handles (OpenHandles.cpp)

    trusted_ipc::TrustedXPCDataPlaneReply openFile(const ComposedRequest& composed,
                                                   const trusted_ipc::TrustedOpenPayload& payload);
    trusted_ipc::TrustedXPCDataPlaneReply closeFile(const ComposedRequest& composed,
                                                    const trusted_ipc::TrustedCloseOpenPayload& payload);
    trusted_ipc::TrustedXPCDataPlaneReply readFile(const ComposedRequest& composed,
                                                   const trusted_ipc::TrustedReadPayload& payload);
    // End of OpenHandles.cpp's private members.

    // --- Cartridge lifecycle (CartridgeLifecycle.cpp)

    trusted_ipc::TrustedXPCDataPlaneReply handleCartridgeLifecycle(
        const trusted_ipc::TrustedXPCDataPlaneRequest& request, trusted_ipc::TrustedXPCDataPlaneOperation operation,
        const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority);
    // End of CartridgeLifecycle.cpp's private members.

    // --- Session lifecycle (SessionLifecycle.cpp)

    trusted_ipc::TrustedXPCDataPlaneReply handleSessionLifecycle(
        const trusted_ipc::TrustedXPCDataPlaneRequest& request, trusted_ipc::TrustedXPCDataPlaneOperation operation,
        const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority);
    // End of SessionLifecycle.cpp's private members.

    // --- Composed mutations (ComposedMutations.cpp)

    // What the mutation frame fixed for one request before its builder runs.
    // Every read, precondition and preparation of the builder is taken
    // against `base`, the view published when the request was bound; `now`
    // is the operation time of every timestamp, expiry and open-pin check.
    struct ComposedMutationContext {
        const trusted_ipc::TrustedXPCDataPlaneRequest& request;
        trusted_ipc::TrustedXPCDataPlaneOperation operation;
        trusted_ipc::TrustedXPCDataPlaneScope scope;
        std::string recoveryIdentityHash;
        // The published view of the request; `base` holds the same three texts.
        TrustedUnifiedPublishedView published;
        trusted_core::TrustedProjectionViewCoordinate base;
        std::int64_t now;
        // The request's mutation identifier.
        std::string mutationID;
        TrustedUnifiedReplayKey key;
        // The view store request identifier of every preparation the builder
        // makes: "xpc-" + operation + "-" + SHA-256 hex of recovery identity,
        // ":", operation, ":" and mutation identifier. Distinct for every
        // peer, operation and mutation, so that no two mutations ever share a
        // projection transaction.
        std::string preparationRequestID;
        // The validated open pin on the pinned-write path, else absent.
        std::optional<TrustedUnifiedValidatedOpenPin> pin;
        const trusted_core::TrustedProtectedViewStore& projection;
    };

    // What a builder hands the commit tail.
    struct TrustedComposedMutationPlan {
        trusted_core::TrustedPreparedProjectionMutation prepared;
        // The node the reply describes; absent for a remove.
        std::optional<std::string> targetLogicalID;
        // Directory handles whose verifiers the receipt carries.
        std::set<std::string> touchedDirectories;
        // Present only for a create; the commit tail rebuilds it from the
        // created node.
        std::optional<TrustedUnifiedNodeBinding> inodeAllocation;
        // Present only for the final chunk of a write: the reply is then a
        // write reply.
        std::optional<std::int64_t> bytesWritten;
    };

    // A builder's answer: a plan for the commit tail, or a reply it finished
    // itself (a non-final write chunk).
    using ComposedMutationOutcome = std::variant<TrustedComposedMutationPlan, trusted_ipc::TrustedXPCDataPlaneReply>;

    trusted_ipc::TrustedXPCDataPlaneReply handleComposedMutation(
        const trusted_ipc::TrustedXPCDataPlaneRequest& request, trusted_ipc::TrustedXPCDataPlaneOperation operation,
        const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority);
    // The commit tail: decides the plan through the coordinator and answers
    // the durable mutation receipt.
    trusted_ipc::TrustedXPCDataPlaneReply commitComposedMutation(const ComposedMutationContext& context,
                                                                 const TrustedComposedMutationPlan& plan);
    // On the pinned-write path the file a builder changes must be the
    // pinned one, handle and inode; badFileDescriptor otherwise. Nothing
    // without a pin. Builders call it before they stage or prepare anything.
    static void requireComposedTargetMatchesPin(const ComposedMutationContext& context,
                                                const trusted_core::TrustedNodeRecord& target);
    // Whether the view a scope is bound to is the published one: view hash,
    // generation and route hash alike.
    static bool composedBoundViewIsPublished(const TrustedUnifiedPublishedView& bound,
                                             const TrustedUnifiedPublishedView& published);
    // The view store request identifier of a mutation's preparations.
    static std::string composedPreparationRequestID(const std::string& recoveryIdentityHash,
                                                    const std::string& operation, const std::string& mutationID);
    // End of ComposedMutations.cpp's private members.

    // --- Composed create, remove and rename (ComposedCreateRemoveRename.cpp)

    TrustedComposedMutationPlan composedCreate(const ComposedMutationContext& context);
    TrustedComposedMutationPlan composedRemove(const ComposedMutationContext& context);
    TrustedComposedMutationPlan composedRename(const ComposedMutationContext& context);
    // The logical identifier of the node a create names: SHA-256 hex of
    // recovery identity, ":" and mutation identifier.
    static std::string composedCreatedLogicalID(const std::string& recoveryIdentityHash, const std::string& mutationID);
    // End of ComposedCreateRemoveRename.cpp's private members.

    // --- Composed chunked writes and truncation (ComposedWrites.cpp)

    // A non-final chunk answers its own acknowledgement; the final chunk
    // hands back the plan of the assembled write.
    ComposedMutationOutcome composedWrite(const ComposedMutationContext& context);
    TrustedComposedMutationPlan composedTruncate(const ComposedMutationContext& context);
    // The file a write or truncate changes must be the one its pin holds
    // (on the pinned-write path) and the one the payload's open holds (when
    // one is presented): handle and inode, else badFileDescriptor. The open
    // is checked against its pin under the request's scope, for writing.
    void requireComposedWriteFile(const ComposedMutationContext& context,
                                  const std::optional<trusted_ipc::TrustedVolumeOpenHandle>& open,
                                  const trusted_core::TrustedNodeRecord& file);
    // End of ComposedWrites.cpp's private members.

    // --- Fields, set once

    std::shared_ptr<TrustedGovernedResourceLifecycle> governedLifecycle_;
    std::shared_ptr<TrustedUnifiedAuthorityStore> store_;
    std::shared_ptr<const trusted_core::TrustedProtectedViewStore> projection_;
    std::shared_ptr<TrustedUnifiedProjectionCoordinator> projectionCoordinator_;
    Clock clock_;
    UUIDSource randomUUID_;
    bool activationVerifierConfigured_ = false;
    ActivationVerifier activationVerifier_;
    std::optional<TrustedUnifiedCommitPreflightReceipt> preflightReceipt_;
    std::shared_ptr<TrustedNativeEnumerationCursorCache> enumerationCursors_;
    // The log of refusals as unavailable, and the failure it told last.
    std::mutex logMutex_;
    platform::log::Logger log_{std::make_shared<platform::log::JournalStderrSink>(), "com.vorne.orvel.trusted-core",
                               "backend"};
    std::string lastLoggedFailure_;
    // The objects rows 7 and 12 name, kept by the production composition for
    // the object's life so that those identities are of live objects.
    std::shared_ptr<const TrustedGovernedLedgerAnchorCapability> ledgerAnchor_;
    std::shared_ptr<const TrustedGovernedProjectionVerifierSet> projectionVerifierSet_;
};

}  // namespace orvel::trusted_core_service
