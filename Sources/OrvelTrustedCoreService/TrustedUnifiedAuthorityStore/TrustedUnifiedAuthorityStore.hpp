#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityConfiguration.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityLifecycle.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalEvent.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalHeadMemo.hpp"  // and its records
#include "OrvelTrustedCoreService/TrustedUnifiedLegacyBoundary.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedAuthorityReceiptConsumption.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedCommitPreflightReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecisionReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedMigrationReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedNodeBinding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedOpenPinChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProjectionAuthorityEvidence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProjectionCommitReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProjectionSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProvisionalMountChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoverableMount.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRefreshPlan.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayCursor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayKey.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayResult.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayRetention.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedTerminationPlan.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedValidatedOpenPin.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecoveredStateValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionRecords.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core_service {

// The root-owned, crash-safe record of every authority decision of one
// enrolled checkout: a hash-chained journal of canonical-JSON records under
// "journal", the "HEAD" file naming the newest published record, and the
// advisory lock file "authority.lock", all in one v2 root. The store owns its
// three descriptors (root, journal directory, lock file) from its open until
// it is closed or discarded.
//
// Every operation runs as an admitted scope: admission under the lifecycle
// lock, then the body under the process lock and an exclusive advisory lock
// on "authority.lock"; the two store locks are never held together.
//
// The class is split over one source file per concern in this folder; each
// adds its operations to the public part and its helpers to the private part
// below, in the section naming its file.
class TrustedUnifiedAuthorityStore final {
public:
    // Crash-injection hook, called at every named point; may throw.
    using FaultInjector = std::function<void(TrustedUnifiedAuthorityFailpoint)>;
    // Milliseconds since 1970.
    using Clock = std::function<std::int64_t()>;
    // A fresh random UUID in its standard text form, lower-cased.
    using UUIDSource = std::function<std::string()>;
    using ProtectedNodeVerifier = std::function<void(const TrustedUnifiedPublishedView&, const TrustedUnifiedNodeBinding&)>;
    using ProtectedViewVerifier =
        std::function<void(const TrustedUnifiedPublishedView&, const TrustedUnifiedProjectionSuccessor&)>;
    using InodeHighWaterVerifier = std::function<void(const TrustedUnifiedPublishedView&, std::uint64_t)>;
    using FailureSink = std::function<void(const TrustedUnifiedAuthorityFailureProduct&)>;
    using TerminalCleanup = std::function<void(const TrustedUnifiedAuthorityLifecycleTerminal&)>;

    // The three descriptors the daemon's governed resource lifecycle may close.
    enum class TrustedGovernedStoreDescriptor { authorityLock, journal, root };

    // A snapshot of the store's governed handles; a closed descriptor is -1.
    struct TrustedGovernedStoreResources {
        std::int32_t rootDescriptor = -1;
        std::int32_t journalDescriptor = -1;
        std::int32_t authorityLockDescriptor = -1;
        std::uintptr_t processLockHandle = 0;
        std::uintptr_t recoveredSnapshotHandle = 0;
        std::uintptr_t journalMediaHandle = 0;
        friend bool operator==(const TrustedGovernedStoreResources&, const TrustedGovernedStoreResources&) = default;
    };

    // Where the legacy inventory walk calls its optional inspection hook.
    enum class LegacyInventoryInspectionPoint { afterDirectoryListed, afterFileRead };
    using LegacyInventoryInspectionHook = std::function<void(const std::string& path, LegacyInventoryInspectionPoint)>;

    // Which inventory a bounded listing reads; it chooses the errors reported.
    // An authority inventory names itself by a detail text ("journal
    // inventory"); the legacy inventory reports the legacy errors.
    struct ListingContext {
        std::optional<std::string> authorityInventory;  // absent: the legacy inventory
        static ListingContext authority(std::string text) { return {std::move(text)}; }
        static ListingContext legacy() { return {std::nullopt}; }
    };

    TrustedUnifiedAuthorityStore(const TrustedUnifiedAuthorityStore&) = delete;
    TrustedUnifiedAuthorityStore& operator=(const TrustedUnifiedAuthorityStore&) = delete;
    // A store that was never closed publishes its terminal (not explicit) here.
    ~TrustedUnifiedAuthorityStore();

    // --- Configuration and host floor (StoreConfiguration.cpp)

    // True for "major.minor" or "major.minor.patch" of canonical decimal
    // pieces denoting 15.4 or later; false for everything else. Never throws.
    static bool versionAtLeast154(std::string_view version) noexcept;

    // --- Secure root and descriptor-relative files (SecureRoot.cpp)

    // Descriptors returned are the caller's. Exact policies are those of the
    // production hierarchy, walked from `systemRoot` only.
    static int openSecureDirectoryChain(const std::string& basePath, const std::vector<std::string>& components,
                                        std::uint32_t owner, std::optional<std::size_t> createStartingAt,
                                        const std::optional<std::vector<trusted_core::TrustedProductionDirectoryPolicy>>&
                                            exactPolicies,
                                        const std::string& systemRoot = "/");
    static void validateDirectory(const std::filesystem::path& directory, std::uint32_t owner);
    // Both directories with equal device, inode, generation (where both know
    // it) and birth time.
    static bool sameDirectoryIdentity(const platform::files::FileStat& a,
                                      const platform::files::FileStat& b) noexcept;
    static void rejectExtendedACL(int descriptor, const std::string& field, bool insecureLayout);
    // The same for a descriptor just found to be a regular file, which carries
    // no default ACL: only its access ACL is asked for.
    static void rejectExtendedACLOfRegularFile(int descriptor, const std::string& field, bool insecureLayout);
    // Names in directory order; callers sort them.
    static std::vector<std::string> boundedDescriptorRelativeNames(int directoryFD, std::int64_t maximumCount,
                                                                   std::int64_t maximumUTF8Bytes,
                                                                   const ListingContext& context);
    static std::vector<std::uint8_t> readFile(int directoryFD, const std::string& name, std::int64_t maximumBytes,
                                              std::uint32_t owner);
    static void writeNewFile(int directoryFD, const std::string& name, const std::vector<std::uint8_t>& bytes,
                             std::uint32_t owner);

