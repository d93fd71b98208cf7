/*
 * Turns a reply body into a list of repositories or throws at the first problem. Parsing, the
 * outer shape and then each element are checked in turn, and entries gather in a local response
 * that is returned only after the last element passes. The byte overload forwards to the text one,
 * so both follow the same rules.
 */
#include "OrvelSyncModel/Accounts/DriveReposResponse.hpp"

#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The base class is initialised first and copies the message into what(); only afterwards is the
// message moved into its member.
DriveReposResponse::DecodeError::DecodeError(Case c, std::string message)
    : std::runtime_error(std::string(caseName(c)) + ": " + message), case_(c), message_(std::move(message)) {}

const char* DriveReposResponse::DecodeError::caseName(Case c) noexcept {
    switch (c) {
        case Case::malformed: return "malformed";
    }
    return "malformed";
}

DriveReposResponse DriveReposResponse::decode(std::string_view body) {
    using platform::json::Json;
    Json document;
    try {
        document = platform::json::parseStrict(body);
    } catch (const platform::json::JsonError&) {
        // The parser's own error is replaced, so callers see bad JSON and a non-object as the same
        // DecodeError.
        throw DecodeError::malformed("repos response is not a JSON object");
    }
    if (!document.is_object()) throw DecodeError::malformed("repos response is not a JSON object");
    const auto repos = document.find("repos");
    if (repos == document.end() || !repos->is_array()) {
        throw DecodeError::malformed("repos response missing the 'repos' array");
    }

    DriveReposResponse response;
    response.repos.reserve(repos->size());
    std::size_t index = 0;
    for (const Json& element : *repos) {
        // The index counts from zero: a number as second element gives "repos[1] is not an
        // object".
        const std::string at = "repos[" + std::to_string(index) + "]";
        if (!element.is_object()) throw DecodeError::malformed(at + " is not an object");
        const auto repo = element.find("repo");
        // The type test must precede get_ref, which reads the element as a string.
        if (repo == element.end() || !repo->is_string() || repo->get_ref<const std::string&>().empty()) {
            throw DecodeError::malformed(at + " missing a non-empty string 'repo'");
        }
        DriveRepo entry{repo->get<std::string>(), std::nullopt};
        if (const auto head = element.find("head"); head != element.end()) {
            if (head->is_string()) {
                // An empty head leaves entry.head unset, keeping the rule that a present head has
                // text.
                if (!head->get_ref<const std::string&>().empty()) entry.head = head->get<std::string>();
            } else if (!head->is_null()) {
                throw DecodeError::malformed(at + ".head is neither a string nor null");
            }
        }
        response.repos.push_back(std::move(entry));
        ++index;
    }
    return response;
}

DriveReposResponse DriveReposResponse::decode(const std::vector<std::uint8_t>& body) {
    return decode(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace orvel::sync_model
