/*
 * Gives a transport failure two texts. The one from what() joins the case's name and the detail,
 * while localizedDescription gives a fixed sentence chosen by the case alone, so the detail never
 * reaches it.
 */
#include "Platform/Http/HttpSession.hpp"

namespace orvel::platform::http {

// The base is initialised before the members, so `detail` is read for the message before it is
// moved into detail_.
HttpError::HttpError(Case c, std::string detail)
    : std::runtime_error(std::string(caseName(c)) + ": " + detail), case_(c), detail_(std::move(detail)) {}

const char* HttpError::caseName(Case c) noexcept {
    switch (c) {
        case Case::invalidRequest: return "invalidRequest";
        case Case::connectionFailed: return "connectionFailed";
        case Case::timedOut: return "timedOut";
        case Case::tlsFailed: return "tlsFailed";
        case Case::bodyTooLarge: return "bodyTooLarge";
        case Case::cancelled: return "cancelled";
        case Case::transport: return "transport";
    }
    // Reached only by a value outside the enumerators; it reads as transport, as in
    // localizedDescription.
    return "transport";
}

std::string HttpError::localizedDescription() const {
    switch (case_) {
        case Case::invalidRequest: return "The request could not be sent.";
        case Case::connectionFailed: return "Could not connect to the server.";
        case Case::timedOut: return "The request timed out.";
        case Case::tlsFailed: return "A secure connection to the server could not be made.";
        case Case::bodyTooLarge: return "The server's reply was too large.";
        case Case::cancelled: return "The request was cancelled.";
        case Case::transport: return "The network connection was lost.";
    }
    return "The network connection was lost.";
}

}  // namespace orvel::platform::http
