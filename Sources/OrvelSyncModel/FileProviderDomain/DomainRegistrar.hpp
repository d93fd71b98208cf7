#pragma once

#include <chrono>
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
    // DomainLeaseError (appGroupUnavailable, lockFailed).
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

    // The shared probe of every listing (for observing waiting callers).
    const SnapshotProbe& domainListProbe() const { return domainListProbe_; }

private:
    friend struct DomainRegistrarInternals;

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

    std::vector<DomainSnapshot> registeredDomainSnapshots() const;
    void addDomain(const DomainConfig& config, const std::optional<std::string>& generationEpoch) const;
    std::string admitRegisteredRuntime(const std::string& identifier, const std::string& expectedEpoch) const;
    DomainRegistrationDecision registerAbsentDomain(const DomainConfig& config,
                                                    const DomainTransitionReservationRef& transitionReservation,
                                                    const Callback& quiesceRuntime,
                                                    const Callback& afterDomainAvailable) const;
    void pause(std::chrono::milliseconds duration) const;
    bool controlGroupResolves() const { return environment_.controlContainer.has_value(); }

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