    // --- Admission, authority lock and scoped holds (StoreAdmission.cpp)

    // --- Lifecycle governance, cleanup and close (StoreLifecycle.cpp)

    // How many cleanup records and failure products the object retains: the
    // newest ones; older ones are dropped and counted. The terminal's
    // completion still covers every release attempt of the object's life.
    static constexpr std::size_t retainedCleanupRecordLimit = 4096;
    static constexpr std::size_t retainedFailureProductLimit = 1024;

    // Stops admission and publishes the terminal once no admitted scope
    // remains, waiting for it up to `waitingUpToMilliseconds` (negative: not
    // at all). Called from inside admitted work it cannot wait for itself and
    // answers `requestedFromAdmittedWork`. Idempotent once published.
    TrustedUnifiedAuthorityCloseOutcome closeAuthority(std::int64_t waitingUpToMilliseconds);
    std::optional<TrustedUnifiedAuthorityLifecycleTerminal> lifecycleTerminal();
    bool isAdmittingOperations();
    // Copies of the retained ledger, oldest first.
    std::vector<TrustedUnifiedAuthorityCleanupRecord> retainedLifecycleCleanupRecords();
    std::vector<TrustedUnifiedAuthorityFailureProduct> retainedLifecycleFailureProducts();
    // How many of each the bound has dropped so far.
    std::uint64_t droppedLifecycleCleanupRecords();
    std::uint64_t droppedLifecycleFailureProducts();

    TrustedGovernedStoreResources governedStoreResources();
    // Closes one owned descriptor; closing a closed one does nothing. A failed
    // close is `cleanupFailed`; the descriptor counts as closed regardless.
    void governedCloseDescriptor(TrustedGovernedStoreDescriptor descriptor);
    bool governedDescriptorsClosed();

    // --- Journal files, batch commit and HEAD (StoreJournal.cpp)

    // Sequence and receipt hash of a record file name; nothing for any other name.
    static std::optional<std::pair<std::int64_t, std::string>> parseRecordName(std::string_view name);
    // The file name of the record with `sequence` and `receiptHash`:
    // "%020lld-<hash>.json", so that names sort in sequence order.
    static std::string recordName(std::int64_t sequence, const std::string& receiptHash);

    // --- Journal crash recovery (StoreRecovery.cpp)

    // The check every journal record passes at recovery: `name` must be a
    // record name, `bytes` the strict canonical envelope it names (versions
    // 2, its sequence and receipt hash those of the name, that hash the one
    // of its body). Throws corruptStore ("journal inventory" for the name,
    // the strict reader's refusal for bytes that are no canonical envelope,
    // "journal record" for any other mismatch); reads nothing from the disk.
    static TrustedUnifiedJournalEnvelope verifiedJournalRecord(std::string_view name, std::string_view bytes);

    // --- Decision validation (DecisionValidation.cpp)

    // Lowercase hex SHA-256 of "quillbank-trusted-unified-v2", NUL, then each field and a NUL.
    static std::string hashFields(const std::vector<std::string>& fields);
    static TrustedUnifiedReplayKey lifecycleReplayKey(const std::string& operation, const std::string& requestID,
                                                      const TrustedUnifiedEnrollment& enrollment);
    static void validateDecision(const TrustedUnifiedDecision& decision);
    static void validateReplayKey(const TrustedUnifiedReplayKey& key, const std::string& field);
    static void validateReplayRetention(const std::string& operation, TrustedUnifiedReplayRetention retention,
                                        const TrustedUnifiedReplayResult& result);
    static void validateLifecycleReplayBinding(const TrustedUnifiedReplayKey& key,
                                               const TrustedUnifiedReplayResult& result,
                                               const std::vector<TrustedUnifiedLifecycleSuccessor>& lifecycles,
                                               const std::string& expectedViewHash);
    static void validateEnrollmentIfPresent(const std::optional<TrustedUnifiedEnrollment>& enrollment);

    // --- Legacy boundary (LegacyBoundary.cpp)

    // The bounds of one legacy tree's inventory: entries, and name bytes (255 per entry).
    static constexpr std::int64_t maximumLegacyInventoryEntries = 500000;
    static constexpr std::int64_t maximumLegacyInventoryNameBytes = 127500000;

    // True when the directory holds one of the first-generation authority markers.
    static bool hasAuthorityState(const std::filesystem::path& root);
    static std::string canonicalLegacyInventoryDigest(const std::filesystem::path& root, std::uint32_t owner,
                                                      std::int64_t maximumEntries,
                                                      std::int64_t maximumRetainedNameBytes,
                                                      const LegacyInventoryInspectionHook& inspectionHook);

    // --- Idempotent replay and acknowledgements (StoreReplay.cpp)

