/*
 * Turns create, remove and rename requests into prepared mutation plans. Each builder decodes the
 * payload from the request, checks it against node records read at context.base, fills a mutation
 * request through a shared helper and hands it to prepareProjectionMutation with that same base.
 * The plan then tells commitComposedMutation which node the reply describes, which directories
 * need new verifiers and, for a create, which inode is being allocated. The checks come before the
 * preparation call, so a refused request prepares nothing.
 */
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedTransactionRecords.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRenamePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"

// The builders of the namespace mutations: each reads what it needs from the
// base view, refuses what cannot apply, and has the view store prepare one
// mutation whose preconditions carry the item versions it read. Nothing is
// durable before that preparation; the decision is the frame's.
namespace orvel::trusted_core_service {

namespace {

using trusted_core::TrustedItemPrecondition;
using trusted_core::TrustedMutationKind;
using trusted_core::TrustedMutationRequest;
using trusted_core::TrustedNodeKind;
using trusted_core::TrustedNodeRecord;
using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCVolumeWireCodec;

// The item version a created node starts from, until the view store names it.
const std::string kComposedCreateInitialItemVersion(64, '0');

TrustedXPCDataPlaneFailure namespaceMutationFailure(TrustedXPCDataPlaneErrorCode code) {
    return TrustedXPCDataPlaneFailure(code);
}

bool namespaceMutationIsDirectory(const TrustedNodeRecord& record) {
    return record.kind == TrustedNodeKind::directory;
}

// Whether the directory `logicalID` of `view` has at least one child.
bool namespaceMutationHasChild(const trusted_core::TrustedProtectedViewStore& projection,
                               const trusted_core::TrustedProjectionViewCoordinate& view,
                               const std::string& logicalID) {
    // A limit of one entry is enough, because only the presence of a child matters; a large
    // directory is not listed in full.
    return !projection.projectionEnumerate(view, logicalID, std::nullopt, 1).entries.empty();
}

// The mutation request every builder starts from: the preparation's request
// identifier and the base view it must apply to.
TrustedMutationRequest namespaceMutationRequest(const std::string& requestID,
                                                const trusted_core::TrustedProjectionViewCoordinate& base,
                                                TrustedMutationKind kind, std::string logicalID) {
    // Parent, name, bytes, metadata, replaced node and preconditions keep their defaults here. A
    // builder sets just those that its kind of mutation needs.
    TrustedMutationRequest mutation;
    mutation.requestID = requestID;
    // Both hashes come from the coordinate that is later passed to prepareProjectionMutation, so
    // the request and the view it is prepared against name the same base.
    mutation.expectedViewHash = base.viewHash;
    mutation.expectedRouteHash = base.routeHash;
    mutation.kind = kind;
    mutation.logicalID = std::move(logicalID);
    return mutation;
}

}  // namespace

std::string TrustedNativeUnifiedProtectedCoreAuthority::composedCreatedLogicalID(const std::string& recoveryIdentityHash,
                                                                                 const std::string& mutationID) {
    // The identifier depends only on the recovery identity and the mutation ID, so building the
    // same mutation again names the same node. Two identities that use the same mutation ID get
    // different input and so different nodes.
    return trusted_ipc::TrustedIPCSHA256::hex(recoveryIdentityHash + ":" + mutationID);
}

TrustedNativeUnifiedProtectedCoreAuthority::TrustedComposedMutationPlan
TrustedNativeUnifiedProtectedCoreAuthority::composedCreate(const ComposedMutationContext& context) {
    const auto payload = TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedCreatePayload>(context.request);
    const trusted_core::TrustedProtectedViewStore& projection = context.projection;

    // The parent record is read first because its kind decides whether the create can go on, and
    // its item version becomes a precondition below.
    const TrustedNodeRecord parent = projection.projectionAttributes(context.base, payload.parentHandleID);
    if (!namespaceMutationIsDirectory(parent)) throw namespaceMutationFailure(TrustedXPCDataPlaneErrorCode::notDirectory);
    try {
        // The lookup is made for its failure: if it returns, the name is taken. The alreadyExists
        // throw sits inside the try block, but the handler takes only view store errors.
        static_cast<void>(projection.projectionLookup(context.base, payload.parentHandleID, payload.name));
        throw namespaceMutationFailure(TrustedXPCDataPlaneErrorCode::alreadyExists);
    } catch (const trusted_core::TrustedViewStoreError& error) {
        // Only nodeNotFound means that the name is free. Other view store errors go on to the
        // caller, so a failed read is not mistaken for a missing node.
        if (error.errorCase() != trusted_core::TrustedViewStoreError::Case::nodeNotFound) throw;
    }

    // The same candidate goes into the node metadata and into the inode binding of the plan, which
    // keeps the two in agreement.
    const std::uint64_t inode = store_->nextInodeCandidate();
    const std::string logicalID = composedCreatedLogicalID(context.recoveryIdentityHash, context.mutationID);
    const bool directory = payload.kind == trusted_ipc::TrustedVolumeNodeKind::directory;

    TrustedMutationRequest mutation = namespaceMutationRequest(
        context.preparationRequestID, context.base,
        directory ? TrustedMutationKind::createDirectory : TrustedMutationKind::createFile, logicalID);
    mutation.parentLogicalID = parent.logicalID;
    mutation.name = payload.name;
    // A new file carries an empty byte string, while a directory leaves the field unset. An empty
    // file is therefore distinct from a node without content.
    if (!directory) mutation.bytes = platform::crypto::Bytes{};
    // The new node has no version to name, hence the empty optional. The parent is listed with the
    // version read above, which ties the create to the directory state that was checked.
    mutation.preconditions = {TrustedItemPrecondition{logicalID, std::nullopt},
                              TrustedItemPrecondition{parent.logicalID, parent.itemVersion}};
    // Creation and modification time start equal, both taken from the one operation time in the
    // context.
    mutation.metadata = trusted_core::TrustedNodeMetadata{inode, payload.mode, context.now, context.now};

    // The target is set, so commitComposedMutation reads the node back from the next view and
    // rebuilds this binding from it, item version included. Only the parent is touched, and the
    // last field stays empty because no written byte count is reported.
    TrustedComposedMutationPlan plan{projection.prepareProjectionMutation(mutation, context.base),
                                     logicalID,
                                     {parent.logicalID},
                                     TrustedUnifiedNodeBinding{logicalID, inode, logicalID, payload.mode, context.now,
                                                               context.now, kComposedCreateInitialItemVersion,
                                                               std::nullopt},
                                     std::nullopt};
    return plan;
}

TrustedNativeUnifiedProtectedCoreAuthority::TrustedComposedMutationPlan
TrustedNativeUnifiedProtectedCoreAuthority::composedRemove(const ComposedMutationContext& context) {
    const auto payload = TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedRemovePayload>(context.request);
    const trusted_core::TrustedProtectedViewStore& projection = context.projection;

    const TrustedNodeRecord node = projection.projectionAttributes(context.base, payload.handleID);
    // The handle alone is not enough: the node must still have the parent and the name that the
    // request gives. If handle H was "a" under P and the base view now calls it "b", removing "a"
    // ends in noEntry. A record without a parent fails here too, before the optional is
    // dereferenced.
    if (!node.parentLogicalID || *node.parentLogicalID != payload.parentHandleID || node.name != payload.name) {
        throw namespaceMutationFailure(TrustedXPCDataPlaneErrorCode::noEntry);
    }
    // The child check applies to directories alone; the short circuit spares files the
    // enumeration.
    if (namespaceMutationIsDirectory(node) && namespaceMutationHasChild(projection, context.base, node.logicalID)) {
        throw namespaceMutationFailure(TrustedXPCDataPlaneErrorCode::directoryNotEmpty);
    }

    TrustedMutationRequest mutation = namespaceMutationRequest(context.preparationRequestID, context.base,
                                                               TrustedMutationKind::delete_, node.logicalID);
    // The version comes from the record that passed the checks above, so the deletion is bound to
    // that state of the node.
    mutation.preconditions = {TrustedItemPrecondition{node.logicalID, node.itemVersion}};

    // No target is named, because commitComposedMutation would look it up in the next view, where
    // the removed node no longer exists. The parent still gets a verifier.
    TrustedComposedMutationPlan plan{projection.prepareProjectionMutation(mutation, context.base),
                                     std::nullopt,
                                     {payload.parentHandleID},
                                     std::nullopt,
                                     std::nullopt};
    return plan;
}

TrustedNativeUnifiedProtectedCoreAuthority::TrustedComposedMutationPlan
TrustedNativeUnifiedProtectedCoreAuthority::composedRename(const ComposedMutationContext& context) {
    const auto payload = TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedRenamePayload>(context.request);
    const trusted_core::TrustedProtectedViewStore& projection = context.projection;

    const TrustedNodeRecord node = projection.projectionAttributes(context.base, payload.handleID);
    // The source is held to the same rule as in a remove: parent and name must both match the base
    // view, and a node without a parent cannot be moved.
    if (!node.parentLogicalID || *node.parentLogicalID != payload.sourceParentHandleID ||
        node.name != payload.sourceName) {
        throw namespaceMutationFailure(TrustedXPCDataPlaneErrorCode::noEntry);
    }
    const TrustedNodeRecord destination = projection.projectionAttributes(context.base, payload.destinationParentHandleID);
    if (!namespaceMutationIsDirectory(destination)) {
        throw namespaceMutationFailure(TrustedXPCDataPlaneErrorCode::notDirectory);
    }

    // The moved node and the destination directory are always covered. A replaced node adds a
    // third entry below.
    std::vector<TrustedItemPrecondition> preconditions{TrustedItemPrecondition{node.logicalID, node.itemVersion},
                                                       TrustedItemPrecondition{destination.logicalID,
                                                                               destination.itemVersion}};
    if (payload.replacedHandleID) {
        const TrustedNodeRecord replaced = projection.projectionAttributes(context.base, *payload.replacedHandleID);
        // The replaced node must sit at exactly the destination parent and name, and be of the
        // same kind as the moved one. A file therefore cannot take the place of a directory, nor a
        // directory that of a file.
        if (!replaced.parentLogicalID || *replaced.parentLogicalID != payload.destinationParentHandleID ||
            replaced.name != payload.destinationName || replaced.kind != node.kind) {
            throw namespaceMutationFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
        }
        // A directory can be replaced only while it is empty; otherwise its children would lose
        // their parent.
        if (namespaceMutationIsDirectory(replaced) &&
            namespaceMutationHasChild(projection, context.base, replaced.logicalID)) {
            throw namespaceMutationFailure(TrustedXPCDataPlaneErrorCode::directoryNotEmpty);
        }
        preconditions.push_back(TrustedItemPrecondition{replaced.logicalID, replaced.itemVersion});
    }

    // The new modification time is derived from the previous one as well as from the operation
    // time, not from the clock alone.
    const std::int64_t modified =
        TrustedProtectedTimestamp::successor(node.metadata.modifiedMilliseconds, context.now);

    TrustedMutationRequest mutation = namespaceMutationRequest(context.preparationRequestID, context.base,
                                                               TrustedMutationKind::rename, node.logicalID);
    mutation.parentLogicalID = payload.destinationParentHandleID;
    mutation.name = payload.destinationName;
    // The optional is passed on as it came: empty for a plain move, set when the checks above have
    // accepted a replacement.
    mutation.replacedLogicalID = payload.replacedHandleID;
    mutation.preconditions = std::move(preconditions);
    // Inode, mode and creation time are carried over, so the node keeps its identity across the
    // move and only its modification time changes.
    mutation.metadata = trusted_core::TrustedNodeMetadata{node.metadata.inode, node.metadata.mode,
                                                          node.metadata.createdMilliseconds, modified};

    // Both parents are listed even when they are the same directory. The verifier map in
    // commitComposedMutation then keeps a single entry for it.
    TrustedComposedMutationPlan plan{projection.prepareProjectionMutation(mutation, context.base),
                                     node.logicalID,
                                     {payload.sourceParentHandleID, payload.destinationParentHandleID},
                                     std::nullopt,
                                     std::nullopt};
    return plan;
}

}  // namespace orvel::trusted_core_service
