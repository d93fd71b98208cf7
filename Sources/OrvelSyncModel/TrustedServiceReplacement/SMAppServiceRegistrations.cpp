/*
 * Connects the daemon and the sync agent's login item to a service registrar and translates its
 * numeric status into the four registration states. A daemon request goes straight to the
 * registrar, while a sync agent request runs a replacement coordinator that reaches the registrar
 * through a login item control. The composition builds one of each over the same registrar and
 * gives the clock and timer to the sync agent alone.
 */
#include "OrvelSyncModel/TrustedServiceReplacement/SMAppServiceRegistrations.hpp"

#include <stdexcept>
#include <utility>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementClock.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "Platform/ServiceManagement/ServiceManagement.hpp"

namespace orvel::sync_model {

namespace {

using platform::service_registration::ServiceDomain;
using platform::service_registration::ServiceRegistrar;
using platform::service_registration::ServiceUnit;
using Raw = platform::service_management::LoginItemStatusRawValue;

// Used inside member initializers, so a null dependency throws during construction and the methods
// can dereference their members without a check.
template <typename Pointer>
Pointer requiredPart(Pointer pointer, const char* what) {
    if (!pointer) throw std::invalid_argument(what);
    return pointer;
}

// Has to name the same unit as SMAppServiceLoginItemControl::unit() does for this bundle
// identifier; otherwise status() would read one unit while requestRegistration() replaces another.
ServiceUnit syncAgentUnit() {
    return {ServiceDomain::user, std::string(trusted_ipc::TrustedXPC::syncAgentBundleIdentifier) + ".service"};
}

}  // namespace

TrustedServiceRegistrationState trustedServiceRegistrationState(std::int64_t statusRawValue) noexcept {
    switch (statusRawValue) {
        case Raw::notRegistered: return TrustedServiceRegistrationState::notRegistered;
        case Raw::enabled: return TrustedServiceRegistrationState::enabled;
        case Raw::requiresApproval: return TrustedServiceRegistrationState::requiresApproval;
        // An unknown value, say 7, becomes notFound instead of an error, because status() must
        // give a state without failing.
        default: return TrustedServiceRegistrationState::notFound;
    }
}

// MARK: - Daemon

SMAppServiceTrustedRegistration::SMAppServiceTrustedRegistration(std::shared_ptr<ServiceRegistrar> registrar)
    : registrar_(requiredPart(std::move(registrar), "daemon registration needs a registrar")) {}

ServiceUnit SMAppServiceTrustedRegistration::unit() { return {ServiceDomain::system, std::string(unitName)}; }

TrustedServiceRegistrationState SMAppServiceTrustedRegistration::status() {
    return trustedServiceRegistrationState(registrar_->status(unit()));
}

void SMAppServiceTrustedRegistration::requestRegistration() { registrar_->registerUnit(unit()); }

void SMAppServiceTrustedRegistration::openApprovalSettings() const noexcept {
    registrar_->openApprovalSettings(unit());
}

// MARK: - Login item control

SMAppServiceLoginItemControl::SMAppServiceLoginItemControl(std::shared_ptr<ServiceRegistrar> registrar,
                                                           std::string identifier)
    : registrar_(requiredPart(std::move(registrar), "login item control needs a registrar")),
      identifier_(std::move(identifier)) {}

ServiceUnit SMAppServiceLoginItemControl::unit() const { return {ServiceDomain::user, identifier_ + ".service"}; }

void SMAppServiceLoginItemControl::unregister(UnregisterCompletion completion) {
    registrar_->unregisterUnit(unit(), std::move(completion));
}

void SMAppServiceLoginItemControl::register_() { registrar_->registerUnit(unit()); }

// MARK: - Sync agent

SMAppServiceTrustedSyncAgentRegistration::SMAppServiceTrustedSyncAgentRegistration(
    std::shared_ptr<ServiceRegistrar> registrar, std::shared_ptr<platform::system::Clock> clock,
    std::shared_ptr<platform::system::Scheduler> timer, std::shared_ptr<TrustedServiceReplacementAuthority> authority)
    : registrar_(requiredPart(std::move(registrar), "sync agent registration needs a registrar")),
      clock_(requiredPart(std::move(clock), "sync agent registration needs a clock")),
      timer_(requiredPart(std::move(timer), "sync agent registration needs a timer")),
      authority_(authority ? std::move(authority) : std::make_shared<UnavailableTrustedServiceReplacementAuthority>()) {
}

TrustedServiceRegistrationState SMAppServiceTrustedSyncAgentRegistration::status() {
    return trustedServiceRegistrationState(registrar_->status(syncAgentUnit()));
}

// Blocks for the whole replacement. A full run has up to three waits in a row (the unregistration,
// the old process going, the new one appearing), each bounded by 15 s, so it can take about 45 s
// plus the time of the calls themselves.
void SMAppServiceTrustedSyncAgentRegistration::requestRegistration() {
    // Built anew for each request: the progress to resume from lives in the authority's intent,
    // not in the coordinator.
    const TrustedLoginItemReplacementCoordinator coordinator(
        authority_, std::make_shared<TrustedSystemServiceReplacementClock>(*clock_), timer_, unregisterTimeoutSeconds,
        observationTimeoutSeconds, pollIntervalSeconds);
    // A local object is enough, since the completion that may outlive this call captures only the
    // coordinator's shared waiter objects and not the control.
    SMAppServiceLoginItemControl control(registrar_, std::string(trusted_ipc::TrustedXPC::syncAgentBundleIdentifier));
    coordinator.replace(control);
}

// MARK: - Both

SMAppServiceTrustedCompositionRegistration::SMAppServiceTrustedCompositionRegistration(
    std::shared_ptr<ServiceRegistrar> registrar, std::shared_ptr<platform::system::Clock> clock,
    std::shared_ptr<platform::system::Scheduler> timer)
    : composition_(
          std::make_shared<SMAppServiceTrustedRegistration>(registrar),
          std::make_shared<SMAppServiceTrustedSyncAgentRegistration>(registrar, std::move(clock), std::move(timer))) {}

}  // namespace orvel::sync_model
