#pragma once

#include <string>
#include <vector>

#include "OrvelSyncModel/Permissions/FileProviderDomainFact.hpp"
#include "OrvelSyncModel/Permissions/LoginItemApproval.hpp"

namespace orvel::sync_model {

// What the application gathered for the permission checklist.
struct PermissionFacts {
    // An account is signed in on this Mac.
    bool isSignedIn = false;
    FileProviderDomainFact fileProvider = FileProviderDomainFact::notRegistered();
    LoginItemApproval loginItem = LoginItemApproval::notInstalled();
    // The drive's folder exists in the user's "Library/CloudStorage".
    bool driveMountFound = false;
    // Full paths of leftover application bundles, as StaleBundleScan::classify returns them.
    std::vector<std::string> staleBundles;

    friend bool operator==(const PermissionFacts&, const PermissionFacts&) = default;
};

}  // namespace orvel::sync_model
