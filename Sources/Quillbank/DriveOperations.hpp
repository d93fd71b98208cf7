#pragma once

#include <functional>

#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"

namespace orvel::quillbank {

// The drive-domain transitions the entry queues on the drive queue. Each
// runs as one operation of that queue, reports its own failures and never
// throws.
class DriveOperations {
public:
    virtual ~DriveOperations() = default;
    // Signed in at launch: registers, keeps or replaces the drive domain.
    virtual void registerDriveDomain(const sync_model::DomainConfig& config) = 0;
    // Signed out at launch: removes the drive domain and keeps worker access closed.
    virtual void hideSignedOutDrive(const sync_model::DomainConfig& config) = 0;
    // Re-establishes the domain and the worker. `ensureAgents` starts or
    // repairs the agents and takes DaemonService::agentsLock() itself (it is
    // called without the lock; see DriveDomainLifecycle::lockedAgentStep for
    // one that expects it held); `awaitRuntime` waits for the worker and
    // throws when it does not come.
    virtual void repairDriveDomain(const sync_model::DomainConfig& config, std::function<void()> ensureAgents,
                                   std::function<void()> awaitRuntime) = 0;
};

}  // namespace orvel::quillbank
