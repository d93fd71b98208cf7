/*
 * Decides from a snapshot of registered domains whether the drive domain is registered,
 * re-registered, left alone or removed, and changes nothing itself. Both lookups try the exact key
 * first and then scan for a canonically equivalent spelling. The set overload feeds the map
 * overload, so the decision rule exists once.
 */
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationPlanner.hpp"

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"

namespace orvel::sync_model {
namespace {

// The result points into `domains`, so it is valid only while that map lives unchanged; null means
// not registered.
const std::string* findRegistered(const std::map<std::string, std::string>& domains, const std::string& identifier) {
    if (auto it = domains.find(identifier); it != domains.end()) return &it->second;
    // The map orders keys by bytes, so an equivalent identifier spelled with other bytes is missed
    // by find and needs this linear scan.
    for (const auto& [registered, displayName] : domains) {
        if (FileProviderIdentifierText::equal(registered, identifier)) return &displayName;
    }
    return nullptr;
}

bool containsIdentifier(const std::set<std::string>& identifiers, const std::string& identifier) {
    if (identifiers.contains(identifier)) return true;
    for (const auto& registered : identifiers) {
        if (FileProviderIdentifierText::equal(registered, identifier)) return true;
    }
    return false;
}

}  // namespace

DomainRegistrationDecision DomainRegistrationPlanner::decideRegistration(
    const DomainConfig& config, const std::map<std::string, std::string>& existingDomains) {
    const auto* registeredName = findRegistered(existingDomains, config.identifier);
    if (registeredName == nullptr) return DomainRegistrationDecision::register_(config);
    if (*registeredName == config.displayName) return DomainRegistrationDecision::alreadyRegistered(config);
    return DomainRegistrationDecision::reregister(config, *registeredName);
}

DomainRegistrationDecision DomainRegistrationPlanner::decideRegistration(
    const DomainConfig& config, const std::set<std::string>& existingIdentifiers) {
    std::map<std::string, std::string> domains;
    // Pairing each identifier with the configured name makes the name comparison succeed: {"a"}
    // with display name "Drive" becomes {"a": "Drive"}, hence alreadyRegistered.
    for (const auto& identifier : existingIdentifiers) domains.emplace(identifier, config.displayName);
    return decideRegistration(config, domains);
}

DomainRemovalPlan DomainRegistrationPlanner::removalPlan(const DomainConfig& config,
                                                         const std::set<std::string>& existingIdentifiers) {
    if (!containsIdentifier(existingIdentifiers, config.identifier)) return DomainRemovalPlan{false, {}};
    // The plan carries the configured spelling, even when the match was an equivalent one.
    return DomainRemovalPlan{true, {config.identifier}};
}

}  // namespace orvel::sync_model
