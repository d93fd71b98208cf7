#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedGenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedGenesisStagingDescriptorAuthority.hpp"
#include "OrvelTrustedCore/TrustedLeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"
#include "OrvelTrustedCore/TrustedProductionParity.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/LockedStoreRoot.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedTransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCore/TrustedViewStoreFailpoint.hpp"
#include "OrvelTrustedCore/TrustedViewStoreLimits.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

namespace internal {
struct TrustedWriteAssemblyState;
struct TrustedWriteAssemblyPersistedChunk;
struct ChunkedContentMutationRequestIdentity;
struct TrustedWriteAssemblySummary;
struct GenerationIdentity;
}  // namespace internal

// The crash-safe, versioned file tree of one checkout in one directory, the
// store root: content objects, immutable canonical records, markers and a few
// mutable files. Every operation that reads or changes the tree runs under
// the advisory lock "store.lock" of the root, shared to read, exclusive to
// write; the object itself holds no descriptor and no lock between calls.
//
// The class is split over one source file per concern in this folder; each
// adds its operations to the public part below. A concern's locked helpers
// are members of a helper class of its own (ViewHistory, TransactionRecords,
// LeaseRecords...), declared in the private part and defined in a header of
// that name: it holds a reference to the store, reaches the store's state as
// a nested class may, and is made where it is needed, as in
// `ViewHistory(*this).readAndVerifyView(viewHash)`.
class TrustedProtectedViewStore final {
public:
    using FaultInjector = std::function<void(TrustedViewStoreFailpoint)>;
    // Milliseconds since 1970.
    using Clock = std::function<std::int64_t()>;
    // Syncs a descriptor; 0 or an error number.
    using StreamingSync = std::function<std::int32_t(std::int32_t)>;
    using StreamingBeforeLink = std::function<void()>;
    using ContentBufferObserver = TrustedChunkedContentAuthority::BufferObserver;
    using EffectiveUserID = std::function<std::uint32_t()>;

    static constexpr std::string_view productionBasePath = "/Library/Application Support/Quillbank/TrustedCore";
    static constexpr std::string_view productionV2ProjectionBasePath =
        "/Library/Application Support/Quillbank/Trusted/v2/projection";
    static constexpr std::string_view productionGenesisStagingPath =
        "/Library/Application Support/Quillbank/Trusted/v2/migration-staging";
    static constexpr std::string_view storeFormat = "trusted-view-store-v1";
    static constexpr std::int64_t canonicalVectorMilliseconds = 1700000000000;

    // The machine a production store opens on (ProductionMachine.hpp).
    struct ProductionMachine;

    // Everything the designated initializer takes (Configuration.hpp).
    struct Configuration;

    // The store of `checkoutID` below the TrustedCore base; needs euid 0.
    static TrustedProtectedViewStore production(const std::string& checkoutID, const TrustedViewStoreLimits& limits);
    static TrustedProtectedViewStore production(const std::string& checkoutID, const TrustedViewStoreLimits& limits,
                                                const ProductionMachine& machine);
    // The projection store of `checkoutID` below the v2 projection base; needs euid 0.
    static TrustedProtectedViewStore productionV2Projection(const std::string& checkoutID,
                                                            const TrustedViewStoreLimits& limits);
    static TrustedProtectedViewStore productionV2Projection(const std::string& checkoutID,
                                                            const TrustedViewStoreLimits& limits,
                                                            const ProductionMachine& machine);
    // A store in an existing directory that is its own real path, with the
    // canonical-vector limits and the constant clock.
    TrustedProtectedViewStore(const std::filesystem::path& canonicalVectorRoot, const std::string& checkoutID);
    // The designated initializer: validates, fills the fields and opens.
    explicit TrustedProtectedViewStore(Configuration configuration);

    TrustedProtectedViewStore(TrustedProtectedViewStore&&) noexcept = default;
    TrustedProtectedViewStore& operator=(TrustedProtectedViewStore&&) noexcept = default;
    TrustedProtectedViewStore(const TrustedProtectedViewStore&) = delete;
    TrustedProtectedViewStore& operator=(const TrustedProtectedViewStore&) = delete;
    ~TrustedProtectedViewStore();

    // --- Properties (no lock) ---------------------------------------------
    const std::filesystem::path& root() const { return root_; }
    const std::string& checkoutID() const { return checkoutID_; }
    const std::string& authoritativeRootLogicalID() const { return authoritativeRootLogicalID_; }
    TrustedViewStoreLimits limits() const { return limits_; }
    // The same instance for the store's whole life.
    const std::shared_ptr<TrustedChunkedContentAuthority>& governedContentAuthorityHandle() const {
        return contentAuthority_;
    }
    const std::optional<std::filesystem::path>& genesisStagingRoot() const { return genesisStagingRoot_; }
    bool requiresExplicitNodeMetadata() const { return requiresExplicitNodeMetadata_; }

