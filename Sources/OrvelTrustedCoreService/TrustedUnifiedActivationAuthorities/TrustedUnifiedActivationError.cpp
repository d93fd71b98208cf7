/*
 * Builds activation errors and their text. The named factories and `of` go through one private
 * constructor that fixes case, payload and message together, so `what()` and `rendered()` give the
 * same string. `hasDetail` decides both which cases print a detail and, in part, which ones `of`
 * refuses.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"

#include <array>

namespace orvel::trusted_core_service {

namespace {

using ActivationCase = TrustedUnifiedActivationError::Case;

// Indexed by the numeric value of the case, so the order must match the enum's declaration:
// `conflict` is value 7 and reads the eighth name. A new case needs its name at the same position
// and a larger array size.
constexpr std::array<const char*, 15> kActivationErrorCaseNames{
    "corruptState",      "insecureLayout",      "invalidRequest",  "legacyReleaseAuthorityRequiresOperatorRollback",
    "injectedFailure",   "unprovisioned",       "signatureRejected", "conflict",
    "replayConflict",    "pendingTransition",   "noPendingTransition", "rollbackRejected",
    "inactiveAuthority", "staleActivation",     "resourceScopeMismatch",
};

std::string renderActivationError(ActivationCase c, const std::string& detail, std::optional<std::int64_t> schema,
                                  std::optional<TrustedUnifiedActivationFailpoint> failpoint) {
    std::string text = TrustedUnifiedActivationError::caseName(c);
    // The case decides first, so a text case with an empty detail still prints `("")`. The detail
    // is inserted as it is, without escaping quotes.
    if (TrustedUnifiedActivationError::hasDetail(c)) {
        text += "(\"" + detail + "\")";
    } else if (schema) {
        text += "(" + std::to_string(*schema) + ")";
    } else if (failpoint) {
        text += "(" + std::string(trusted_core_service::text(*failpoint)) + ")";
    }
    return text;
}

}  // namespace

TrustedUnifiedActivationError::TrustedUnifiedActivationError(Case c, std::string detail,
                                                             std::optional<std::int64_t> schemaVersion,
                                                             std::optional<TrustedUnifiedActivationFailpoint> failpoint)
    : std::runtime_error(renderActivationError(c, detail, schemaVersion, failpoint)),
      case_(c),
      detail_(std::move(detail)),
      schemaVersion_(schemaVersion),
      failpoint_(failpoint) {}

TrustedUnifiedActivationError TrustedUnifiedActivationError::corruptState(std::string detail) {
    return {Case::corruptState, std::move(detail), std::nullopt, std::nullopt};
}

TrustedUnifiedActivationError TrustedUnifiedActivationError::insecureLayout(std::string detail) {
    return {Case::insecureLayout, std::move(detail), std::nullopt, std::nullopt};
}

TrustedUnifiedActivationError TrustedUnifiedActivationError::invalidRequest(std::string detail) {
    return {Case::invalidRequest, std::move(detail), std::nullopt, std::nullopt};
}

TrustedUnifiedActivationError TrustedUnifiedActivationError::legacyReleaseAuthorityRequiresOperatorRollback(
    std::int64_t schemaVersion) {
    // Unused payload slots stay empty, because equality compares all four fields.
    return {Case::legacyReleaseAuthorityRequiresOperatorRollback, {}, schemaVersion, std::nullopt};
}

TrustedUnifiedActivationError TrustedUnifiedActivationError::injectedFailure(
    TrustedUnifiedActivationFailpoint failpoint) {
    return {Case::injectedFailure, {}, std::nullopt, failpoint};
}

TrustedUnifiedActivationError TrustedUnifiedActivationError::of(Case c) {
    // Without this check, `of(Case::injectedFailure)` would yield an error with no failpoint that
    // renders as the bare case name.
    if (hasDetail(c) || c == Case::legacyReleaseAuthorityRequiresOperatorRollback || c == Case::injectedFailure) {
        throw std::invalid_argument(std::string("activation error case with a payload: ") + caseName(c));
    }
    return {c, {}, std::nullopt, std::nullopt};
}

std::string TrustedUnifiedActivationError::rendered() const {
    return renderActivationError(case_, detail_, schemaVersion_, failpoint_);
}

const char* TrustedUnifiedActivationError::caseName(Case c) noexcept {
    return kActivationErrorCaseNames[static_cast<std::size_t>(c)];
}

// A new text case must be added here, or its detail is left out of the message and `of` accepts it
// without one.
bool TrustedUnifiedActivationError::hasDetail(Case c) noexcept {
    return c == Case::corruptState || c == Case::insecureLayout || c == Case::invalidRequest;
}

}  // namespace orvel::trusted_core_service
