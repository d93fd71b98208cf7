/*
 * Static forwarders give tests direct entry to the store's internal routines. A call typically
 * builds a short-lived helper over the `Store`, such as `ViewHistory` or `LeaseRecords`, and hands
 * its arguments on, with the store's lock held around it where the routine expects one. No state
 * is kept here: whatever outlasts a call lives in the `Store` or in a `VerifiedHistory` that the
 * test passes in. A lock ends with the call that took it, so two calls in a row are two separate
 * spans. Tests that need several reads under one lock use `materializeViews` or
 * `withSharedStoreLock`.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/ActivationReadiness.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/AssembledWrites.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ContentObjects.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenesisStagingAccess.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenesisStagingArea.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/InventorySummaries.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/LeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ListedOverlayDirectories.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/MutationConversion.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/MutationPreparation.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/OpenTimeRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/PendingTransactions.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionCandidates.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionDecisions.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionMutations.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionReclamation.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedRecordMemo.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/WriteAssemblies.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"

namespace orvel::trusted_core {

// The store's internal routines for tests, each run under the lock its
// callers hold: exclusive for the writers, shared for the readers.
struct TrustedProtectedViewStoreInternals {
    using Store = TrustedProtectedViewStore;
    using Events = std::vector<TrustedOverlayEvent>;
    using NodeMap = Store::NodeMap;
    using VerifiedHistory = Store::VerifiedHistory;
    using VerifiedGenerations = Store::VerifiedGenerations;
    using VerifiedGeneration = Store::VerifiedGeneration;

    // The route receipt returned here is the input `persistView` takes, so a test builds the route
    // first and the view second. Leaving out `parentRouteHash` passes an empty optional, which is
    // distinct from passing an empty string.
    static TrustedOverlayRouteReceipt buildOverlayRoute(const Store& store, const std::string& generationID,
                                                        const Events& events,
                                                        const std::optional<std::string>& parentRouteHash = {}) {
        // The lambda captures by reference, which is sound because the lock call runs it to
        // completion and returns its result before the arguments go out of scope. The
        // `ViewHistory` is a temporary, so nothing it holds itself carries over to the next call.
        return store.withExclusiveStoreLock(
            [&] { return Store::ViewHistory(store).buildOverlayRoute(generationID, events, parentRouteHash); });
    }
    // Takes the exclusive lock afresh, after the span that built `route` has ended. Another writer
    // may therefore run between the two steps, which matters to a test that uses several threads.
    // `generationID` is passed separately from the route and should be the one the route was built
    // with.
    static TrustedViewReceipt persistView(const Store& store, const std::string& generationID,
                                          const TrustedOverlayRouteReceipt& route,
                                          const std::optional<std::string>& parentViewHash = {}) {
        // `route` comes before `parentViewHash` here, while the hash that `buildOverlayRoute`
        // takes last is a route hash. Both are optional strings, so mixing up the two kinds of
        // parent hash would still compile.
        return store.withExclusiveStoreLock(
            [&] { return Store::ViewHistory(store).persistView(generationID, route, parentViewHash); });
    }
    // Starts from a checkpoint receipt rather than a hash, which is what a verified route carries
    // in its `overlay` member. The events come back by value, so the caller can keep them after
    // the lock is gone.
    static Events readAndVerifyOverlay(const Store& store, const TrustedOverlayCheckpointReceipt& checkpoint) {
        return store.withSharedStoreLock([&] { return Store::ViewHistory(store).readAndVerifyOverlay(checkpoint); });
    }
    // Middle step of the read chain: a view's `overlayRouteHash` goes in, and the `overlay` of the
    // returned receipt is what `readAndVerifyOverlay` takes. No history is passed, so this call
    // shares no `VerifiedHistory` with the test's other calls.
    static TrustedOverlayRouteReceipt readAndVerifyRoute(const Store& store, const std::string& routeHash) {
        return store.withSharedStoreLock([&] { return Store::ViewHistory(store).readAndVerifyRoute(routeHash); });
    }
    // First step of the read chain, since the receipt supplies both the `overlayRouteHash` for the
    // route and the `generationID` for `materialize`. The overload that takes a `VerifiedHistory`
    // suits tests that read related views one after another.
    static TrustedViewReceipt readAndVerifyView(const Store& store, const std::string& viewHash) {
        return store.withSharedStoreLock([&] { return Store::ViewHistory(store).readAndVerifyView(viewHash); });
    }
    static NodeMap materialize(const Store& store, const std::string& generationID, const Events& events,
                               bool verifyObjects) {
        // The dereference matters: a lambda without a stated return type returns by value, so the
        // node map is copied while the shared lock is still held. The test gets its own map and
        // can change it without touching the one the helper returned.
        return store.withSharedStoreLock(
            [&] { return *Store::ViewHistory(store).materialize(generationID, events, verifyObjects); });
    }
    // Takes no lock, because the tree to check is the `nodes` map passed in. Nothing is returned,
    // so a rejected tree can reach the test only as an exception.
    static void validateTree(const Store& store, const NodeMap& nodes) {
        Store::GenerationRecords(store).validateTree(nodes);
    }
    // `base` is the node map before the mutation and `applied` the one after it. Both have the
    // same type, so swapping them compiles but asks about the reverse change. The answer is a
    // plain bool, which lets a test compare it with what `validateTree` says of `applied`.
    static bool treeRulesKeptBy(const Store& store, const NodeMap& base, const TrustedPersistedMutation& mutation,
                                const NodeMap& applied) {
        return Store::GenerationRecords(store).treeRulesKeptBy(base, mutation, applied);
    }
    // Takes the same three arguments as `treeRulesKeptBy`, but has no result to inspect: a normal
    // return is acceptance. Comparing it with `validateTree(applied)` shows whether the check
    // based on the mutation and the check of the tree alone agree.
    static void validateTreeAfter(const Store& store, const NodeMap& base, const TrustedPersistedMutation& mutation,
                                  const NodeMap& applied) {
        Store::GenerationRecords(store).validateTreeAfter(base, mutation, applied);
    }
    // The order of the two hashes carries the meaning: the possible ancestor comes first, the
    // later view second. Both are strings, so a swap goes unnoticed by the compiler and asks the
    // opposite question.
    static bool viewIsAncestor(const Store& store, const std::string& candidate, const std::string& descendant) {
        return store.withSharedStoreLock(
            [&] { return Store::ViewHistory(store).viewIsAncestor(candidate, descendant); });
    }
    // The open-time recovery with the projection-artifact reclaims, which no
    // operation of the store enables, under the exclusive lock.
    static void recoverAtomicTemporaryArtifacts(const Store& store, bool allowProjectionArtifactReclamation) {
        // The flag is handed on unchanged, so passing false runs the same recovery without the
        // projection-artifact reclaims. A test can run both ways on equal stores and compare what
        // is left.
        store.withExclusiveStoreLock([&] {
            Store::OpenTimeRecovery(store).recoverAtomicTemporaryArtifacts(allowProjectionArtifactReclamation);
        });
    }
    // Narrower than `recoverAtomicTemporaryArtifacts`: the test names one directory and supplies
    // the list of ordinary entries itself. The listing is thus made before the exclusive lock is
    // taken, and the test must keep the directory unchanged until the call.
    static void reclaimProjectionArtifactDirectory(const Store& store, const std::filesystem::path& directory,
                                                   const std::vector<std::string>& ordinaryEntries,
                                                   const std::string& field) {
        store.withExclusiveStoreLock([&] {
            Store::OpenTimeRecovery(store).reclaimProjectionArtifactDirectory(directory, ordinaryEntries, field);
        });
    }
    // Needs no lock around it, unlike the routines that read an assembly's files. The recovery
    // identity hash comes before the mutation ID, and as both are strings the compiler can't catch
    // a swap. The result is the kind of ID that `validatedWriteAssembly` and
    // `writeAssemblyInventory` expect.
    static std::string writeAssemblyID(const Store& store, const std::string& recoveryIdentityHash,
                                       const std::string& mutationID) {
        return Store::WriteAssemblies(store).writeAssemblyID(recoveryIdentityHash, mutationID);
    }
    // Readers sharing one per-call history, as within one locked call.
    static TrustedViewReceipt readAndVerifyView(const Store& store, const std::string& viewHash,
                                                VerifiedHistory& verified) {
        // `verified` is passed by non-const reference and belongs to the test, so what one call
        // records in it is there for the next. The shared lock is still taken per call, so the
        // test must keep the store unchanged while it reuses one history. The receipt is returned
        // as a copy and does not depend on the history's lifetime.
        return store.withSharedStoreLock(
            [&] { return Store::ViewHistory(store).readAndVerifyView(viewHash, verified); });
    }
    // Sharing `verified` with earlier reads lets the ancestor check draw on the same history. Use
    // a fresh `VerifiedHistory` when the test means to check the stored files independently of
    // earlier calls.
    static bool viewIsAncestor(const Store& store, const std::string& candidate, const std::string& descendant,
                               VerifiedHistory& verified) {
        return store.withSharedStoreLock(
            [&] { return Store::ViewHistory(store).viewIsAncestor(candidate, descendant, verified); });
    }
    // Overlays read within one shared-locked call and one history.
    static Events readAndVerifyOverlay(const Store& store, const TrustedOverlayCheckpointReceipt& checkpoint,
                                       VerifiedHistory& verified) {
        // The events are copied out on return, while `materializeViews` holds them by reference
        // inside its own lock span. The copy lets the test keep the events even after it discards
        // `verified`.
        return store.withSharedStoreLock(
            [&] { return Store::ViewHistory(store).readAndVerifyOverlay(checkpoint, verified); });
    }
    // The activation readiness check in the order of names alone, every view
    // rebuilt from its generation, under the shared lock.
    static void validateActivationReadinessInNameOrder(const Store& store) {
        // Nothing is returned, so a store that is not ready shows only as an exception. Running
        // this and `validateActivationReadinessAlongHistory` on the same store lets a test compare
        // the two orders of walking.
        store.withSharedStoreLock(
            [&] { Store::ActivationReadiness(store).validateActivationReadinessInNameOrderLocked(); });
    }
    // The same walk along the history alone, with no second walk by name.
    static void validateActivationReadinessAlongHistory(const Store& store) {
        store.withSharedStoreLock(
            [&] { Store::ActivationReadiness(store).validateActivationReadinessAlongHistoryLocked(); });
    }
    // Every view of `viewHashes` read, verified and materialised within one
    // shared-locked call and one history, as opening's readiness check
    // rebuilds them; `visit(view, nodes)` sees each node map.
    template <typename Visit>
    static void materializeViews(const Store& store, const std::vector<std::string>& viewHashes,
                                 bool verifyObjects, Visit&& visit) {
        // One shared lock spans the whole loop, so no writer holding the exclusive lock can change
        // the store between two views. An empty `viewHashes` takes the lock and never calls
        // `visit`.
        store.withSharedStoreLock([&] {
            // Declared outside the loop so that all the views share it. Moving it inside would
            // give each view an empty history and lose what the earlier ones had proved.
            VerifiedHistory verified;
            // Hashes are handled in the order given and are not deduplicated: for the list A, B,
            // A, `visit` runs three times, twice for A. An exception from a read or from `visit`
            // ends the loop, so later views are not visited.
            for (const std::string& viewHash : viewHashes) {
                // The `ViewHistory` temporary is gone at the end of this statement, yet `view` is
                // used until the end of the iteration. A reference returned here must therefore
                // lead to something that lives on, such as `verified`, and not into the helper
                // itself. The same holds for `route` and `events`.
                const TrustedViewReceipt& view = Store::ViewHistory(store).readAndVerifyView(viewHash, verified);
                const TrustedOverlayRouteReceipt& route =
                    Store::ViewHistory(store).readAndVerifyRoute(view.overlayRouteHash, verified);
                // Each step feeds the next: the view's `overlayRouteHash` finds the route, the
                // route's `overlay` finds the events, and the events are applied to the view's
                // `generationID`. The steps can't be reordered.
                const Events& events = Store::ViewHistory(store).readAndVerifyOverlay(route.overlay, verified);
                // The pointer returned by `materialize` lives until the end of this statement, so
                // `visit` must copy any nodes it wants to keep. `visit` runs with the shared lock
                // held and should not start a write on the store. It is called by name and not
                // forwarded, because it has to serve again for the next view.
                visit(view, *Store::ViewHistory(store).materialize(view.generationID, events, verifyObjects, verified));
            }
        });
    }

    // --- Content objects ------------------------------------------------------
    static void storeObjectStream(const Store& store, const std::string& expectedDigest, std::int64_t expectedSize,
                                  const Store::ReadChunk& readChunk) {
        // The exclusive lock is held while the stream is consumed, so `readChunk` runs inside it.
        // A test's callback should supply bytes without starting another operation on the same
        // store. The digest and size are the caller's expectation, given before any chunk is read.
        store.withExclusiveStoreLock(
            [&] { Store::ContentObjects(store).storeObjectStream(expectedDigest, expectedSize, readChunk); });
    }
    // Exclusive for a durable verification, shared otherwise.
    static void verifyStoredObjectStream(const Store& store, const std::string& digest, std::int64_t expectedSize,
                                         bool durablePublication) {
        // The same flag picks the lock and tells the routine what to do. Keeping both uses tied to
        // one argument rules out a durable verification that runs under a mere shared lock.
        store.withStoreLock(durablePublication, [&] {
            Store::ContentObjects(store).verifyStoredObjectStream(digest, expectedSize, durablePublication);
        });
    }
    // The descriptor is a bare integer, and this wrapper neither opens nor closes it. The test
    // must have it open before the call and close it afterwards.
    static void syncStreamingDescriptor(const Store& store, int descriptor) {
        store.withSharedStoreLock([&] { Store::ContentObjects(store).syncStreamingDescriptor(descriptor); });
    }
    // Runs under the exclusive lock because it belongs to the writers. The returned reference is a
    // value, so the test can use it in later calls once the lock is released.
    static TrustedContentReference migrateStoredRawV1(const Store& store, const std::string& digest,
                                                      std::int64_t expectedSize) {
        return store.withExclusiveStoreLock(
            [&] { return Store::ContentObjects(store).migrateStoredRawV1(digest, expectedSize); });
    }

    // --- Transactions and the published pointer ---------------------------
    static TrustedTransactionRecord persistPreparedTransaction(
        const Store& store, TrustedTransactionKind kind, const std::string& requestID, const std::string& requestHash,
        const std::optional<std::string>& oldViewHash, const TrustedViewReceipt& newView,
        const TrustedOverlayRouteReceipt& route, const std::optional<std::string>& eventHash) {
        // `newView` and `route` should belong together: the route is the one `persistView` was
        // given to make that view. They arrive as separate arguments, so a mismatched pair
        // compiles and is one way for a test to try inconsistent input.
        return store.withExclusiveStoreLock([&] {
            return Store::TransactionRecords(store).persistPreparedTransaction(kind, requestID, requestHash,
                                                                               oldViewHash, newView, route, eventHash);
        });
    }
    // Reads by transaction ID, not by request ID. Both are strings, so take the ID from a record
    // such as the one `persistPreparedTransaction` returns.
    static TrustedTransactionRecord readTransaction(const Store& store, const std::string& transactionID) {
        return store.withSharedStoreLock(
            [&] { return Store::TransactionRecords(store).readTransaction(transactionID); });
    }
    // How long after its last change a record is first remembered by identity.
    static constexpr std::int64_t settledMarginNanoseconds = Store::VerifiedRecordMemo::settledMarginNanoseconds;
    // How many records of each kind the store object remembers as proved.
    static Store::VerifiedRecordMemo::Counts rememberedRecords(const Store& store) {
        // Reads the memo directly and takes no lock, so the test should call it while no other
        // thread is using the store. The memo pointer must be set, which it no longer is after
        // `forgetEverythingRemembered`.
        return store.verifiedRecordMemo_->counts();
    }
    // How many folders and lock files the store object remembers as proved.
    static std::size_t provenStoreObjects(const Store& store) { return store.verifiedStoreObjects_->count(); }
    // Makes the store object remember nothing between its calls: each call
    // then walks from "/", proves and reads as a store object that never
    // made one.
    static void forgetEverythingRemembered(Store& store) {
        // Resetting leaves both pointers null instead of pointing to empty memos, so nothing can
        // be remembered afterwards either. `rememberedRecords` and `provenStoreObjects`
        // dereference these pointers and must not be called on this store from then on. The store
        // parameter is non-const because its members are changed here, and with no lock taken no
        // other thread may be using it.
        store.verifiedRecordMemo_.reset();
        store.verifiedStoreObjects_.reset();
    }
    // How many contents the store object holds as proved in an open span.
    static std::size_t rememberedContentProofs(const Store& store) { return store.contentProofs_->size(); }
    // How many overlay folders opening listed that the store object still
    // holds for their first proof.
    static std::size_t listedOverlayDirectories(const Store& store) {
        // Takes no lock and changes nothing, so reading the size does not use up an entry. A test
        // can call it before and after an operation and compare the two numbers.
        return store.listedOverlayDirectories_->size();
    }
    // How many chunk and manifest files opening checked that the store
    // object still holds for their first read.
    static std::size_t preflightedContentFiles(const Store& store) { return store.preflightedContentFiles_->size(); }
    // The overlay folders opening listed, as the store object keeps them.
    using ListedOverlayDirectories = Store::ListedOverlayDirectories;
    // The store object's memo of proved records and node maps.
    using VerifiedRecordMemo = Store::VerifiedRecordMemo;
    // The optional is passed through as it is, so a test should check it before using the pointer.
    // This version takes the shared lock itself, and `readPublishedPointerAsHeld` is the one to
    // use inside a lock span the test already has open.
    static std::optional<TrustedPublishedPointer> readPublishedPointer(const Store& store) {
        return store.withSharedStoreLock([&] { return Store::TransactionRecords(store).readPublishedPointer(); });
    }
    // The published pointer as an internal routine reads it, under whatever
    // lock the thread holds (none included).
    static std::optional<TrustedPublishedPointer> readPublishedPointerAsHeld(const Store& store) {
        // Takes no lock on purpose: called from the `body` given to `withSharedStoreLock`, it runs
        // within that one span. Adding a lock here would stop tests from observing the routine
        // under exactly the lock they chose.
        return Store::TransactionRecords(store).readPublishedPointer();
    }
    // Runs `body` under the store's shared lock.
    static void withSharedStoreLock(const Store& store, const std::function<void()>& body) {
        // `body` returns nothing, so a test gets results out through variables its lambda captures
        // by reference. Several reads placed in one body see the store under one unbroken shared
        // lock, unlike the same reads made as separate calls.
        store.withSharedStoreLock(body);
    }
    // The old hash comes first and is optional, the new one second and required. A plain string
    // converts to an optional string, so two swapped hashes would still compile.
    static void replacePublishedPointer(const Store& store, const std::optional<std::string>& oldViewHash,
                                        const std::string& newViewHash) {
        store.withExclusiveStoreLock(
            [&] { Store::TransactionRecords(store).replacePublishedPointer(oldViewHash, newViewHash); });
    }
    // The exclusive lock covers this removal alone. A test that writes a transaction, replaces the
    // pointer and then removes the transaction does so in three lock spans, and can stop after any
    // of them to leave an interrupted state for recovery.
    static void removePendingTransaction(const Store& store, const std::string& transactionID) {
        store.withExclusiveStoreLock([&] { Store::TransactionRecords(store).removePendingTransaction(transactionID); });
    }

    // --- Parity evidence and combined inventory summaries -----------------
    static Store::CombinedInventorySummaries combinedInventorySummariesLocked(
        const Store& store, const TrustedProjectionViewCoordinate& view) {
        // The routine's own name ends in `Locked`: it expects the lock to be held already, and
        // this wrapper provides it. It begins from a view's coordinate, whereas
        // `combinedInventorySummaries` begins from nodes, so a test can compare the two results
        // for the same view.
        return store.withSharedStoreLock(
            [&] { return Store::InventorySummaries(store).combinedInventorySummariesLocked(view); });
    }
    // The summaries of a node map built by hand, without reading the store.
    static Store::CombinedInventorySummaries combinedInventorySummaries(const Store& store, const NodeMap& nodes) {
        return Store::InventorySummaries(store).combinedInventorySummaries(nodes);
    }

    // --- Genesis staging area -----------------------------------------------
    static TrustedGenesisImportedAuthorization readExpectedGenesisImportedAuthorization(
        const Store& store, const TrustedGenesisImportClaim& claim, const std::function<void()>& afterRead = {}) {
        // The exclusive lock is held although the name speaks of reading. `afterRead` lets a test
        // step in during the call, inside that lock span, and it defaults to an empty function. A
        // callback should therefore act on files directly rather than call a wrapper that locks
        // the same store.
        return store.withExclusiveStoreLock([&] {
            return Store::GenesisStagingArea(store).readExpectedGenesisImportedAuthorization(claim, afterRead);
        });
    }
    // The staging authority the store object holds, or null before it built one.
    static const TrustedGenesisStagingDescriptorAuthority* retainedGenesisStagingAuthority(const Store& store) {
        // The pointer is borrowed: the store keeps ownership, so the test must not delete it or
        // use it once the store is gone. Comparing the pointers from two calls shows whether the
        // same authority object is still held.
        return store.retainedGenesisStagingAuthority_.get();
    }
    static void validateGenesisStagingTransactionDescriptor(int descriptor, std::uint32_t expectedOwner,
                                                            std::uint32_t expectedGroup) {
        // Needs no `Store`, since the rules work on an open descriptor and the expected owner and
        // group. The two IDs have the same integer type, so their order, owner then group, is
        // easily mixed up. Acceptance is a normal return.
        genesis_staging_access::validateGenesisStagingTransactionDescriptor(descriptor, expectedOwner, expectedGroup);
    }
    // Compares two file status values the test supplies, so single fields can be altered by hand
    // to see which differences count. Neither a store nor a real file is needed.
    static bool sameStableAuthorityLeaf(const platform::files::FileStat& a, const platform::files::FileStat& b) {
        return genesis_staging_access::sameStableAuthorityLeaf(a, b);
    }
    // Kept apart from `sameStableAuthorityLeaf` because directories and leaves go through separate
    // comparison routines. A test can give both the same pair of values and see where they differ.
    static bool sameStableAuthorityDirectory(const platform::files::FileStat& a, const platform::files::FileStat& b) {
        return genesis_staging_access::sameStableAuthorityDirectory(a, b);
    }

    // --- Genesis import -------------------------------------------------------
    // The pending check every writer of the store runs, under the exclusive lock.
    static bool validatedGenesisImportIsPending(const Store& store) {
        // Calls a member of the store itself instead of a helper object. The `Locked` in that
        // member's name is the reason for the lock around it.
        return store.withExclusiveStoreLock([&] { return store.validatedGenesisImportIsPendingLocked(); });
    }
    // A lease ledger with history, as earlier leases leave it.
    static void writeGenesisTargetLeaseLedger(const Store& store, std::uint64_t floorOrdinal,
                                              std::uint64_t highWaterOrdinal) {
        // Makes the same call as `writeLeaseLedger` but drops the returned ledger, for tests that
        // only need the state set up. The floor comes before the high-water mark: the arguments 3
        // and 7 pass 3 as the floor and 7 as the high-water mark.
        store.withExclusiveStoreLock(
            [&] { Store::LeaseRecords(store).writeLeaseLedger(floorOrdinal, highWaterOrdinal); });
    }

    // --- View leases ------------------------------------------------------------
    static TrustedLeaseLedger readLeaseLedger(const Store& store) {
        // Reads the ledger without reconciling it, so a test can look at what a write left behind
        // before it calls `reconcileLeaseLedger`.
        return store.withSharedStoreLock([&] { return Store::LeaseRecords(store).readLeaseLedger(); });
    }
    // Returns the ledger the routine reports for this write. Reading it again with
    // `readLeaseLedger` lets a test compare that result with what was stored.
    static TrustedLeaseLedger writeLeaseLedger(const Store& store, std::uint64_t floorOrdinal,
                                               std::uint64_t highWaterOrdinal) {
        return store.withExclusiveStoreLock(
            [&] { return Store::LeaseRecords(store).writeLeaseLedger(floorOrdinal, highWaterOrdinal); });
    }
    // The exclusive lock is needed because reconciling may write, unlike `readLeaseLedger`, which
    // runs under the shared one. The ledger returned is the result of the reconciliation, so a
    // test need not read it again.
    static TrustedLeaseLedger reconcileLeaseLedger(const Store& store) {
        return store.withExclusiveStoreLock([&] { return Store::LeaseRecords(store).reconcileLeaseLedger(); });
    }
    // There is no result, so an ordinal already in use has to show as an exception. The answer
    // holds only for this lock span: another thread could take the ordinal once the call returns.
    static void ensureLeaseOrdinalUnused(const Store& store, std::uint64_t ordinal) {
        store.withSharedStoreLock([&] { Store::LeaseRecords(store).ensureLeaseOrdinalUnused(ordinal); });
    }
    // Takes the lease ID as text, while `ensureLeaseOrdinalUnused` takes the number.
    // `leaseOrdinal` turns the first into the second.
    static TrustedViewLease readActiveLease(const Store& store, const std::string& leaseID) {
        return store.withSharedStoreLock([&] { return Store::LeaseRecords(store).readActiveLease(leaseID); });
    }

    // --- Direct mutation admission and mutation conversion ------------------
    using NormalizedMutation = Store::NormalizedMutation;
    // First half of the conversion: the raw request goes in, and the normalized form is what
    // `persistedMutation` takes. It is called without the lock and gets no node map, so checks
    // against the current tree are left to the second half.
    static NormalizedMutation normalizeMutationRequest(const Store& store, const TrustedMutationRequest& request) {
        return Store::MutationPreparation(store).normalizeMutationRequest(request);
    }
    // Second half of the conversion, where the normalized mutation meets the tree in `nodes`. The
    // test supplies that map, usually from `materialize`, so it must describe the view the
    // mutation is meant for. `requireExplicitMetadata` corresponds to the `requireExplicit` flag
    // of the two metadata routines below.
    static TrustedPersistedMutation persistedMutation(const Store& store, const NormalizedMutation& mutation,
                                                      const NodeMap& nodes, const std::string& requestHash,
                                                      bool requireExplicitMetadata) {
        return store.withExclusiveStoreLock([&] {
            return Store::MutationPreparation(store).persistedMutation(mutation, nodes, requestHash,
                                                                       requireExplicitMetadata);
        });
    }
    // A new node has no earlier metadata to start from, so this takes the node's kind and the
    // whole map. `supplied` may be empty, and `requireExplicit` tells the routine whether metadata
    // must come from the request.
    static TrustedNodeMetadata mutationCreationMetadata(const Store& store,
                                                        const std::optional<TrustedNodeMetadata>& supplied,
                                                        TrustedNodeKind kind, const NodeMap& nodes,
                                                        bool requireExplicit) {
        return Store::MutationPreparation(store).mutationCreationMetadata(supplied, kind, nodes, requireExplicit);
    }
    // The update case receives the one existing node instead of the whole map. With `supplied`
    // empty, a test can see how the flag changes the outcome by making the same call with
    // `requireExplicit` true and then false.
    static TrustedNodeMetadata mutationUpdateMetadata(const Store& store,
                                                      const std::optional<TrustedNodeMetadata>& supplied,
                                                      const TrustedStoredGenerationNode& existing,
                                                      bool requireExplicit) {
        return Store::MutationPreparation(store).mutationUpdateMetadata(supplied, existing, requireExplicit);
    }
    // The ID and the hash are given together so that a test can repeat a request exactly, or reuse
    // its ID with a different hash. The exclusive lock is held although the call looks up an
    // earlier request.
    static std::optional<TrustedMutationAdmissionReceipt> replayedMutation(const Store& store,
                                                                           const std::string& requestID,
                                                                           const std::string& requestHash) {
        return store.withExclusiveStoreLock(
            [&] { return Store::MutationPreparation(store).replayedMutation(requestID, requestHash); });
    }
    // Lets a test size its overlay from the store's own threshold and not from a copied number,
    // which would go stale if the threshold changed.
    static std::int64_t overlayFoldThreshold(const Store& store) {
        return Store::MutationPreparation(store).overlayFoldThreshold();
    }
    // Transaction recovery as an admission runs it first, without the rest
    // of an admission.
    static TrustedRecoveryResult recoverBeforeAdmission(const Store& store) {
        // Does exactly what `recoverLocked` below does. The separate name tells a reader which
        // situation the test is reproducing, so a change to one wrapper should be made to the
        // other too.
        return store.withExclusiveStoreLock([&] { return Store::TransactionRecovery(store).recoverLocked(); });
    }

    // --- Publication and transaction recovery -----------------------------
    static TrustedRecoveryResult recoverLocked(const Store& store) {
        return store.withExclusiveStoreLock([&] { return Store::TransactionRecovery(store).recoverLocked(); });
    }
    // Acts on one named transaction, so a test can check this step without the rest of
    // `recoverLocked`.
    static void reclaimAbortedTransaction(const Store& store, const std::string& transactionID) {
        store.withExclusiveStoreLock(
            [&] { Store::TransactionRecovery(store).reclaimAbortedTransaction(transactionID); });
    }
    // Takes no transaction ID because the routine has to find the orphans itself. A test sets up
    // the directories first and inspects what remains afterwards.
    static void reconcileOrphanTransactionDirectories(const Store& store) {
        store.withExclusiveStoreLock(
            [&] { Store::TransactionRecovery(store).reconcileOrphanTransactionDirectories(); });
    }
    // The replay lookup for prepared publications, which sits on the store itself. Its arguments
    // match those of `replayedMutation`, but the result is a prepared publication, so the two are
    // not interchangeable.
    static std::optional<TrustedPreparedPublication> replayedPreparedPublication(const Store& store,
                                                                                 const std::string& requestID,
                                                                                 const std::string& requestHash) {
        return store.withExclusiveStoreLock([&] { return store.replayedPreparedPublication(requestID, requestHash); });
    }
    // Shared lock, since this only verifies. With no result to return, a transaction that fails
    // the check can be reported only by an exception.
    static void verifyPendingTransaction(const Store& store, const std::string& transactionID) {
        store.withSharedStoreLock([&] { Store::PendingTransactions(store).verifyPendingTransaction(transactionID); });
    }
    // Uses the same helper as `verifyPendingTransaction` but under the exclusive lock, because
    // cleaning up changes the store. The shared lock would let readers run in the middle of it.
    static void cleanupUnpreparedTransaction(const Store& store, const std::string& transactionID) {
        store.withExclusiveStoreLock(
            [&] { Store::PendingTransactions(store).cleanupUnpreparedTransaction(transactionID); });
    }
    // Whether the object's next recovery sweeps the whole store.
    static bool fullSweepDue(const Store& store) { return store.fullSweepDue(); }
    // What the object's next projection recovery sweeps: "everything",
    // "generations" or "nothing".
    static std::string projectionSweepDue(const Store& store) {
        // There is no default case, so a compiler that warns about unhandled enumerators will
        // point here when `ProjectionSweep` gains one. The texts are what tests compare against,
        // so renaming one breaks those tests at run time, not at compile time.
        switch (store.projectionSweepDue()) {
            case Store::ProjectionSweep::everything: return "everything";
            case Store::ProjectionSweep::generations: return "generations";
            case Store::ProjectionSweep::nothing: return "nothing";
        }
        // Reached only if the value is none of the three enumerators. It gives the function a
        // return on every path and yields a text that matches none of the expected ones.
        return "?";
    }

    // --- Projection candidates ---------------------------------------------
    static void ensureProjectionPreparationCapacity(const Store& store) {
        // A check with no result: returning normally means there is room, and a lack of it must
        // show as an exception. The capacity is not reserved by this call, because the lock ends
        // with it.
        store.withSharedStoreLock([&] { Store::ProjectionCandidates(store).ensureProjectionPreparationCapacity(); });
    }
    // Works from a full transaction record, so a test can read one with `readTransaction`, alter a
    // field and see whether the digest changes.
    static std::string projectionCandidateDigest(const Store& store, const TrustedTransactionRecord& record) {
        return store.withSharedStoreLock(
            [&] { return Store::ProjectionCandidates(store).projectionCandidateDigest(record); });
    }

    // --- Projection decisions ------------------------------------------------
    static bool applyProjectionDecisionLocked(const Store& store, const TrustedProjectionAuthorityDecision& decision) {
        // The bool is the routine's own answer, passed on unchanged. Applying the same decision
        // twice and comparing the two answers is a way to test repeated delivery.
        return store.withExclusiveStoreLock(
            [&] { return Store::ProjectionDecisions(store).applyProjectionDecisionLocked(decision); });
    }
    // The previous view is an optional hash while the authoritative view is a full coordinate, so
    // the two can't be swapped by mistake. The exclusive lock is needed because the published
    // pointer may be rewritten.
    static void repairDerivedPointer(const Store& store, std::int64_t authoritySequence,
                                     const std::optional<std::string>& previousViewHash,
                                     const TrustedProjectionViewCoordinate& authoritativeView) {
        store.withExclusiveStoreLock([&] {
            Store::ProjectionDecisions(store).repairDerivedPointer(authoritySequence, previousViewHash,
                                                                   authoritativeView);
        });
    }

    // --- Projection mutations ------------------------------------------------
    static std::optional<TrustedPreparedProjectionMutation> replayedPreparedProjectionMutation(
        const Store& store, const std::string& requestID, const std::string& requestHash) {
        // Has the same shape as `replayedPreparedPublication`, but goes through
        // `ProjectionMutations` and yields a prepared projection mutation. Check the optional
        // before using it.
        return store.withExclusiveStoreLock([&] {
            return Store::ProjectionMutations(store).replayedPreparedProjectionMutation(requestID, requestHash);
        });
    }

    // --- Projection admission -------------------------------------------------
    static TrustedProjectionVerificationReceipt verifyProjectionDeltaLocked(
        const Store& store, const std::optional<TrustedProjectionViewCoordinate>& expectedView,
        const TrustedProjectionViewCoordinate& newView) {
        // The expected view is optional and the new one is not, so a test can leave out the
        // starting point by passing an empty optional. The shared lock is enough because the delta
        // is verified, not applied.
        return store.withSharedStoreLock(
            [&] { return Store::ProjectionDecisions(store).verifyProjectionDeltaLocked(expectedView, newView); });
    }

    // --- Projection reads ----------------------------------------------------
    static std::uint64_t leaseOrdinal(const std::string& leaseID) { return TrustedViewLease::leaseOrdinal(leaseID); }

    // --- Genesis projection ----------------------------------------------------
    static Bytes readExpectedGenesisRelationshipData(const Store& store, const TrustedGenesisImportClaim& claim,
                                                     const std::function<void()>& afterRead = {}) {
        // Counterpart of `readExpectedGenesisImportedAuthorization` for the relationship bytes: it
        // takes the same claim, the same kind of `afterRead` hook and the same exclusive lock. The
        // bytes are returned by value.
        return store.withExclusiveStoreLock(
            [&] { return Store::GenesisStagingArea(store).readExpectedGenesisRelationshipData(claim, afterRead); });
    }

    // --- Projection reclamation and compaction --------------------------------
    static void reclaimTerminalProjection(const Store& store, const std::string& transactionID) {
        // Reclaims one transaction named by the test, without choosing candidates. Unlike
        // `projectionReclamationRoots`, it is given no reachability snapshot.
        store.withExclusiveStoreLock(
            [&] { Store::ProjectionReclamation(store).reclaimTerminalProjection(transactionID); });
    }
    static std::map<std::string, TrustedProjectionViewCoordinate> projectionReclamationRoots(
        const Store& store, const TrustedProjectionReachabilitySnapshot& snapshot) {
        // The snapshot comes from the test, so the roots can be examined for any reachability it
        // cares to describe. The map is returned by value and stays usable after the exclusive
        // lock is released.
        return store.withExclusiveStoreLock(
            [&] { return Store::ProjectionReclamation(store).projectionReclamationRoots(snapshot); });
    }

    // --- Projection recovery ---------------------------------------------------
    static std::vector<std::string> projectionRecoveryCandidateIDs(const Store& store) {
        // Gives the IDs alone, so a test can check which transactions recovery would consider
        // without running it. The list describes the store at the time of the call and may be out
        // of date after the next write.
        return store.withExclusiveStoreLock(
            [&] { return Store::ProjectionRecovery(store).projectionRecoveryCandidateIDs(); });
    }
    // The head is supplied by the test, so it can be altered to try one that does not fit the
    // store. Acceptance yields a verification receipt, the same type `verifyProjectionDeltaLocked`
    // returns.
    static TrustedProjectionVerificationReceipt validateAuthorityHead(const Store& store,
                                                                      const TrustedProjectionAuthorityHead& head) {
        return store.withExclusiveStoreLock(
            [&] { return Store::ProjectionRecovery(store).validateAuthorityHead(head); });
    }

    // --- Write-assembly area, reaping and staging --------------------------------
    // The whole check, every chunk file read, as the store's consumers and
    // its open run it.
    static internal::TrustedWriteAssemblyState validatedWriteAssembly(const Store& store,
                                                                      const std::filesystem::path& directory,
                                                                      const std::string& assemblyID) {
        // The directory and the assembly ID are passed separately, so a test can pair a directory
        // with the wrong ID. The state returned is the kind `writeAssemblyPatchReader` needs.
        return store.withSharedStoreLock(
            [&] { return Store::WriteAssemblies(store).validatedWriteAssembly(directory, assemblyID); });
    }
    // The check of state and names alone, as staging and reaping run it.
    static internal::TrustedWriteAssemblyState writeAssemblyInventory(const Store& store,
                                                                      const std::filesystem::path& directory,
                                                                      const std::string& assemblyID) {
        // Takes the same arguments as `validatedWriteAssembly`, so a test can damage the contents
        // of a chunk file and compare the outcome of the two checks.
        return store.withSharedStoreLock(
            [&] { return Store::WriteAssemblies(store).writeAssemblyInventory(directory, assemblyID); });
    }
    static std::vector<internal::TrustedWriteAssemblySummary> reapExpiredWriteAssemblies(const Store& store) {
        // The exclusive lock is taken here because the routine expects it to be held, as its
        // `Locked` name says. The summaries are returned by value and remain available to the test
        // after the reaping is over.
        return store.withExclusiveStoreLock(
            [&] { return Store::WriteAssemblies(store).reapExpiredWriteAssembliesLocked(); });
    }

    // --- Assembled writes --------------------------------------------------------
    // The chunk reader an assembled write hands the content store, each call
    // under the shared store lock.
    static TrustedChunkedContentAuthority::ReadCallback writeAssemblyPatchReader(
        const Store& store, const std::filesystem::path& directory, const internal::TrustedWriteAssemblyState& state) {
        // The reader is built before any lock is taken, and only its later calls are locked. If
        // the lock were held just here, it would be gone by the time the content store asks for
        // bytes.
        auto read = Store::AssembledWrites(store).writeAssemblyPatchReader(directory, state);
        // The returned function keeps its own copy of `read` but only a reference to `store`, so
        // the store must outlive it. Each call is its own lock span: reading 4 bytes at position 0
        // and then 4 at position 4 locks twice, and a writer may get in between.
        return [&store, read](std::int64_t position, std::int64_t length) {
            return store.withSharedStoreLock([&] { return read(position, length); });
        };
    }

    // --- Write-assembly readers --------------------------------------------------
    // The readers of one "state.json" and of one chunk file, as every reader
    // of the area uses them.
    static internal::TrustedWriteAssemblyState readWriteAssemblyState(const Store& store,
                                                                      const std::filesystem::path& directory) {
        // Reads the state file alone and is not given an assembly ID, so matching the state to an
        // expected ID is the job of the checks above.
        return store.withSharedStoreLock(
            [&] { return Store::WriteAssemblies(store).readWriteAssemblyState(directory); });
    }
    // Picks one chunk by its index, which is signed, so a test can also try a negative one.
    // Reading chunks singly helps to locate which file makes `validatedWriteAssembly` fail.
    static internal::TrustedWriteAssemblyPersistedChunk readWriteAssemblyChunk(const Store& store,
                                                                               const std::filesystem::path& directory,
                                                                               std::int64_t chunkIndex) {
        return store.withSharedStoreLock(
            [&] { return Store::WriteAssemblies(store).readWriteAssemblyChunk(directory, chunkIndex); });
    }
};

}  // namespace orvel::trusted_core