    // The thirteen directories opening ensures, in the order it does.
    static const std::vector<std::string>& storeDirectories();
    // The names the root may hold: the required ones, then the optional.
    static const std::vector<std::string>& requiredRootEntries();
    static const std::vector<std::string>& optionalRootEntries();

    // --- Generations (Generations.cpp) -------------------------------------
    // Stores the input's file content, seals the generation of its tree and
    // returns its receipt; exclusive lock. The same input always yields the
    // same generation.
    TrustedGenerationReceipt prepareGeneration(const TrustedGenerationInput& input) const;
    // Reads a sealed generation back and proves it and all its content
    // untouched; shared lock.
    void verifyGeneration(const std::string& generationID) const;

    // --- Projection verification (ProjectionVerification.cpp) ---------------
    // Proves that a view, its generation and its route bind to each other and
    // that its overlay applies to the generation; shared lock. The receipt
    // counts no objects.
    TrustedProjectionVerificationReceipt verifyProjectionStructure(const TrustedProjectionViewCoordinate& view) const;
    // The same, and every file of the view is proved complete in the content
    // store; shared lock.
    TrustedProjectionVerificationReceipt verifyProjection(const TrustedProjectionViewCoordinate& view) const;
    // Proves the stored object of `digest` intact: private, single-link,
    // read-only, of that size and digest; shared lock. The size must be 0 to
    // `maximumObjectBytes` (limitExceeded "object bytes").
    void verifyProjectionObject(const std::string& digest, std::int64_t expectedSize) const;

    // --- Transactions and the published pointer (Transactions.cpp) ----------
    // The published view, verified with its route, overlay and generation, or
    // nothing when no view is published; shared lock. Never writes.
    std::optional<TrustedViewReceipt> currentView() const;

    // --- Publication and transaction recovery (Publication.cpp, TransactionRecovery.cpp)
    // Re-logs the published view's events on the target generation and
    // prepares the transaction of the resulting view; exclusive lock. The
    // pointer is not touched: publishCAS with the returned `oldViewHash`
    // publishes it, before any other writer runs recovery (which would abort
    // it). A repeated request returns its first preparation.
    TrustedPreparedPublication freezeRebaseAndPrepare(const std::string& requestID,
                                                      const std::optional<std::string>& expectedViewHash,
                                                      const std::optional<std::string>& expectedRouteHash,
                                                      const std::string& targetGenerationID) const;
    // Swaps the published pointer to the prepared transaction's view and marks
    // it committed; exclusive lock. A committed transaction returns its view
    // again while that view is the published one or one of its parents.
    TrustedViewReceipt publishCAS(const std::string& transactionID,
                                  const std::optional<std::string>& expectedViewHash) const;
    // Settles every transaction a crash left open, after the full sweep of
    // leftovers; exclusive lock.
    TrustedRecoveryResult recover() const;
    // The same for a caller that already holds the exclusive "store.lock" of
    // this store's root on a descriptor of its own: recover() without taking
    // the lock, which that caller's lock would block.
    TrustedRecoveryResult recoverUnderHeldStoreLock() const;

    // --- Direct mutation admission (MutationAdmission.cpp) --------------------
    // Applies one mutation to the published view and publishes the result
    // in one exclusive critical section; a repeated request returns the
    // first receipt with `replayed` set.
    TrustedMutationAdmissionReceipt admitMutation(const TrustedMutationRequest& request) const;

    // --- View leases (ViewLeases.cpp) ------------------------------------------
    // Pins the published view for a holder: the lease of (request ID,
    // ordinal) is published under "leases/active" and the ledger's high
    // water raised to its ordinal; exclusive lock. The same request returns
    // the stored lease again; ordinals must grow from request to request.
    TrustedViewLease acquireViewLease(const std::string& requestID, std::uint64_t requestOrdinal,
                                      const std::string& holderID, const std::string& expectedViewHash) const;
    // Turns the lease into a tombstone under "leases/released" and removes
    // its active file; exclusive lock. Repeating the release with the same
    // release request ID succeeds again.
    void releaseViewLease(const std::string& leaseID, const std::string& requestID) const;
    // How many active leases pin the view; every active lease is read and
    // verified; shared lock.
    std::int64_t activeLeaseCount(const std::string& viewHash) const;
    // The tree of the leased view, whatever was published since; shared lock.
    // The child of the directory `parentLogicalID` named `name`.
    TrustedNodeRecord lookup(const std::string& leaseID, const std::string& parentLogicalID,
                             const std::string& name) const;
    // The children of the directory, ordered by name (canonically equivalent
    // names compare equal), then by logical ID.
    std::vector<TrustedNodeRecord> enumerate(const std::string& leaseID, const std::string& parentLogicalID) const;
    // At most `length` bytes of the file from `offset`; none at or past its end.
    Bytes read(const std::string& leaseID, const std::string& logicalID, std::int64_t offset,
               std::int64_t length) const;