    // The stored reply of the request `key` with request digest `digest`, or
    // nothing when the request is new (and still fresh enough to answer).
    std::optional<TrustedUnifiedReplayResult> replay(const TrustedUnifiedReplayKey& key, const std::string& digest,
                                                     const std::optional<std::string>& cursorRequestID);
    // Retires a reply retained until acknowledged: one decision record, or
    // nothing for a repeated acknowledgement.
    void acknowledgeReplay(const TrustedUnifiedReplayKey& key, const std::string& digest,
                           const std::string& decisionID);
    std::optional<TrustedUnifiedAuthorityReceiptConsumption> consumedAuthorityReceipt(const std::string& receiptID,
                                                                                      const std::string& repositoryID,
                                                                                      const std::string& receiptDigest);
    // The highest authority epoch recorded for the repository; 0 when none is.
    std::int64_t authorityEpochHighWater(const std::string& repositoryID);

    // --- Deciding and committing decisions (StoreDecisions.cpp)

    // Commits one decision, or answers it from the journal when it (or the
    // request it answers) was applied before.
    TrustedUnifiedDecisionReceipt decide(const TrustedUnifiedDecision& decision);
    // The receipt of exactly this decision when it was applied; writes nothing.
    std::optional<TrustedUnifiedDecisionReceipt> replayedDecisionReceipt(const TrustedUnifiedDecision& decision);
    // Records the reply of a "sync." request answered outside the store.
    TrustedUnifiedDecisionReceipt bindExternalReplay(const std::string& decisionID, const TrustedUnifiedReplayKey& key,
                                                     const std::string& requestDigest,
                                                     const TrustedUnifiedReplayResult& result);

    // --- Construction and enrolment bootstrap (StoreConstruction.cpp)

    // What a store is constructed with besides its configuration. Every
    // callable may be empty: the clock then reads the system clock (whole
    // milliseconds since 1970, rounded down), the fault injector does
    // nothing, the view verifier refuses every successor as unprovisioned,
    // the nonce source is a `TrustedSystemNonceSource` and the UUID source
    // draws random UUIDs.
    struct ConstructionArguments {
        std::optional<TrustedUnifiedEnrollment> bootstrapEnrollment;
        std::optional<TrustedUnifiedMigrationReceipt> migrationReceipt;
        TrustedUnifiedMigrationKeyring migrationKeyring;
        std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource;
        Clock now;
        ProtectedNodeVerifier protectedNodeVerifier;
        ProtectedViewVerifier protectedViewVerifier;
        InodeHighWaterVerifier allocatedInodeHighWaterVerifier;
        FailureSink failureSink;
        TerminalCleanup terminalCleanup;
        FaultInjector faultInjector;
        UUIDSource randomUUID;
    };

    // Checks the configuration, opens and vets the root, "journal" and
    // "authority.lock", recovers the journal and, on an empty store given a
    // bootstrap enrolment, proves the legacy stores absent or migrated and
    // commits the enrolment as record 1. Returns a recovered store that
    // admits operations, or fails. A configuration refusal opens nothing; any
    // later failure closes what was opened and reports a failure product of
    // the initialisation stage before the error reaches the caller.
    static std::shared_ptr<TrustedUnifiedAuthorityStore> construct(TrustedUnifiedAuthorityConfiguration configuration,
                                                                   ConstructionArguments arguments = {});

    // --- Projection receipts and write-assembly retirement (StoreProjectionReceipts.cpp)

    // The pending projection commit receipts, by sequence, then transaction identifier.
    std::vector<TrustedUnifiedProjectionCommitReceipt> pendingProjectionCommitReceipts();
    // Each pending receipt paired with the receipt hash of the journal record
    // that carries its decision; a record that does not carry exactly that
    // decision and projection is corruptStore("projection receipt WAL binding").
    std::vector<TrustedUnifiedProjectionAuthorityEvidence> pendingProjectionAuthorityEvidence();
    // Records that the view store finalised the transaction: one decision
    // "projection-finalized-<transactionID>-<sequence>", the receipt's journal
    // sequence appended so that a transaction identifier used again after an
    // abort never meets the earlier finalisation. conflict unless the receipt
    // is pending and both it and the published view are at `expectedViewHash`.
    void acknowledgeProjectionFinalized(const std::string& transactionID, const std::string& expectedViewHash);
    // The pending owners, by mount identifier, then lease identifier ("" when absent).
    std::vector<trusted_core::TrustedProjectionWriteAssemblyOwner> pendingWriteAssemblyOwnerRetirements();
    // Records that the view store retired the owner's staged writes; conflict
    // unless the owner is pending and a view is published.
    void acknowledgeWriteAssemblyOwnerRetired(const trusted_core::TrustedProjectionWriteAssemblyOwner& owner);

    // The decision identifiers of the two acknowledgements.
    static std::string projectionFinalizedDecisionID(const TrustedUnifiedProjectionCommitReceipt& receipt);
    static std::string writeAssemblyOwnerRetiredDecisionID(const trusted_core::TrustedProjectionWriteAssemblyOwner& owner);

    // --- Views, open pins, preflight and inode candidates (StoreViews.cpp)

    // A closed range of inode numbers, `first` to `last` inclusive.
    struct InodeCandidateRange {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::uint64_t count() const noexcept { return last - first + 1; }
        friend bool operator==(const InodeCandidateRange&, const InodeCandidateRange&) = default;
    };

