/*
 * Lets tests call private steps of the native backend directly, past the dispatcher that normally
 * leads to them. The static functions pass their arguments straight on and add no checks, so the
 * callee's own preconditions fall to the test. Some need a live backend, while others call static
 * members and work on their arguments alone. The nested class keeps state: it splits a composed
 * mutation in two, building the plan on construction and committing it later, so a test can
 * inspect the plan or change the stores in between.
 */
#pragma once

// What the suites reach of the native backend's private members.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

namespace orvel::trusted_core_service {

// The backend has to grant this struct access by name, so renaming it or moving it to another
// namespace breaks that access. Its nested class reaches private members through the same grant.
struct TrustedNativeUnifiedProtectedCoreAuthorityTestAccess {
    using Authority = TrustedNativeUnifiedProtectedCoreAuthority;
    using Request = trusted_ipc::TrustedXPCDataPlaneRequest;
    using Reply = trusted_ipc::TrustedXPCDataPlaneReply;

    // --- Data-plane dispatch: the shared steps

    static Reply acknowledgeReplay(Authority& authority, const Request& request,
                                   const trusted_ipc::TrustedXPCPeerAuthorityContext& peer) {
        return authority.acknowledgeReplay(request, peer);
    }
    // Dereferences the backend's projection, so the authority must have been composed with one; a
    // backend built with a null projection must not be passed here.
    static Reply replayRead(Authority& authority, const Request& request, const TrustedUnifiedReplayResult& replay) {
        return authority.replayRead(request, replay, *authority.projection_);
    }
    // The caller supplies the replay key, which is not derived from the request here, so a test
    // can pair a request with a key of its choice.
    static Reply commitControlResult(Authority& authority, const Request& request, const TrustedUnifiedReplayKey& key,
                                     const platform::crypto::Bytes& payload,
                                     const std::vector<TrustedUnifiedOpenPinChange>& openPinChanges,
                                     TrustedUnifiedReplayRetention retention) {
        return authority.commitControlResult(request, key, payload, openPinChanges, retention);
    }
    static Reply cartridgeReplayReply(Authority& authority, const Request& request,
                                      const TrustedUnifiedReplayResult& replay,
                                      const trusted_ipc::TrustedXPCPeerAuthorityContext& peer) {
        return authority.cartridgeReplayReply(request, replay, peer);
    }
    // Needs no backend: the descriptor is checked against the enrollment passed in, not against
    // the one a store holds.
    static void validateCartridge(const trusted_ipc::TrustedCartridgeDescriptor& descriptor,
                                  const TrustedUnifiedEnrollment& enrollment) {
        Authority::validateCartridge(descriptor, enrollment);
    }
    // Unlike the static helpers around it, this one needs an instance, though a const one is
    // enough.
    static std::string randomAuthorityHash(const Authority& authority, const std::string& label) {
        return authority.randomAuthorityHash(label);
    }
    static trusted_ipc::TrustedWireLeaseID wireLeaseID(const Request& request,
                                                       const trusted_ipc::TrustedWireMountID& mountID,
                                                       const std::string& mountIncarnationID) {
        return Authority::wireLeaseID(request, mountID, mountIncarnationID);
    }
    static TrustedUnifiedProvisionalMountChange provisionalChange(TrustedUnifiedProvisionalMountChange::Kind kind,
                                                                  const TrustedUnifiedProvisionalMountChange& change) {
        return Authority::provisionalChange(kind, change);
    }

    // --- Composed reads: the handler's own entry, for operations the
    // dispatcher routes elsewhere

    static Reply composedDataPlane(Authority& authority, const Request& request,
                                   trusted_ipc::TrustedXPCDataPlaneOperation operation,
                                   const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
        // The operation is passed beside the request and is not compared with the request's own
        // here, so the two may differ. The same holds for the two lifecycle entries and the
        // mutation frame below.
        return authority.handleComposedDataPlane(request, operation, peerAuthority);
    }

    // --- Cartridge lifecycle: the handler's own entry, for what the
    // dispatcher never hands it

    static Reply cartridgeLifecycle(Authority& authority, const Request& request,
                                    trusted_ipc::TrustedXPCDataPlaneOperation operation,
                                    const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
        return authority.handleCartridgeLifecycle(request, operation, peerAuthority);
    }

    // --- Session lifecycle: the handler's own entry, for requests the
    // dispatcher's validation would refuse first

    static Reply sessionLifecycle(Authority& authority, const Request& request,
                                  trusted_ipc::TrustedXPCDataPlaneOperation operation,
                                  const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
        return authority.handleSessionLifecycle(request, operation, peerAuthority);
    }

    // --- Composition: the staging of the governed rows

