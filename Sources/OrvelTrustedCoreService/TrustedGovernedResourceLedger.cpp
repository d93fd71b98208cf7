/*
 * Keeps a ledger of acquired resources, each with an identity and a one-shot release action, and
 * lets them go in reverse order. Resources are staged first; then either commit sorts them by row
 * and hands them to the lifecycle as a whole, or unwind releases them and returns the failure for
 * the caller to raise. The lifecycle's lock guards its entries and records but is not held while
 * release actions run. Copies of an action share one claim, so a resource known to both staging
 * and lifecycle is released once.
 */
#include "OrvelTrustedCoreService/TrustedGovernedResourceLedger.hpp"

#include <algorithm>
#include <atomic>

namespace orvel::trusted_core_service {

namespace {

// Indexed by raw value less one, so the order has to follow the enum: row 1 is the first name and
// row 19 the last.
constexpr std::array<std::string_view, 19> kRowNames{
    "protectedHierarchyRootDescriptor",
    "journalDirectoryDescriptor",
    "crossProcessAuthorityLock",
    "inProcessStoreSerialization",
    "recoveredAuthoritySnapshot",
    "governedJournalAnchorHeadMedia",
    "keychainLedgerAnchorItemStore",
    "anchorAccessControlBinding",
    "protectedViewProjectionStore",
    "chunkedContentAuthority",
    "projectionCoordinator",
    "projectionAdmissionVerifierSet",
    "unifiedNativeBackendComposition",
    "retainedProtectedServiceRuntime",
    "syncAgentActivationAuthorityGate",
    "provisionalMountReaperTimer",
    "boundedXPCListenerSet",
    "sessionAuthorizationState",
    "productionPeerIdentityRequirementBundle",
};

std::string acquisitionFailureText(TrustedGovernedResourceRow row, const std::string& primary) {
    return "governed acquisition failed at row-" + std::to_string(rawValue(row)) + ": " + primary;
}

// Runs one release action, turning its error into a cleanup failure.
void releaseEntry(const TrustedGovernedEntry& entry, const TrustedGovernedStateLockWitness& witness,
                  std::vector<TrustedGovernedCleanupFailure>& failures) {
    // An error must not end the caller's loop: it becomes a record, and the remaining entries
    // still get their turn.
    try {
        entry.release(witness);
    } catch (...) {
        failures.push_back({entry.row, entry.identity, trustedGovernedErrorText(std::current_exception())});
    }
}

}  // namespace

std::optional<TrustedGovernedResourceRow> trustedGovernedResourceRow(std::int64_t raw) noexcept {
    // Rows start at 1, so 0 has none. The range is checked on the 64-bit value before the cast, so
    // a large number can't be narrowed into a valid row.
    if (raw < 1 || raw > static_cast<std::int64_t>(allTrustedGovernedResourceRows.size())) return std::nullopt;
    return static_cast<TrustedGovernedResourceRow>(raw);
}

std::string_view caseName(TrustedGovernedResourceRow row) noexcept {
    const int raw = rawValue(row);
    // An enum value cast from an arbitrary integer may lie outside the table; it gets a name
    // instead of reading past the array.
    if (raw < 1 || raw > static_cast<int>(kRowNames.size())) return "unknown";
    return kRowNames[static_cast<std::size_t>(raw - 1)];
}

std::string TrustedGovernedProductIdentity::description() const {
    // Row 3 with kind "lock" and handle 4096 reads "row-3:lock#4096".
    return "row-" + std::to_string(rawValue(row)) + ":" + kind + "#" + std::to_string(handle);
}

TrustedGovernedProductIdentity TrustedGovernedProductIdentity::descriptor(TrustedGovernedResourceRow row,
                                                                          std::int32_t descriptor,
                                                                          std::string_view kind) {
    // Descriptor 7 becomes handle 7; a negative one wraps, so -1 becomes the largest uintptr_t
    // value.
    return {row, std::string(kind), static_cast<std::uintptr_t>(static_cast<std::intptr_t>(descriptor))};
}

std::string_view TrustedGovernedStateLockWitness::text(Observation observation) noexcept {
    return observation == Observation::observedFree ? "state-lock-observed-free" : "state-lock-observed-held";
}

TrustedGovernedStateLockWitness TrustedGovernedStateLockWitness::alwaysFree() {
    // For a holder without a state lock, such as staging, whose release actions still expect a
    // witness.
    return {[] { return Observation::observedFree; }};
}

// Held by shared pointer, so whichever copy of an action is called first claims it for all copies.
struct TrustedGovernedReleaseAction::Shared {
    std::atomic<bool> claimed{false};
    Body body;
};

// An action without a body can be called like another; it is claimed and does nothing.
TrustedGovernedReleaseAction::TrustedGovernedReleaseAction() : TrustedGovernedReleaseAction(Body(), 0) {}

TrustedGovernedReleaseAction::TrustedGovernedReleaseAction(Body body, int) : shared_(std::make_shared<Shared>()) {
    shared_->body = std::move(body);
}

void TrustedGovernedReleaseAction::operator()(const TrustedGovernedStateLockWitness& witness) const {
    // The exchange returns false to exactly one caller, even when threads race. The others return
    // at once, possibly before the body has finished.
    if (shared_->claimed.exchange(true)) return;
    // Only the claiming call touches the body from here on; moving it out
    // drops what it holds once it has run, whatever the outcome.
    Body body = std::move(shared_->body);
    // A moved-from function object may still hold something, so it is emptied explicitly.
    shared_->body = nullptr;
    if (body) body(witness);
}

// True from the moment of the claim, so also while the body is still running and after it has
// thrown.
bool TrustedGovernedReleaseAction::hasRun() const noexcept { return shared_->claimed.load(); }

std::string trustedGovernedErrorText(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        // An exception_ptr can't be read directly; rethrowing it here is what gives access to the
        // message. A thrown value that is no std::exception has none and gets the fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The base is initialised before the members, so the message is built while primaryDescription is
// still whole; only then is it moved.
TrustedGovernedAcquisitionFailure::TrustedGovernedAcquisitionFailure(
    TrustedGovernedResourceRow failedRow, std::string primaryDescription,
    std::vector<TrustedGovernedCleanupFailure> cleanupFailures, std::vector<TrustedGovernedResourceRow> unwoundRows)
    : std::runtime_error(acquisitionFailureText(failedRow, primaryDescription)),
      failedRow_(failedRow),
      primaryDescription_(std::move(primaryDescription)),
      cleanupFailures_(std::move(cleanupFailures)),
      unwoundRows_(std::move(unwoundRows)) {}

TrustedGovernedLifecycleError::TrustedGovernedLifecycleError(Case c) : std::runtime_error(std::string(text(c))), case_(c) {}

std::string_view TrustedGovernedLifecycleError::text(Case c) noexcept {
    switch (c) {
        case Case::teardownBegun: return "governed-lifecycle-teardown-begun";
        case Case::rowAlreadyAcquired: return "governed-lifecycle-row-already-acquired";
        case Case::rowIdentityMismatch: return "governed-lifecycle-row-identity-mismatch";
    }
    return "governed-lifecycle-teardown-begun";
}

TrustedGovernedResourceLifecycle::TrustedGovernedResourceLifecycle() = default;

// Does nothing more if releaseAll was called before, since a later call only returns the record.
TrustedGovernedResourceLifecycle::~TrustedGovernedResourceLifecycle() { releaseAll(); }

void TrustedGovernedResourceLifecycle::acquire(TrustedGovernedResourceRow row, TrustedGovernedProductIdentity identity,
                                               TrustedGovernedReleaseAction release) {
    // The identity is checked before the lock is taken.
    if (row != identity.row) throw TrustedGovernedLifecycleError(TrustedGovernedLifecycleError::Case::rowIdentityMismatch);
    acquireAll({TrustedGovernedEntry{row, std::move(identity), std::move(release)}});
}

void TrustedGovernedResourceLifecycle::acquireAll(const std::vector<TrustedGovernedEntry>& ordered) {
    // Each entry is checked as one acquisition after another would check it
    // (identity, teardown, row held, also by an earlier entry of this call),
    // and the first refusal wins; nothing is taken unless every entry passes.
    std::optional<TrustedGovernedLifecycleError::Case> refusal;
    {
        std::lock_guard lock(stateLock_);
        // An empty list runs no checks and so passes, even after teardown has begun.
        for (std::size_t i = 0; i < ordered.size() && !refusal; ++i) {
            const TrustedGovernedEntry& entry = ordered[i];
            if (entry.row != entry.identity.row) {
                refusal = TrustedGovernedLifecycleError::Case::rowIdentityMismatch;
            } else if (teardownBegun_) {
                refusal = TrustedGovernedLifecycleError::Case::teardownBegun;
            } else {
                const auto sameRow = [&](const TrustedGovernedEntry& held) { return held.row == entry.row; };
                // The list 5, 5 is refused at its second entry although the lifecycle doesn't hold
                // row 5 yet, and neither entry is taken.
                if (std::any_of(entries_.begin(), entries_.end(), sameRow) ||
                    std::any_of(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(i), sameRow)) {
                    refusal = TrustedGovernedLifecycleError::Case::rowAlreadyAcquired;
                }
            }
        }
        // Inserted under the same lock as the checks, so no other thread can take a row or begin
        // teardown in between.
        if (!refusal) entries_.insert(entries_.end(), ordered.begin(), ordered.end());
    }
    // Raised only once the lock is given back.
    if (refusal) throw TrustedGovernedLifecycleError(*refusal);
}

std::vector<TrustedGovernedCleanupFailure> TrustedGovernedResourceLifecycle::releaseAll() {
    std::vector<TrustedGovernedEntry> entries;
    {
        std::lock_guard lock(stateLock_);
        // Only the first call releases. A call made while it is still at work, even from a release
        // action, returns the record as it stands, which is empty until the first call ends.
        if (teardownBegun_) return recordedCleanupFailures_;
        teardownBegun_ = true;
        // Copied, not moved, so that a snapshot can still report what was acquired after the
        // release.
        entries = entries_;
    }
    const TrustedGovernedStateLockWitness witness = stateLockWitness();
    std::vector<TrustedGovernedProductIdentity> order;
    std::vector<std::pair<TrustedGovernedResourceRow, Observation>> observations;
    std::vector<TrustedGovernedCleanupFailure> failures;
    // Rows acquired as 1, 2, 5 are released as 5, 2, 1, so a resource goes before those taken
    // ahead of it. The lock is probed just before each action to record whether it was free.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        observations.emplace_back(entry->row, witness.observe());
        order.push_back(entry->identity);
        releaseEntry(*entry, witness, failures);
    }
    // The results are gathered in locals and published together, so a snapshot shows either none
    // of them or the complete set.
    std::lock_guard lock(stateLock_);
    releaseCompleted_ = true;
    recordedReleaseOrder_ = std::move(order);
    recordedObservations_ = std::move(observations);
    recordedCleanupFailures_ = failures;
    return failures;
}

TrustedGovernedLifecycleSnapshot TrustedGovernedResourceLifecycle::snapshot() const {
    std::lock_guard lock(stateLock_);
    TrustedGovernedLifecycleSnapshot snapshot;
    snapshot.acquired.reserve(entries_.size());
    for (const TrustedGovernedEntry& entry : entries_) snapshot.acquired.push_back(entry.identity);
    snapshot.released = recordedReleaseOrder_;
    snapshot.cleanupFailures = recordedCleanupFailures_;
    snapshot.teardownBegun = teardownBegun_;
    snapshot.releaseCompleted = releaseCompleted_;
    return snapshot;
}

std::vector<std::pair<TrustedGovernedResourceRow, TrustedGovernedResourceLifecycle::Observation>>
TrustedGovernedResourceLifecycle::recordedObservations() const {
    std::lock_guard lock(stateLock_);
    return recordedObservations_;
}

TrustedGovernedStateLockWitness TrustedGovernedResourceLifecycle::stateLockWitness() const {
    // The witness captures `this` and must not outlive the lifecycle. It tries the lock without
    // waiting and gives it back at once; a brief hold by another thread also reads as held.
    return {[this] {
        std::unique_lock lock(stateLock_, std::try_to_lock);
        return lock.owns_lock() ? Observation::observedFree : Observation::observedHeld;
    }};
}

void TrustedGovernedCompositionStaging::stage(TrustedGovernedResourceRow row, TrustedGovernedProductIdentity identity,
                                              TrustedGovernedReleaseAction release) {
    staged.push_back({row, std::move(identity), std::move(release)});
}

void TrustedGovernedCompositionStaging::commit(TrustedGovernedResourceLifecycle& lifecycle) const {
    // Sorting a copy leaves `staged` untouched, so unwind can still release everything if the
    // lifecycle refuses. After a successful commit, unwind would release what the lifecycle now
    // holds.
    std::vector<TrustedGovernedEntry> ordered = staged;
    // Entries staged as 7, 2, 4 are committed as 2, 4, 7 and later released as 7, 4, 2. Two
    // entries of one row both survive the sort, and acquireAll refuses them.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TrustedGovernedEntry& a, const TrustedGovernedEntry& b) { return a.row < b.row; });
    lifecycle.acquireAll(ordered);
}

TrustedGovernedAcquisitionFailure TrustedGovernedCompositionStaging::unwind(TrustedGovernedResourceRow failedRow,
                                                                            const std::exception_ptr& primary) const {
    const TrustedGovernedStateLockWitness witness = TrustedGovernedStateLockWitness::alwaysFree();
    std::vector<TrustedGovernedResourceRow> unwound;
    std::vector<TrustedGovernedCleanupFailure> failures;
    // Follows the staging order, not the rows: 7, 2, 4 unwinds as 4, 2, 7. A row is listed as
    // unwound even if its release failed; the error is then among the failures.
    for (auto entry = staged.rbegin(); entry != staged.rend(); ++entry) {
        unwound.push_back(entry->row);
        releaseEntry(*entry, witness, failures);
    }
    return {failedRow, trustedGovernedErrorText(primary), std::move(failures), std::move(unwound)};
}

TrustedGovernedAcquisitionFailure TrustedGovernedCompositionStaging::unwind(TrustedGovernedResourceRow failedRow,
                                                                            const std::exception& primary) const {
    // Copying `primary` itself would slice it to std::exception and lose its message, so the text
    // is carried over in a runtime_error.
    return unwind(failedRow, std::make_exception_ptr(std::runtime_error(primary.what())));
}

}  // namespace orvel::trusted_core_service