    // --- Genesis import (GenesisImport.cpp) ------------------------------------
    // A pristine store is filled once by an outside importer: claim, objects,
    // the imported generation, its published view, bind, the imported
    // authorization staged by the importer, acknowledge. From the claim to the
    // acknowledgement the import is pending and the store's other writers
    // refuse. Every call decides from the three record files in the root; an
    // identical repeated claim, bind or acknowledgement returns the stored
    // record.
    //
    // Opens the import on a pristine store; exclusive lock.
    TrustedGenesisImportClaim claimGenesisImport(const std::string& transactionID, const std::string& requestID,
                                                 const std::string& sourceAuthorizationDigest,
                                                 const std::string& sourceInventoryDigest,
                                                 std::int64_t sourceInventoryCount,
                                                 const std::string& sourceMetadataDigest,
                                                 std::int64_t sourceMetadataCount) const;
    // The stored claim, or none; shared lock. The three getters re-verify the
    // whole genesis state, the binding's target view included.
    std::optional<TrustedGenesisImportClaim> genesisImportClaim() const;
    // Seals the generation of the imported tree, whose file objects were
    // imported before; exclusive lock.
    TrustedGenerationReceipt prepareImportedGeneration(const TrustedImportedGenerationInput& input) const;
    // Ties the claim to the published target view and its inventories;
    // exclusive lock.
    TrustedGenesisImportBinding bindGenesisImport(const std::string& claimDigest,
                                                  const std::string& relationshipEnvelopeDigest,
                                                  const std::string& targetEnrollmentDigest,
                                                  const TrustedProjectionViewCoordinate& targetView,
                                                  const std::string& targetInventoryDigest,
                                                  std::int64_t targetInventoryCount,
                                                  const std::string& targetMetadataDigest,
                                                  std::int64_t targetMetadataCount) const;
    std::optional<TrustedGenesisImportBinding> genesisImportBinding() const;
    // The authorization derived from claim and binding, which the importer
    // stages before acknowledging; shared lock, only while bound.
    TrustedGenesisImportedAuthorization genesisImportedAuthorization() const;
    // Closes the import once the staging area holds the matching authorization
    // marked "IMPORTED"; exclusive lock.
    TrustedGenesisImportAcknowledgement acknowledgeGenesisImport() const;
    std::optional<TrustedGenesisImportAcknowledgement> genesisImportAcknowledgement() const;

    // --- Content objects and streamed import (ContentObjects.cpp) ----------
    // (offset, maximum count) -> the object's bytes from that offset: 1 to
    // the maximum count of them, or none at the object's end. May throw.
    using ReadChunk = std::function<Bytes(std::int64_t, std::int64_t)>;
    // Streams one object of the pending genesis import into the object area
    // under its digest, or verifies the one already there; exclusive lock.
    void importGenerationObject(const std::string& genesisClaimDigest, const std::string& expectedDigest,
                                std::int64_t expectedSize, const ReadChunk& readChunk) const;

    // --- Chunked content activation readiness (ActivationReadiness.cpp) -----
    // Proves every file of every stored generation and view chunked, bound to
    // its digest and size, one reference per manifest digest, and every
    // referenced content complete on disk; shared lock. Changes nothing.
    void validateChunkedContentActivationReadiness() const;
    // While the returned span lives, a content that a full verification of a
    // view or the activation readiness proves complete is taken as proved by
    // the later ones of the span, as long as its manifest and chunk files
    // keep their identities (TrustedVerifiedContentMemo.hpp): a start of the
    // daemon, whose authority recovery verifies the published view before
    // the readiness check, then reads and hashes each content once.
    TrustedVerifiedContentMemo::Span contentProofSpan() const;

    // --- Parity evidence and combined inventory summaries (ParityEvidence.cpp)
    // The production parity evidence of the published view: the canonical
    // artifact of its tree, every node named by its chain of names and kinds
    // from the root, and the binding of the artifact's digest to the view, its
    // generation, route, overlay and root identity; shared lock. Every file's
    // content is proved complete first. generationNotFound when no view is
    // published. Never writes.
    TrustedProductionParityEvidence canonicalParityEvidence() const;

    // --- Genesis staging area (GenesisStaging.cpp) ---------------------------
    // The staged imported authorization file's bytes as the record, accepted
    // only when they are exactly its canonical JSON; corruptStore "invalid
    // canonical descriptor record" or "noncanonical descriptor record".
    static TrustedGenesisImportedAuthorization decodeStagedGenesisImportedAuthorization(std::string_view bytes);

