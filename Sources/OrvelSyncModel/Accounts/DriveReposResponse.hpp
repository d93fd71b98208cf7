#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::sync_model {

// One repository of the drive service's list: its name (never empty) and its
// head (never empty when present).
struct DriveRepo {
    std::string repo;
    std::optional<std::string> head;

    friend bool operator==(const DriveRepo&, const DriveRepo&) = default;
};

// The drive service's repository list, in the order of its "repos" array.
struct DriveReposResponse {
    // Why a reply could not be decoded. One case: `malformed`, carrying the
    // message of the first problem found.
    class DecodeError : public std::runtime_error {
    public:
        enum class Case { malformed };

        static DecodeError malformed(std::string message) { return DecodeError(Case::malformed, std::move(message)); }

        Case errorCase() const noexcept { return case_; }
        const std::string& message() const noexcept { return message_; }
        static const char* caseName(Case c) noexcept;

        friend bool operator==(const DecodeError& a, const DecodeError& b) {
            return a.case_ == b.case_ && a.message_ == b.message_;
        }

    private:
        DecodeError(Case c, std::string message);

        Case case_;
        std::string message_;
    };

    std::vector<DriveRepo> repos;

    // Decodes a reply body: a JSON object whose "repos" array holds objects
    // with a non-empty string "repo" and an optional "head" (a string, null
    // or missing; an empty string is no head). Other members are ignored.
    // Throws DecodeError::malformed with the first problem in this order:
    // "repos response is not a JSON object", "repos response missing the
    // 'repos' array", then per element i "repos[i] is not an object",
    // "repos[i] missing a non-empty string 'repo'", "repos[i].head is
    // neither a string nor null". Nothing partial is returned.
    static DriveReposResponse decode(std::string_view body);
    static DriveReposResponse decode(const std::vector<std::uint8_t>& body);

    friend bool operator==(const DriveReposResponse&, const DriveReposResponse&) = default;
};

}  // namespace orvel::sync_model
