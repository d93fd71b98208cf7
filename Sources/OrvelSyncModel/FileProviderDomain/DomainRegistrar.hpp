#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "OrvelSyncModel/AsyncReadProbe.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrarEnvironment.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationDecision.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainReplacementPhase.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainReregisterResult.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainTransitionReservation.hpp"

namespace orvel::sync_model {

// The application's operations on the drive's File Provider domain. One
// registrar per process, built over the injected environment. Every call
// blocks (lock files, host calls, pauses): callers keep it off the main
// thread.
class DomainRegistrar {
public:
    // A caller's hook, run while the domain changes; an empty function is
    // no hook. Its error ends the operation unchanged.
    using Callback = std::function<void()>;

    // One registered domain as listed: the generation epoch it carries
    // (from its user information where the host keeps it, else the active
    // identity of the control state), none when it carries none.
    struct DomainSnapshot {
        std::string identifier;
        std::string displayName;
        std::optional<std::string> runtimeIdentity;
    };
    using SnapshotProbe = AsyncReadProbe<std::vector<DomainSnapshot>>;

    static constexpr std::string_view notPreservedEpochReason =
        "registered domain did not preserve the exact control-plane epoch";
    static constexpr std::string_view unhealthyAppearedDomainReason =
        "domain appeared during registration but its control-plane identity is not healthy";

    explicit DomainRegistrar(DomainRegistrarEnvironment environment);

    const DomainRegistrarEnvironment& environment() const { return environment_; }

    // Transition reservation.
    // Takes the exclusive transition lock of the control container (waiting
    // without a time limit) and wraps it in a new reservation. Throws
    // FileProviderLifecycleLease::LeaseError (appGroupUnavailable, lockFailed).
    DomainTransitionReservationRef openTransitionReservation() const;

    // Opens a reservation, runs `operation` with it and releases it whether
    // the operation returned or threw; returns the operation's value or
    // rethrows its error unchanged. An opening failure is thrown and the
    // operation never runs.
    template <class Operation>
    auto withTransitionReservation(Operation&& operation)
        -> std::invoke_result_t<Operation, const DomainTransitionReservationRef&> {
        const ReservationScope scope(openTransitionReservation());
        return std::forward<Operation>(operation)(scope.reservation());
    }

    // Registered domains. Every listing goes through the registrar's one
    // read probe (at most one host listing at a time for the process) with
    // the timing's attempts, deadline and pauses; after the last failed
    // attempt it throws DomainRegistrationError::queryFailed with the last
    // error's text ("expired" for a deadline).
    // Identifier (in its canonical form) -> display name; the first listed
    // domain wins when two share an identifier.
    std::map<std::string, std::string> registeredDomains() const;
    std::set<std::string> registeredIdentifiers() const;
    // The runtime identity of the first listed domain with that identifier.
    std::optional<std::string> registeredRuntimeIdentity(std::string_view identifier) const;

    // Registers the drive domain the caller knows to be absent, strictly:
    // it returns only once the domain is added and its runtime identity is
    // admitted into the control state (register), or accepts a domain that
    // appeared meanwhile when its control-plane identity is healthy
    // (alreadyRegistered); otherwise it throws. A null reservation opens a
    // private one for the call.
    DomainRegistrationDecision registerKnownAbsent(const DomainConfig& config,
                                                   const DomainTransitionReservationRef& transitionReservation,
                                                   const Callback& quiesceRuntime = {},
                                                   const Callback& afterDomainAvailable = {}) const;

    // Launch registration: lists the registered domains, decides with the
    // planner's rule and carries the decision out (nothing, the registration
    // of an absent domain, or the forced re-registration of a stale one).
    // A drive registered as configured but whose runtime identity is not the
    // active one (or whose alias store is not healthy) counts as stale.
    // Returns the decision carried out. A null reservation opens a private
    // one for the call.
    DomainRegistrationDecision registerOnLaunch(const DomainConfig& config,
                                                const DomainTransitionReservationRef& transitionReservation,
                                                const Callback& quiesceRuntime = {},
                                                const Callback& afterDomainAvailable = {}) const;

    // Replaces the drive domain by a freshly added one with a new identity
    // epoch, journalling each phase before the change it announces; a
    // registered domain is removed keeping the user's unsynchronised data and
    // the place the host put it is recorded. With `skipIfRuntimeIdentityChanged`
    // a replacement someone else already finished is left alone.
    DomainReregisterResult forceReregister(const DomainConfig& config,
                                           const std::optional<std::string>& expectedRuntimeIdentity,
                                           bool skipIfRuntimeIdentityChanged,
                                           const DomainTransitionReservationRef& transitionReservation,
                                           const Callback& prepareRetainedRuntime = {},
                                           const Callback& quiesceRuntime = {},
                                           const Callback& afterDomainAvailable = {}) const;

    // Finishes a replacement an earlier process left half done, from the
    // first step not yet done, given the journal phase the caller read
    // before taking the reservation.
    DomainReregisterResult resumeReplacement(const DomainConfig& config, DomainReplacementPhase phase,
                                             const DomainTransitionReservationRef& transitionReservation,
                                             const Callback& quiesceRuntime = {},
                                             const Callback& afterDomainAvailable = {}) const;

    // Enumerator signals and eviction: they return at once and never throw;
    // the completion runs exactly once, on whatever thread the host
    // completes on, or at once when the host has no manager for the domain.
    // Failures go to the "signal" log and, as one line, to standard error.
    // Signals the working set; the completion receives whether it succeeded.
    void signalEnumerators(const DomainConfig& config, std::function<void(bool)> completion) const;
    // Signals the root container, only while the control state is active.
    void signalRootEnumeratorAfterActivation(const DomainConfig& config) const;
    // Evicts the drive's downloaded content below the root container; the
    // optional completion receives the host's error or none.
    void evictDriveContent(
        const DomainConfig& config,
        std::function<void(std::optional<platform::file_provider::FileProviderError>)> completion = {}) const;