    // --- Projection candidates (ProjectionCandidates.cpp) --------------------
    // Prepares the candidate that carries the authoritative base's overlay
    // (none without a base) onto the target generation: overlay, route, view
    // and prepared publication transaction, named by its candidate digest;
    // exclusive lock. The base is verified but not compared with the
    // published pointer, which is not touched. The same request returns its
    // first candidate without writing.
    TrustedPreparedProjectionCandidate prepareProjectionCandidate(
        const std::string& requestID, const std::optional<TrustedProjectionViewCoordinate>& authoritativeBase,
        const std::string& targetGenerationID) const;
    // The prepared candidates still awaiting a decision, in ascending
    // transaction-ID order; shared lock. Any refusal ends the whole listing.
    std::vector<TrustedProjectionCandidateInventoryRecord> pendingProjectionCandidates() const;

    // --- Projection reads (ProjectionReads.cpp) --------------------------------
    // The reads of one projection view named by its coordinate. Each runs
    // under the shared lock, verifies the view's structure from its files and
    // answers from the node map that yields; between calls only the store's
    // memo of proved records is kept (VerifiedRecordMemo.hpp).
    //
    // The most entries one listing page holds.
    static constexpr std::int64_t maximumProjectionEnumerationPage = 1024;
    // The child `name` of the directory `parentLogicalID`.
    TrustedNodeRecord projectionLookup(const TrustedProjectionViewCoordinate& view,
                                       const std::string& parentLogicalID, const std::string& name) const;
    TrustedNodeRecord projectionAttributes(const TrustedProjectionViewCoordinate& view,
                                           const std::string& logicalID) const;
    // Up to `limit` (1...1024) children of the directory in UTF-8 byte order
    // of their names, then of their logical IDs, from after the entry the
    // cursor names; the next page's cursor unless this page reaches the end.
    TrustedProjectionEnumerationPage projectionEnumerate(
        const TrustedProjectionViewCoordinate& view, const std::string& parentLogicalID,
        const std::optional<TrustedProjectionEnumerationCursor>& cursor, std::int64_t limit) const;
    // Reads of one verified view for a walk over all of it: each answers as
    // `projectionAttributes` and `projectionEnumerate` of that view would, from
    // the node map its one verification yielded, instead of verifying the
    // view again for every call. Valid only inside `withVerifiedProjection`.
    class VerifiedProjectionReads;
    // Verifies `view` as `verifyProjection` does, then runs `body` on reads of
    // that view, all under one shared lock; returns the verification receipt.
    TrustedProjectionVerificationReceipt withVerifiedProjection(
        const TrustedProjectionViewCoordinate& view,
        const std::function<void(const VerifiedProjectionReads&)>& body) const;
    TrustedProjectionStatistics projectionStatistics(const TrustedProjectionViewCoordinate& view) const;
    // Size and free space of the file system holding the store root, asked
    // of the root's validated descriptor; no lock, no store file read.
    TrustedProjectionStorageCapacity projectionStorageCapacity() const;
    // At most `length` bytes of the file from `offset`; none at or past its
    // end. Only the read file's chunks are read and verified.
    Bytes projectionRead(const TrustedProjectionViewCoordinate& view, const std::string& logicalID,
                         std::int64_t offset, std::int64_t length) const;

    // --- Projection decisions (ProjectionDecisions.cpp) ------------------------
    // Admits a prepared candidate before the authority decides on it: the
    // transaction is the one of `candidateDigest`, prepared on `expectedView`
    // (none for a candidate without base), its new view is `newView`, and
    // every file content it adds or changes is complete; shared lock. A
    // committed candidate is admitted again; nothing is written.
    TrustedProjectionAdmissionReceipt verifyPreparedProjection(
        const std::string& transactionID, const std::string& candidateDigest,
        const std::optional<TrustedProjectionViewCoordinate>& expectedView,
        const TrustedProjectionViewCoordinate& newView) const;
    // Applies the authority's committed decision: "COMMITTED", the pending
    // entry removed, the published pointer derived from the decision; the
    // authoritative view is returned. Exclusive lock; the same decision again
    // finishes whatever a crash left undone.
    TrustedViewReceipt finalizeProjection(const TrustedProjectionAuthorityDecision& decision) const;
    // The same for an aborted decision: "ABORTED", pending entry, pointer.
    void abortProjection(const TrustedProjectionAuthorityDecision& decision) const;

    // --- Projection mutations (ProjectionMutations.cpp) --------------------------
    // Prepares one change of the projected tree on the authoritative base as
    // a candidate: the stored mutation as the next overlay event (folding a
    // full overlay into a generation first), the new route and view, and the
    // prepared mutation transaction; exclusive lock. Publishes nothing. The
    // same request on the same base returns its first result without writing.
    TrustedPreparedProjectionMutation prepareProjectionMutation(
        const TrustedMutationRequest& request, const TrustedProjectionViewCoordinate& authoritativeBase) const;

