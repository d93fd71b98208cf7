/*
 * Turns an error case into its name, which serves as the exception's what() text.
 */
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"

#include <string>

namespace orvel::sync_model {

FileProviderCallbackAliasError::FileProviderCallbackAliasError(Case c)
    : std::runtime_error(std::string(text(c))), case_(c) {}

std::string_view FileProviderCallbackAliasError::text(Case c) noexcept {
    switch (c) {
        case Case::appGroupUnavailable:
            return "appGroupUnavailable";
        case Case::conflictingBinding:
            return "conflictingBinding";
        case Case::malformedStore:
            return "malformedStore";
    }
    // Reached only by a value outside the enum, since each named case returns above; noexcept
    // rules out throwing here.
    return "malformedStore";
}

}  // namespace orvel::sync_model
