#include <cstdint>
#include <optional>
#include <string>

#include <fcntl.h>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenesisStagingAccess.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenesisStagingArea.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/PendingTransactions.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionCandidates.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionDecisions.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using genesis_staging_access::kDirectoryOpenFlags;
using genesis_staging_access::kLeafOpenFlags;
using genesis_staging_access::kTransactionField;
using genesis_staging_access::kTransactionIDCharacters;
using genesis_staging_access::requireNoGenesisStagingACL;
using genesis_staging_access::sameStableAuthorityDirectory;
using genesis_staging_access::validateGenesisStagingTransactionDescriptor;
using store_files::kPreparedName;
using store_files::kReclaimingName;

using internal::TransactionLocatorIdentity;
using platform::files::FileStat;
using platform::files::UniqueFd;
using trusted_durability::TrustedPlatformAuthorityMetadataPolicy;

namespace fs = std::filesystem;

// The first view of a genesis import is published through the authority:
// the import's request is prepared as a candidate without a base, and the
// authority's first decision on it is applied only once it is proven to be
// about this import. The claim names the request and the importer's staging
// transaction; the staged relationship file, whose digest the authority
// journalled as its receipt, proves which import the decision belongs to.
//
// The finalization reads and compares everything before it writes; from the
// "COMMITTED" marker on it is the ordinary decision road, so a repeated call
// after a crash finishes the marker, the pending entry and the pointer.
//
// The store's recoveries refuse to run while the import is open, so the
// preparation settles what a crash left of its own transaction itself: a
// directory that never reached "PREPARED" is removed before it prepares
// again, as recovery removes any other.

namespace {

constexpr std::int64_t kRelationshipBytes = 524288;
constexpr std::int64_t kGenesisAuthoritySequence = 1;
constexpr const char* kRelationshipName = "source-target-relationship.json";

[[noreturn]] void corruptGenesisProjection(const char* reason) { throw TrustedViewStoreError::corruptStore(reason); }

[[noreturn]] void notPending() { throw TrustedViewStoreError::conflict("genesis import is not pending"); }


}  // namespace

TrustedPreparedProjectionCandidate TrustedProtectedViewStore::prepareGenesisProjectionCandidate(
    const std::string& genesisClaimDigest, const std::string& transactionID, const std::string& requestID,
    const std::string& targetGenerationID) const {
    const GenesisImportRecords genesis(*this);
    return withExclusiveStoreLock([&] {
        if (!validatedGenesisImportIsPendingLocked()) {
            notPending();
        }
        genesis.requireGenesisClaim(genesisClaimDigest);
        const TrustedGenesisImportClaim claim = genesis.readGenesisClaim();
        if (claim.transactionID != transactionID || claim.requestID != requestID) {
            throw TrustedViewStoreError::conflict("genesis request mismatch");
        }
        settleInterruptedGenesisPreparation(requestID);
        // The candidate's transaction is named by the request, as every
        // publication's is; the staging transaction ID only has to match.
        return ProjectionCandidates(*this).prepareProjectionCandidateLocked(requestID, std::nullopt,
                                                                            targetGenerationID);
    });
}

TrustedViewReceipt TrustedProtectedViewStore::finalizeGenesisProjection(
    const std::string& genesisClaimDigest, const std::string& transactionID, const std::string& requestID,
    const std::string& relationshipEnvelopeDigest, const TrustedProjectionAuthorityDecision& authorityDecision) const {
    const TransactionRecords transactions(*this);
    const GenesisImportRecords genesis(*this);
    const ProjectionDecisions decisions(*this);
    return withExclusiveStoreLock([&] {
        if (!validatedGenesisImportIsPendingLocked()) {
            notPending();
        }
        genesis.requireGenesisClaim(genesisClaimDigest);
        if (!TrustedSupportedNamespaceInventoryHasher::isHash(relationshipEnvelopeDigest)) {
            throw TrustedViewStoreError::invalidInput("migration relationship digest");
        }
        const TrustedGenesisImportClaim claim = genesis.readGenesisClaim();
        const TrustedProjectionAuthorityDecision& decision = authorityDecision;
        const bool matches = claim.transactionID == transactionID && claim.requestID == requestID &&
                             decision.outcome == TrustedProjectionAuthorityOutcome::committed &&
                             decision.authoritySequence == kGenesisAuthoritySequence &&
                             decision.authorityDecisionID == requestID &&
                             decision.authorityReceiptHash == relationshipEnvelopeDigest &&
                             !decision.expectedView.has_value();
        if (!matches) {
            throw TrustedViewStoreError::conflict("genesis authority decision mismatch");
        }

        const Bytes relationship = GenesisStagingArea(*this).readExpectedGenesisRelationshipData(claim);
        if (TrustedCanonical::hash(ByteView(relationship.data(), relationship.size())) !=
            relationshipEnvelopeDigest) {
            throw TrustedViewStoreError::conflict("genesis relationship envelope mismatch");
        }

        // The decision's transaction ID becomes a path below "transactions".
        // Transactions are named by digests, so an ID of any other shape
        // names none and is never looked up as a path.
        if (!TrustedSupportedNamespaceInventoryHasher::isHash(decision.transactionID) ||
            !TrustedStoreDisk::itemExists(transactions.transactionDirectory(decision.transactionID))) {
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::transactionNotFound);
        }
        const TrustedTransactionRecord record = transactions.readTransaction(decision.transactionID);
        if (record.kind != TrustedTransactionKind::publication || record.requestID != requestID ||
            record.oldViewHash.has_value() ||
            ProjectionCandidates(*this).projectionCandidateDigest(record) != decision.candidateDigest) {
            throw TrustedViewStoreError::conflict("genesis candidate mismatch");
        }

        static_cast<void>(decisions.applyProjectionDecisionLocked(decision));
        decisions.repairDerivedPointer(kGenesisAuthoritySequence, std::nullopt, decision.authoritativeView);
        faultInjector_(TrustedViewStoreFailpoint::afterPublishedPointerDurable);
        return ViewHistory(*this).readAndVerifyView(decision.authoritativeView.viewHash);
    });
}