    // --- Projection reclamation (ProjectionReclamation.cpp) -----------------------
    // Removes a decided candidate's transaction directory under its
    // "RECLAIMING" marker once the coordinator is done with it; exclusive
    // lock. Until the marker exists the transaction must still be the one of
    // `candidateDigest`; a directory already gone is a finished reclaim, an
    // empty one the last step of it.
    void reclaimFinalizedProjection(const std::string& transactionID, const std::string& candidateDigest) const;
    // The views the authority's snapshot and the undecided candidates keep
    // reachable; exclusive lock. Nothing is removed yet, so every reclaimed
    // count of the receipt is 0.
    TrustedProjectionCompactionReceipt compactAndReclaimProjection(
        const TrustedProjectionReachabilitySnapshot& snapshot) const;

    // --- Projection recovery (ProjectionRecovery.cpp) ------------------------------
    // Brings the store back into agreement with the authority: applies the
    // given decisions in authority order, removes what interrupted
    // transactions left, reclaims terminal transactions no decision of this
    // call names, leaves undecided ones prepared and derives the published
    // pointer from the head; exclusive lock. Not atomic: a failure stops it
    // where it is and a later call continues from the disk.
    TrustedProjectionRecoveryResult recoverProjection(
        const TrustedProjectionAuthorityHead& authoritativeHead,
        const std::vector<TrustedProjectionAuthorityDecision>& decisions) const;

    // --- Genesis projection (GenesisProjection.cpp) -------------------------------
    // The import's first published view goes through the authority like any
    // other: a base-less candidate prepared while the import is open, then
    // the authority's first decision on it. Both need the open import and its
    // current claim, whose transaction and request they must name; exclusive
    // lock.
    //
    // The candidate of the claim's request on the target generation: no old
    // view, no events, its request hash over the request ID and the target
    // alone. The same request and target return the same candidate.
    TrustedPreparedProjectionCandidate prepareGenesisProjectionCandidate(const std::string& genesisClaimDigest,
                                                                         const std::string& transactionID,
                                                                         const std::string& requestID,
                                                                         const std::string& targetGenerationID) const;
    // Applies the authority's first decision: committed, sequence 1, its
    // decision ID the request ID, its receipt hash the digest of the staged
    // relationship file, no expected view. Writes "COMMITTED", removes the
    // pending entry and writes the pointer of sequence 1 without a previous
    // view; returns the authoritative view. Nothing is written before the
    // decision, the staged relationship and the prepared candidate all agree.
    // The same call again finishes what a crash left; the import stays open.
    TrustedViewReceipt finalizeGenesisProjection(const std::string& genesisClaimDigest,
                                                 const std::string& transactionID, const std::string& requestID,
                                                 const std::string& relationshipEnvelopeDigest,
                                                 const TrustedProjectionAuthorityDecision& authorityDecision) const;

    // --- Write-assembly retirement (WriteAssemblyReclamation.cpp) --------------
    // Each removes assemblies under their "RECLAIMING" marker; exclusive lock.
    // A pending genesis import refuses all three (conflict "genesis import is
    // pending").
    //
    // Retires the assembly of one write, whatever its state, owner or
    // expiry; one that does not exist is already retired.
    void retireProjectionWriteAssembly(const std::string& recoveryIdentityHash, const std::string& mutationID) const;
    // Retires every assembly of the mount, or only of the mount's lease when
    // one is given; ownerless assemblies are never an owner's.
    void retireProjectionWriteAssemblies(const std::string& ownerMountID,
                                         const std::optional<std::string>& ownerLeaseID) const;
    // Reaps expired assemblies, then refuses an area that holds an ownerless
    // assembly (corruptStore "ownerless write assembly") or more assemblies
    // or bytes than the limits allow (limitExceeded "write assembly
    // inventory").
    void validateProjectionWriteAssemblyReadiness() const;

    // --- Write-assembly staging (WriteAssemblyStaging.cpp) ---------------------
    // Adds one chunk of a large write to its assembly, creating the assembly
    // with its chunk 0; exclusive lock. A chunk sent again is answered from
    // the stored state without writing. Nothing is written for a chunk that
    // is refused before its chunk file is published.
    TrustedProjectionWriteAssemblyReceipt stageProjectionWriteChunk(
        const TrustedProjectionWriteAssemblyChunk& chunk) const;

