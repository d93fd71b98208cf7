#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationFailpoint.hpp"

namespace orvel::trusted_core_service {

// The one error of the activation state store and of the two authorities
// built on it. Three cases carry a detail text that names the file or object
// concerned and the step that failed ("open BOOTSTRAP", "STATE-A digest",
// "LOCK changed before locked return"); one carries a schema version, one the
// failpoint at which a fault injector stopped an operation; the rest carry
// nothing. Two errors are equal when case and payload are equal.
class TrustedUnifiedActivationError : public std::runtime_error {
public:
    // Declaration order is part of the contract.
    enum class Case {
        corruptState,
        insecureLayout,
        invalidRequest,
        legacyReleaseAuthorityRequiresOperatorRollback,
        injectedFailure,
        unprovisioned,
        signatureRejected,
        conflict,
        replayConflict,
        pendingTransition,
        noPendingTransition,
        rollbackRejected,
        inactiveAuthority,
        staleActivation,
        resourceScopeMismatch,
    };

    // Stored contents, a publication or a durability step is not as
    // required, or a file changed while the store was using it.
    static TrustedUnifiedActivationError corruptState(std::string detail);
    // Ownership, permissions, type, links, ACL, flags, attributes, an
    // unexpected root entry or the production policy is violated.
    static TrustedUnifiedActivationError insecureLayout(std::string detail);
    // A caller-supplied value is refused; the text names the value or field.
    static TrustedUnifiedActivationError invalidRequest(std::string detail);
    static TrustedUnifiedActivationError legacyReleaseAuthorityRequiresOperatorRollback(std::int64_t schemaVersion);
    // Reserved for fault injectors; the store itself never raises it.
    static TrustedUnifiedActivationError injectedFailure(TrustedUnifiedActivationFailpoint failpoint);
    // A case without payload; a case with one is refused with std::invalid_argument.
    static TrustedUnifiedActivationError of(Case c);

    Case errorCase() const noexcept { return case_; }
    // The detail text of the three text cases; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }
    std::optional<std::int64_t> schemaVersion() const noexcept { return schemaVersion_; }
    std::optional<TrustedUnifiedActivationFailpoint> failpoint() const noexcept { return failpoint_; }

    // `corruptState("lock")`, `injectedFailure(afterStateRenamed)`,
    // `legacyReleaseAuthorityRequiresOperatorRollback(1)`, `conflict`.
    std::string rendered() const;
    static const char* caseName(Case c) noexcept;
    static bool hasDetail(Case c) noexcept;

    friend bool operator==(const TrustedUnifiedActivationError& a, const TrustedUnifiedActivationError& b) noexcept {
        return a.case_ == b.case_ && a.detail_ == b.detail_ && a.schemaVersion_ == b.schemaVersion_ &&
               a.failpoint_ == b.failpoint_;
    }

private:
    TrustedUnifiedActivationError(Case c, std::string detail, std::optional<std::int64_t> schemaVersion,
                                  std::optional<TrustedUnifiedActivationFailpoint> failpoint);
    Case case_;
    std::string detail_;
    std::optional<std::int64_t> schemaVersion_;
    std::optional<TrustedUnifiedActivationFailpoint> failpoint_;
};

}  // namespace orvel::trusted_core_service
