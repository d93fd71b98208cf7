#pragma once

#include <string>
#include <string_view>

namespace orvel::trusted_core_service {

// The ledger anchor's keychain item of one build: its service, its account
// (the daemon's protected-service signing identifier for the build) and the
// code requirement that governs access to it (the daemon's own, a plain
// conjunction). Immutable once resolved.
class TrustedGovernedLedgerAnchorCapability final {
public:
    static constexpr std::string_view governedServiceName = "com.vorne.quillbank.trusted-system-domain";
    // The kind of the governed row that holds the capability.
    static constexpr std::string_view governedTypeName = "TrustedGovernedLedgerAnchorCapability";

    // Checks the build (TrustedXPCError::invalidRequest("serviceBuild") unless
    // it is a release build), builds the daemon's requirement for it and
    // checks that it is a plain conjunction (the check's error), refuses an
    // empty requirement (the unified authority's `unprovisioned`) and computes
    // the account; every failure of these steps is passed on.
    static TrustedGovernedLedgerAnchorCapability resolve(std::string_view serviceBuild);

    const std::string& serviceName() const noexcept { return serviceName_; }
    const std::string& account() const noexcept { return account_; }
    const std::string& designatedRequirement() const noexcept { return designatedRequirement_; }

    friend bool operator==(const TrustedGovernedLedgerAnchorCapability&,
                           const TrustedGovernedLedgerAnchorCapability&) = default;

private:
    TrustedGovernedLedgerAnchorCapability(std::string serviceName, std::string account,
                                          std::string designatedRequirement)
        : serviceName_(std::move(serviceName)),
          account_(std::move(account)),
          designatedRequirement_(std::move(designatedRequirement)) {}

    std::string serviceName_;
    std::string account_;
    std::string designatedRequirement_;
};

}  // namespace orvel::trusted_core_service