void TrustedProtectedViewStore::settleInterruptedGenesisPreparation(const std::string& requestID) const {
    TransactionLocatorIdentity locator;
    locator.checkoutID = checkoutID_;
    locator.requestID = requestID;
    const std::string transactionID = locator.digest();
    const fs::path directory = TransactionRecords(*this).transactionDirectory(transactionID);
    // Only a preparation that stopped before "PREPARED" leaves such a
    // directory; a reclaim under way is left to the road that started it.
    if (TrustedStoreDisk::itemExists(directory) && !TrustedStoreDisk::markerExists(kPreparedName, directory) &&
        !TrustedStoreDisk::markerExists(kReclaimingName, directory)) {
        PendingTransactions(*this).cleanupUnpreparedTransaction(transactionID);
    }
}

Bytes TrustedProtectedViewStore::GenesisStagingArea::readExpectedGenesisRelationshipData(
    const TrustedGenesisImportClaim& claim) const {
    return readExpectedGenesisRelationshipData(claim, {});
}

Bytes TrustedProtectedViewStore::GenesisStagingArea::readExpectedGenesisRelationshipData(
    const TrustedGenesisImportClaim& claim, const std::function<void()>& afterRead) const {
    if (!store_.genesisStagingRoot_) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::unsupportedStore);
    }
    // A stored claim's transaction ID is a path component already; it is
    // proven again here because it is opened below the staging root.
    TrustedStoreDisk::validatePathComponent(claim.transactionID, kTransactionField, kTransactionIDCharacters);

    const TrustedGenesisStagingDescriptorAuthority& authority =
        retainedTrustedGenesisStagingAuthorityLocked(*store_.genesisStagingRoot_);
    // The authority owns this descriptor and keeps it open for its life.
    const int root = authority.rootDescriptor();
    const std::uint32_t owner = authority.expectedOwner();
    const std::uint32_t group = authority.expectedGroup();

    const UniqueFd transaction(::openat(root, claim.transactionID.c_str(), kDirectoryOpenFlags));
    if (!transaction.valid()) {
        corruptGenesisProjection("missing genesis staging transaction");
    }
    validateGenesisStagingTransactionDescriptor(transaction.get(), owner, group);
    FileStat before;
    if (platform::files::statDescriptor(transaction.get(), before) != 0 || before.flags.value_or(0) != 0) {
        corruptGenesisProjection(kTransactionField);
    }
    requireNoGenesisStagingACL(transaction.get());
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(transaction.get());

    Bytes bytes;
    {
        const UniqueFd file(::openat(transaction.get(), kRelationshipName, kLeafOpenFlags));
        if (!file.valid()) {
            throw TrustedViewStoreError::conflict("genesis relationship is not durable");
        }
        bytes = TrustedStoreDisk::readImmutableDescriptorData(file.get(), kRelationshipBytes, owner, group, true);
    }
    if (afterRead) {
        afterRead();
    }

    // What was read counts only when the directory it was read from is still
    // exactly the one validated before the read.
    FileStat after;
    if (platform::files::statDescriptor(transaction.get(), after) != 0 ||
        !sameStableAuthorityDirectory(before, after)) {
        corruptGenesisProjection("changed genesis staging transaction");
    }
    validateGenesisStagingTransactionDescriptor(transaction.get(), owner, group);
    authority.revalidate();
    return bytes;
}

}  // namespace orvel::trusted_core