    // --- Projection assembled writes (ProjectionAssembledWrites.cpp) -------------
    // Prepares the write a complete assembly staged on `authoritativeBase`
    // as one mutation of its file: the file's content with the staged bytes
    // laid over the written range, never shorter than before, zero bytes
    // between the old end and a range that starts beyond it; exclusive lock.
    // The assembly stays in place. The same request over the same assembly
    // returns its first result without writing.
    TrustedPreparedProjectionMutation prepareProjectionAssembledWrite(
        const std::string& requestID, const std::string& assemblyID,
        const TrustedProjectionViewCoordinate& authoritativeBase, const TrustedNodeMetadata& metadata) const;

    // --- Projection truncate (ProjectionTruncate.cpp) ----------------------------
    // Prepares one file's new length and metadata as a mutation: its content
    // cut to `targetLength` or extended with zero bytes; exclusive lock. The
    // same request returns its first result without writing.
    TrustedPreparedProjectionMutation prepareProjectionTruncate(const std::string& requestID,
                                                                const TrustedProjectionViewCoordinate& authoritativeBase,
                                                                const std::string& logicalID,
                                                                const std::string& expectedItemVersion,
                                                                std::int64_t targetLength,
                                                                const TrustedNodeMetadata& metadata) const;

private:
    // Test code reaches the locked helpers through this one door.
    friend struct TrustedProtectedViewStoreInternals;

    // --- Store lock and operation entry (StoreLock.cpp) --------------------
    std::filesystem::path storeLockURL() const;
    // Runs `body` under "store.lock", exclusive or shared; its result or error
    // passes through after the lock is released. The root descriptor the
    // lock's walk proved serves the body's reads (TrustedLockedStoreRoot).
    // A body that throws leaves the full sweep due for the next recovery.
    template <typename Body>
    auto withStoreLock(bool exclusive, Body&& body) const {
        return TrustedStoreDisk::withFileLockInDirectory(storeLockDirectory_, storeLockName_, exclusive,
                                                         durabilityBarrier_,
                                                         [this, &body](int rootDescriptor) -> decltype(auto) {
                                                             const TrustedLockedStoreRoot held(this, rootDescriptor);
                                                             try {
                                                                 return body();
                                                             } catch (...) {
                                                                 setFullSweepDue(true);
                                                                 throw;
                                                             }
                                                         },
                                                         verifiedStoreObjects_.get());
    }
    template <typename Body>
    auto withExclusiveStoreLock(Body&& body) const {
        return withStoreLock(true, std::forward<Body>(body));
    }
    template <typename Body>
    auto withSharedStoreLock(Body&& body) const {
        return withStoreLock(false, std::forward<Body>(body));
    }
    // The root's directory `name`, opened below the root descriptor of the
    // running locked call, or walked to from "/" outside one; proven either
    // way (below the root, by its remembered identity when it has one).
    platform::files::UniqueFd openStoreDirectory(const char* name) const;

    // --- Layout, construction and opening (StoreOpening.cpp) ---------------
    void openLocked();
    void ensureStoreDirectories() const;
    void initializeOrVerifyIdentity() const;
    void validateRootInventory() const;

    // --- Steps of opening whose bodies belong to other concerns ------------
    // Whether a genesis import is open; refuses contradicting import files
    // (GenesisImportState.cpp).
    bool validatedGenesisImportIsPendingLocked() const;

    // --- Generations and tree validation (GenerationRecords.hpp, Generations.cpp) ---
    using GenerationNodes = std::vector<TrustedStoredGenerationNode>;
    using VerifiedGeneration = std::pair<TrustedGenerationReceipt, TrustedGenerationManifest>;
    // The generations one locked call has read and verified
    // (VerifiedGenerations.hpp).
    class VerifiedGenerations;
    // Sealed generations written, read and proven, and the rules of a tree.
    class GenerationRecords;

    // --- Overlays, routes and views (ViewHistory.hpp, Overlays.cpp) -------------
    using NodeMap = TrustedNodeMapApplication::NodeMap;
    // A node map shared read-only between the steps of a call and the memo:
    // a step that changes a tree copies it first.
    using SharedNodeMap = std::shared_ptr<const NodeMap>;
    using OverlayEvents = std::vector<TrustedOverlayEvent>;
    // What one locked call has read and verified of the view history, and
    // one overlay of it (VerifiedHistory.hpp, VerifiedOverlay.hpp).
    struct VerifiedOverlay;
    struct VerifiedHistory;
    // The view history written, read and proven, and its node maps.
    class ViewHistory;

    // --- Projection verification (ProjectionVerification.hpp, ProjectionVerification.cpp)
    class ProjectionVerification;

    // --- Open-time recovery (OpenTimeRecovery.hpp, OpenTimeRecovery.cpp) ----
    // The sweeps of what a crash leaves behind, run by opening and by the
    // recoveries.
    class OpenTimeRecovery;

