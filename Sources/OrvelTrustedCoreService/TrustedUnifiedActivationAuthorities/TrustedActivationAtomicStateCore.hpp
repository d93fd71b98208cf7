#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationBootstrapMarker.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationEnvelope.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationLoadedRecords.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationSlottedMarker.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationStateInventory.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationStateSelection.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationFailpoint.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationStoreConfiguration.hpp"
#include "OrvelTrustedDurability/TrustedDescriptorBoundRead.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core_service {

// Carries a hook's own error through a bounded read, whose other failures
// the store turns into its own texts; the store throws the original again.
struct TrustedActivationHookFailure {
    std::exception_ptr original;
};

// The activation state store without its state type: one root directory
// holding exactly one canonical state value, changed only through alternating
// slot files and re-proven at every seam. The state travels here as its JSON
// value; `TrustedActivationAtomicState<State>` adds the type.
//
// The object owns the root and "LOCK" descriptors and closes them when it is
// released ("LOCK" first, which drops any advisory lock). Every operation
// after opening runs inside `locked`: the in-process mutex, then an exclusive
// advisory lock on "LOCK", then the lock boundary snapshot. The mutex is not
// recursive: a body run by `locked` must not call `locked`, read, update or
// bootstrap of the same store.
//
// The operations below the exclusive section are public so that the
// authorities and tests can reach each seam; each says whether it needs the
// exclusive section. They are split over one source file per concern in
// this folder:
//   ActivationRecords.cpp           canonical bytes, identifiers, record rules
//   ActivationStoreRoot.cpp         the object, the root and "LOCK"
//   ActivationRootInventory.cpp     presence, inventories, scans, bounded reads
//   ActivationStateSelection.cpp    envelope and marker loads, selection
//   ActivationReconciliation.cpp    repair after interrupted writes
//   ActivationReadUpdateSave.cpp    the exclusive section, read, update, save
//   ActivationPendingPublication.cpp pending leaves, SLOTTED, quarantine
//   ActivationLegacyStateRemoval.cpp the marker-bound legacy "STATE"
//   ActivationLockBoundary.cpp      the lock boundary and "BOOTSTRAP"
//   ActivationRootBootstrap.cpp     binding a root to its authority
class TrustedActivationAtomicStateCore {
public:
    using Configuration = TrustedUnifiedActivationStoreConfiguration;
    using Error = TrustedUnifiedActivationError;
    using FaultInjector = TrustedUnifiedActivationFaultInjector;
    using Presence = TrustedActivationPresence;
    using NamedPresence = TrustedActivationNamedPresence;
    using StateInventory = TrustedActivationStateInventory;
    using StateSelection = TrustedActivationStateSelection;
    using PublishedState = TrustedActivationPublishedState;
    using LoadedEnvelope = TrustedActivationLoadedEnvelope;
    using LoadedSlottedMarker = TrustedActivationLoadedSlottedMarker;
    using LoadedBootstrapMarker = TrustedActivationLoadedBootstrapMarker;
    using LoadedEnvelopeRef = TrustedActivationLoadedEnvelopeRef;
    using LoadedSlottedMarkerRef = TrustedActivationLoadedSlottedMarkerRef;
    using LoadedBootstrapMarkerRef = TrustedActivationLoadedBootstrapMarkerRef;
    using Snapshot = trusted_durability::TrustedDescriptorBoundReadSnapshot;
    using FileStat = platform::files::FileStat;
    // Decodes a JSON value as the store's state type and encodes it back; a
    // value that is not a state throws. Canonical bytes and hashes of a state
    // are always those of this value.
    using StateCanonicalizer = std::function<Json(const Json&)>;

    // Opens the root (openRoot); a store that fails to open closes whatever
    // it had opened and throws.
    TrustedActivationAtomicStateCore(Configuration configuration, StateCanonicalizer canonicalizer);
    ~TrustedActivationAtomicStateCore();
    TrustedActivationAtomicStateCore(const TrustedActivationAtomicStateCore&) = delete;
    TrustedActivationAtomicStateCore& operator=(const TrustedActivationAtomicStateCore&) = delete;

    const Configuration& configuration() const { return configuration_; }
    int rootFD() const { return rootFD_; }
    int lockFD() const { return lockFD_; }
    // The lock boundary of the current exclusive section; absent outside one.
    const std::optional<Snapshot>& operationLockSnapshot() const { return operationLockSnapshot_; }

    // --- The root and "LOCK" (ActivationStoreRoot.cpp)

