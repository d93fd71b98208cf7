/*
 * Gathers the facts about sign-in and permissions, and carries out the fix chosen for one of them.
 * collectPermissionFacts fills the facts one after another, mostly through a helper for each,
 * working from the environment it is given. A folder that cannot be listed or a domain query that
 * throws becomes a fact or an empty answer instead of ending the collection. applyPermissionFix
 * goes the other way: it acts through the desktop or service management when the environment has
 * one, and otherwise does nothing.
 */
#include "OrvelMenuBar/PermissionsView/PermissionFactsProbe.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/Launch/DaemonLoginItem.hpp"
#include "OrvelSyncModel/Permissions/DriveMountMatch.hpp"
#include "OrvelSyncModel/Permissions/LoginItemApproval.hpp"
#include "OrvelSyncModel/Permissions/SettingsDeepLink.hpp"
#include "OrvelSyncModel/Permissions/StaleBundleScan.hpp"
#include "Platform/Url/Url.hpp"

namespace orvel::orvel_menu_bar {

namespace {

namespace fs = std::filesystem;
using sync_model::DomainRegistrationJournal;
using sync_model::FileProviderDomainFact;
using sync_model::LoginItemApproval;

constexpr std::string_view teamIdentifierVariable = "ORVEL_TEAMID";

// The entries of a folder whose names do not begin with ".", or nothing when
// the folder cannot be listed (missing, not a folder, unreadable, or an
// error part way through).
std::optional<std::vector<fs::path>> visibleEntries(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::path> visible;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) return std::nullopt;
        const auto name = entries->path().filename().native();
        if (name.empty() || name.front() == '.') continue;
        visible.push_back(entries->path());
    }
    // A failed increment turns the iterator into the end iterator and so leaves the loop; this
    // test tells a listing cut short from a complete one.
    if (error) return std::nullopt;
    // A directory is listed in no specified order, so sorting keeps the results the same from run
    // to run.
    std::sort(visible.begin(), visible.end());
    return visible;
}

// Rethrowing is how the type behind the pointer is reached; a thrown value not derived from
// std::exception has no text to give.
std::string describeProbeFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

FileProviderDomainFact fileProviderFact(const PermissionProbeEnvironment& environment) {
    // Either an app group id or a non-empty ORVEL_TEAMID is enough to go on. With neither, the
    // fact is unavailable and the query is not run.
    if (!environment.appGroupId && !environment.environment.nonEmpty(teamIdentifierVariable)) {
        return FileProviderDomainFact::unavailable();
    }
    std::set<std::string> identifiers;
    try {
        identifiers = environment.registeredIdentifiers();
    } catch (...) {
        return FileProviderDomainFact::queryFailed(describeProbeFailure(std::current_exception()));
    }
    if (identifiers.contains(std::string(sync_model::DomainConfig::driveIdentifier))) {
        return FileProviderDomainFact::registered();
    }
    // The last outcome serves only to explain a missing domain, so a failure recorded earlier does
    // not show once the domain is registered. An unset callback counts as no outcome.
    const auto last = environment.lastRegistrationOutcome ? environment.lastRegistrationOutcome()
                                                          : std::optional<DomainRegistrationJournal::Outcome>();
    if (last && last->outcomeCase() == DomainRegistrationJournal::Outcome::Case::failed) {
        return FileProviderDomainFact::lastAttemptFailed(last->message());
    }
    return FileProviderDomainFact::notRegistered();
}

LoginItemApproval loginItemFact(const PermissionProbeEnvironment& environment) {
    const auto plist = sync_model::DaemonLoginItem::plistURL(environment.roots.home());
    std::error_code error;
    // This form of exists reports through error instead of throwing, and a path that cannot be
    // checked is treated like a missing one.
    if (!fs::exists(plist, error) || error) return LoginItemApproval::notInstalled();
    // The plist is there but nothing can be asked about its approval, so the answer is unknown and
    // not "not installed".
    if (!environment.serviceManagement) {
        return LoginItemApproval::unknown(platform::service_management::LoginItemStatusRawValue::unrecognized);
    }
    return LoginItemApproval::fromSmStatusRawValue(environment.serviceManagement->legacyLoginItemStatus(plist));
}

bool driveMountFact(const PermissionProbeEnvironment& environment) {
    const auto entries = visibleEntries(environment.roots.inHome("Library/CloudStorage"));
    // An unreadable or missing folder counts as no mount found.
    if (!entries) return false;
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (const auto& entry : *entries) names.push_back(entry.filename().string());
    return sync_model::DriveMountMatch::firstMount(names, sync_model::Brand::productName()).has_value();
}

std::vector<std::string> staleBundlesFact(const PermissionProbeEnvironment& environment) {
    const auto entries = visibleEntries(environment.roots.inSystem("/Applications"));
    // A folder that cannot be listed gives the same empty list as one with nothing stale in it.
    if (!entries) return {};
    std::vector<std::string> paths;
    paths.reserve(entries->size());
    // Whole paths are passed on here, where the drive mount match gets bare names.
    for (const auto& entry : *entries) paths.push_back(entry.string());
    return sync_model::StaleBundleScan::classify(paths);
}

}  // namespace

// Everything runs on the caller's thread, so the file reads, the domain query and the login item
// status add up before it returns.
sync_model::PermissionFacts collectPermissionFacts(const PermissionProbeEnvironment& environment) {
    sync_model::PermissionFacts facts;
    facts.isSignedIn = sync_model::DesktopCredentialStatus::load(
                           sync_model::DesktopCredentialStatus::defaultEnvFileURL(environment.roots))
                           .isSignedIn;
    facts.fileProvider = fileProviderFact(environment);
    facts.loginItem = loginItemFact(environment);
    facts.driveMountFound = driveMountFact(environment);
    facts.staleBundles = staleBundlesFact(environment);
    return facts;
}

// Tries the candidates in order and stops at the first one the desktop reports as opened, so they
// should come in order of preference. A text that does not parse as a URL reference is skipped
// without reaching the desktop. An empty list gives false.
bool openFirstOpenableURL(const std::vector<std::string_view>& candidates,
                          platform::workspace::DesktopWorkspace& desktop) {
    for (const auto candidate : candidates) {
        if (!platform::url::Url::parseReference(candidate)) continue;
        if (desktop.openURL(candidate)) return true;
    }
    return false;
}

// Leaves the collected facts untouched, so a caller that wants to see the effect has to collect
// them again.
void applyPermissionFix(const sync_model::PermissionRow::Fix& fix, PermissionFixEnvironment& environment) {
    using Case = sync_model::PermissionRow::Fix::Case;
    switch (fix.fixCase()) {
        case Case::none: return;
        case Case::openExtensionsSettings:
            if (environment.desktop) {
                openFirstOpenableURL(
                    sync_model::SettingsDeepLink::extensionSettingsCandidates(environment.majorOSVersion),
                    *environment.desktop);
            }
            return;
        case Case::openLoginItemsSettings:
            if (environment.serviceManagement) environment.serviceManagement->openLoginItemsSettings();
            return;
        case Case::moveStaleBundlesToTrash: {
            if (!environment.desktop) return;
            // Takes the paths the fix carries without scanning the folder again, so a bundle that
            // appeared after the fix was made is left where it is.
            std::vector<fs::path> items(fix.paths().begin(), fix.paths().end());
            environment.desktop->moveToTrash(items);
            return;
        }
    }
}

}  // namespace orvel::orvel_menu_bar
