// Decodes arbitrary bytes as the drive service's repository list. Every
// input either decodes or throws DecodeError::malformed with one of the
// reader's messages; a decoded list holds only non-empty names and heads,
// and its elements match the "repos" array of the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Accounts/DriveReposResponse.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace {

using orvel::sync_model::DriveReposResponse;

// Aborting is what makes the fuzzer record the input as a crash. The detail is printed as a C
// string, so input bytes after a NUL do not show.
[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_drive_repos_response: %s: %s\n", what, detail.c_str());
    std::abort();
}

// Takes the message apart by position: for "repos[12].head is neither a string nor null" the
// digits run from 6 to 8, "]" sits at 8 and the ending starts at 9.
bool isElementMessage(const std::string& message) {
    if (!message.starts_with("repos[")) return false;
    std::size_t i = 6;
    while (i < message.size() && message[i] >= '0' && message[i] <= '9') ++i;
    // Refuses "repos[]", and tests the length before indexing, so "repos[12" is not read past its
    // end.
    if (i == 6 || i >= message.size() || message[i] != ']') return false;
    const std::string_view rest = std::string_view(message).substr(i + 1);
    return rest == " is not an object" || rest == " missing a non-empty string 'repo'" ||
           rest == ".head is neither a string nor null";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const auto response = DriveReposResponse::decode(input);
        // Runs only once decode has accepted the bytes. An exception other than DecodeError, here
        // or from the lookups below, leaves the function uncaught and ends the run.
        const auto document = orvel::platform::json::parseStrict(input);
        const auto& repos = document.at("repos");
        // Equal sizes keep response.repos[i] in range in the loop.
        if (repos.size() != response.repos.size()) finding("lost or added elements", std::string(input));
        for (std::size_t i = 0; i < repos.size(); ++i) {
            const auto& repo = response.repos[i];
            if (repo.repo.empty() || repo.repo != repos[i].at("repo").get<std::string>()) {
                finding("repo name differs", std::string(input));
            }
            if (repo.head && repo.head->empty()) finding("an empty head", std::string(input));
        }
    } catch (const DriveReposResponse::DecodeError& error) {
        const auto& message = error.message();
        // Texts are compared whole, so rewording a reader message means changing it here too.
        if (message != "repos response is not a JSON object" && message != "repos response missing the 'repos' array" &&
            !isElementMessage(message)) {
            finding("unknown message", message);
        }
    }
    return 0;
}