    // unprovisioned without an enrolment.
    TrustedUnifiedEnrollment enrollment();
    // The receipt the native backend checks before it serves; conflict while
    // a projection receipt or a write-assembly retirement is pending.
    TrustedUnifiedCommitPreflightReceipt preflight();
    // The same receipt without the pending-work test, for projection recovery.
    TrustedUnifiedCommitPreflightReceipt projectionRecoveryPreflight();
    // unprovisioned without a published view.
    TrustedUnifiedPublishedView publishedView();
    std::optional<TrustedUnifiedPublishedView> protectedView(const std::string& viewHash);
    // The protected view an open pin holds; nothing when no pin has `openID`.
    // Answers on a poisoned store too.
    std::optional<TrustedUnifiedPublishedView> pinnedView(const std::string& openID);
    // The protected view a data-plane session is bound to, after the
    // enrolment, mount, binding and live-lease checks (conflict; readOnly for
    // a write through a read-only mount).
    TrustedUnifiedPublishedView resolveBoundView(const trusted_ipc::TrustedXPCDataPlaneScope& scope,
                                                 const std::string& peerSessionBindingHash,
                                                 const std::string& recoveryIdentityHash,
                                                 std::int64_t nowMilliseconds, bool requiresWrite);
    // An open pin of the scope's mount and lease, checked against the session
    // and the given handle and inode; the lease's expiry and release are not
    // tested, so an open file outlives its lease.
    TrustedUnifiedValidatedOpenPin validatedOpenPin(const std::string& openID,
                                                    const trusted_ipc::TrustedXPCDataPlaneScope& scope,
                                                    const std::string& peerSessionBindingHash,
                                                    const std::string& recoveryIdentityHash,
                                                    const std::optional<std::string>& handleID,
                                                    std::optional<std::uint64_t> inode, bool requiresWrite,
                                                    std::int64_t nowMilliseconds);
    // Every view compaction of the view store must keep, by view hash, at the
    // journal head.
    trusted_core::TrustedProjectionReachabilitySnapshot projectionReachabilitySnapshot();
    // The next inode a mutation may allocate; nothing is reserved.
    // capacityUnavailable when the inode space is exhausted.
    std::uint64_t nextInodeCandidate();
    // The next `count` inodes (1 to 1024); nothing is reserved.
    InodeCandidateRange nextInodeCandidates(std::int64_t count);
    // Whether a projection view verifier was supplied; takes no lock.
    bool hasConfiguredProjectionAdmissionVerifier() const noexcept;

    // --- Mounts, provisional mounts, rebinds and detaches (StoreMounts.cpp)

    // Creates the mount of a mount adapter's request, or answers a retried
    // request with the mount it made (recovering it onto a new connection
    // once the old one is detached). A table full of mounts first gives up
    // the detached mounts nothing holds any more.
    trusted_ipc::TrustedXPCMountAccess mount(const trusted_ipc::TrustedXPCMountRequest& request,
                                             const std::optional<std::string>& recoveryIdentityHash);
    // Moves a detached mount onto the requesting connection.
    trusted_ipc::TrustedXPCMountRebindReceipt rebind(const trusted_ipc::TrustedXPCMountRebindRequest& request);
    // Detaches every mount of a connection that has gone, unpinning their
    // open files. Never fails: a failure other than a closing store poisons it.
    void detach(const std::string& peerSessionBindingHash) noexcept;
    // At start-up: releases the leases and detaches the mounts every earlier
    // connection still holds. Answers how many mounts were detached.
    std::int64_t detachPriorServiceBindings(const std::string& serviceIncarnationID);
    // The prepared provisional mount of these bindings, while it is unexpired.
    TrustedUnifiedProvisionalMountChange provisionalMount(const std::string& provisionalID,
                                                          const std::string& recoveryIdentityHash,
                                                          const std::string& peerSessionBindingHash,
                                                          std::int64_t nowMilliseconds);
    // An abort change for every provisional mount expired at the time, by identifier.
    std::vector<TrustedUnifiedProvisionalMountChange> expiredProvisionalMountChanges(std::int64_t nowMilliseconds);
    // The one mount of this recovery identity and mode a connection may take
    // over, with its live lease of the published view; nothing when none.
    std::optional<TrustedUnifiedRecoverableMount> recoverableMount(const std::string& recoveryIdentityHash,
                                                                   const std::string& peerSessionBindingHash,
                                                                   bool readOnly, std::int64_t nowMilliseconds);

    // --- Leases and session plans (StoreLeases.cpp)

    // What an acquire grants.
    struct AcquiredLease {
        std::string leaseID;
        std::string viewHash;
        friend bool operator==(const AcquiredLease&, const AcquiredLease&) = default;
    };

    AcquiredLease acquire(const trusted_ipc::TrustedXPCAcquireRequest& request, std::int64_t nowMilliseconds);
    void renew(const trusted_ipc::TrustedXPCRenewRequest& request, std::int64_t nowMilliseconds);
    void release(const trusted_ipc::TrustedXPCReleaseRequest& request);
    // The renew a data-plane session commits to keep its lease; changes nothing.
    TrustedUnifiedRefreshPlan refreshPlan(const trusted_ipc::TrustedXPCDataPlaneScope& scope,
                                          const std::string& peerSessionBindingHash,
                                          const std::string& recoveryIdentityHash, const std::string& nextLeaseID,
                                          std::int64_t nextLeaseExpiresAtMilliseconds, std::int64_t nowMilliseconds);
    // The close (or revoke) of a session's mount with the unpins of all its
    // open files; changes nothing.
    TrustedUnifiedTerminationPlan terminationPlan(const trusted_ipc::TrustedXPCDataPlaneScope& scope,
                                                  const std::string& peerSessionBindingHash,
                                                  const std::string& recoveryIdentityHash, bool revoke,
                                                  std::int64_t nowMilliseconds);

