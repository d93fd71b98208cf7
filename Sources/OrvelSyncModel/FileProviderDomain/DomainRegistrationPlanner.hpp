#pragma once

#include <map>
#include <set>
#include <string>

#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationDecision.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRemovalPlan.hpp"

namespace orvel::sync_model {

// The pure decisions over what is registered. Identifiers compare by
// canonical equivalence; display names exactly (letter case included).
struct DomainRegistrationPlanner {
    DomainRegistrationPlanner() = delete;

    // `existingDomains`: identifier -> registered display name. Absent
    // identifier: register; same display name: alreadyRegistered; otherwise
    // reregister with the registered name as the stale one.
    static DomainRegistrationDecision decideRegistration(const DomainConfig& config,
                                                         const std::map<std::string, std::string>& existingDomains);
    // The same rule with every identifier taken as registered under the
    // configured name: never reregister.
    static DomainRegistrationDecision decideRegistration(const DomainConfig& config,
                                                         const std::set<std::string>& existingIdentifiers);
    // Remove the configured identifier when it is registered; other
    // identifiers never enter the plan.
    static DomainRemovalPlan removalPlan(const DomainConfig& config, const std::set<std::string>& existingIdentifiers);
};

}  // namespace orvel::sync_model
