#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationDecision.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainReplacementPhase.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainReregisterResult.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainTransitionReservation.hpp"

namespace orvel::quillbank {

// What the drive-domain lifecycle asks of the domain registrar and of the
// identity control plane's replacement bookkeeping. Production runs it over
// the process's DomainRegistrar (RegistrarDriveDomainHost); tests script it.
// Every call may block; none is made on the main thread.
class DriveDomainHost {
public:
    using Callback = sync_model::DomainRegistrar::Callback;
    using Reservation = sync_model::DomainTransitionReservationRef;
    using Config = sync_model::DomainConfig;

    virtual ~DriveDomainHost() = default;

    // Takes the domain-transition reservation, runs `operation` with it and
    // releases it whether the operation returned or threw. An opening failure
    // is thrown and the operation never runs.
    virtual void withTransitionReservation(const std::function<void(const Reservation&)>& operation) = 0;

    virtual std::set<std::string> registeredIdentifiers() = 0;
    virtual std::optional<std::string> registeredRuntimeIdentity(std::string_view identifier) = 0;

    virtual sync_model::DomainRegistrationDecision registerOnLaunch(const Config& config,
                                                                    const Reservation& reservation,
                                                                    const Callback& quiesceRuntime,
                                                                    const Callback& afterDomainAvailable) = 0;
    virtual sync_model::DomainRegistrationDecision registerKnownAbsent(const Config& config,
                                                                       const Reservation& reservation,
                                                                       const Callback& quiesceRuntime,
                                                                       const Callback& afterDomainAvailable) = 0;
    virtual sync_model::DomainReregisterResult forceReregister(
        const Config& config, const std::optional<std::string>& expectedRuntimeIdentity,
        bool skipIfRuntimeIdentityChanged, const Reservation& reservation, const Callback& prepareRetainedRuntime,
        const Callback& quiesceRuntime, const Callback& afterDomainAvailable) = 0;
    virtual sync_model::DomainReregisterResult resumeReplacement(const Config& config,
                                                                 sync_model::DomainReplacementPhase phase,
                                                                 const Reservation& reservation,
                                                                 const Callback& quiesceRuntime,
                                                                 const Callback& afterDomainAvailable) = 0;
    // Removes the drive domain keeping the user's unsynchronised data.
    virtual void removeOnUninstall(const Config& config, const Reservation& reservation,
                                   const Callback& quiesceRuntime) = 0;

    // Never throw; the completion runs exactly once.
    virtual void signalEnumerators(const Config& config, std::function<void(bool)> completion) = 0;
    virtual void signalRootEnumeratorAfterActivation(const Config& config) = 0;

    // The journalled replacement phase; none when no replacement is journalled.
    virtual std::optional<sync_model::DomainReplacementPhase> replacementPhase() = 0;
    // The legacy control upgrade's rules for the control container.
    virtual bool requiresLaterBootRetirement(bool domainPresent) = 0;
    virtual sync_model::LegacyUpgradeReadiness legacyUpgradeReadiness(bool domainPresent) = 0;
};

// The host over a DomainRegistrar: the registrar's own calls, and the
// replacement bookkeeping read with the registrar's identity environment
// and control container.
class RegistrarDriveDomainHost final : public DriveDomainHost {
public:
    explicit RegistrarDriveDomainHost(std::shared_ptr<const sync_model::DomainRegistrar> registrar);

    void withTransitionReservation(const std::function<void(const Reservation&)>& operation) override;
    std::set<std::string> registeredIdentifiers() override;
    std::optional<std::string> registeredRuntimeIdentity(std::string_view identifier) override;
    sync_model::DomainRegistrationDecision registerOnLaunch(const Config& config, const Reservation& reservation,
                                                            const Callback& quiesceRuntime,
                                                            const Callback& afterDomainAvailable) override;
    sync_model::DomainRegistrationDecision registerKnownAbsent(const Config& config, const Reservation& reservation,
                                                               const Callback& quiesceRuntime,
                                                               const Callback& afterDomainAvailable) override;
    sync_model::DomainReregisterResult forceReregister(
        const Config& config, const std::optional<std::string>& expectedRuntimeIdentity,
        bool skipIfRuntimeIdentityChanged, const Reservation& reservation, const Callback& prepareRetainedRuntime,
        const Callback& quiesceRuntime, const Callback& afterDomainAvailable) override;
    sync_model::DomainReregisterResult resumeReplacement(const Config& config, sync_model::DomainReplacementPhase phase,
                                                         const Reservation& reservation, const Callback& quiesceRuntime,
                                                         const Callback& afterDomainAvailable) override;
    void removeOnUninstall(const Config& config, const Reservation& reservation,
                           const Callback& quiesceRuntime) override;
    void signalEnumerators(const Config& config, std::function<void(bool)> completion) override;
    void signalRootEnumeratorAfterActivation(const Config& config) override;
    std::optional<sync_model::DomainReplacementPhase> replacementPhase() override;
    bool requiresLaterBootRetirement(bool domainPresent) override;
    sync_model::LegacyUpgradeReadiness legacyUpgradeReadiness(bool domainPresent) override;

private:
    std::shared_ptr<const sync_model::DomainRegistrar> registrar_;
};

}  // namespace orvel::quillbank