    // One backend call's reads of this store object on the calling thread,
    // while it lives; defined after the class (JournalFollowedForCall.hpp).
    class JournalFollowedForCall;

private:
    friend struct TrustedUnifiedAuthorityStoreTestAccess;

    // What a store object is built from, besides its configuration.
    struct Dependencies {
        FaultInjector faultInjector;
        std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource;
        Clock now;
        ProtectedNodeVerifier protectedNodeVerifier;
        ProtectedViewVerifier protectedViewVerifier;  // empty: every view successor is refused as unprovisioned
        InodeHighWaterVerifier allocatedInodeHighWaterVerifier;  // may be empty
        FailureSink failureSink;                                 // may be empty
        TerminalCleanup terminalCleanup;                         // may be empty
        UUIDSource randomUUID;                                   // empty: the system's random UUIDs
    };

    // Sets every field to its initial value; opens nothing (StoreFields.cpp).
    TrustedUnifiedAuthorityStore(TrustedUnifiedAuthorityConfiguration configuration, Dependencies dependencies);

    // --- Configuration and host floor (StoreConfiguration.cpp)

    // The checks a store runs on its configuration before it touches the
    // disk, in order: the checkpoint interval and replay retention bounds
    // (limitExceeded "configuration"), the bootstrap enrolment's fields, the
    // mount adapter's code identity (the wire refusal, unchanged) and the
    // host operating-system floor (insecureLayout "host operating system floor").
    static void validateConfiguration(const TrustedUnifiedAuthorityConfiguration& configuration,
                                      const std::optional<TrustedUnifiedEnrollment>& bootstrapEnrollment);

    // --- Secure root and descriptor-relative files (SecureRoot.cpp)

    // --- Admission, authority lock and scoped holds (StoreAdmission.cpp)

    // One attempt collected during a scope, before it is numbered.
    struct PendingCleanupAttempt {
        TrustedUnifiedAuthorityCleanupRecord::Attempt attempt = TrustedUnifiedAuthorityCleanupRecord::Attempt::scopedUnlock;
        TrustedUnifiedAuthorityResource resource = TrustedUnifiedAuthorityResource::authorityLockHold;
        std::int32_t attemptedDescriptor = -1;
        std::int32_t ownedDescriptor = -1;
        bool succeeded = false;
        std::int32_t failureErrno = 0;
        friend bool operator==(const PendingCleanupAttempt&, const PendingCleanupAttempt&) = default;
    };

    // Admits one operation or refuses it with TrustedUnifiedAuthorityStoreClosed;
    // the caller holds lifecycleLock_.
    TrustedUnifiedAuthorityScopeIdentity admitOperation(const std::string& operation);
    // The same, taking and releasing lifecycleLock_ itself.
    TrustedUnifiedAuthorityScopeIdentity admitOperationUnlocked(const std::string& operation);

    // The calling thread's admission depth for this object: 0 when unset;
    // setting a value below 1 removes the entry. Kept in the thread's own
    // list of depths under the object's admission serial, which no other
    // store object of the process ever has, so depths of different store
    // objects never mix.
    static std::uint64_t nextAdmissionDepthSerial();
    std::int64_t admittedDepth() const;
    void setAdmittedDepth(std::int64_t depth) const;
    void raiseAdmittedDepth() const;
    void lowerAdmittedDepth() const;
    // Takes a concluded scope's number out of admittedScopeIDs_ (the caller
    // holds lifecycleLock_).
    void eraseAdmittedScopeLocked(std::uint64_t scopeID) noexcept;

