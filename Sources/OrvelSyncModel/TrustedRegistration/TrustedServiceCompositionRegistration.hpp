#pragma once

#include <memory>

#include "OrvelSyncModel/TrustedRegistration/TrustedServiceRegistration.hpp"

namespace orvel::sync_model {

// The trusted-core daemon and the sync-agent login item registered as one
// unit. Holds no state of its own: every call asks the members afresh.
class TrustedServiceCompositionRegistration final : public TrustedServiceRegistration {
public:
    // Stores the two; throws std::invalid_argument when either is missing.
    TrustedServiceCompositionRegistration(std::shared_ptr<TrustedServiceRegistration> privilegedCore,
                                          std::shared_ptr<TrustedServiceRegistration> syncAgent);

    const std::shared_ptr<TrustedServiceRegistration>& privilegedCore() const noexcept { return privilegedCore_; }
    const std::shared_ptr<TrustedServiceRegistration>& syncAgent() const noexcept { return syncAgent_; }

    // Reads the daemon, then the agent: notFound if either is notFound, else
    // requiresApproval if either is, else notRegistered if either is, else
    // enabled.
    TrustedServiceRegistrationState status() override;
    // Registers the daemon unless it reports enabled, then always the agent.
    // The first error of a member passes on unchanged; after a daemon error
    // the agent is not asked.
    void requestRegistration() override;

private:
    std::shared_ptr<TrustedServiceRegistration> privilegedCore_;
    std::shared_ptr<TrustedServiceRegistration> syncAgent_;
};

}  // namespace orvel::sync_model
