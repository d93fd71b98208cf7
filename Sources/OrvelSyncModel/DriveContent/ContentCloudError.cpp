/*
 * Turns a failure of the content cloud into an exception whose message names the case and its
 * payload. The constructor passes its arguments through describe, which starts from caseName, and
 * keeps case, status and text as fields too, so a handler can branch on them without parsing
 * what().
 */
#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"

namespace orvel::sync_model {
namespace {

// "http(500): <body>", "unauthorized(401)", "malformedResponse: <message>",
// "notFound: <id>". Only the case and its payload: a request's headers (and
// so the token) never reach an error.
std::string describe(ContentCloudError::Case c, std::int64_t status, const std::string& text) {
    std::string out = ContentCloudError::caseName(c);
    switch (c) {
        case ContentCloudError::Case::http:
            out += '(';
            out += std::to_string(status);
            out += "): ";
            out += text;
            break;
        case ContentCloudError::Case::unauthorized:
            out += '(';
            out += std::to_string(status);
            out += ')';
            break;
        // The status is left out of the text for these two cases, though the constructor still
        // stores it.
        case ContentCloudError::Case::malformedResponse:
        case ContentCloudError::Case::notFound:
            out += ": " + text;
            break;
    }
    return out;
}

}  // namespace

// The base is initialised before the members, so describe has read text by the time std::move
// empties it.
ContentCloudError::ContentCloudError(Case c, std::int64_t status, std::string text)
    : std::runtime_error(describe(c, status, text)), case_(c), status_(status), text_(std::move(text)) {}

const char* ContentCloudError::caseName(Case c) noexcept {
    switch (c) {
        case Case::http: return "http";
        case Case::unauthorized: return "unauthorized";
        case Case::malformedResponse: return "malformedResponse";
        case Case::notFound: return "notFound";
    }
    // Reached only by a value outside the enumerators; describe then appends nothing, and the
    // message is this word alone.
    return "unknown";
}

}  // namespace orvel::sync_model