    static void stageAnchorRows(TrustedGovernedCompositionStaging& staging,
                                const TrustedGovernedLedgerAnchorCapability& anchor) {
        // The rows go into the staging object the caller owns, which the test can then examine; no
        // backend instance takes part.
        Authority::stageAnchorRows(staging, anchor);
    }
    // Projection, verifier set and store all come from the caller instead of a backend's members,
    // so a test can combine ones that no single backend holds.
    static void stageGovernedAcquisitionsThroughStore(
        TrustedGovernedCompositionStaging& staging, const TrustedGovernedLedgerAnchorCapability& anchor,
        const std::shared_ptr<const trusted_core::TrustedProtectedViewStore>& projection,
        const std::shared_ptr<const TrustedGovernedProjectionVerifierSet>& verifierSet,
        const std::shared_ptr<TrustedUnifiedAuthorityStore>& store) {
        Authority::stageGovernedAcquisitionsThroughStore(staging, anchor, projection, verifierSet, store);
    }

    // --- The composed mutation frame and its namespace builders

    using MutationPlan = Authority::TrustedComposedMutationPlan;

    // The frame itself, for requests and operations the dispatcher never
    // hands it.
    static Reply composedMutation(Authority& authority, const Request& request,
                                  trusted_ipc::TrustedXPCDataPlaneOperation operation,
                                  const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
        return authority.handleComposedMutation(request, operation, peerAuthority);
    }
    // The bound view comes first and the published one second; both have the same type, so swapped
    // arguments would compile unnoticed.
    static bool boundViewIsPublished(const TrustedUnifiedPublishedView& bound,
                                     const TrustedUnifiedPublishedView& published) {
        return Authority::composedBoundViewIsPublished(bound, published);
    }
    // PreparedMutation fills its context from the same function, with the peer's recovery identity
    // hash, the request's operation string and its mutation ID. All three are strings, so their
    // order matters.
    static std::string preparationRequestID(const std::string& recoveryIdentityHash, const std::string& operation,
                                            const std::string& mutationID) {
        return Authority::composedPreparationRequestID(recoveryIdentityHash, operation, mutationID);
    }
    // The operation is no input here, unlike in preparationRequestID.
    static std::string createdLogicalID(const std::string& recoveryIdentityHash, const std::string& mutationID) {
        return Authority::composedCreatedLogicalID(recoveryIdentityHash, mutationID);
    }

    // The frame of a create, remove or rename `request` of a live session up
    // to its builder: the builder's plan, prepared in the view store against
    // the published view and not decided. `commit` then runs the frame's
    // commit tail on it, as the frame would have.
    class PreparedMutation {
    public:
        // The request must carry a known operation, a scope and a mutation ID: value() throws
        // std::bad_optional_access when one is absent. The projection is dereferenced, so the
        // backend must have one. The published view and the clock are read once, here, and the
        // context keeps these readings for the commit.
        PreparedMutation(Authority& authority, const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                         const trusted_ipc::TrustedXPCPeerAuthorityContext& peer)
            : authority_(authority),
              context_{request,
                       request.parsedOperation().value(),
                       request.scope().value(),
                       peer.recoveryIdentityHash,
                       authority.store_->publishedView(),
                       {},
                       authority.clock_(),
                       request.fields().mutationID.value(),
                       TrustedUnifiedReplayKey{peer.recoveryIdentityHash, request.operation(),
                                               request.fields().mutationID.value(), request.fields().chunkIndex},
                       Authority::composedPreparationRequestID(peer.recoveryIdentityHash, request.operation(),
                                                               request.fields().mutationID.value()),
                       std::nullopt,
                       *authority.projection_} {
            // The base is left empty in the initializer and filled from the view already captured
            // in the context. Calling publishedView() a second time could return a newer view, and
            // the base would then name a different one than the context holds.
            context_.base = {context_.published.viewHash, context_.published.generationID,
                             context_.published.routeHash};
            // Each builder takes the context, so this has to run after the base is set.
            switch (context_.operation) {
                case trusted_ipc::TrustedXPCDataPlaneOperation::create:
                    plan_.emplace(authority.composedCreate(context_));
                    break;
                case trusted_ipc::TrustedXPCDataPlaneOperation::remove:
                    plan_.emplace(authority.composedRemove(context_));
                    break;
                // Every operation other than create and remove ends up in the rename builder, so
                // the caller must pass only those three; nothing here rejects another one.
                default:
                    plan_.emplace(authority.composedRename(context_));
                    break;
            }
        }

        // The dereference is valid on any constructed object: each branch of the constructor sets
        // the plan, and a builder that throws leaves no object behind.
        const MutationPlan& plan() const { return *plan_; }
        // Runs with the context captured at construction, not a fresh one. If another mutation was
        // published in the meantime, the context still holds the earlier view, which lets a test
        // bring about a stale base on purpose.
        trusted_ipc::TrustedXPCDataPlaneReply commit() { return authority_.commitComposedMutation(context_, *plan_); }

    private:
        // A plain reference, so the backend must outlive this object; resetting or reopening the
        // backend between construction and commit leaves it dangling.
        Authority& authority_;
        Authority::ComposedMutationContext context_;
        // Optional because the plan can only be built once the context is complete, which happens
        // in the constructor's body and not in its initializer list.
        std::optional<MutationPlan> plan_;
    };
};

}  // namespace orvel::trusted_core_service
