/*
 * Composes the exception's message from its case name and identifier, and keeps both for
 * comparison.
 */
#include "OrvelFileProvider/CallbackIdentifierFailure.hpp"

#include <utility>

namespace orvel::file_provider {

// The base class is initialised first, so the message reads the identifier before the member takes
// it over.
CallbackIdentifierFailure::CallbackIdentifierFailure(Case c, std::string identifier)
    : std::runtime_error(std::string(caseName(c)) + "(\"" + identifier + "\")"),
      case_(c),
      identifier_(std::move(identifier)) {}

const char* CallbackIdentifierFailure::caseName(Case c) noexcept {
    switch (c) {
        case Case::unresolvedPrivate: return "unresolvedPrivate";
        case Case::unsupported: return "unsupported";
    }
    return "unknown";
}

}  // namespace orvel::file_provider