    // Non-empty, at most 96 characters, not "." or "..", only ASCII letters,
    // digits, "-", "_" and "."; else invalidRequest("path component").
    static void validatePathComponent(const std::string& component);
    // Creates when missing and opens a verified 0700 subdirectory of
    // `parentFD` owned by the expected owner, syncing the parent; the
    // descriptor is the caller's.
    int directory(int parentFD, const std::string& name);

    // --- The exclusive section, read, update and save (ActivationReadUpdateSave.cpp)

    // Runs `body` with the mutex held, "LOCK" exclusively locked and the lock
    // boundary set; proves the boundary again before returning (or while
    // unwinding an error, whose own error then wins only if that proof fails).
    template <typename Body>
    auto locked(Body&& body) -> std::invoke_result_t<Body&> {
        enterExclusiveSection();
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
                body();
                revalidateLockBoundary("before locked return");
                leaveExclusiveSection();
            } else {
                auto result = body();
                revalidateLockBoundary("before locked return");
                leaveExclusiveSection();
                return result;
            }
        } catch (...) {
            unwindExclusiveSection(std::current_exception());
        }
    }

    // Inside the exclusive section: reconcile, check the inventory, load
    // "BOOTSTRAP" (absent: unprovisioned) and select (none: "STATE erased
    // after bootstrap"). The first steps of read and update.
    StateSelection beginStateOperation();
    // The body of read: the selected envelope (shared, never changed), after
    // the final proof.
    TrustedActivationDocumentEnvelopeRef readLocked();
    // The rest of an update after its body ran on a copy of the state:
    // publish `changedState` as the next generation and prove it.
    void finishUpdate(const StateSelection& selection, const Json& changedState, const FaultInjector& faultInjector);
    // Writes the next envelope to the alternate slot and publishes it;
    // returns the published slot. Inside the exclusive section, after
    // reconciliation.
    LoadedEnvelopeRef save(const Json& state, const FaultInjector& faultInjector);
    // The published slot is still exactly the file and bytes published.
    void revalidateExactPublishedState(const LoadedEnvelope& published, const std::string& phase);

    // --- Bootstrap (ActivationRootBootstrap.cpp)

    // Inside the exclusive section: the current state of a bootstrapped
    // root, bootstrapping or adopting when needed. `initial` runs at most once.
    Json bootstrapLocked(const std::string& authorityIdentity, const std::function<Json()>& initial);

    // --- Lock boundary and "BOOTSTRAP" (ActivationLockBoundary.cpp)

    Snapshot readLockBoundary();
    void revalidateLockBoundary(const std::string& phase);
    // None when "BOOTSTRAP" does not exist.
    LoadedBootstrapMarkerRef loadBootstrapMarker();
    // Publishes "BOOTSTRAP" and returns it read back.
    LoadedBootstrapMarkerRef writeBootstrapMarker(const TrustedActivationBootstrapMarker& marker);

    // --- Inventory and bounded leaf reads (ActivationRootInventory.cpp)

    std::optional<Presence> capturePresence(const std::string& name);
    std::vector<std::string> presentStateSlotNames();
    std::vector<std::string> pendingStateNames(const std::string& context);
    std::vector<NamedPresence> capturePendingPresence();
    StateInventory captureInventory();
    FileStat captureStateParent();
    void validateInventory();
    Snapshot descriptorBoundRead(int descriptor, const std::string& name, std::uint16_t permissions,
                                 std::int64_t maximumBytes);
    void revalidateDescriptorBoundRead(int descriptor, const Snapshot& snapshot, const std::string& name,
                                       std::uint16_t permissions, std::int64_t maximumBytes);
    void validateNamedLeafBinding(int descriptor, const FileStat& initialIdentity, const std::string& name);
    FileStat validateLockBoundaryLeaf();
    void writeAll(int fd, std::string_view bytes, const std::string& name);
    void validateStateLeaf(int descriptor, const std::string& name);

    // --- Selection (ActivationStateSelection.cpp)

    // None when the file does not exist.
    LoadedEnvelopeRef loadEnvelope(const std::string& name, bool permitsLegacySchema,
                                   const std::optional<std::string>& expectedSlotName);
    LoadedSlottedMarkerRef loadSlottedMarker();
    void validateStateBoundary(const FileStat& parentIdentity, const StateInventory& inventory,
                               const std::string& phase);
    StateSelection selectedEnvelope(LoadedBootstrapMarkerRef bootstrapMarker);
    void validateSelection(const StateSelection& selection, const std::string& phase);

    // --- Reconciliation (ActivationReconciliation.cpp)

    void reconcileSlottedState();
    void reconcilePendingStateLeaves();

    // --- Pending publication and "SLOTTED" (ActivationPendingPublication.cpp)

    LoadedSlottedMarkerRef writeSlottedMarker(const TrustedActivationSlottedMarker& marker,
                                              const FaultInjector& faultInjector);
    StateSelection refreshSelectionAfterPendingCreate(const StateSelection& selection, const std::string& pendingName,
                                                      int writerDescriptor, const std::string& destinationName,
                                                      std::string_view expectedBytes);
    PublishedState publishPendingState(const StateSelection& selection, int writerDescriptor,
                                       const std::string& pendingName, const std::string& destinationName,
                                       std::string_view expectedBytes);
    void quarantineAndRemoveExactPendingLeaf(const std::string& name, int descriptor, const Snapshot& snapshot);

    // --- Legacy "STATE" removal (ActivationLegacyStateRemoval.cpp)

    void removeMarkerBoundLegacyState(const TrustedActivationSlottedMarker& marker, const FaultInjector& faultInjector);

    // --- Canonical forms of this store's state type (ActivationRecords.cpp)

    // The state value as the state type writes it; a value that is not a
    // state throws the canonicalizer's error.
    Json canonicalState(const Json& state) const { return canonicalizer_(state); }
    // Digest of the canonical bytes of a state.
    std::string stateHash(const Json& state) const;
    // Digest of a state value already in its canonical form (as
    // canonicalState or decodeEnvelope answer it).
    static std::string canonicalStateHash(const Json& canonical);
    // The canonical bytes of the envelope decoded from `bytes`, with its
    // state re-encoded as the state type; throws when it does not decode.
    TrustedActivationDocumentEnvelope decodeEnvelope(std::string_view bytes) const;
    std::string envelopeBytes(const TrustedActivationDocumentEnvelope& envelope) const;
    // The same bytes, given the canonical bytes of the envelope's state.
    std::string envelopeBytes(const TrustedActivationDocumentEnvelope& envelope, std::string_view stateBytes) const;

