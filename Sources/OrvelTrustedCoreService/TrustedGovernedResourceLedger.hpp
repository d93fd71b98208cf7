#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvel::trusted_core_service {

// The daemon's long-lived resources, one row each. The raw value is the
// acquisition order; teardown releases in reverse. Rows 1 to 13 belong to the
// backend composition, 14 to 19 to the protected service runtime.
enum class TrustedGovernedResourceRow : int {
    protectedHierarchyRootDescriptor = 1,
    journalDirectoryDescriptor = 2,
    crossProcessAuthorityLock = 3,
    inProcessStoreSerialization = 4,
    recoveredAuthoritySnapshot = 5,
    governedJournalAnchorHeadMedia = 6,
    keychainLedgerAnchorItemStore = 7,
    anchorAccessControlBinding = 8,
    protectedViewProjectionStore = 9,
    chunkedContentAuthority = 10,
    projectionCoordinator = 11,
    projectionAdmissionVerifierSet = 12,
    unifiedNativeBackendComposition = 13,
    retainedProtectedServiceRuntime = 14,
    syncAgentActivationAuthorityGate = 15,
    provisionalMountReaperTimer = 16,
    boundedXPCListenerSet = 17,
    sessionAuthorizationState = 18,
    productionPeerIdentityRequirementBundle = 19,
};

inline constexpr std::array<TrustedGovernedResourceRow, 19> allTrustedGovernedResourceRows{
    TrustedGovernedResourceRow::protectedHierarchyRootDescriptor,
    TrustedGovernedResourceRow::journalDirectoryDescriptor,
    TrustedGovernedResourceRow::crossProcessAuthorityLock,
    TrustedGovernedResourceRow::inProcessStoreSerialization,
    TrustedGovernedResourceRow::recoveredAuthoritySnapshot,
    TrustedGovernedResourceRow::governedJournalAnchorHeadMedia,
    TrustedGovernedResourceRow::keychainLedgerAnchorItemStore,
    TrustedGovernedResourceRow::anchorAccessControlBinding,
    TrustedGovernedResourceRow::protectedViewProjectionStore,
    TrustedGovernedResourceRow::chunkedContentAuthority,
    TrustedGovernedResourceRow::projectionCoordinator,
    TrustedGovernedResourceRow::projectionAdmissionVerifierSet,
    TrustedGovernedResourceRow::unifiedNativeBackendComposition,
    TrustedGovernedResourceRow::retainedProtectedServiceRuntime,
    TrustedGovernedResourceRow::syncAgentActivationAuthorityGate,
    TrustedGovernedResourceRow::provisionalMountReaperTimer,
    TrustedGovernedResourceRow::boundedXPCListenerSet,
    TrustedGovernedResourceRow::sessionAuthorizationState,
    TrustedGovernedResourceRow::productionPeerIdentityRequirementBundle,
};

// All nineteen rows in row order (`allCases<E>()`, as the other enumerations
// with fixed case lists spell it).
template <typename E>
    requires std::same_as<E, TrustedGovernedResourceRow>
constexpr const std::array<TrustedGovernedResourceRow, 19>& allCases() noexcept {
    return allTrustedGovernedResourceRows;
}

constexpr int rawValue(TrustedGovernedResourceRow row) noexcept { return static_cast<int>(row); }
// The row of a raw value 1 to 19; nothing for any other number.
std::optional<TrustedGovernedResourceRow> trustedGovernedResourceRow(std::int64_t raw) noexcept;
// The case name ("crossProcessAuthorityLock"), for diagnostics.
std::string_view caseName(TrustedGovernedResourceRow row) noexcept;

// Which resource a row holds: the row, what the resource is and which
// instance it is (an address or a descriptor number).
struct TrustedGovernedProductIdentity {
    TrustedGovernedResourceRow row = TrustedGovernedResourceRow::protectedHierarchyRootDescriptor;
    std::string kind;
    std::uintptr_t handle = 0;

    // "row-3:K#5": the raw row, the kind and the handle in decimal.
    std::string description() const;

    // An object's identity under its fixed type name (a type that can be held
    // in a row names itself with `static constexpr std::string_view
    // governedTypeName`); the handle is the object's address.
    template <typename T>
        requires requires { std::string_view(T::governedTypeName); }
    static TrustedGovernedProductIdentity object(TrustedGovernedResourceRow row, const T& object) {
        return {row, std::string(T::governedTypeName), address(object)};
    }
    // An object's identity under the given kind.
    template <typename T>
    static TrustedGovernedProductIdentity object(TrustedGovernedResourceRow row, const T& object,
                                                 std::string_view kind) {
        return {row, std::string(kind), address(object)};
    }
    // A descriptor's identity: the number sign-extended to a machine word, so
    // -1 gives the largest word.
    static TrustedGovernedProductIdentity descriptor(TrustedGovernedResourceRow row, std::int32_t descriptor,
                                                     std::string_view kind);