    // --- Write assemblies (WriteAssemblies.hpp; WriteAssemblyArea.cpp, -Inventory.cpp,
    // -Reclamation.cpp, -Staging.cpp) -------------------------------------------
    // Reading, judging, staging and reclaiming the assemblies of large writes.
    class WriteAssemblies;

    // --- Transactions and the published pointer (TransactionRecords.hpp, Transactions.cpp)
    class TransactionRecords;

    // --- Publication and transaction recovery (Publication.cpp, TransactionRecovery.cpp)
    // The recovery of transactions a crash or a failed call left open
    // (TransactionRecovery.hpp, TransactionRecovery.cpp).
    class TransactionRecovery;
    // The earlier preparation of a publication request, or nothing: an
    // aborted one is reclaimed so that the request is prepared afresh.
    std::optional<TrustedPreparedPublication> replayedPreparedPublication(const std::string& requestID,
                                                                          const std::string& requestHash) const;
    // Whether the full sweep is due: until this object's first recovery has
    // run one, and again after any of its locked calls failed.
    bool fullSweepDue() const { return fullSweepDue_ && fullSweepDue_->load(); }
    // Due again after a failure also makes the projection recovery's sweep
    // due; done is for the direct road's alone.
    void setFullSweepDue(bool due) const {
        if (fullSweepDue_) fullSweepDue_->store(due);
        if (due) setProjectionSweepDue(ProjectionSweep::everything);
    }
    // What the projection recovery must sweep before it reads the
    // transactions: everything until this object's first such recovery and
    // after a failed call; the unsealed generations alone right after
    // opening, which removed the temporaries; nothing once a recovery swept.
    enum class ProjectionSweep : int { nothing, generations, everything };
    ProjectionSweep projectionSweepDue() const {
        return projectionSweepDue_ ? static_cast<ProjectionSweep>(projectionSweepDue_->load())
                                   : ProjectionSweep::everything;
    }
    void setProjectionSweepDue(ProjectionSweep due) const {
        if (projectionSweepDue_) projectionSweepDue_->store(static_cast<int>(due));
    }

    // --- Pending transactions of the projection engine (PendingTransactions.hpp,
    // PendingTransactions.cpp) -------------------------------------------------
    class PendingTransactions;

    // The one piece of state this object keeps between its calls: a failure
    // inside the lock, or a crash the object cannot know about yet, may have
    // left leftovers, so the next recovery sweeps the whole store instead of
    // the pending index only. Shared so that the object stays movable.
    std::shared_ptr<std::atomic<bool>> fullSweepDue_ = std::make_shared<std::atomic<bool>>(true);
    // The same for the projection recovery, which sweeps on its own terms.
    std::shared_ptr<std::atomic<int>> projectionSweepDue_ =
        std::make_shared<std::atomic<int>>(static_cast<int>(ProjectionSweep::everything));

    // --- Direct mutation admission (MutationAdmission.cpp) --------------------
    // A validated request, kept with its identity, whose digest is the
    // request hash (MutationConversion.hpp).
    struct NormalizedMutation;
    // The steps that turn a request into its stored form
    // (MutationPreparation.hpp; MutationAdmission.cpp, MutationConversion.cpp).
    class MutationPreparation;

    // --- View leases (LeaseRecords.hpp; LeaseLedger.cpp, ViewLeases.cpp) ------
    // The lease ledger and the active and released lease records.
    class LeaseRecords;

    // --- Genesis import (GenesisImport.cpp, GenesisImportState.cpp) -------------
    // How much of a stored binding a read proves: its record, digest and claim
    // only, or also its target view with all of that view's content. Writers
    // ask only whether an import is pending and take the first; opening, bind,
    // acknowledge and the genesis getters take the second.
    enum class GenesisTargetCheck { recordsOnly, withTargetView };
    bool validatedGenesisImportIsPendingLocked(GenesisTargetCheck check) const;
    // The stored genesis records and their checks (GenesisImportRecords.hpp).
    class GenesisImportRecords;

    // --- Parity evidence and combined inventory summaries (InventorySummaries.hpp,
    // ParityEvidence.cpp) -----------------------------------------------------------
    using CombinedInventorySummaries =
        std::pair<TrustedSupportedNamespaceInventorySummary, TrustedSupportedNamespaceMetadataSummary>;
    class InventorySummaries;

    // --- Content objects and streamed import (ContentObjects.hpp, ContentObjects.cpp)
    class ContentObjects;

    // --- Chunked content activation readiness (ActivationReadiness.cpp) -----
    // The names of a store directory in ascending order, read as a stream
    // (TrustedStoreDisk::streamDirectoryEntries): any number of entries, each
    // name at most 255 bytes. Readiness and the projection artifact reclaims
    // walk the directories of history with it.
    std::vector<std::string> sortedDirectoryNames(const std::filesystem::path& directory) const;
    // The two walks of the check (ActivationReadiness.hpp).
    class ActivationReadiness;

