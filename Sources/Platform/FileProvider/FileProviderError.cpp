/*
 * Builds the host's errors: the factories pair a code with a detail, and what() joins the code's
 * fixed sentence with that detail.
 */
#include "Platform/FileProvider/FileProviderError.hpp"

#include <utility>

namespace orvel::platform::file_provider {
namespace {

// noSuchDomain("d1") reads "no such drive domain: d1"; listingAbandoned has an empty detail and so
// gets no colon.
std::string describe(FileProviderError::Code code, const std::string& detail) {
    std::string text(FileProviderError::codeText(code));
    if (!detail.empty()) text += ": " + detail;
    return text;
}

}  // namespace

// The base is initialized first, so describe reads the detail before it is moved into the member.
FileProviderError::FileProviderError(Code code, std::string detail)
    : std::runtime_error(describe(code, detail)), code_(code), detail_(std::move(detail)) {}

FileProviderError FileProviderError::hostUnavailable(std::string detail) {
    return {Code::hostUnavailable, std::move(detail)};
}

FileProviderError FileProviderError::noSuchDomain(std::string identifier) {
    return {Code::noSuchDomain, std::move(identifier)};
}

FileProviderError FileProviderError::listingAbandoned() { return {Code::listingAbandoned, {}}; }

FileProviderError FileProviderError::operationFailed(std::string detail) {
    return {Code::operationFailed, std::move(detail)};
}

std::string_view FileProviderError::codeText(Code code) noexcept {
    switch (code) {
        case Code::hostUnavailable: return "the drive host is not available on this system";
        case Code::noSuchDomain: return "no such drive domain";
        case Code::listingAbandoned: return "the drive host abandoned the domain listing without answering";
        case Code::operationFailed: return "the drive host reported a failure";
    }
    // A value outside the enumerators gets the same text as operationFailed.
    return "the drive host reported a failure";
}

}  // namespace orvel::platform::file_provider
