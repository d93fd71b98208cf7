#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedRegistration/TrustedServiceCompositionRegistration.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceRegistration.hpp"
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedLoginItemReplacementCoordinator.hpp"
#include "Platform/ServiceRegistration/ServiceRegistrar.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"

// The registrations of the two trusted services with the service management:
// the privileged core daemon (a system unit) and the sync agent's login item
// (a user unit), each alone and both together. None keeps state: every call
// asks the registrar afresh.
namespace orvel::sync_model {

// The registration state of a service-management status raw value:
// 0 notRegistered, 1 enabled, 2 requiresApproval, 3 and any other notFound.
TrustedServiceRegistrationState trustedServiceRegistrationState(std::int64_t statusRawValue) noexcept;

// The privileged core daemon, named by its property list; its unit is the
// list's name with ".service" for ".plist".
class SMAppServiceTrustedRegistration final : public TrustedServiceRegistration {
public:
    static constexpr std::string_view plistName = "com.vorne.orvel.trusted-core.plist";
    static constexpr std::string_view unitName = "com.vorne.orvel.trusted-core.service";

    explicit SMAppServiceTrustedRegistration(
        std::shared_ptr<platform::service_registration::ServiceRegistrar> registrar);

    static platform::service_registration::ServiceUnit unit();

    TrustedServiceRegistrationState status() override;
    // Registers the daemon once; a refusal is thrown as the registrar's
    // ServiceRegistrationError.
    void requestRegistration() override;
    // Asks the shell to show how the user approves (enables) the daemon.
    // Runs nothing and cannot fail.
    void openApprovalSettings() const noexcept;

private:
    std::shared_ptr<platform::service_registration::ServiceRegistrar> registrar_;
};

// The login item of one bundle identifier, as the replacement coordinator
// drives it: its unit is the identifier with ".service", in the user's domain.
class SMAppServiceLoginItemControl final : public TrustedLoginItemServiceControlling {
public:
    SMAppServiceLoginItemControl(std::shared_ptr<platform::service_registration::ServiceRegistrar> registrar,
                                 std::string identifier);

    const std::string& identifier() const noexcept { return identifier_; }
    platform::service_registration::ServiceUnit unit() const;

    // The completion comes on the registrar's thread.
    void unregister(UnregisterCompletion completion) override;
    void register_() override;

private:
    std::shared_ptr<platform::service_registration::ServiceRegistrar> registrar_;
    std::string identifier_;
};

// The sync agent's login item. Every registration request runs a
// replacement coordinator (time-outs 15 s, poll 0.05 s) over the injected
// clock and timer with this registration's authority: without one given,
// the unavailable authority, so every request fails with
// "privileged replacement authority unavailable" before any call for the
// login item.
class SMAppServiceTrustedSyncAgentRegistration final : public TrustedServiceRegistration {
public:
    static constexpr double unregisterTimeoutSeconds = 15;
    static constexpr double observationTimeoutSeconds = 15;
    static constexpr double pollIntervalSeconds = 0.05;

    SMAppServiceTrustedSyncAgentRegistration(
        std::shared_ptr<platform::service_registration::ServiceRegistrar> registrar,
        std::shared_ptr<platform::system::Clock> clock, std::shared_ptr<platform::system::Scheduler> timer,
        std::shared_ptr<TrustedServiceReplacementAuthority> authority = nullptr);

    const std::shared_ptr<TrustedServiceReplacementAuthority>& authority() const noexcept { return authority_; }

    TrustedServiceRegistrationState status() override;
    // No status check first, and no direct registration.
    void requestRegistration() override;

private:
    std::shared_ptr<platform::service_registration::ServiceRegistrar> registrar_;
    std::shared_ptr<platform::system::Clock> clock_;
    std::shared_ptr<platform::system::Scheduler> timer_;
    std::shared_ptr<TrustedServiceReplacementAuthority> authority_;
};

// Both services together: the daemon as privileged core, the sync agent's
// login item as sync agent.
class SMAppServiceTrustedCompositionRegistration final : public TrustedServiceRegistration {
public:
    SMAppServiceTrustedCompositionRegistration(
        std::shared_ptr<platform::service_registration::ServiceRegistrar> registrar,
        std::shared_ptr<platform::system::Clock> clock, std::shared_ptr<platform::system::Scheduler> timer);

    const TrustedServiceCompositionRegistration& composition() const noexcept { return composition_; }

    TrustedServiceRegistrationState status() override { return composition_.status(); }
    void requestRegistration() override { composition_.requestRegistration(); }

private:
    TrustedServiceCompositionRegistration composition_;
};

}  // namespace orvel::sync_model
