/*
 * Builds the error so that what() and text() give the same case name.
 */
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequestError.hpp"

#include <string>

namespace orvel::sync_model {

ProjectionRefreshRequestError::ProjectionRefreshRequestError(Case c)
    : std::runtime_error(std::string(text(c))), case_(c) {}

std::string_view ProjectionRefreshRequestError::text(Case c) noexcept {
    switch (c) {
        case Case::controlGroupUnavailable:
            return "controlGroupUnavailable";
        case Case::invalidReprojectionToken:
            return "invalidReprojectionToken";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; noexcept leaves no
    // way to throw.
    return "invalidReprojectionToken";
}

}  // namespace orvel::sync_model