    // The whole frame around one operation body: admission, the hold, the
    // conclusion. Fails with admission's refusal or with the body's error.
    template <typename Body>
    std::invoke_result_t<Body&> withAuthorityLock(const std::string& operation, bool producesFailureProduct,
                                                  Body&& body) {
        const TrustedUnifiedAuthorityScopeIdentity scope = admitOperationUnlocked(operation);
        raiseAdmittedDepth();
        std::vector<PendingCleanupAttempt> attempts;
        std::exception_ptr failure;
        if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
            try {
                scopedAuthorityHold(scope, attempts, body);
            } catch (...) {
                failure = std::current_exception();
            }
            concludeScope(scope, std::move(attempts), producesFailureProduct ? failure : nullptr);
            if (failure) std::rethrow_exception(failure);
        } else {
            std::optional<std::invoke_result_t<Body&>> result;
            try {
                result.emplace(scopedAuthorityHold(scope, attempts, body));
            } catch (...) {
                failure = std::current_exception();
            }
            concludeScope(scope, std::move(attempts), producesFailureProduct ? failure : nullptr);
            if (failure) std::rethrow_exception(failure);
            return std::move(*result);
        }
    }

    // Runs `body` with processLock_ held and the exclusive advisory lock on
    // the lock file taken, then releases the advisory lock and records the
    // unlock in `attempts`. A refused lock is corruptStore("authority lock")
    // with nothing recorded; a failed unlock never changes the outcome.
    template <typename Body>
    std::invoke_result_t<Body&> scopedAuthorityHold(const TrustedUnifiedAuthorityScopeIdentity& scope,
                                                    std::vector<PendingCleanupAttempt>& attempts, Body& body) {
        (void)scope;
        std::lock_guard guard(processLock_);
        acquireAuthorityLockLocked();
        std::exception_ptr failure;
        if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
            try {
                body();
            } catch (...) {
                failure = std::current_exception();
            }
            releaseAuthorityLockLocked(attempts);
            if (failure) std::rethrow_exception(failure);
        } else {
            std::optional<std::invoke_result_t<Body&>> result;
            try {
                result.emplace(body());
            } catch (...) {
                failure = std::current_exception();
            }
            releaseAuthorityLockLocked(attempts);
            if (failure) std::rethrow_exception(failure);
            return std::move(*result);
        }
    }

    // The hold's two halves; the caller holds processLock_.
    void acquireAuthorityLockLocked();
    void releaseAuthorityLockLocked(std::vector<PendingCleanupAttempt>& attempts) noexcept;

    // Ends a scope: retains its records, reports a failure product, lowers the
    // depth and, as the last scope of a closing store, publishes the terminal.
    void concludeScope(const TrustedUnifiedAuthorityScopeIdentity& scope, std::vector<PendingCleanupAttempt> attempts,
                       std::exception_ptr failure) noexcept;
    // Runs a callback as a scope of its own, without admission or counting.
    void runInsideCallbackScope(const std::string& label, const std::function<void()>& body) noexcept;

    // A descriptor number that is certainly not open (among the 128 highest
    // of the descriptor table, never below 3); nothing when none qualifies.
    static std::optional<std::int32_t> verifiedClosedDescriptor() noexcept;
    // Calls the fault injector at `failpoint`; when it fails, the next call on
    // `descriptor` is made on a verified-closed number instead (if one exists).
    std::int32_t descriptorAfterInjection(TrustedUnifiedAuthorityFailpoint failpoint, std::int32_t descriptor) noexcept;
    void announce(TrustedUnifiedAuthorityLifecyclePoint point) noexcept;

    // The poisoning rule: the first step of nearly every operation body. The
    // caller holds processLock_. Fails with corruptStore("poisoned").
    void failIfPoisoned() const;

    // --- Lifecycle governance, cleanup and close (StoreLifecycle.cpp)

    // Numbers the attempts and retains them (the caller holds lifecycleLock_).
    // The records made are appended to `made` when it is given.
    void retainCleanupLocked(const std::vector<PendingCleanupAttempt>& attempts,
                             const std::optional<TrustedUnifiedAuthorityScopeIdentity>& scope,
                             std::vector<TrustedUnifiedAuthorityCleanupRecord>* made = nullptr);
    // Retains one failure product within the bound (the caller holds lifecycleLock_).
    void retainFailureProductLocked(TrustedUnifiedAuthorityFailureProduct product);
    // Closes the acquired descriptors, newest first.
    std::vector<PendingCleanupAttempt> reverseAcquiredOwnership();
    void publishTerminal(bool isExplicit) noexcept;
    // Ends a failed open and returns the error the open fails with.
    std::exception_ptr concludeFailedInitialization(std::exception_ptr error) noexcept;
    static TrustedUnifiedAuthorityFailurePrimary failurePrimary(const std::exception_ptr& error);

    struct DescriptorCloseResult {
        std::int32_t attemptedDescriptor = -1;
        std::int32_t ownedDescriptor = -1;
        bool succeeded = false;
        std::int32_t failureErrno = 0;
    };
    // Closes the descriptor of `resource` unless it is already -1 (nothing
    // then); the caller holds processLock_. An injected failure makes the
    // close run on a verified-closed number, and the real descriptor is
    // closed afterwards so it never leaks.
    std::optional<DescriptorCloseResult> closeDescriptorLocked(TrustedUnifiedAuthorityResource resource) noexcept;
    std::int32_t* descriptorField(TrustedUnifiedAuthorityResource resource) noexcept;

    std::uint64_t droppedCleanupRecords_ = 0;   // guarded by lifecycleLock_
    std::uint64_t droppedFailureProducts_ = 0;  // guarded by lifecycleLock_
    bool anyCleanupAttemptFailed_ = false;      // guarded by lifecycleLock_; over the object's whole life

    // --- Journal files, batch commit and HEAD (StoreJournal.cpp)

    class PreparedWrite;

    // Applies `event`, adds a checkpoint when one is due, publishes the batch; state and head change only
    // once it is durable. A failure after the disk was touched poisons the store.
    void commitLocked(TrustedUnifiedJournalEvent event, const std::string& operation);
    // Publishes `records` in order (their bytes moved out): capacity for all of them first, then each
    // record and the HEAD naming it. `operation` prefixes the error texts.
    void appendBatch(std::vector<TrustedUnifiedJournalRecordBytes>& records, const std::string& operation);
    // Removes the records before `checkpointSequence` that no pending
    // projection receipt names.
    void pruneJournalBeforeCheckpoint(std::int64_t checkpointSequence);
    // The verified record with `sequence`, read back from the journal.
    TrustedUnifiedJournalEnvelope journalEnvelope(std::int64_t sequence);
    std::unique_ptr<PreparedWrite> prepareWrite(std::int32_t directoryFD, std::string temporaryName,
                                                std::string finalName, std::string bytes);
    void writePrepared(PreparedWrite& write);
    // Compacts `state` into checkpoint form at `sequence` with this store's
    // clock, its replay retention and the checkpoint table limits.
    void compactForCheckpoint(TrustedUnifiedRecoveredState& state, std::int64_t sequence) const;

    // --- Journal crash recovery (StoreRecovery.cpp)

    // Rebuilds state, head and the newest checkpoint from the root; may
    // remove temporaries, republish HEAD, add a checkpoint and prune.
    void recoverLocked();
    // Removes the temporaries an interrupted publication leaves.
    void cleanupPending();
    // The decoded "HEAD", or nothing when there is none.
    std::optional<TrustedUnifiedJournalHead> readHead();
    // Publishes a HEAD naming `record` through a ".pending-head-recovery-" file.
    void appendRecoveredHead(const TrustedUnifiedJournalEnvelope& record);

    // --- Decision validation (DecisionValidation.cpp)

    // --- Legacy boundary (LegacyBoundary.cpp)

    // Before the first enrolment: passes when neither configured legacy root
    // holds authority state; otherwise the receipt must name both legacy
    // inventories and this enrolment, signed by a key of the keyring.
    void validateLegacyBoundary(const TrustedUnifiedEnrollment& enrollment,
                                const std::optional<TrustedUnifiedMigrationReceipt>& migrationReceipt,
                                const TrustedUnifiedMigrationKeyring& migrationKeyring) const;

    // --- Idempotent replay and acknowledgements (StoreReplay.cpp)

    // The lookup behind `replay`, with processLock_ held; an absent digest is
    // corruptStore("replay digest").
    std::optional<TrustedUnifiedReplayResult> replayLocked(const TrustedUnifiedReplayKey& key,
                                                           const std::optional<std::string>& digest,
                                                           const std::optional<std::string>& cursorRequestID);
    // A new request must sort after the retention window and the replay floor.
    void requireFreshReplayCursor(const TrustedUnifiedReplayCursor& cursor) const;

    // --- Deciding and committing decisions (StoreDecisions.cpp)

    // The decide path; processLock_ and the authority lock are held.
    TrustedUnifiedDecisionReceipt decideLocked(const TrustedUnifiedDecision& decision);
    // The receipt that answers a decision already applied: the current head
    // and view, `replayed`, and the stored reply of its key.
    TrustedUnifiedDecisionReceipt appliedDecisionReceiptLocked(const TrustedUnifiedDecision& decision);
    // A receipt of the current head and view carrying `result`, replayed.
    TrustedUnifiedDecisionReceipt storedReplyReceiptLocked(std::optional<TrustedUnifiedReplayResult> result) const;
    // Compacts a copy of the state to the capacity low-water marks and
    // commits it as a checkpoint under `operation`. With
    // `retireUnacknowledged`, replies retained until acknowledged are retired
    // too when the replay table would otherwise stay full.
    void commitCapacityCheckpointLocked(const std::string& operation, bool retireUnacknowledged);
    // Turns the oldest replies retained until acknowledged into tombstones
    // retired at `sequence`, lifecycle replies first, until `limit` remain.
    static void retireUnacknowledgedReplies(TrustedUnifiedRecoveredState& state, std::int64_t sequence,
                                            std::size_t limit);
    // The projection, inode, lease-advance and pin checks against the state.
    void checkDecisionAgainstState(const TrustedUnifiedDecision& decision) const;
    // Another store object (of this or another process) may have committed
    // since this one last looked: when "HEAD" names another record than
    // `head_`, the state is recovered again before it is read.
    void followJournalLocked();
    // followJournalLocked for the reads a JournalFollowedForCall covers:
    // once per call.
    void followJournalForCallLocked();

    // --- Construction and enrolment bootstrap (StoreConstruction.cpp)

    // Opens the root, "journal" and "authority.lock" into rootFD_, journalFD_
    // and lockFD_, listing each in acquiredOwnership_ as it is opened.
    void openRoot();
    // The first hold's body (processLock_ held): recovery, then the bootstrap
    // enrolment and the enrolment and code identity checks.
    void bootstrapLocked(const std::optional<TrustedUnifiedEnrollment>& bootstrapEnrollment,
                         const std::optional<TrustedUnifiedMigrationReceipt>& migrationReceipt,
                         const TrustedUnifiedMigrationKeyring& migrationKeyring);

    // --- Projection receipts and write-assembly retirement (StoreProjectionReceipts.cpp)

    // The pending receipts in list order; the caller holds processLock_.
    std::vector<TrustedUnifiedProjectionCommitReceipt> pendingProjectionCommitReceiptsLocked() const;

    // --- Views, open pins, preflight and inode candidates (StoreViews.cpp)

    // The preflight receipt at the current head; unprovisioned without an
    // enrolment, a published view or a head. The caller holds processLock_.
    TrustedUnifiedCommitPreflightReceipt preflightReceiptLocked() const;
    // The session checks shared by the bound view and the open pin, in order
    // (each conflict): the enrolment's account, checkout and namespace are the
    // scope's; the scope's mount exists, is not revoked, has the scope's
    // incarnation, `peerSessionBindingHash` as its active binding and
    // `recoveryIdentityHash` as its recovery identity. The caller holds processLock_.
    const TrustedUnifiedMountState& boundMountLocked(const trusted_ipc::TrustedXPCDataPlaneScope& scope,
                                                     const std::string& peerSessionBindingHash,
                                                     const std::string& recoveryIdentityHash) const;

    // --- Mounts, provisional mounts, rebinds and detaches (StoreMounts.cpp)

    // 32 bytes of the nonce source as 64 lowercase hexadecimal characters.
    std::string randomHash();
    static TrustedUnifiedProvisionalMountChange provisionalChange(TrustedUnifiedProvisionalMountChange::Kind kind,
                                                                  const TrustedUnifiedProvisionalMountState& state);
    // The unpin change of an open pin, every field of the pin copied.
    static TrustedUnifiedOpenPinChange unpinChange(const TrustedUnifiedOpenPinState& pin);
    // A lifecycle decision against the published view: `lifecycles` in
    // order, everything else absent or empty, retained until expiry.
    TrustedUnifiedDecision lifecycleDecision(std::string decisionID,
                                             std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles) const;
    // The same, keyed: the reply is retained until acknowledged.
    TrustedUnifiedDecision keyedLifecycleDecision(std::string decisionID, TrustedUnifiedLifecycleSuccessor lifecycle,
                                                  TrustedUnifiedReplayKey key, std::string digest,
                                                  TrustedUnifiedReplayResult result) const;
    void detachLocked(const std::string& peerSessionBindingHash);
    // Commits `unpins`, `releases` and `detaches` in one decision named
    // `decisionID` when it fits the record and lifecycle bounds; otherwise
    // the unpins first, in decisions that fit, then the releases, then the
    // detaches, each decision named `decisionID` + "-" + its position.
    void decideDetachmentLocked(const std::string& decisionID, std::vector<TrustedUnifiedOpenPinChange> unpins,
                                std::vector<TrustedUnifiedLifecycleSuccessor> releases,
                                std::vector<TrustedUnifiedLifecycleSuccessor> detaches);
    // With the mount table full: revokes every detached mount without a live
    // lease or open pin (rebinding it to a store-derived binding first) and
    // checkpoints, so that the revoked mounts leave the table.
    void reclaimDetachedMountsLocked(const std::string& requestID);

    // --- Fields (StoreFields.cpp); "fixed" fields never change after construction.

    // What the recovered-state check reads of this store: its production-root
    // setting, its inode high-water verifier and the decision and enrolment checks.
    TrustedUnifiedRecoveredStateChecks recoveredStateChecks() const;

    const TrustedUnifiedAuthorityConfiguration configuration_;  // fixed
    const FaultInjector faultInjector_;                          // fixed; never empty
    const std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource_;  // fixed
    const Clock now_;                                                       // fixed; never empty
    const ProtectedNodeVerifier protectedNodeVerifier_;                     // fixed
    const bool protectedViewVerifierConfigured_;                            // fixed
    const ProtectedViewVerifier protectedViewVerifier_;                     // fixed; never empty
    const InodeHighWaterVerifier allocatedInodeHighWaterVerifier_;          // fixed; may be empty
    const UUIDSource randomUUID_;                                           // fixed; never empty

    // Guarded by processLock_: serialises all journal work of this object.
    std::mutex processLock_;
    std::int32_t rootFD_ = -1;
    std::int32_t journalFD_ = -1;
    std::int32_t lockFD_ = -1;
    TrustedUnifiedRecoveredState state_;
    std::optional<TrustedUnifiedJournalHead> head_;
    TrustedUnifiedJournalHeadMemo headMemo_;  // what readHead last read, by HEAD's identity
    std::int64_t lastCheckpointSequence_ = 0;
    bool poisoned_ = false;

    // Guarded by lifecycleLock_.
    std::mutex lifecycleLock_;
    const std::string lifecycleInstanceID_;   // fixed; a random UUID's text, lower-cased
    const std::uint64_t admissionDepthSerial_;  // fixed; this object's own (nextAdmissionDepthSerial)
    const FailureSink failureSink_;           // fixed; may be empty
    const TerminalCleanup terminalCleanup_;   // fixed; may be empty
    TrustedUnifiedAuthorityLifecycleBarrier lifecycleBarrier_;
    bool lifecycleAdmitting_ = true;
    bool lifecycleCloseRequested_ = false;
    bool lifecycleInitializationFailed_ = false;
    // Admitted and not yet concluded, in no order; each number once.
    std::vector<std::uint64_t> admittedScopeIDs_;
    std::uint64_t nextLifecycleScopeID_ = 1;
    std::uint64_t admittedOperationTotal_ = 0;
    std::vector<TrustedUnifiedAuthorityResource> acquiredOwnership_;  // in acquisition order
    std::deque<TrustedUnifiedAuthorityCleanupRecord> retainedCleanupRecords_;  // bounded, newest kept
    std::uint64_t nextCleanupSequence_ = 1;
    std::deque<TrustedUnifiedAuthorityFailureProduct> retainedFailureProducts_;  // bounded, newest kept
    std::optional<TrustedUnifiedAuthorityLifecycleTerminal> publishedTerminal_;
    bool terminalDrainClaimed_ = false;
    std::vector<std::shared_ptr<std::counting_semaphore<>>> lifecycleWaiters_;
};

std::string_view text(TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor value) noexcept;
// Exactly "authorityLock", "journal" or "root"; nothing for any other text (StoreLifecycle.cpp).
std::optional<TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor> parseTrustedGovernedStoreDescriptor(
    std::string_view text) noexcept;

}  // namespace orvel::trusted_core_service

// Governed descriptors hash by their raw texts.
template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<
          orvel::trusted_core_service::TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor> {};

// Nested types the class declares above, each defined in a file of its own.
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/JournalFollowedForCall.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/PreparedWrite.hpp"