private:
    void openRoot();
    // The configured read effect; its error is carried as a hook failure.
    void runDescriptorReadEffect(const std::string& name, trusted_durability::TrustedDescriptorReadPhase phase);
    // Store errors and hook errors pass unchanged; anything else becomes
    // corruptState(text).
    [[noreturn]] static void rethrowLeafReadFailure(std::exception_ptr failure, const std::string& text);
    // The bounded read and its revalidation with the leaf check of
    // `permissions`, the name binding of `name` and the read effect; `field`
    // names the read in its own size errors. An empty file passes only with
    // `allowEmpty` (the pending sweep never parses what it removes).
    Snapshot boundLeafRead(int descriptor, const std::string& name, const std::string& field,
                           std::uint16_t permissions, std::int64_t maximumBytes, bool allowEmpty);
    void revalidateLeafRead(int descriptor, const Snapshot& snapshot, const std::string& name,
                            std::uint16_t permissions, std::int64_t maximumBytes, bool allowEmpty);
    FileStat validateLeafForRead(int descriptor, const std::string& name, std::uint16_t permissions,
                                 std::int64_t maximumBytes, bool allowEmpty);
    // validateStateLeaf, answering the one fstat record it checked.
    FileStat checkedStateLeaf(int descriptor, const std::string& name);
    // The name binding against a capture of the descriptor just taken.
    void bindNameToCapture(const FileStat& opened, const FileStat& initialIdentity, const std::string& name);
    void enterExclusiveSection();
    void leaveExclusiveSection() noexcept;
    [[noreturn]] void unwindExclusiveSection(std::exception_ptr first);
    // A fresh ".pending-" name from the configured UUID source; every use
    // checks its shape.
    std::string freshPendingName() const;
    void synchronize(int descriptor) const;

    Configuration configuration_;
    StateCanonicalizer canonicalizer_;
    std::mutex mutex_;
    int rootFD_ = -1;
    int lockFD_ = -1;
    std::optional<Snapshot> operationLockSnapshot_;

    // The last envelope files decoded and proven canonical, with a correct
    // state hash: an update loads each slot several times, and the next
    // operation loads them again, while those proofs depend on nothing but
    // the exact bytes. A load whose bytes equal an entry's takes the entry's
    // decoded envelope and file hash instead of parsing again; every other
    // proof of the load (the bounded read, the shape and slot rules, the
    // hook and the revalidation) still runs. Three entries hold both slots
    // and the leaf of the next generation. The decoded envelope is shared,
    // never copied, with every load that takes it. Used only inside the
    // exclusive section.
    struct ProvenEnvelope {
        std::string bytes;
        TrustedActivationDocumentEnvelopeRef envelope;
        std::string envelopeHash;
    };
    static constexpr std::size_t maximumProvenEnvelopes = 3;
    std::vector<ProvenEnvelope> provenEnvelopes_;
};

}  // namespace orvel::trusted_core_service
