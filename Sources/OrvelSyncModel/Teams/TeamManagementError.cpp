/*
 * Builds exceptions that each carry one kind of failure, together with a one-line what() text. The
 * named factories fill in just the fields their case uses, leave the others at 0 or empty, and all
 * go through the private constructor. The text is composed once, at construction, from the case
 * name plus a status or a message, so reading what() later computes nothing.
 */
#include "OrvelSyncModel/Teams/TeamManagementError.hpp"

namespace orvel::sync_model {

namespace {

// "httpError(status: 404)", "malformedResponse(teams overview: ...)",
// "notAuthorized". The body of an HTTP error is left out: it is the server's
// text, not ours.
std::string describe(TeamManagementError::Case c, std::int64_t status, const std::string& message) {
    std::string text = TeamManagementError::caseName(c);
    switch (c) {
        case TeamManagementError::Case::httpError:
            text += "(status: " + std::to_string(status) + ")";
            break;
        case TeamManagementError::Case::malformedResponse:
        case TeamManagementError::Case::transport:
            text += "(" + message + ")";
            break;
        default:
            break;
    }
    return text;
}

}  // namespace

// The base class is initialised before the members, so describe reads message while it is still
// intact, and only afterwards is it moved into message_.
TeamManagementError::TeamManagementError(Case c, std::int64_t status, std::string body, std::string message)
    : std::runtime_error(describe(c, status, message)),
      case_(c),
      status_(status),
      body_(std::move(body)),
      message_(std::move(message)) {}

TeamManagementError TeamManagementError::httpError(std::int64_t status, std::string body) {
    return TeamManagementError(Case::httpError, status, std::move(body), {});
}
TeamManagementError TeamManagementError::malformedResponse(std::string message) {
    return TeamManagementError(Case::malformedResponse, 0, {}, std::move(message));
}
TeamManagementError TeamManagementError::transport(std::string message) {
    return TeamManagementError(Case::transport, 0, {}, std::move(message));
}
TeamManagementError TeamManagementError::notAuthorized() { return TeamManagementError(Case::notAuthorized, 0, {}, {}); }
TeamManagementError TeamManagementError::notPermitted() { return TeamManagementError(Case::notPermitted, 0, {}, {}); }
TeamManagementError TeamManagementError::notConfigured() { return TeamManagementError(Case::notConfigured, 0, {}, {}); }

const char* TeamManagementError::caseName(Case c) noexcept {
    switch (c) {
        case Case::httpError: return "httpError";
        case Case::malformedResponse: return "malformedResponse";
        case Case::transport: return "transport";
        case Case::notAuthorized: return "notAuthorized";
        case Case::notPermitted: return "notPermitted";
        case Case::notConfigured: return "notConfigured";
    }
    // Reached only by a value outside the enumerators, since each of the six returns above.
    return "transport";
}

}  // namespace orvel::sync_model
