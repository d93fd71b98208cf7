/*
 * Lists the host's registered domains and adds the drive domain when it is absent. The map, the
 * set and the identity lookup are views of a snapshot list, and each call takes a fresh listing
 * through the shared probe. Registration runs under a transition reservation: it deactivates the
 * control state, which yields a new epoch, adds the domain with that epoch, admits it and only
 * then activates it, journalling its progress on the way.
 */
#include <exception>
#include <string>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"

namespace orvel::sync_model {
namespace {

using platform::file_provider::FileProviderDomain;

// None means either no user information or no epoch entry; an entry with empty text comes back as
// an empty string.
std::optional<std::string> epochOf(const FileProviderDomain& domain) {
    if (!domain.userInfo) return std::nullopt;
    const auto it = domain.userInfo->find(std::string(FileProviderIdentityMigration::domainEpochUserInfoKey));
    if (it == domain.userInfo->end()) return std::nullopt;
    return it->second;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

void DomainRegistrar::pause(std::chrono::milliseconds duration) const {
    environment_.identity.clock->sleepFor(duration);
}

std::vector<DomainRegistrar::DomainSnapshot> DomainRegistrar::registeredDomainSnapshots() const {
    // The read captures copies of the host pointer and the container path instead of `this`, so it
    // needs nothing from the registrar if it runs on past the deadline.
    const auto host = environment_.host;
    const auto controlContainer = environment_.controlContainer;
    const auto read = [host, controlContainer] {
        const bool userInfoKept = host->supportsDomainUserInfo();
        std::vector<DomainSnapshot> snapshots;
        for (const auto& domain : host->listDomains()) {
            // On a host without user information, the listed domains are given the control state's
            // active identity, which does not show the epoch they were added with.
            auto runtimeIdentity = userInfoKept ? epochOf(domain)
                                                : FileProviderIdentityMigration::activeRuntimeIdentity(controlContainer);
            snapshots.push_back(DomainSnapshot{domain.identifier, domain.displayName, std::move(runtimeIdentity)});
        }
        return snapshots;
    };
    const auto& timing = environment_.timing;
    for (int attempt = 0;; ++attempt) {
        try {
            return domainListProbe_.run(timing.listingDeadlineSeconds, read);
        } catch (const std::exception& error) {
            // With the default 3 attempts, failures of attempts 0 and 1 lead to a 250 ms pause,
            // and a failure of attempt 2 throws without pausing.
            if (attempt + 1 >= timing.listingAttempts) throw DomainRegistrationError::queryFailed(error.what());
        }
        pause(timing.listingPause);
    }
}

std::map<std::string, std::string> DomainRegistrar::registeredDomains() const {
    std::map<std::string, std::string> domains;
    for (const auto& snapshot : registeredDomainSnapshots()) {
        // emplace leaves an existing entry alone, so the first listed domain wins. Lookups in this
        // map have to convert their identifier with the same key function.
        domains.emplace(FileProviderIdentifierText::key(snapshot.identifier), snapshot.displayName);
    }
    return domains;
}

std::set<std::string> DomainRegistrar::registeredIdentifiers() const {
    std::set<std::string> identifiers;
    for (const auto& [identifier, displayName] : registeredDomains()) identifiers.insert(identifier);
    return identifiers;
}

std::optional<std::string> DomainRegistrar::registeredRuntimeIdentity(std::string_view identifier) const {
    for (const auto& snapshot : registeredDomainSnapshots()) {
        // The first match decides. A caller cannot tell a domain without an identity from one that
        // is not listed, as both give none.
        if (FileProviderIdentifierText::equal(snapshot.identifier, identifier)) return snapshot.runtimeIdentity;
    }
    return std::nullopt;
}

void DomainRegistrar::addDomain(const DomainConfig& config, const std::optional<std::string>& generationEpoch) const {
    const auto domain = config.makeDomain(generationEpoch, environment_.host->supportsDomainUserInfo());
    try {
        environment_.host->addDomain(domain);
    } catch (const std::exception& error) {
        throw DomainRegistrationError::addFailed(config.identifier, error.what());
    }
}

std::string DomainRegistrar::admitRegisteredRuntime(const std::string& identifier,
                                                    const std::string& expectedEpoch) const {
    const auto logger = environment_.lifecycleLogger();
    const auto admitted = [&](const char* source) {
        logger.notice(std::string("replacement runtime admitted source=") + source +
                      " identity=" + FileProviderIdentityMigration::diagnosticDigest(expectedEpoch) +
                      " controlGroup=" + boolText(controlGroupResolves()));
        return expectedEpoch;
    };
    // There is no epoch to read back from such a host, so the expected one is admitted without a
    // listing.
    if (!environment_.host->supportsDomainUserInfo()) return admitted("controlEpoch");
    for (int read = 0;; ++read) {
        // A missing domain or epoch compares unequal and is read again, like a wrong epoch. With
        // the defaults that is 20 reads with 19 pauses of 100 ms between them. A listing that
        // fails for good throws queryFailed out of this loop instead.
        if (registeredRuntimeIdentity(identifier) == expectedEpoch) return admitted("userInfo");
        if (read + 1 >= environment_.timing.admissionReads) {
            throw DomainRegistrationError::addFailed(identifier, std::string(notPreservedEpochReason));
        }
        pause(environment_.timing.admissionPause);
    }
}

DomainRegistrationDecision DomainRegistrar::registerAbsentDomain(
    const DomainConfig& config, const DomainTransitionReservationRef& transitionReservation,
    const Callback& quiesceRuntime, const Callback& afterDomainAvailable) const {
    const auto& control = environment_.controlContainer;
    const auto& identity = environment_.identity;
    using Phase = DomainReplacementPhase;

    // 1-2: a domain that appeared since the caller looked is accepted only
    // when its control-plane identity is healthy; nothing changes either way.
    const auto registered = registeredDomains();
    if (registered.contains(FileProviderIdentifierText::key(config.identifier))) {
        // This is a second listing; a domain that vanished since the first one gives none and is
        // treated as unhealthy.
        const auto runtimeIdentity = registeredRuntimeIdentity(config.identifier);
        // Without the has_value test two empty optionals would compare equal, and a domain without
        // an identity could pass while the control state has no active one.
        const bool healthy = runtimeIdentity.has_value() &&
                             FileProviderIdentityMigration::activeRuntimeIdentity(control) == runtimeIdentity &&
                             FileProviderCallbackAliasStore::isHealthy(environment_.appGroupContainer());
        if (healthy) return DomainRegistrationDecision::alreadyRegistered(config);
        throw DomainRegistrationError::addFailed(config.identifier, std::string(unhealthyAppearedDomainReason));
    }

    // 3: from here on the domain and the control plane change; a failpoint
    // follows every durable change, named after its step.
    const DomainLease transitionLease = transitionReservation->checkedLease();
    const std::string epoch = FileProviderIdentityMigration::deactivate(control, identity);
    failpoint("registerKnownAbsent.4");
    // Waits for running extension callbacks once the control state is inactive. Both leases are
    // held through activation and the clearing of the journal, and this one is dropped first on
    // return.
    const DomainLease lifecycleLease = acquireLifecycleLease();
    FileProviderIdentityMigration::recordReplacementPhase(Phase::domainAbsent, identity);
    failpoint("registerKnownAbsent.6");
    // An error from this hook, or from a later step up to the admission, leaves the control state
    // inactive and the journal in place for a resumed replacement; nothing is rolled back here.
    if (quiesceRuntime) quiesceRuntime();
    addDomain(config, epoch);
    failpoint("registerKnownAbsent.8");
    FileProviderIdentityMigration::recordReplacementPhase(Phase::domainAddedAwaitingRuntime, identity);
    failpoint("registerKnownAbsent.9");
    resetCallbackAliases();
    failpoint("registerKnownAbsent.10");
    if (afterDomainAvailable) afterDomainAvailable();
    // Admission precedes activation so that, where the host keeps user information, an epoch
    // becomes active only after the registered domain has shown it.
    const std::string admitted = admitRegisteredRuntime(config.identifier, epoch);
    FileProviderIdentityMigration::activate(admitted, control, identity);
    failpoint("registerKnownAbsent.13");
    FileProviderIdentityMigration::clearLegacyUpgradeReceipt(identity);
    failpoint("registerKnownAbsent.14-receipt");
    // Cleared last, so a process that dies after activation but before this step still leaves its
    // journal entry behind.
    FileProviderIdentityMigration::clearReplacementPhase(identity);
    failpoint("registerKnownAbsent.14-journal");
    return DomainRegistrationDecision::register_(config);
}

// The caller's knowledge is not relied on: the shared helper lists the domains again before it
// changes anything.
DomainRegistrationDecision DomainRegistrar::registerKnownAbsent(
    const DomainConfig& config, const DomainTransitionReservationRef& transitionReservation,
    const Callback& quiesceRuntime, const Callback& afterDomainAvailable) const {
    const ReservationUse use(*this, transitionReservation);
    return registerAbsentDomain(config, use.reservation(), quiesceRuntime, afterDomainAvailable);
}

}  // namespace orvel::sync_model
