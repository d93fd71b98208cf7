/*
 * Builds the errors of the agent verification, one factory per case, each with its message
 * composed at construction from the case and an optional detail.
 */
#include "Quillbank/LoadedHelperError.hpp"

namespace orvel::quillbank::DaemonService {

// The base class is initialised first, so the message is built from the detail before it is moved
// into the member.
LoadedHelperError::LoadedHelperError(Case errorCase, std::string detail)
    : std::runtime_error(description(errorCase, detail)), case_(errorCase), detail_(std::move(detail)) {}

LoadedHelperError LoadedHelperError::incompatible(std::string detail) {
    return LoadedHelperError(Case::incompatible, std::move(detail));
}
LoadedHelperError LoadedHelperError::notLoaded() { return LoadedHelperError(Case::notLoaded, {}); }
LoadedHelperError LoadedHelperError::socketUnavailable() { return LoadedHelperError(Case::socketUnavailable, {}); }
LoadedHelperError LoadedHelperError::deadlineExceeded() { return LoadedHelperError(Case::deadlineExceeded, {}); }

// Only the incompatible case uses the detail; the other messages are fixed.
std::string LoadedHelperError::description(Case errorCase, const std::string& detail) {
    switch (errorCase) {
        case Case::incompatible:
            return "the loaded embedded daemon did not pass the current socket/content protocol probe: " + detail;
        case Case::notLoaded:
            return "the embedded daemon job is not loaded while the File Provider domain is retained";
        case Case::socketUnavailable:
            return "the embedded daemon App Group socket path is unavailable";
        case Case::deadlineExceeded:
            return "the embedded daemon compatibility preflight reached its monotonic deadline";
    }
    // Reached only for a value outside the listed cases. Without a default label, compilers can
    // warn when a new case is not handled.
    return {};
}

}  // namespace orvel::quillbank::DaemonService
