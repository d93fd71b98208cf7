#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationJournal.hpp"
#include "OrvelSyncModel/Permissions/PermissionFacts.hpp"
#include "OrvelSyncModel/Permissions/PermissionRow.hpp"
#include "Platform/ServiceManagement/ServiceManagement.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/Workspace/DesktopWorkspace.hpp"

namespace orvel::orvel_menu_bar {

// What the permission probe reads: the home folder (credentials, the agent's
// property list, "Library/CloudStorage") and the system root
// ("/Applications"), the drive host and the service management.
struct PermissionProbeEnvironment {
    platform::system::SystemRoots roots;
    // The main app group (AppGroup::id), when the build has one.
    std::optional<std::string> appGroupId;
    // The process's environment ("ORVEL_TEAMID").
    platform::system::Environment environment;
    // The identifiers of the File Provider domains the drive host lists
    // (blocking). May throw: the failure becomes the fact.
    std::function<std::set<std::string>()> registeredIdentifiers;
    // The last outcome of the domain registration journal (usually
    // DomainRegistrationJournal::shared().last()); an empty function is no
    // outcome.
    std::function<std::optional<sync_model::DomainRegistrationJournal::Outcome>()> lastRegistrationOutcome;
    // Asked about the agent's login item only when its property list exists.
    std::shared_ptr<platform::service_management::ServiceManagement> serviceManagement;
};

// Gathers the facts of the permission checklist, afresh on every call:
// signed in, the drive's domain, the agent's login item, the drive's folder
// and leftover application copies. Blocking (file reads, the domain list):
// run it off the main thread. Every failure becomes a fact; never throws.
sync_model::PermissionFacts collectPermissionFacts(const PermissionProbeEnvironment& environment);

// What a checklist fix acts through. Used on the main thread.
struct PermissionFixEnvironment {
    std::shared_ptr<platform::workspace::DesktopWorkspace> desktop;
    std::shared_ptr<platform::service_management::ServiceManagement> serviceManagement;
    // The running system's major version; it orders the settings addresses.
    int majorOSVersion = 0;
};

// Carries out a checklist row's fix. A fix that cannot be carried out (no
// address opens, the trash refuses) reports nothing: the next probe shows
// the unchanged state.
void applyPermissionFix(const sync_model::PermissionRow::Fix& fix, PermissionFixEnvironment& environment);

// Asks the desktop to open each address in turn, skipping one that does not
// parse as a URL, until one opens. True when one did.
bool openFirstOpenableURL(const std::vector<std::string_view>& candidates,
                          platform::workspace::DesktopWorkspace& desktop);

}  // namespace orvel::orvel_menu_bar