    friend bool operator==(const TrustedGovernedProductIdentity&, const TrustedGovernedProductIdentity&) = default;

private:
    template <typename T>
    static std::uintptr_t address(const T& object) {
        return reinterpret_cast<std::uintptr_t>(static_cast<const void*>(std::addressof(object)));
    }
};

// What a release action may learn of the lifecycle's state lock.
struct TrustedGovernedStateLockWitness {
    enum class Observation { observedFree, observedHeld };

    std::function<Observation()> probe;

    Observation observe() const { return probe(); }

    // "state-lock-observed-free", "state-lock-observed-held".
    static std::string_view text(Observation observation) noexcept;
    // A witness that always answers `observedFree` (the unwinding of a staging).
    static TrustedGovernedStateLockWitness alwaysFree();
};

// A row's release action. It runs at most once however many holders call
// it: copies share one body, and whoever calls first runs it; every later
// call does nothing. The body is dropped once it has run, and with it what
// it held. A body that must not keep its object alive holds a weak reference
// (`ifAlive`).
class TrustedGovernedReleaseAction {
public:
    using Body = std::function<void(const TrustedGovernedStateLockWitness&)>;

    // An action that does nothing.
    TrustedGovernedReleaseAction();
    template <typename F>
        requires(!std::same_as<std::remove_cvref_t<F>, TrustedGovernedReleaseAction> &&
                 std::invocable<F&, const TrustedGovernedStateLockWitness&>)
    TrustedGovernedReleaseAction(F body) : TrustedGovernedReleaseAction(Body(std::move(body)), 0) {}

    // Runs `body` on the object if it still exists when the row is released;
    // the action holds only a weak reference to it.
    template <typename T, typename F>
        requires std::invocable<F&, T&, const TrustedGovernedStateLockWitness&>
    static TrustedGovernedReleaseAction ifAlive(const std::shared_ptr<T>& object, F body) {
        return TrustedGovernedReleaseAction(
            [weak = std::weak_ptr<T>(object), body = std::move(body)](const TrustedGovernedStateLockWitness& witness) {
                if (auto alive = weak.lock()) body(*alive, witness);
            });
    }

    // Runs the body unless some holder has already called it; its error
    // passes out (that first call still counts as the one run).
    void operator()(const TrustedGovernedStateLockWitness& witness) const;
    // True once some holder has called it.
    bool hasRun() const noexcept;

private:
    struct Shared;
    TrustedGovernedReleaseAction(Body body, int);
    std::shared_ptr<Shared> shared_;
};

// One acquired or staged resource.
struct TrustedGovernedEntry {
    TrustedGovernedResourceRow row = TrustedGovernedResourceRow::protectedHierarchyRootDescriptor;
    TrustedGovernedProductIdentity identity;
    TrustedGovernedReleaseAction release;
};

// A release action that raised: its row, identity and the error's text.
struct TrustedGovernedCleanupFailure {
    TrustedGovernedResourceRow row = TrustedGovernedResourceRow::protectedHierarchyRootDescriptor;
    TrustedGovernedProductIdentity identity;
    std::string message;

    friend bool operator==(const TrustedGovernedCleanupFailure&, const TrustedGovernedCleanupFailure&) = default;
};

// The text form of an error: what() of a standard exception, "unknown error"
// for anything else.
std::string trustedGovernedErrorText(const std::exception_ptr& error);

// A composition that failed part-way and was unwound: the row that failed,
// the text of the error that caused it, the rows released (in release order)
// and the release actions that failed meanwhile.
class TrustedGovernedAcquisitionFailure : public std::runtime_error {
public:
    TrustedGovernedAcquisitionFailure(TrustedGovernedResourceRow failedRow, std::string primaryDescription,
                                      std::vector<TrustedGovernedCleanupFailure> cleanupFailures,
                                      std::vector<TrustedGovernedResourceRow> unwoundRows);

    TrustedGovernedResourceRow failedRow() const noexcept { return failedRow_; }
    const std::string& primaryDescription() const noexcept { return primaryDescription_; }
    const std::vector<TrustedGovernedCleanupFailure>& cleanupFailures() const noexcept { return cleanupFailures_; }
    const std::vector<TrustedGovernedResourceRow>& unwoundRows() const noexcept { return unwoundRows_; }

    friend bool operator==(const TrustedGovernedAcquisitionFailure& a, const TrustedGovernedAcquisitionFailure& b) {
        return a.failedRow_ == b.failedRow_ && a.primaryDescription_ == b.primaryDescription_ &&
               a.cleanupFailures_ == b.cleanupFailures_ && a.unwoundRows_ == b.unwoundRows_;
    }

private:
    TrustedGovernedResourceRow failedRow_;
    std::string primaryDescription_;
    std::vector<TrustedGovernedCleanupFailure> cleanupFailures_;
    std::vector<TrustedGovernedResourceRow> unwoundRows_;
};

