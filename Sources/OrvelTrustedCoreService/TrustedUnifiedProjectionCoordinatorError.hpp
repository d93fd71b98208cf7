#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace orvel::trusted_core_service {

// The projection commit coordinator's own refusals. No case carries a
// payload; the text of each is its case name.
class TrustedUnifiedProjectionCoordinatorError : public std::runtime_error {
public:
    enum class Case {
        // The authority is enrolled for another checkout than the view store serves.
        checkoutMismatch,
        // A candidate to be aborted has no old view to return to.
        missingAuthoritativeBase,
        // The journal holds no evidence for the transaction being finalised.
        missingAuthorityEvidence,
        // More than one piece of evidence is pending while one transaction is
        // finalised, or the view store admits another candidate than the one
        // being committed.
        inconsistentAuthorityEvidence,
    };

    explicit TrustedUnifiedProjectionCoordinatorError(Case c);

    Case errorCase() const noexcept { return case_; }
    // "checkoutMismatch", "missingAuthoritativeBase", ...
    static std::string_view caseName(Case c) noexcept;

    friend bool operator==(const TrustedUnifiedProjectionCoordinatorError& a,
                           const TrustedUnifiedProjectionCoordinatorError& b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace orvel::trusted_core_service

// Hashing by case, as equality compares.
template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedProjectionCoordinatorError> {
    std::size_t operator()(
        const orvel::trusted_core_service::TrustedUnifiedProjectionCoordinatorError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.errorCase()));
    }
};
