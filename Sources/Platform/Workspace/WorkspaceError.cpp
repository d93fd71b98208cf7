/*
 * Turns each error case into the fixed word that the constructor puts before ": " and the detail
 * in `what()`.
 */
#include "Platform/Workspace/WorkspaceError.hpp"

namespace orvel::platform::workspace {

std::string WorkspaceError::text(Case c) {
    switch (c) {
        case Case::invalidBundleIdentifier: return "workspace-invalid-bundle-identifier";
        case Case::unsafeFolder: return "workspace-unsafe-folder";
        case Case::pathTooLong: return "workspace-path-too-long";
        case Case::systemCallFailed: return "workspace-system-call-failed";
    }
    // Reached only when `c` holds a value outside the enumerators.
    return "workspace-error";
}

}  // namespace orvel::platform::workspace
