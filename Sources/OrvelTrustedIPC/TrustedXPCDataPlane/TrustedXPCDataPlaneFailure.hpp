#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneErrorCode.hpp"

namespace orvel::trusted_ipc {

// The data plane's error value: a code and a short message of at most 1024
// characters (extended grapheme clusters). Thrown as an error and compared
// field by field.
class TrustedXPCDataPlaneFailure : public std::runtime_error {
public:
    static constexpr std::size_t maximumMessageCharacters = 1024;

    TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode code, std::string_view message = {});

    TrustedXPCDataPlaneErrorCode code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const TrustedXPCDataPlaneFailure& a, const TrustedXPCDataPlaneFailure& b) {
        return a.code_ == b.code_ && a.message_ == b.message_;
    }

private:
    TrustedXPCDataPlaneErrorCode code_;
    std::string message_;
};

// Text cuts shared by the data plane. Both keep whole characters; a text
// that is not well-formed UTF-8 is cut on a byte boundary instead.
struct TrustedDataPlaneText {
    // The first `characters` extended grapheme clusters.
    static std::string firstCharacters(std::string_view text, std::size_t characters);
    // The longest prefix of whole characters that has at most `characters`
    // characters and at most `bytes` UTF-8 bytes.
    static std::string firstCharactersWithinBytes(std::string_view text, std::size_t characters, std::size_t bytes);
};

}  // namespace orvel::trusted_ipc