    // --- Genesis staging area (GenesisStagingArea.hpp; GenesisStaging.cpp,
    // GenesisProjection.cpp) ---------------------------------------------------
    class GenesisStagingArea;

    // --- Projection candidates (ProjectionCandidates.hpp, ProjectionCandidates.cpp) ---
    class ProjectionCandidates;

    // --- Projection reads (NodeMapReads.hpp, ProjectionReads.cpp) -----------------
    // The reads answered from a verified node map.
    class NodeMapReads;

    // --- Projection decisions (ProjectionDecisions.hpp, ProjectionDecisions.cpp)
    // The steps that apply the authority's decisions.
    class ProjectionDecisions;

    // --- Projection mutations (ProjectionMutations.hpp, ProjectionMutations.cpp) ------
    class ProjectionMutations;

    // --- Projection reclamation (ProjectionReclamation.hpp, ProjectionReclamation.cpp)
    class ProjectionReclamation;

    // --- Projection recovery (ProjectionRecovery.hpp, ProjectionRecovery.cpp) -------
    class ProjectionRecovery;

    // --- Genesis projection (GenesisProjection.cpp) -------------------------------
    // Removes the request's transaction when a crashed preparation left it
    // without "PREPARED" (cleanupUnpreparedTransaction); anything else stays.
    void settleInterruptedGenesisPreparation(const std::string& requestID) const;

    // --- Projection assembled writes (AssembledWrites.hpp, ProjectionAssembledWrites.cpp)
    class AssembledWrites;

    // --- Verified record memo (VerifiedRecordMemo.cpp) ------------------------
    class VerifiedRecordMemo;
    // Made by the constructor; shared by every call and thread of the object.
    std::shared_ptr<VerifiedRecordMemo> verifiedRecordMemo_;
    // The root, the folders and the lock file that the disk checks proved,
    // by identity (TrustedVerifiedStoreObjects.hpp); made by the constructor
    // and shared like the record memo.
    std::shared_ptr<TrustedVerifiedStoreObjects> verifiedStoreObjects_;
    // The overlay folders opening listed, until the first proof of each
    // overlay takes its listing (ListedOverlayDirectories.hpp); made by the
    // constructor and shared like the record memo.
    class ListedOverlayDirectories;
    std::shared_ptr<ListedOverlayDirectories> listedOverlayDirectories_;
    // The chunk and manifest files whose ACL and attributes opening checked,
    // until the first read of each takes those checks
    // (TrustedPreflightedContentFiles.hpp); made by the constructor and
    // shared like the record memo.
    std::shared_ptr<TrustedPreflightedContentFiles> preflightedContentFiles_;

    // --- Identity and configuration -----------------------------------------
    std::filesystem::path root_;
    // Where storeLockURL() lies, as every call's lock entry opens it: its
    // folder and its name, taken apart once.
    std::filesystem::path storeLockDirectory_;
    std::string storeLockName_;
    std::string checkoutID_;
    std::string authoritativeRootLogicalID_;
    TrustedViewStoreLimits limits_;

    // --- Injected machine ----------------------------------------------------
    FaultInjector faultInjector_;
    Clock now_;
    bool requiresExplicitNodeMetadata_ = true;
    StreamingSync streamingFullSync_;
    StreamingSync streamingFallbackSync_;
    StreamingBeforeLink streamingBeforeLink_;
    TrustedDurabilityBarrier durabilityBarrier_;
    std::filesystem::path systemRoot_;

    // --- Content ---------------------------------------------------------------
    std::shared_ptr<TrustedChunkedContentAuthority> contentAuthority_;
    // The contents proved within an open span (contentProofSpan); made by the
    // constructor, shared by every call and thread of the object.
    std::shared_ptr<TrustedVerifiedContentMemo> contentProofs_;

    // --- Genesis staging ---------------------------------------------------------
    std::optional<std::filesystem::path> genesisStagingRoot_;
    // The one field that changes after construction: set once, on the first
    // read of the staging area, under the exclusive store lock.
    mutable std::unique_ptr<TrustedGenesisStagingDescriptorAuthority> retainedGenesisStagingAuthority_;

    // --- Write-assembly inventory ---------------------------------------------
    // Summaries of checked "state.json" files, each with the identity of the
    // file it was read from; made on first use and touched only under the
    // exclusive store lock.
    struct WriteAssemblySummaryMemo;
    mutable std::shared_ptr<WriteAssemblySummaryMemo> writeAssemblySummaryMemo_;
};

}  // namespace orvel::trusted_core

// The nested types declared above, each defined in a header of its own.
#include "OrvelTrustedCore/TrustedProtectedViewStore/Configuration.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProductionMachine.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedGenerations.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedHistory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedOverlay.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedProjectionReads.hpp"
