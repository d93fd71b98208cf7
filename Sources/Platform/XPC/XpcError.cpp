/*
 * Builds the exception text from a fixed name per case, so `invalidKey` with detail `abc` reads
 * `invalid-key: abc`, and an empty detail drops the colon.
 */
#include "Platform/XPC/XpcError.hpp"

namespace orvel::platform::xpc {

XpcError::XpcError(Case c, const std::string& detail)
    : std::runtime_error(std::string(text(c)) + (detail.empty() ? "" : ": " + detail)), case_(c) {}

const char* XpcError::text(Case c) noexcept {
    switch (c) {
        case Case::invalidKey: return "invalid-key";
        case Case::duplicateKey: return "duplicate-key";
        case Case::truncated: return "truncated";
        case Case::unknownType: return "unknown-type";
        case Case::overLimit: return "over-limit";
        case Case::trailingBytes: return "trailing-bytes";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

}  // namespace orvel::platform::xpc
