#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrarEnvironment.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainTransitionReservation.hpp"

namespace orvel::sync_model {

// The application's operations on the drive's File Provider domain. One
// registrar per process, built over the injected environment. Every call
// blocks (lock files, host calls, pauses): callers keep it off the main
// thread.
class DomainRegistrar {
public:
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

private:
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
};

}  // namespace orvel::sync_model
