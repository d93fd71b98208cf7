#pragma once

// What the suites reach of the native backend's private members.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

namespace orvel::trusted_core_service {

struct TrustedNativeUnifiedProtectedCoreAuthorityTestAccess {
    using Authority = TrustedNativeUnifiedProtectedCoreAuthority;

    // --- The composition's private staging operations

    static void stageAnchorRows(TrustedGovernedCompositionStaging& staging,
                                const TrustedGovernedLedgerAnchorCapability& anchor) {
        Authority::stageAnchorRows(staging, anchor);
    }
    static void stageGovernedAcquisitionsThroughStore(
        TrustedGovernedCompositionStaging& staging, const TrustedGovernedLedgerAnchorCapability& anchor,
        const std::shared_ptr<const trusted_core::TrustedProtectedViewStore>& projection,
        const std::shared_ptr<const TrustedGovernedProjectionVerifierSet>& verifierSet,
        const std::shared_ptr<TrustedUnifiedAuthorityStore>& store) {
        Authority::stageGovernedAcquisitionsThroughStore(staging, anchor, projection, verifierSet, store);
    }

    // --- The composed mutation frame and its namespace builders

    using MutationPlan = Authority::TrustedComposedMutationPlan;

    static std::string preparationRequestID(const std::string& recoveryIdentityHash, const std::string& operation,
                                            const std::string& mutationID) {
        return Authority::composedPreparationRequestID(recoveryIdentityHash, operation, mutationID);
    }
    static std::string createdLogicalID(const std::string& recoveryIdentityHash, const std::string& mutationID) {
        return Authority::composedCreatedLogicalID(recoveryIdentityHash, mutationID);
    }

    // The frame of a create, remove or rename `request` of a live session up
    // to its builder: the builder's plan, prepared in the view store against
    // the published view and not decided. `commit` then runs the frame's
    // commit tail on it, as the frame would have.
    class PreparedMutation {
    public:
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
            context_.base = {context_.published.viewHash, context_.published.generationID,
                             context_.published.routeHash};
            switch (context_.operation) {
                case trusted_ipc::TrustedXPCDataPlaneOperation::create:
                    plan_.emplace(authority.composedCreate(context_));
                    break;
                case trusted_ipc::TrustedXPCDataPlaneOperation::remove:
                    plan_.emplace(authority.composedRemove(context_));
                    break;
                default:
                    plan_.emplace(authority.composedRename(context_));
                    break;
            }
        }

        const MutationPlan& plan() const { return *plan_; }
        trusted_ipc::TrustedXPCDataPlaneReply commit() { return authority_.commitComposedMutation(context_, *plan_); }

    private:
        Authority& authority_;
        Authority::ComposedMutationContext context_;
        std::optional<MutationPlan> plan_;
    };
};

}  // namespace orvel::trusted_core_service
