#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::trusted_durability {

// Exact lowercase UUID texts of the trusted stores' identifiers, and the
// derived operation identifier of a protected release activation.
struct TrustedCanonicalUUID {
    TrustedCanonicalUUID() = delete;

    // 36 bytes, already lowercase, 8-4-4-4-12 hexadecimal groups.
    static bool isExactLowercase(std::string_view text);

    // A name-based (version 5 layout) UUID from SHA-256 of
    // "quillbank-protected-release-activation:" + the authorisation ID.
    static std::optional<std::string> protectedReleaseActivationOperationID(std::string_view authorizationOperationID);
};

}  // namespace orvel::trusted_durability
