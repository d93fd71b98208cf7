/*
 * Takes a store through a genesis import: a claim names the source, an imported generation turns
 * already stored objects into a tree, a binding ties the claim to the published target view, and
 * an acknowledgement closes over the staged authorization. Each later step reads the records of
 * the earlier ones, so the order is fixed, and the target view has to be published before it can
 * be bound. Claim, binding and acknowledgement can be repeated: an equal record on disk is
 * returned, a different one is a conflict, and neither is overwritten. The optional-returning
 * readers use the shared lock and report a record not yet written as an empty result.
 */
#include <string>
#include <utility>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ContentObjects.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenesisStagingArea.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/InventorySummaries.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"

namespace orvel::trusted_core {

using store_files::kClaimName;
using store_files::kBindingName;
using store_files::kAcknowledgementName;

// The operations of a genesis import. None keeps state in memory: each
// decides from the record files in the root, under the store lock.

// --- Claim ---------------------------------------------------------------------------

TrustedGenesisImportClaim TrustedProtectedViewStore::claimGenesisImport(
    const std::string& transactionID, const std::string& requestID, const std::string& sourceAuthorizationDigest,
    const std::string& sourceInventoryDigest, std::int64_t sourceInventoryCount,
    const std::string& sourceMetadataDigest, std::int64_t sourceMetadataCount) const {
    const GenesisImportRecords genesis(*this);
    // The existence test and the publication share one exclusive lock, so two callers cannot both
    // find no claim and both go on to write one.
    return withExclusiveStoreLock([&] {
        // The pending answer decides nothing here: a claim repeated when the import is no longer
        // pending still has to reach the comparison with the stored one.
        static_cast<void>(validatedGenesisImportIsPendingLocked());
        // The arguments are proved before the claim's digest is taken over
        // them: text that is no token or digest never reaches the encoder.
        TrustedGenesisImportClaim claim{TrustedGenesisImportClaim::schemaVersion,
                                        checkoutID_,
                                        transactionID,
                                        requestID,
                                        sourceAuthorizationDigest,
                                        sourceInventoryDigest,
                                        sourceInventoryCount,
                                        sourceMetadataDigest,
                                        sourceMetadataCount,
                                        {}};
        claim.validateFields(limits_);
        // The digest field starts out empty and has to be filled before the comparison below,
        // because the stored claim carries its digest.
        claim.claimDigest = claim.computedClaimDigest();
        if (TrustedStoreDisk::itemExists(root_ / kClaimName)) {
            // An identical claim repeated at any later state gets the stored one.
            auto stored = genesis.readGenesisClaim();
            // One differing argument is enough to refuse. If the stored claim has a
            // sourceInventoryCount of 12 and the same transaction comes back with 13, the caller
            // gets a conflict and the stored claim stays as it is.
            if (stored != claim) {
                throw TrustedViewStoreError::conflict("genesis target already claimed");
            }
            return stored;
        }
        // Only a first claim needs a pristine target. The test comes after the stored-claim branch
        // because a repeat may arrive when imported content is already in the store.
        genesis.verifyPristineGenesisTargetLocked();
        genesis.publishGenesisRecord(kClaimName, TrustedCanonical::encode(claim),
                                     TrustedViewStoreFailpoint::afterGenesisClaimDurable);
        // The result is read back from disk, so a first call and a repeated one return their claim
        // by the same path.
        return genesis.readGenesisClaim();
    });
}

std::optional<TrustedGenesisImportClaim> TrustedProtectedViewStore::genesisImportClaim() const {
    return withSharedStoreLock([&]() -> std::optional<TrustedGenesisImportClaim> {
        static_cast<void>(validatedGenesisImportIsPendingLocked(GenesisTargetCheck::withTargetView));
        // The state check runs first, so an empty result means that the check passed and no claim
        // file exists; a failing check surfaces as an exception instead.
        if (!TrustedStoreDisk::itemExists(root_ / kClaimName)) {
            return std::nullopt;
        }
        return GenesisImportRecords(*this).readGenesisClaim();
    });
}

// --- Imported generation ----------------------------------------------------------------

TrustedGenerationReceipt TrustedProtectedViewStore::prepareImportedGeneration(
    const TrustedImportedGenerationInput& input) const {
    const GenerationRecords generations(*this);
    const GenesisImportRecords genesis(*this);
    const ContentObjects objects(*this);
    return withExclusiveStoreLock([&] {
        // Here the pending answer is binding: content may be brought in only while the import is
        // open.
        if (!validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is not pending");
        }
        // The caller has to present the digest of the claim it works under, which ties this
        // generation to that claim and not just to whatever claim the store holds.
        genesis.requireGenesisClaim(input.genesisClaimDigest);
        // The whole tree is checked before the loop, so a misplaced entry is refused before any
        // content is copied.
        genesis.validateImportedGenerationInput(input);
        GenerationNodes nodes;
        nodes.reserve(input.entries.size());
        for (const auto& entry : input.entries) {
            if (!entry.metadata.inSupportedRange()) {
                throw TrustedViewStoreError::invalidInput("node metadata");
            }
            TrustedStoredGenerationNode node;
            if (entry.kind == TrustedNodeKind::file) {
                // Both bounds are inclusive: a file of 0 bytes passes if it has a digest, and so
                // does one of exactly maximumObjectBytes. The digest test also guards the
                // dereferences below; a file without a digest is reported with this same error.
                if (entry.byteCount < 0 || entry.byteCount > limits_.maximumObjectBytes || !entry.contentDigest) {
                    throw TrustedViewStoreError::limitExceeded("object bytes");
                }
                // The object was imported before; it is proved whole, then
                // copied into chunked content.
                objects.verifyStoredObjectStream(*entry.contentDigest, entry.byteCount, false);
                // Copying happens entry by entry, while the generation is persisted only after the
                // loop. If the third entry is refused, the first two may already have been copied,
                // but no generation refers to them.
                node.contentReference = objects.migrateStoredRawV1(*entry.contentDigest, entry.byteCount);
            } else if (entry.contentDigest || entry.byteCount != 0) {
                // Anything that is not a file must have no digest and a byte count of 0, so its
                // node is stored with size 0 and the content reference it was constructed with.
                throw TrustedViewStoreError::invalidInput("directory object");
            }
            node.logicalID = entry.logicalID;
            node.parentLogicalID = entry.parentLogicalID;
            node.name = entry.name;
            node.kind = entry.kind;
            node.size = entry.byteCount;
            node.contentDigest = entry.contentDigest;
            node.metadata = entry.metadata;
            nodes.push_back(std::move(node));
        }
        return generations.persistGeneration(input.sourceRef, input.sourceEpoch, input.semanticCommitID,
                                             generations.authorityVersionedNodes(nodes), true);
    });
}

void TrustedProtectedViewStore::GenesisImportRecords::validateImportedGenerationInput(
    const TrustedImportedGenerationInput& input) const {
    // Only the form of the digest is tested here. Whether it belongs to the stored claim is
    // settled by requireGenesisClaim, which the caller runs separately.
    if (!TrustedChunkedContentAuthority::isDigestText(input.genesisClaimDigest)) {
        throw TrustedViewStoreError::invalidInput("genesis claim digest");
    }
    // The tree rules of an ordinary generation input, which look at the
    // entries' places in the tree only, never at their content.
    TrustedGenerationInput tree;
    tree.sourceRef = input.sourceRef;
    tree.sourceEpoch = input.sourceEpoch;
    tree.semanticCommitID = input.semanticCommitID;
    tree.entries.reserve(input.entries.size());
    for (const auto& entry : input.entries) {
        // Digest, byte count and metadata are left out of the copy, so their rules live in the
        // loop of prepareImportedGeneration. A new rule about content has to be added there, as
        // this check would not see it.
        TrustedGenerationEntryInput shape;
        shape.logicalID = entry.logicalID;
        shape.parentLogicalID = entry.parentLogicalID;
        shape.name = entry.name;
        shape.kind = entry.kind;
        tree.entries.push_back(std::move(shape));
    }
    GenerationRecords(store_).validateGenerationInput(tree);
}

// --- Binding ------------------------------------------------------------------------------

TrustedGenesisImportBinding TrustedProtectedViewStore::bindGenesisImport(
    const std::string& claimDigest, const std::string& relationshipEnvelopeDigest,
    const std::string& targetEnrollmentDigest, const TrustedProjectionViewCoordinate& targetView,
    const std::string& targetInventoryDigest, std::int64_t targetInventoryCount,
    const std::string& targetMetadataDigest, std::int64_t targetMetadataCount) const {
    const GenesisImportRecords genesis(*this);
    return withExclusiveStoreLock([&] {
        // As with the claim, the pending answer is dropped so that a repeated binding can still be
        // answered.
        static_cast<void>(validatedGenesisImportIsPendingLocked());
        // The binding's digest is taken only once its arguments and target
        // view are proved: text that is no digest never reaches the encoder.
        TrustedGenesisImportBinding binding{TrustedGenesisImportBinding::schemaVersion,
                                            checkoutID_,
                                            claimDigest,
                                            relationshipEnvelopeDigest,
                                            targetEnrollmentDigest,
                                            targetView,
                                            targetInventoryDigest,
                                            targetInventoryCount,
                                            targetMetadataDigest,
                                            targetMetadataCount,
                                            {}};
        binding.validateFields(limits_);
        // The claim is compared before the costlier proof of the view and its inventories, so a
        // caller holding another claim's digest is turned away early.
        if (genesis.readGenesisClaim().claimDigest != claimDigest) {
            throw TrustedViewStoreError::conflict("genesis claim mismatch");
        }
        const auto receipt = ProjectionVerification(*this).verifyProjectionLocked(targetView);
        // The pointer may be absent when nothing has been published. The optional then stays
        // empty, and the comparison below ends in a conflict.
        const auto pointer = TransactionRecords(*this).readPublishedPointer();
        std::optional<TrustedViewReceipt> published;
        if (pointer) {
            published = ViewHistory(*this).readAndVerifyView(pointer->viewHash);
        }
        const auto [inventory, metadata] = InventorySummaries(*this).combinedInventorySummariesLocked(targetView);
        // A view that merely verifies is not enough; it must also be the published head. If the
        // caller names view A while the pointer leads to view B, the hashes differ and the binding
        // is refused. The test of the optional stands before its uses, since the chain stops at
        // the first false term.
        const bool matches = receipt.view == targetView && published && published->viewHash == targetView.viewHash &&
                             published->generationID == targetView.generationID &&
                             published->overlayRouteHash == targetView.routeHash &&
                             inventory.digest == targetInventoryDigest && inventory.count == targetInventoryCount &&
                             metadata.digest == targetMetadataDigest && metadata.count == targetInventoryCount;
        if (!matches) {
            throw TrustedViewStoreError::conflict("genesis head or inventory mismatch");
        }
        binding.bindingDigest = binding.computedBindingDigest();
        // A repeat gets here only after the head and inventory checks have passed again. Once
        // another view is published, even an identical request ends in the conflict above and does
        // not reach the stored binding.
        if (TrustedStoreDisk::itemExists(root_ / kBindingName)) {
            auto stored = genesis.readGenesisBinding(GenesisTargetCheck::withTargetView);
            if (stored != binding) {
                throw TrustedViewStoreError::conflict("genesis binding mismatch");
            }
            return stored;
        }
        genesis.publishGenesisRecord(kBindingName, TrustedCanonical::encode(binding),
                                     TrustedViewStoreFailpoint::afterGenesisBindingDurable);
        // The target view was proved above, under this same lock.
        return genesis.readGenesisBinding(GenesisTargetCheck::recordsOnly);
    });
}

std::optional<TrustedGenesisImportBinding> TrustedProtectedViewStore::genesisImportBinding() const {
    return withSharedStoreLock([&]() -> std::optional<TrustedGenesisImportBinding> {
        static_cast<void>(validatedGenesisImportIsPendingLocked(GenesisTargetCheck::withTargetView));
        // An import that is claimed but not yet bound also gives an empty result, so callers
        // cannot take it to mean that no import was begun.
        if (!TrustedStoreDisk::itemExists(root_ / kBindingName)) {
            return std::nullopt;
        }
        // The state check just proved the binding's target view.
        return GenesisImportRecords(*this).readGenesisBinding(GenesisTargetCheck::recordsOnly);
    });
}

// --- Imported authorization and acknowledgement ---------------------------------------------

TrustedGenesisImportedAuthorization TrustedProtectedViewStore::genesisImportedAuthorization() const {
    const GenesisImportRecords genesis(*this);
    return withSharedStoreLock([&] {
        // Unlike the optional readers, this one treats an import that is not pending as an error,
        // because an authorization has no meaning outside an open import.
        if (!validatedGenesisImportIsPendingLocked(GenesisTargetCheck::withTargetView)) {
            throw TrustedViewStoreError::conflict("genesis import is not pending");
        }
        // While only claimed, the binding read fails: there is none yet.
        const auto claim = genesis.readGenesisClaim();
        const auto binding = genesis.readGenesisBinding(GenesisTargetCheck::recordsOnly);
        // The authorization is built from the two records on each call, and nothing is written,
        // which is why the shared lock is enough.
        return genesis.makeGenesisImportedAuthorization(claim, binding);
    });
}

TrustedGenesisImportAcknowledgement TrustedProtectedViewStore::acknowledgeGenesisImport() const {
    const GenesisImportRecords genesis(*this);
    return withExclusiveStoreLock([&] {
        const auto claim = genesis.readGenesisClaim();
        // The staged authorization is looked up by the claim, so the claim has to be read first.
        const auto expected = GenesisStagingArea(*this).readExpectedGenesisImportedAuthorization(claim);
        // The target view is proved with this read. The acknowledgement reads further down run
        // under the same lock and therefore ask for the records only.
        const auto binding = genesis.readGenesisBinding(GenesisTargetCheck::withTargetView);
        // This must precede the making of the acknowledgement: a staged authorization that does
        // not fit this checkout, claim and binding throws here, before anything is written.
        expected.verifyStaged(checkoutID_, claim, binding);
        const auto acknowledgement = TrustedGenesisImportAcknowledgement::make(checkoutID_, expected);
        if (TrustedStoreDisk::itemExists(root_ / kAcknowledgementName)) {
            auto stored = genesis.readGenesisAcknowledgement(GenesisTargetCheck::recordsOnly);
            // The acknowledgement is made again from the current staged authorization on each
            // call, so a staging area that has changed since the first call shows up as a
            // conflict.
            if (stored != acknowledgement) {
                throw TrustedViewStoreError::conflict("genesis acknowledgement mismatch");
            }
            return stored;
        }
        genesis.publishGenesisRecord(kAcknowledgementName, TrustedCanonical::encode(acknowledgement),
                                     TrustedViewStoreFailpoint::afterGenesisAcknowledgementDurable);
        return genesis.readGenesisAcknowledgement(GenesisTargetCheck::recordsOnly);
    });
}

std::optional<TrustedGenesisImportAcknowledgement> TrustedProtectedViewStore::genesisImportAcknowledgement() const {
    return withSharedStoreLock([&]() -> std::optional<TrustedGenesisImportAcknowledgement> {
        static_cast<void>(validatedGenesisImportIsPendingLocked(GenesisTargetCheck::withTargetView));
        // Empty until acknowledgeGenesisImport has published its record, even when claim and
        // binding are both in place.
        if (!TrustedStoreDisk::itemExists(root_ / kAcknowledgementName)) {
            return std::nullopt;
        }
        return GenesisImportRecords(*this).readGenesisAcknowledgement(GenesisTargetCheck::recordsOnly);
    });
}

// --- Publication of a record ------------------------------------------------------------------

void TrustedProtectedViewStore::GenesisImportRecords::publishGenesisRecord(const std::string& name,
                                                                           const std::string& bytes,
                                                                           TrustedViewStoreFailpoint durable) const {
    // Callers test for an existing file under the exclusive lock before coming here, so this is
    // reached only for a name not yet taken.
    ViewHistory(store_).publishImmutableRecord(store_.root_, name, bytes);
    // The failpoint follows the publication, so a fault raised here leaves the record in place. A
    // retried claim, for example, then finds its file and returns it after comparison instead of
    // publishing again.
    store_.faultInjector_(durable);
}

}  // namespace orvel::trusted_core
