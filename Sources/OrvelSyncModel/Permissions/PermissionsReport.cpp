/*
 * Turns one set of gathered facts into the finished checklist rows. PermissionsReport::from()
 * reads the product name and hands it with the facts to one builder per row; a builder picks the
 * state, the explanatory text and the fix together, so the wording and the offered button agree.
 * The builders keep no state and don't depend on each other's result, though the sign-in flag and
 * the File Provider fact feed more than one row. needsAttention() then looks at the finished rows
 * alone, so choosing pending or actionNeeded in a builder also decides whether the whole report
 * asks for attention.
 */
#include "OrvelSyncModel/Permissions/PermissionsReport.hpp"

#include <algorithm>
#include <string>

#include "OrvelSyncModel/Brand.hpp"

namespace orvel::sync_model {

namespace {

using Fix = PermissionRow::Fix;

// The File Provider fact selects the branch, and sign-in matters just for notRegistered. The two
// failure cases become actionNeeded and so raise needsAttention(); not being registered yet stays
// pending.
PermissionRow driveExtensionRow(const PermissionFacts& facts, const std::string& product) {
    // The lambda fixes the id and title, so the row keeps its identity whichever branch returns.
    // PermissionRow is an aggregate, so the values must follow its field order: id, title, state,
    // fix.
    const auto row = [](PermissionState state, Fix fix) {
        return PermissionRow{"fileProvider", "Drive extension", std::move(state), std::move(fix)};
    };
    const auto& fact = facts.fileProvider;
    switch (fact.factCase()) {
        case FileProviderDomainFact::Case::registered:
            return row(PermissionState::satisfied("The " + product + " drive is registered with macOS."), Fix::none());
        case FileProviderDomainFact::Case::notRegistered:
            // While signed out there is nothing to enable yet, so the row offers no button; once
            // signed in, the same fact leads to the extensions settings.
            if (!facts.isSignedIn) return row(PermissionState::pending("Registers after you sign in."), Fix::none());
            return row(PermissionState::pending(
                           "Waiting for macOS to accept the drive registration. If this never completes, enable the " +
                           product + " extension in System Settings."),
                       Fix::openExtensionsSettings());
        // No settings pane can supply the missing domain, hence no fix.
        case FileProviderDomainFact::Case::unavailable:
            return row(PermissionState::pending("No signed app bundle \u2014 the Finder drive is off in this build."),
                       Fix::none());
        case FileProviderDomainFact::Case::queryFailed:
            return row(PermissionState::actionNeeded("macOS couldn't list File Provider domains (" + fact.message() +
                                                     "). The " + product +
                                                     " extension may be disabled \u2014 enable it in System Settings."),
                       Fix::openExtensionsSettings());
        // The stored failure text is placed in the sentence unchanged and followed by a period, so
        // a message that ends in one shows two.
        case FileProviderDomainFact::Case::lastAttemptFailed:
            return row(PermissionState::actionNeeded("Drive registration failed: " + fact.message() + ". Enable the " +
                                                     product + " extension in System Settings, then Refresh."),
                       Fix::openExtensionsSettings());
    }
    // Covers a value outside the enumerators: without this return, control would run off the end
    // of a non-void function, which is undefined behaviour. The row is then pending with an empty
    // detail.
    return row(PermissionState::pending({}), Fix::none());
}

// The login item's approval selects the branch, and sign-in changes the text for notInstalled
// alone. Cases in which the agent is not installed or not yet registered stay pending;
// requiresApproval, notFound and unknown count as needing attention.
PermissionRow backgroundSyncRow(const PermissionFacts& facts, const std::string& product) {
    const auto row = [](PermissionState state, Fix fix) {
        return PermissionRow{"loginItem", "Background sync", std::move(state), std::move(fix)};
    };
    const auto& approval = facts.loginItem;
    switch (approval.approvalCase()) {
        case LoginItemApproval::Case::notInstalled:
            if (!facts.isSignedIn) return row(PermissionState::pending("Installs after you sign in."), Fix::none());
            return row(PermissionState::pending(
                           "The sync agent isn't installed yet \u2014 it installs automatically after sign-in."),
                       Fix::none());
        case LoginItemApproval::Case::notRegistered:
            return row(PermissionState::pending("The sync agent is installed but macOS hasn't registered it yet. If "
                                                "this persists, check Login Items."),
                       Fix::openLoginItemsSettings());
        case LoginItemApproval::Case::enabled:
            return row(PermissionState::satisfied("The sync agent is allowed to run in the background."), Fix::none());
        case LoginItemApproval::Case::requiresApproval:
            return row(PermissionState::actionNeeded("macOS is waiting for you to allow " + product +
                                                     " in Login Items. Sync stays paused until then."),
                       Fix::openLoginItemsSettings());
        case LoginItemApproval::Case::notFound:
            return row(PermissionState::actionNeeded(
                           "macOS can't find the sync agent it should be managing. Check Login Items, or re-open " +
                           product + " to reinstall it."),
                       Fix::openLoginItemsSettings());
        // The raw number is shown so that a status without a case of its own can still be
        // identified: 7 reads "status (7)".
        case LoginItemApproval::Case::unknown:
            return row(PermissionState::actionNeeded("macOS reported an unrecognized Login Items status (" +
                                                     std::to_string(approval.rawValue()) +
                                                     "). Check Login Items to confirm " + product + " is allowed."),
                       Fix::openLoginItemsSettings());
    }
    return row(PermissionState::pending({}), Fix::none());
}

// The tests run from strongest evidence to weakest, and the first that holds decides. No branch
// yields actionNeeded, so a missing drive folder alone never makes needsAttention() true.
PermissionRow driveInFinderRow(const PermissionFacts& facts, const std::string& product) {
    const auto row = [](PermissionState state, Fix fix) {
        return PermissionRow{"driveMount", "Drive in Finder", std::move(state), std::move(fix)};
    };
    // A folder that was found wins over the other facts: the row is satisfied even when signed out
    // or when the domain isn't registered.
    if (facts.driveMountFound)
        return row(PermissionState::satisfied("The " + product + " drive folder is mounted in Finder."), Fix::none());
    if (!facts.isSignedIn) return row(PermissionState::pending("Appears in Finder after you sign in."), Fix::none());
    // A registered domain without a folder means the mount is still outstanding, so the settings
    // button is offered. Other File Provider cases, failures included, get the plain text below,
    // since the drive extension row already explains them.
    if (facts.fileProvider.factCase() == FileProviderDomainFact::Case::registered)
        return row(PermissionState::pending("Registered \u2014 waiting for macOS to mount the drive folder. If it "
                                            "never appears, enable the " +
                                            product + " extension in System Settings."),
                   Fix::openExtensionsSettings());
    return row(PermissionState::pending("Appears once the drive extension is registered."), Fix::none());
}

// The text after the last slash (trailing slashes ignored).
std::string bundleDisplayName(const std::string& path) {
    // For "/Applications/Orvel.app.old/", end is 26 (the final "d") and the slash before the name
    // is at 13, so 13 characters from index 14 are returned: "Orvel.app.old".
    auto end = path.find_last_not_of('/');
    // An empty path or one made of slashes has no name, and end + 1 below must not be computed
    // from npos.
    if (end == std::string::npos) return {};
    const auto slash = path.rfind('/', end);
    // Without a slash before the name, the name starts at index 0.
    const auto begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end + 1 - begin);
}

// An empty list is the satisfied case; otherwise the bundles are listed by short name in the order
// they arrive.
PermissionRow oldAppCopiesRow(const PermissionFacts& facts, const std::string& product) {
    const auto row = [](PermissionState state, Fix fix) {
        return PermissionRow{"staleBundles", "Old app copies", std::move(state), std::move(fix)};
    };
    const auto& bundles = facts.staleBundles;
    if (bundles.empty())
        return row(PermissionState::satisfied("No leftover " + product + " copies in /Applications."), Fix::none());
    std::string names;
    for (const auto& path : bundles) {
        // The separator goes in front of a name once there is text, so the list neither starts nor
        // ends with a comma.
        if (!names.empty()) names += ", ";
        names += bundleDisplayName(path);
    }
    // One bundle reads "Found 1 leftover copy (", two read "Found 2 leftover copies (". The text
    // shows short names, but the fix carries the full paths, which are needed to locate the
    // bundles.
    return row(PermissionState::actionNeeded("Found " + std::to_string(bundles.size()) + " leftover cop" +
                                             (bundles.size() == 1 ? "y" : "ies") + " (" + names +
                                             "). macOS can launch an outdated drive extension from these \u2014 move "
                                             "them to the Trash."),
               Fix::moveStaleBundlesToTrash(bundles));
}

}  // namespace

PermissionsReport PermissionsReport::from(const PermissionFacts& facts) {
    // Read once, so the four rows can't show different product names.
    const auto product = Brand::productName();
    return PermissionsReport{{
        driveExtensionRow(facts, product),
        backgroundSyncRow(facts, product),
        driveInFinderRow(facts, product),
        oldAppCopiesRow(facts, product),
    }};
}

// Stops at the first matching row; a report without rows gives false.
bool PermissionsReport::needsAttention() const noexcept {
    return std::any_of(rows.begin(), rows.end(), [](const PermissionRow& row) {
        return row.state.stateCase() == PermissionState::Case::actionNeeded;
    });
}

}  // namespace orvel::sync_model
