#pragma once

#include <string>

#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"

namespace orvel::sync_model {

// What the registrar decided (or carried out) for the drive domain.
// Equality compares the case and every payload field.
class DomainRegistrationDecision {
public:
    enum class Case {
        // Not registered; it must be (or was) added. (`register` is a C++ keyword.)
        register_,
        // Registered with the same identifier and display name; nothing to do.
        alreadyRegistered,
        // Registered under another display name (`staleDisplayName`); it must
        // be (or was) replaced.
        reregister,
    };

    static DomainRegistrationDecision register_(DomainConfig config) {
        return DomainRegistrationDecision(Case::register_, std::move(config), {});
    }
    static DomainRegistrationDecision alreadyRegistered(DomainConfig config) {
        return DomainRegistrationDecision(Case::alreadyRegistered, std::move(config), {});
    }
    static DomainRegistrationDecision reregister(DomainConfig config, std::string staleDisplayName) {
        return DomainRegistrationDecision(Case::reregister, std::move(config), std::move(staleDisplayName));
    }

    Case decisionCase() const noexcept { return case_; }
    const DomainConfig& config() const noexcept { return config_; }
    // The registered display name of a `reregister`; empty for the other cases.
    const std::string& staleDisplayName() const noexcept { return staleDisplayName_; }

    friend bool operator==(const DomainRegistrationDecision&, const DomainRegistrationDecision&) = default;

private:
    DomainRegistrationDecision(Case c, DomainConfig config, std::string stale)
        : case_(c), config_(std::move(config)), staleDisplayName_(std::move(stale)) {}

    Case case_;
    DomainConfig config_;
    std::string staleDisplayName_;
};

}  // namespace orvel::sync_model