    // Removes the drive domain (at uninstall, and to hide the drive while the
    // user is signed out) under a transition reservation (a private one when
    // null): deactivates the control state, takes the exclusive lifecycle
    // lease, resets the callback alias store, journals `prepared`, quiesces
    // the caller's runtime, removes the domain keeping the user's
    // unsynchronised changes (preserveDirtyUserData) and records where the
    // host preserved them in the migration-recovery receipt, then journals
    // `signedOutDomainAbsent`. A drive that is not registered still has its
    // control state deactivated and `signedOutDomainAbsent` journalled.
    void removeOnUninstall(const DomainConfig& config, const DomainTransitionReservationRef& transitionReservation,
                           const Callback& quiesceRuntime = {}) const;

    // The shared probe of every listing (for observing waiting callers).
    const SnapshotProbe& domainListProbe() const { return domainListProbe_; }

private:
    // The caller's reservation, or a private one opened now and released
    // when the scope ends.
    class ReservationUse {
    public:
        ReservationUse(const DomainRegistrar& registrar, const DomainTransitionReservationRef& given)
            : reservation_(given ? given : registrar.openTransitionReservation()), private_(!given) {}
        ~ReservationUse() {
            if (private_) reservation_->release();
        }
        ReservationUse(const ReservationUse&) = delete;
        ReservationUse& operator=(const ReservationUse&) = delete;
        const DomainTransitionReservationRef& reservation() const { return reservation_; }

    private:
        DomainTransitionReservationRef reservation_;
        bool private_;
    };

    // The leases and pending epoch of a domain change that is about to
    // remove a domain.
    struct ControlPlaneTransition {
        DomainLease transitionLease;
        DomainLease lifecycleLease;
        std::string epoch;
    };
    // Keeps the given transition lease (or takes one), deactivates the
    // control state with a fresh epoch (or, resuming, takes the epoch of the
    // existing inactive state) and takes the exclusive lifecycle lease.
    ControlPlaneTransition beginControlPlaneTransition(DomainLease transitionLease,
                                                       bool resumingDeactivatedEpoch) const;
    platform::file_provider::FileProviderDomain platformDomain(const DomainConfig& config) const;

    std::vector<DomainSnapshot> registeredDomainSnapshots() const;
    void addDomain(const DomainConfig& config, const std::optional<std::string>& generationEpoch) const;
    std::string admitRegisteredRuntime(const std::string& identifier, const std::string& expectedEpoch) const;
    DomainRegistrationDecision registerAbsentDomain(const DomainConfig& config,
                                                    const DomainTransitionReservationRef& transitionReservation,
                                                    const Callback& quiesceRuntime,
                                                    const Callback& afterDomainAvailable) const;
    void pause(std::chrono::milliseconds duration) const;

    // Steps shared by the forced re-registration and the resumed replacement.
    // Whether a registered runtime identity is present, is exactly the active
    // identity of the control state, and the callback alias store is healthy.
    bool isHealthyRuntime(const std::optional<std::string>& registeredRuntimeIdentity) const;
    // Empties the callback alias store for a new domain incarnation. What it
    // held is kept beside it; a store that could not be read (its health
    // test found it malformed or too large to read) is never emptied
    // silently: the lifecycle log says so and where it is kept.
    void resetCallbackAliases() const;
    // Lists the domains again and removes the drive domain if it is still
    // registered (under the display name of that listing), keeping the
    // user's unsynchronised data. A failure of either throws removeFailed
    // with `detailPrefix` + identifier + "': " + the error's text.
    struct KeepingRemoval {
        bool removed = false;
        std::optional<std::filesystem::path> preservedLocation;
    };
    KeepingRemoval removeDomainKeepingUserData(const DomainConfig& config, std::string_view detailPrefix) const;
    // The end of a replacement with the epoch the domain was added with:
    // restart hook, admission, activation, then the upgrade receipt and the
    // journal are cleared, each durable change followed by its point.
    struct ActivationPoints {
        std::string_view activated;
        std::string_view receiptCleared;
        std::string_view journalCleared;
    };
    void activateReplacementRuntime(const DomainConfig& config, const std::string& epoch,
                                    const Callback& afterDomainAvailable, const ActivationPoints& points) const;
    // Reports a passed failpoint to the environment's failpoints, if any.
    void failpoint(std::string_view point) const {
        if (environment_.failpoints) environment_.failpoints->reached(point);
    }
    bool controlGroupResolves() const { return environment_.controlContainer.has_value(); }
    // The two exclusive, waiting leases of a domain change.
    DomainLease acquireTransitionLease() const;
    DomainLease acquireLifecycleLease() const;

    // A reservation released when the scope ends.
    class ReservationScope {
    public:
        explicit ReservationScope(DomainTransitionReservationRef reservation) : reservation_(std::move(reservation)) {}
        ~ReservationScope() { reservation_->release(); }
        ReservationScope(const ReservationScope&) = delete;
        ReservationScope& operator=(const ReservationScope&) = delete;
        const DomainTransitionReservationRef& reservation() const { return reservation_; }

    private:
        DomainTransitionReservationRef reservation_;
    };

    DomainRegistrarEnvironment environment_;
    mutable SnapshotProbe domainListProbe_;
};

}  // namespace orvel::sync_model
