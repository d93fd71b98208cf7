/*
 * Composes the exception's text once, at construction, from the name of the case and, for one
 * case, the status.
 */
#include "OrvelSyncModel/Accounts/CoordinatorAccountIdentityError.hpp"

#include <string>

namespace orvel::sync_model {
namespace {

std::string describe(CoordinatorAccountIdentityError::Case c, std::int64_t status) {
    std::string text = CoordinatorAccountIdentityError::caseName(c);
    // Only this case carries a status of its own: 503 reads "rejected(503)", while a 401 is plain
    // "unauthorized".
    if (c == CoordinatorAccountIdentityError::Case::rejected) text += "(" + std::to_string(status) + ")";
    return text;
}

}  // namespace

CoordinatorAccountIdentityError::CoordinatorAccountIdentityError(Case c, std::int64_t status)
    : std::runtime_error(describe(c, status)), case_(c), status_(status) {}

const char* CoordinatorAccountIdentityError::caseName(Case c) noexcept {
    switch (c) {
        case Case::rejected: return "rejected";
        case Case::malformedEndpoint: return "malformedEndpoint";
        case Case::unauthorized: return "unauthorized";
        case Case::malformedResponse: return "malformedResponse";
    }
    // Reached only by a value outside the enumerators; the switch returns for each named case.
    return "malformedResponse";
}

}  // namespace orvel::sync_model