struct TrustedGovernedLifecycleSnapshot {
    std::vector<TrustedGovernedProductIdentity> acquired;  // acquisition order, kept after release
    std::vector<TrustedGovernedProductIdentity> released;  // release order
    std::vector<TrustedGovernedCleanupFailure> cleanupFailures;
    bool teardownBegun = false;
    bool releaseCompleted = false;

    friend bool operator==(const TrustedGovernedLifecycleSnapshot&, const TrustedGovernedLifecycleSnapshot&) = default;
};

// Why the lifecycle refused an acquisition.
class TrustedGovernedLifecycleError : public std::runtime_error {
public:
    enum class Case { teardownBegun, rowAlreadyAcquired, rowIdentityMismatch };

    explicit TrustedGovernedLifecycleError(Case c);

    Case errorCase() const noexcept { return case_; }
    // "governed-lifecycle-teardown-begun", "governed-lifecycle-row-already-acquired",
    // "governed-lifecycle-row-identity-mismatch".
    static std::string_view text(Case c) noexcept;
    std::string_view text() const noexcept { return text(case_); }

    friend bool operator==(const TrustedGovernedLifecycleError& a, const TrustedGovernedLifecycleError& b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// The ordered custody of the daemon's governed resources. Open (acquisitions
// allowed) → tearing down (the first `releaseAll()` has begun) → released;
// never back. The state lock is never held while a release action runs, so
// an action may observe it or take a snapshot. Discarding the lifecycle runs
// `releaseAll()`.
class TrustedGovernedResourceLifecycle final {
public:
    using Observation = TrustedGovernedStateLockWitness::Observation;

    TrustedGovernedResourceLifecycle();
    ~TrustedGovernedResourceLifecycle();
    TrustedGovernedResourceLifecycle(const TrustedGovernedResourceLifecycle&) = delete;
    TrustedGovernedResourceLifecycle& operator=(const TrustedGovernedResourceLifecycle&) = delete;

    // Takes custody of one resource. Throws TrustedGovernedLifecycleError
    // (identity of another row, teardown begun, row already held) and then
    // leaves the lifecycle unchanged; the caller still owns the action.
    void acquire(TrustedGovernedResourceRow row, TrustedGovernedProductIdentity identity,
                 TrustedGovernedReleaseAction release);
    // Releases every row from the last acquired to the first, collecting the
    // failures of release actions (one failure never stops the walk). A later
    // call releases nothing and answers the failures recorded so far.
    std::vector<TrustedGovernedCleanupFailure> releaseAll();
    TrustedGovernedLifecycleSnapshot snapshot() const;
    // The state lock as each release action's row saw it just before it ran.
    std::vector<std::pair<TrustedGovernedResourceRow, Observation>> recordedObservations() const;

    // Tries the state lock without waiting; valid while the lifecycle exists.
    TrustedGovernedStateLockWitness stateLockWitness() const;

private:
    friend struct TrustedGovernedCompositionStaging;
    // Acquires every entry, in the given order, or none: the first refusal
    // (in that order) is thrown and nothing was taken.
    void acquireAll(const std::vector<TrustedGovernedEntry>& ordered);

    mutable std::mutex stateLock_;
    std::vector<TrustedGovernedEntry> entries_;
    bool teardownBegun_ = false;
    bool releaseCompleted_ = false;
    std::vector<TrustedGovernedProductIdentity> recordedReleaseOrder_;
    std::vector<std::pair<TrustedGovernedResourceRow, Observation>> recordedObservations_;
    std::vector<TrustedGovernedCleanupFailure> recordedCleanupFailures_;
};

// What a composition has built so far, in the order it built it. A plain
// value used by one thread.
struct TrustedGovernedCompositionStaging {
    std::vector<TrustedGovernedEntry> staged;

    void stage(TrustedGovernedResourceRow row, TrustedGovernedProductIdentity identity,
               TrustedGovernedReleaseAction release = {});

    // Acquires the staged entries into the lifecycle in row order (stable for
    // equal rows). All or nothing: on a refusal nothing of this staging is
    // left in the lifecycle and no release action has run; the caller then
    // unwinds. The staging itself is never changed.
    void commit(TrustedGovernedResourceLifecycle& lifecycle) const;

    // Releases every staged entry from the last staged to the first (each
    // action at most once, also when the lifecycle holds it too) and answers
    // the failure for the caller to throw.
    TrustedGovernedAcquisitionFailure unwind(TrustedGovernedResourceRow failedRow,
                                             const std::exception_ptr& primary) const;
    TrustedGovernedAcquisitionFailure unwind(TrustedGovernedResourceRow failedRow,
                                             const std::exception& primary) const;
};

}  // namespace orvel::trusted_core_service
